// The catalog listings: one query, its rows escaped and appended to g_sync_buf as they arrive.
// An entry that would not fit whole is dropped, never cut, so the answer is always one complete
// JSON object; a separator is written only after an entry that was actually appended.
#include <cstdio>
#include <cstring>

#include "client/client_internal.h"
#include "interface/interface_internal.h"
#include "relsnap.h"

namespace {

const char k_database_query[] =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";
const char k_table_query[] =
    "SELECT c.relname, GREATEST(c.reltuples::bigint, 0), pg_total_relation_size(c.oid) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY c.relname";

// The name of a row, cut to 255 bytes, escaped into esc (512 bytes).
void escape_name(const pg_value &v, char esc[512]) {
    char name[256];
    size_t n = v.len < 255 ? size_t(v.len) : 255;
    memcpy(name, v.data, n);
    name[n] = '\0';
    json_escape(name, esc, 512);
}

// A count as the server wrote it when it is a JSON integer of at most 30 bytes, else "0": an
// answer must stay valid JSON whatever text a server sends in a number column.
void number_text(const pg_value &v, char out[32]) {
    bool ok = v.data && v.len >= 1 && v.len <= 30;
    size_t i = ok && v.data[0] == '-' ? 1 : 0;
    if (ok && (i == v.len || (v.data[i] == '0' && v.len > i + 1))) ok = false;
    for (size_t k = i; ok && k < v.len; k++) ok = v.data[k] >= '0' && v.data[k] <= '9';
    if (!ok) {
        memcpy(out, "0", 2);
        return;
    }
    memcpy(out, v.data, size_t(v.len));
    out[v.len] = '\0';
}

// Runs the catalog query on an open connection, after the encoding setting. 1 with meta filled
// for a result of exactly `columns` columns (the caller's value array is that wide), 0 for no
// result, -1 with the failure answer written and the connection closed.
int start_listing(pg_conn *conn, const char *sql, int32_t columns, pg_meta *meta) {
    // Names come back in UTF-8 whatever the database's encoding, so that the answer is valid
    // JSON text for names such as a LATIN1 database's café.
    int r = pg_query(conn, "SET client_encoding = 'UTF8'", meta);
    if (r == 1) pg_meta_free(meta);
    if (r >= 0) r = pg_query(conn, sql, meta);
    if (r == 1 && meta->column_count != columns) {
        pg_meta_free(meta);
        set_err(conn, "column count mismatch");
        r = -1;
    }
    if (r < 0) {
        answer_failure(conn->error);
        pg_close(conn);
    }
    return r;
}

const char *finish_listing(pg_conn *conn, size_t len) {
    memcpy(g_sync_buf + len, "]}", 3);
    pg_close(conn);
    return g_sync_buf;
}

// After the row stream: a stream that broke (lost connection, server error) gives the failure
// answer, since the entries read so far are not the whole list.
const char *finish_rows(pg_conn *conn, pg_meta *meta, int last, size_t len) {
    pg_meta_free(meta);
    if (last == -1) {
        const char *answer = answer_failure(conn->error);
        pg_close(conn);
        return answer;
    }
    return finish_listing(conn, len);
}

}  // namespace

extern "C" RELSNAP_API const char *relsnap_list_databases(const char *config_json) {
    dump_config cfg;
    pg_conn conn;
    if (sync_connect(config_json, &conn, &cfg) != 0) return answer_failure(g_err);
    static const char head[] = "{\"ok\":true,\"databases\":[";
    memcpy(g_sync_buf, head, sizeof head);
    size_t len = sizeof head - 1;
    pg_meta meta;
    int r = start_listing(&conn, k_database_query, 1, &meta);
    if (r < 0) return g_sync_buf;
    if (r == 1) {
        pg_value v[1];
        char esc[512];
        bool first = true;
        int last;
        while ((last = pg_read_row(&conn, &meta, v)) == 1) {
            if (!v[0].data) continue;
            escape_name(v[0], esc);
            size_t esc_len = strlen(esc);
            if (esc_len + len + 8 > SYNC_BUF_CAP - 1) continue;
            len += size_t(snprintf(g_sync_buf + len, SYNC_BUF_CAP - len, "%s\"%s\"",
                                   first ? "" : ",", esc));
            first = false;
        }
        return finish_rows(&conn, &meta, last, len);
    }
    return finish_listing(&conn, len);
}

extern "C" RELSNAP_API const char *relsnap_list_tables(const char *config_json) {
    dump_config cfg;
    pg_conn conn;
    if (sync_connect(config_json, &conn, &cfg) != 0) return answer_failure(g_err);
    if (!cfg.database[0]) {
        pg_close(&conn);
        memcpy(g_sync_buf, "{\"ok\":false,\"error\":\"database required\"}",
               sizeof "{\"ok\":false,\"error\":\"database required\"}");
        return g_sync_buf;
    }
    static const char head[] = "{\"ok\":true,\"tables\":[";
    memcpy(g_sync_buf, head, sizeof head);
    size_t len = sizeof head - 1;
    pg_meta meta;
    int r = start_listing(&conn, k_table_query, 3, &meta);
    if (r < 0) return g_sync_buf;
    if (r == 1) {
        pg_value v[3];
        char esc[512], rows[32], bytes[32];
        bool first = true;
        int last;
        while ((last = pg_read_row(&conn, &meta, v)) == 1) {
            if (!v[0].data) continue;
            number_text(v[1], rows);
            number_text(v[2], bytes);
            escape_name(v[0], esc);
            size_t esc_len = strlen(esc);
            // Separator, the member names and punctuation of one entry: 34 bytes at most.
            size_t entry = (first ? 0 : 1) + 33 + esc_len + strlen(rows) + strlen(bytes);
            if (esc_len + len + 80 > SYNC_BUF_CAP - 1 || len + entry + 3 > SYNC_BUF_CAP) continue;
            len += size_t(snprintf(g_sync_buf + len, SYNC_BUF_CAP - len,
                                   "%s{\"name\":\"%s\",\"rows\":%s,\"data_bytes\":%s}",
                                   first ? "" : ",", esc, rows, bytes));
            first = false;
        }
        return finish_rows(&conn, &meta, last, len);
    }
    return finish_listing(&conn, len);
}
