/* pg_client: a small PostgreSQL protocol 3.0 client over TCP (plain or TLS) or a Unix socket.
 * Connect with trust, cleartext, MD5 or SCRAM-SHA-256 (with channel binding over TLS), or a
 * client certificate, run simple queries and stream their rows
 * as views into the connection's message buffer. Plain C99; every call reports failure with -1
 * and a text in the connection's `error` ("invalid argument" for a NULL pointer where one is
 * needed, "connection is closed" for a record that holds no open connection); with a NULL conn
 * the calls only fail. A connection belongs to one thread at a time. */
#ifndef PG_CLIENT_H
#define PG_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define PG_CLIENT_API __attribute__((visibility("default")))
#else
#define PG_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One connection. The caller provides the record; pg_connect fills it. */
typedef struct pg_conn {
    int32_t socket_fd;        /* -1 when no socket is open */
    char server_version[64];  /* server_version reported at start-up; empty if none */
    char error[512];          /* last error text */
    uint8_t *msg_buf;         /* payload of the message read last, NUL-terminated; owned */
    uint64_t msg_cap;         /* size of msg_buf: 0 or 65536 times a power of two */
    uint64_t msg_len;         /* payload length of the message read last */
    int32_t *cancel_flag;     /* not owned; when set and non-zero, the next read fails "cancelled" */

    /* Private to the client: the receive buffer that messages are framed out of, and the
     * connection's own state (time limits, cancel key), owned. */
    uint8_t *rx_buf;
    struct pg_conn_private *priv;
    uint64_t rx_pos;          /* first unread byte */
    uint64_t rx_end;          /* one past the last received byte */
} pg_conn;

/* One column of the current query result. */
typedef struct pg_column {
    char name[128];           /* the server's column name, cut to 127 bytes */
    uint32_t type_oid;        /* the column's data type */
} pg_column;

/* The column descriptors of the current query result. */
typedef struct pg_meta {
    pg_column *columns;       /* heap array, released by pg_meta_free; NULL when none */
    int32_t column_count;
} pg_meta;

/* One value of the current row: a view into the connection's message buffer, valid until the
 * next read on that connection. data is NULL for SQL NULL; the bytes are not NUL-terminated. */
typedef struct pg_value {
    const char *data;
    uint64_t len;
} pg_value;

/* 0 when authenticated and ready for queries; -1 with conn->error set, nothing left open. The
 * connect and the start-up give up after 30 s ("timeout expired"); TLS is used when the server
 * offers it (sslmode prefer), without certificate checks. */
PG_CLIENT_API int pg_connect(pg_conn *conn, const char *host, int32_t port, const char *user,
                             const char *password, const char *database);
/* pg_connect with settings as NULL-terminated keyword and value arrays, with libpq's names and
 * meanings: host (a name, an address, or a socket directory beginning with '/'), port, user,
 * password, dbname, connect_timeout (seconds, 0 = none), sslmode (disable, allow, prefer,
 * require, verify-ca, verify-full), sslrootcert (a PEM file or "system"), sslcert, sslkey,
 * channel_binding (disable, prefer, require), require_auth (e.g. "scram-sha-256" or "!password"),
 * application_name (sent at start-up when not empty; at most 128 bytes), target_session_attrs
 * (any, read-write, read-only, primary, standby, prefer-standby). host may list several hosts
 * and port one port for all or one each ("a,b", "5432,5433"): each is tried in turn.
 * Missing keywords take pg_connect's defaults; an unknown keyword fails the call. */
PG_CLIENT_API int pg_connect_params(pg_conn *conn, const char *const *keywords,
                                    const char *const *values);
/* What the connection's TLS layer says, by name as in libpq: "protocol" (e.g. "TLSv1.3"),
 * "cipher" (the cipher suite), "library" ("OpenSSL"); NULL on a plain connection or for an
 * unknown name. Valid until the connection is closed. */
PG_CLIENT_API const char *pg_ssl_attribute(const pg_conn *conn, const char *name);
/* Sends Terminate if open, closes the socket, frees the buffers. Safe to call twice. */
PG_CLIENT_API void pg_close(pg_conn *conn);

/* 1: a result follows (meta filled; it may have no columns, as for SELECT FROM t); 0: no result
 * description; -1: failure. */
PG_CLIENT_API int pg_query(pg_conn *conn, const char *sql, pg_meta *meta);
/* 1: a row is in values (room for meta->column_count entries; values may be NULL when there are
 * none); 0: end of result; -1: failure, "no query in progress" when no result's rows are pending
 * (none started, or it has ended). */
PG_CLIENT_API int pg_read_row(pg_conn *conn, const pg_meta *meta, pg_value *values);
/* Releases the column descriptors; harmless on an empty meta and when called again. */
PG_CLIENT_API void pg_meta_free(pg_meta *meta);
/* 0 and out filled (cut to cap - 1 bytes and NUL) with the first non-NULL first-column value;
 * -1 when there is none (no error text then) or on failure (error text set; out NULL or cap 0
 * is "invalid argument", and nothing is sent). */
PG_CLIENT_API int pg_query_single(pg_conn *conn, const char *sql, char *out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
