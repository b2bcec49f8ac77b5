// Simple queries and the row stream: one Query message, its column descriptors, then its rows
// handed out as views into the connection's message buffer (valid until the next read there).
// After a server error or a refused COPY the result is read up to ReadyForQuery, so the
// connection stays in step; after a malformed message or a transport failure it is not. The
// exported calls check their pointers and the connection's state before anything is sent or
// read, so that a wrong call fails with a text instead of crashing or waiting for ever.
#include <cstdlib>
#include <cstring>

#include "client/client_internal.h"
#include "common/big_endian.h"

namespace {

const char k_copy_refused[] = "COPY is not supported";
const char k_invalid_argument[] = "invalid argument";

// The frame that a joined Query's head and a short text are copied into, for one write.
constexpr size_t k_joined_frame = 512 + 1024;

// pg_query_single's row array; wider results are refused rather than overrun.
constexpr int32_t k_single_columns = 16;

inline bool is_copy_start(int type) { return type == 'G' || type == 'H' || type == 'W'; }

// The server waits for the client in a copy into the server (and in a copy both ways), so it is
// ended from this side; a copy out of the server ends by itself and its data is read and dropped.
int end_copy(pg_conn *conn, int type) {
    if (type == 'G')
        return msg_write(conn, 'f', reinterpret_cast<const uint8_t *>(k_copy_refused),
                         sizeof k_copy_refused);
    if (type == 'W') return msg_write(conn, 'c', nullptr, 0);
    return 0;
}

// Reads and drops messages up to ReadyForQuery, refusing every COPY met on the way (a later
// statement of the same text may start one). -1 only on a transport failure.
int read_to_ready(pg_conn *conn, bool *copy_seen) {
    for (;;) {
        int type = msg_read(conn);
        if (type < 0) return -1;
        if (type == 'Z') return 0;
        if (is_copy_start(type)) {
            *copy_seen = true;
            if (end_copy(conn, type) != 0) return -1;
        }
    }
}

// Finishes the current query after a message that ends it for the caller ('C', 'E' or a COPY
// start, already read): -1 with the copy refusal or the server's text, or 0 for a command.
int finish_query(pg_conn *conn, int type) {
    bool copy_seen = is_copy_start(type);
    if (type == 'E') parse_error(conn);
    if (copy_seen && end_copy(conn, type) != 0) return -1;
    if (read_to_ready(conn, &copy_seen) != 0) return -1;
    if (copy_seen) {
        set_err(conn, k_copy_refused);
        return -1;
    }
    return type == 'E' ? -1 : 0;
}

}  // namespace

int decode_row_description(const uint8_t *payload, size_t len, pg_meta *meta, const char **err) {
    if (len < 2) {
        *err = "short row description";
        return -1;
    }
    // A result may have no columns at all (SELECT FROM t): its rows are rows of no values.
    uint32_t count = read_be16(payload);
    if (count > 4096) {
        *err = "bad column count";
        return -1;
    }
    pg_column *cols = nullptr;
    if (count > 0 && !(cols = static_cast<pg_column *>(calloc(count, sizeof(pg_column))))) {
        *err = "out of memory";
        return -1;
    }
    size_t pos = 2;
    for (uint32_t i = 0; i < count; i++) {
        const void *nul = memchr(payload + pos, 0, len - pos);
        if (!nul) goto bad;
        {
            size_t name_len = size_t(static_cast<const uint8_t *>(nul) - (payload + pos));
            size_t keep = name_len < sizeof cols[i].name ? name_len : sizeof cols[i].name - 1;
            memcpy(cols[i].name, payload + pos, keep);
            pos += name_len + 1;
        }
        if (len - pos < 18) goto bad;
        cols[i].type_oid = read_be32(payload + pos + 6);
        pos += 18;
    }
    meta->columns = cols;
    meta->column_count = int32_t(count);
    return 0;
bad:
    free(cols);
    *err = "bad row description";
    return -1;
}

int decode_data_row(const uint8_t *payload, size_t len, const pg_meta *meta, pg_value *values,
                    const char **err) {
    if (len < 2) {
        *err = "short data row";
        return -1;
    }
    int32_t count = int32_t(read_be16(payload));
    if (count != meta->column_count) {
        *err = "column count mismatch";
        return -1;
    }
    size_t pos = 2;
    for (int32_t i = 0; i < count; i++) {
        if (len - pos < 4) goto overrun;
        {
            int32_t vlen = int32_t(read_be32(payload + pos));
            pos += 4;
            if (vlen < 0) {
                values[i].data = nullptr;
                values[i].len = 0;
                continue;
            }
            if (uint64_t(vlen) > len - pos) goto overrun;
            values[i].data = reinterpret_cast<const char *>(payload + pos);
            values[i].len = uint64_t(vlen);
            pos += size_t(vlen);
        }
    }
    return 0;
overrun:
    *err = "row overrun";
    return -1;
}

int query_send(pg_conn *conn, const char *sql) {
    return msg_write(conn, 'Q', reinterpret_cast<const uint8_t *>(sql), strlen(sql) + 1);
}

int query_send_joined(pg_conn *conn, const uint8_t *head, size_t head_len, const uint8_t *text,
                      size_t len) {
    if (head_len == 0) return msg_write(conn, 'Q', text, len);
    // A short head, and a short text with it, go in the same write as the message's header.
    uint8_t frame[5 + k_joined_frame];
    frame[0] = 'Q';
    put_be32(frame + 1, uint32_t(4 + head_len + len));
    if (head_len > k_joined_frame)
        return io_write_full(conn, frame, 5) != 0 || io_write_full(conn, head, head_len) != 0
                   ? -1
                   : io_write_full(conn, text, len);
    memcpy(frame + 5, head, head_len);
    size_t used = 5 + head_len;
    if (used + len <= sizeof frame) {
        memcpy(frame + used, text, len);
        return io_write_full(conn, frame, used + len);
    }
    return io_write_full(conn, frame, used) != 0 ? -1 : io_write_full(conn, text, len);
}

int query_describe(pg_conn *conn, pg_meta *meta) {
    meta->columns = nullptr;
    meta->column_count = 0;
    if (conn->priv != nullptr) conn->priv->rows_pending = 0;
    for (;;) {
        int type = msg_read(conn);
        if (type < 0) return -1;
        if (type == 'T') {
            const char *err = nullptr;
            if (decode_row_description(conn->msg_buf, size_t(conn->msg_len), meta, &err) != 0) {
                set_err(conn, err);
                return -1;
            }
            if (conn->priv != nullptr) conn->priv->rows_pending = 1;
            return 1;
        }
        if (type == 'C' || type == 'E' || is_copy_start(type)) return finish_query(conn, type);
        if (type == 'Z') return 0;
    }
}

extern "C" PG_CLIENT_API int pg_query(pg_conn *conn, const char *sql, pg_meta *meta) {
    if (meta != nullptr) {
        meta->columns = nullptr;
        meta->column_count = 0;
    }
    if (conn_usable(conn) != 0) return -1;
    if (sql == nullptr || meta == nullptr) {
        set_err(conn, k_invalid_argument);
        return -1;
    }
    if (query_send(conn, sql) != 0) return -1;
    return query_describe(conn, meta);
}

namespace {

// The rows of the current result; 0 at its end and -1 on a failure, which both end it. Without
// a meta the rows are dropped unread.
int next_row(pg_conn *conn, const pg_meta *meta, pg_value *values) {
    for (;;) {
        int type = msg_read(conn);
        if (type < 0) return -1;
        if (type == 'D' && meta) {
            const char *err = nullptr;
            if (decode_data_row(conn->msg_buf, size_t(conn->msg_len), meta, values, &err) != 0) {
                set_err(conn, err);
                return -1;
            }
            return 1;
        }
        if (type == 'Z') return 0;
        if (type == 'E' || is_copy_start(type)) return finish_query(conn, type);
    }
}

}  // namespace

extern "C" PG_CLIENT_API int pg_read_row(pg_conn *conn, const pg_meta *meta, pg_value *values) {
    if (conn_usable(conn) != 0) return -1;
    // Refused before anything is read: the result stays where it was for a call that is right.
    if (meta == nullptr || (values == nullptr && meta->column_count > 0)) {
        set_err(conn, k_invalid_argument);
        return -1;
    }
    // Without a result under way there is nothing the server will send: a read would wait for
    // ever.
    if (!conn->priv->rows_pending) {
        set_err(conn, "no query in progress");
        return -1;
    }
    int r = next_row(conn, meta, values);
    if (r != 1) conn->priv->rows_pending = 0;
    return r;
}

const uint8_t *row_encoded(const pg_conn *conn, size_t *len) {
    *len = size_t(conn->msg_len);
    return conn->msg_buf;
}

int query_drop_rows(pg_conn *conn) {
    if (conn->priv == nullptr || !conn->priv->rows_pending) return 0;
    conn->priv->rows_pending = 0;
    return next_row(conn, nullptr, nullptr);
}

extern "C" PG_CLIENT_API void pg_meta_free(pg_meta *meta) {
    if (!meta) return;
    free(meta->columns);
    meta->columns = nullptr;
    meta->column_count = 0;
}

extern "C" PG_CLIENT_API int pg_query_single(pg_conn *conn, const char *sql, char *out,
                                             size_t cap) {
    if (conn_usable(conn) != 0) return -1;
    if (out == nullptr || cap == 0) {
        set_err(conn, k_invalid_argument);
        return -1;
    }
    pg_meta meta;
    if (pg_query(conn, sql, &meta) != 1) return -1;
    if (meta.column_count > k_single_columns) {
        // Read to the end so that the connection stays in step for the next query.
        pg_meta_free(&meta);
        bool copy_seen = false;
        conn->priv->rows_pending = 0;
        if (read_to_ready(conn, &copy_seen) == 0) set_err(conn, "too many columns");
        return -1;
    }
    pg_value values[k_single_columns];
    bool stored = false;
    int r;
    while ((r = pg_read_row(conn, &meta, values)) == 1) {
        if (stored || meta.column_count == 0 || !values[0].data) continue;
        size_t n = values[0].len < cap - 1 ? size_t(values[0].len) : cap - 1;
        memcpy(out, values[0].data, n);
        out[n] = '\0';
        stored = true;
    }
    pg_meta_free(&meta);
    return r == 0 && stored ? 0 : -1;
}
