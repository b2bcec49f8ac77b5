// The client as the rest of the library uses it: connecting with options, queries whole or in
// halves (so that several may be on their way), rows, COPY FROM STDIN and the answers read
// meanwhile, and whether the server has spoken. Everything else of the client (the transport and
// its buffers, TLS, start-up, SCRAM, the decoders) stays behind src/client/client_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pg_client.h"

// Connection security settings, with libpq's names and meanings.
enum pg_sslmode {
    SSLMODE_DISABLE,
    SSLMODE_ALLOW,
    SSLMODE_PREFER,
    SSLMODE_REQUIRE,
    SSLMODE_VERIFY_CA,
    SSLMODE_VERIFY_FULL
};
enum pg_channel_binding { CHANNEL_BINDING_DISABLE, CHANNEL_BINDING_PREFER, CHANNEL_BINDING_REQUIRE };
// Authentication methods as require_auth names them, as bits.
enum : uint32_t {
    AUTH_ALLOW_PASSWORD = 1,
    AUTH_ALLOW_MD5 = 2,
    AUTH_ALLOW_SCRAM = 4,
    AUTH_ALLOW_NONE = 8,
    AUTH_ALLOW_ALL = 15
};

// What a connection may be asked beyond the exported pg_connect, whose defaults are those of
// pg_connect_options_default: a 30 s start-up bound, no bound on later waits, no cancel flag, no
// keepalives, sslmode prefer, channel binding prefer, every authentication method, no
// application name.
struct pg_connect_options {
    int32_t connect_timeout_s;  // bounds the TCP connect and the whole start-up; 0 = no limit
    int32_t wait_timeout_s;     // bounds each later wait for the server; 0 = no limit
    int32_t *cancel_flag;       // not owned; watched from the first step of the connect on
    int32_t keepalive;          // TCP keepalives, so that a peer that vanished is noticed
    uint64_t read_limit;        // bytes the connection may receive in all; 0 = no limit
    int32_t sslmode;            // pg_sslmode
    int32_t channel_binding;    // pg_channel_binding
    uint32_t allowed_auth;      // AUTH_ALLOW_* bits
    const char *sslrootcert;    // PEM file of trusted CAs, "system", or NULL / empty
    const char *sslcert;        // client certificate (PEM), or NULL / empty
    const char *sslkey;         // its key (PEM), or NULL / empty
    const char *application_name;  // start-up parameter of the same name, or NULL / empty
    // One port per host of a comma-separated host list (or one port for all), NULL / empty to
    // use the port argument for every host.
    const char *ports;
    int32_t target_session_attrs;  // pg_target_session_attrs
};
// Which server of a host list is taken, with libpq's names and meanings.
enum pg_target_session_attrs {
    TARGET_ANY,
    TARGET_READ_WRITE,
    TARGET_READ_ONLY,
    TARGET_PRIMARY,
    TARGET_STANDBY,
    TARGET_PREFER_STANDBY
};
int pg_parse_target_session_attrs(const char *text, int32_t *out);
// Option texts as libpq spells them; 0, or -1 with a message in err (cap bytes).
int pg_parse_sslmode(const char *text, int32_t *out);
int pg_parse_channel_binding(const char *text, int32_t *out);
int pg_parse_require_auth(const char *text, uint32_t *out, char *err, size_t cap);
void pg_connect_options_default(pg_connect_options *opts);
// pg_connect with options; the same results and guarantees. The host may be a comma-separated
// list: each is tried in turn until one is reached that fits target_session_attrs, and the
// error then names every host's failure, one a line.
int pg_connect_with(pg_conn *conn, const char *host, int32_t port, const char *user,
                    const char *password, const char *database, const pg_connect_options *opts);

// The client encoding in which the server's bytes arrive as they are stored: SQL_ASCII for a
// database in SQL_ASCII (which has no encoding to convert from, so that any other client
// encoding would have the server check its bytes, and refuse those above 127), UTF8 otherwise.
const char *pg_session_encoding(const pg_conn *conn);
// The server's version as major * 100 + minor, the minor counted only before 10 (9.6.24 is 906,
// 15.4 is 1500); 0 when the server reported none.
int pg_server_version_of(const pg_conn *conn);
// The host and port a connection reached (of a host list, the one it took); "" and 0 before.
const char *pg_reached_host(const pg_conn *conn);
int32_t pg_reached_port(const pg_conn *conn);

// --- the connection between queries ---
// Whether anything from the server waits to be read; never waits. On a connection with nothing
// on its way, it means the server spoke by itself (its backend ending, say).
bool conn_pending(const pg_conn *conn);
// 0 while the connection may go on; -1 with "cancelled" (after sending the server a
// CancelRequest, when its key is known, so that it stops what it is running) or "timeout
// expired".
int conn_check(pg_conn *conn);

// --- queries in halves ---
// pg_query in its two halves, so that a caller may send the next queries while it reads a
// result (the server answers them in order): sends one Query message; then reads up to its
// result's description, with pg_query's results.
int query_send(pg_conn *conn, const char *sql);
int query_describe(pg_conn *conn, pg_meta *meta);
// One Query message whose text is head (head_len bytes) followed by text (len bytes, ending with
// its NUL), sent without joining them first. 0, or -1 with the error set.
int query_send_joined(pg_conn *conn, const uint8_t *head, size_t head_len, const uint8_t *text,
                      size_t len);
// Reads the current result's rows to its end and drops them, so that the next answer read is
// the next statement's: 0, or -1 (as pg_read_row fails, a server error included).
int query_drop_rows(pg_conn *conn);

// --- rows kept for later ---
// The row pg_read_row returned last, as the server encoded it: a view of len bytes, valid until
// the next read on the connection, for a caller that keeps rows to decode them later.
const uint8_t *row_encoded(const pg_conn *conn, size_t *len);
// A row so kept into values (column_count entries, views into the kept bytes); 0, or -1 with the
// error text in err.
int decode_data_row(const uint8_t *payload, size_t len, const pg_meta *meta, pg_value *values,
                    const char **err);

// --- COPY FROM STDIN ---
// The size of the CopyData messages a caller sends rows in: large enough that a message costs
// little, small enough that the server's notices in between are read before they fill the
// socket buffers (the server goes on writing them while it takes rows).
constexpr size_t COPY_CHUNK = 262144;
// One CopyData message with the bytes, sent straight from data; CopyDone; CopyFail with its
// reason. 0, or -1 with the error set.
int copy_send_data(pg_conn *conn, const uint8_t *data, size_t len);
int copy_send_done(pg_conn *conn);
int copy_send_fail(pg_conn *conn, const char *reason);

// --- answers, message by message ---
// For a caller that follows each message of the answers to the Queries it sent (a script's
// run): reads the next message and returns its type ('C' CommandComplete, 'E' ErrorResponse,
// 'G' CopyInResponse, 'W' CopyBothResponse, 'S' ParameterStatus, 'Z' ReadyForQuery, or any
// other), or -1 with the error set. The calls below look at the message read last.
int answer_next(pg_conn *conn);
// CommandComplete: the rows its tag reports inserted or copied (n of "INSERT 0 n" and "COPY n");
// 0 for every other tag.
int64_t answer_command_rows(const pg_conn *conn);
// ErrorResponse: sets the connection's error text to its "SEVERITY: message" and returns its
// position, the 1-based character in the query text where the error was found (0 when none).
int64_t answer_error(pg_conn *conn);
// NoticeResponse: its "SEVERITY:  message" into out (cap bytes), with two spaces as psql shows
// a notice.
void answer_notice(const pg_conn *conn, char *out, size_t cap);
// ParameterStatus: 1 with the value copied into out (cut to cap - 1) when it reports `name`.
int answer_parameter(const pg_conn *conn, const char *name, char *out, size_t cap);

// --- the server's error fields ---
// What an ErrorResponse says beside its severity and message: its SQLSTATE code, DETAIL and HINT,
// each empty when it has none (cut to their room).
struct pg_error_fields {
    char sqlstate[8];
    char detail[512];
    char hint[512];
};
// Of the last few server errors read on the calling thread, the newest whose "SEVERITY: message"
// text ends `text` (a caller's message quotes it at its end: "line 12: ERROR: ...", or a failed
// connection's "connection to server ... failed: FATAL: ..."); NULL when none does. Valid until
// the thread reads its next server error.
const pg_error_fields *server_error_fields(const char *text);
