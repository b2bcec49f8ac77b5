// Private interface of the PostgreSQL client, for src/client alone (the rest of the library uses
// client/client.h): the transport that frames and moves bytes, and the decoders that turn one
// backend message payload into values without touching a socket. Views handed out from msg_buf
// live until the next msg_read on the same connection.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "client/client.h"
#include "client/crypto.h"
#include "pg_client.h"

// The connection's own state behind pg_conn's private pointer (absent on a bare record, which
// then has no time limits and no cancel key).
struct pg_conn_private {
    int64_t deadline_ms;      // monotonic bound of the start-up; 0 = none
    int64_t wait_timeout_ms;  // bound of each wait after the start-up; 0 = none
    uint64_t read_limit;      // bytes it may receive in all ("answer too large" past it); 0 = none
    uint64_t bytes_read;
    uint64_t rx_cap;          // the receive buffer's size once grown past 64 KiB; 0 before
    int32_t backend_pid;      // BackendKeyData, for a CancelRequest
    int32_t backend_key;
    int32_t have_key;
    int32_t cancel_sent;
    sockaddr_storage peer;    // where a CancelRequest goes
    socklen_t peer_len;
    int32_t channel_binding;  // pg_channel_binding for this connection
    uint32_t allowed_auth;    // AUTH_ALLOW_* bits
    int32_t bound;            // SCRAM ran with channel binding
    struct tls_session *tls;  // NULL on a plain connection
    char server_encoding[64]; // as the start-up's ParameterStatus reported it; empty if none
    int32_t rows_pending;     // a result's description was read and its rows not yet to the end
    char peer_text[112];      // the server's address as text (a socket's path), once resolved
    char reached_host[256];   // the host and port connected to, once the start-up succeeded
    int32_t reached_port;
};

// --- start-up (startup.cpp) ---
// One host's whole connect, as pg_connect_with for a single host.
int connect_one(pg_conn *conn, const char *host, int32_t port, const char *user,
                const char *password, const char *database, const pg_connect_options *opts);
// Puts `connection to server at "host", port N failed: ` before conn->error, as the server's own
// client says it, once the server's address is known.
void name_server_in_error(pg_conn *conn, const char *host, int32_t port);
// A list of hosts, or a target other than any (hosts.cpp); pg_connect_with's results.
int connect_hosts(pg_conn *conn, const char *hosts, int32_t port, const char *user,
                  const char *password, const char *database, const pg_connect_options *opts);

// --- TLS (tls.cpp): the encrypted wire under the transport, on OpenSSL ---
// Negotiates TLS on the connected socket as the settings ask (SSLRequest, handshake, certificate
// and host checks). 0 with conn->priv->tls set, or left NULL when the server declined and the
// mode allows plain; -1 with the error set.
int tls_negotiate(pg_conn *conn, const char *host, const pg_connect_options *opts);
// Like recv/send on the socket: bytes moved (> 0), 0 when the call would block (*want says for
// which poll event on the socket to wait), -1 with the error set (a close_notify reads as a
// closed socket; any other failure carries OpenSSL's reason).
long tls_recv(pg_conn *conn, uint8_t *dst, size_t n, short *want);
long tls_send(pg_conn *conn, const uint8_t *src, size_t n, short *want);
// Whether the TLS layer holds received bytes not yet handed out.
bool tls_pending(const pg_conn *conn);
// The tls-server-end-point channel binding data (hash of the server's certificate); its length,
// or 0 when there is none.
size_t tls_server_end_point(const pg_conn *conn, uint8_t *out, size_t cap);
// "TLSv1.3" and the cipher suite of a TLS connection; NULL on a plain one.
const char *tls_version(const pg_conn *conn);
const char *tls_cipher(const pg_conn *conn);
// Sends the last bytes of a TLS connection (best effort, never blocking): the frontend's
// Terminate when terminate is set, then close_notify.
void tls_shutdown(pg_conn *conn, bool terminate);
// Frees the session; the connection is plain (or closed) afterwards.
void tls_free(pg_conn *conn);
// Host-name check of verify-full on a certificate (OpenSSL's X509): 1 when host matches a
// subjectAltName entry of its kind (DNS, with one leading wildcard label, for a name; IP for an
// address) or, without any entry of that kind, the subject CN; name_out gets the first name the
// certificate claims, for the error text.
struct x509_st;
int tls_cert_matches_host(const x509_st *cert, const char *host, char *name_out, size_t cap);

// --- transport (transport.cpp) ---
void set_err(pg_conn *conn, const char *text);
// What an exported call checks of its connection first: -1 when conn is NULL, or (with the text
// set) when the record holds no open connection, a closed or never connected one; else 0.
int conn_usable(pg_conn *conn);
// 0 while the connection may go on; -1 with "cancelled" (after sending the server a
// CancelRequest when its key is known) or "timeout expired". Long computations call it too.
int transport_check(pg_conn *conn);
// Waits until the socket is ready for `events` (POLLIN / POLLOUT), watching the cancel flag and
// the time limits at least every 100 ms; 0, or -1 with the error set (`what` on a poll failure).
int wait_socket(pg_conn *conn, int fd, short events, const char *what);
// The same, telling which events were ready.
int wait_socket_events(pg_conn *conn, int fd, short events, const char *what, short *revents);
// Whether anything from the server waits to be read, in the receive buffer, the TLS layer or
// the socket; never waits. (conn_pending for the rest of the library.)
bool transport_pending(const pg_conn *conn);
int io_read_full(pg_conn *conn, uint8_t *dst, size_t n);
int io_write_full(pg_conn *conn, const uint8_t *src, size_t n);
int buf_reserve(pg_conn *conn, uint64_t needed);
int msg_read(pg_conn *conn);
int msg_write(pg_conn *conn, uint8_t type, const uint8_t *payload, size_t len);
void parse_error(pg_conn *conn);
// Frees the message and receive buffers and the private state, and resets their sizes.
void transport_release(pg_conn *conn);

// --- decoders (pure: payload in, values out) ---
// ErrorResponse: writes "%s: %s" of severity (or "ERROR") and message into out (cap bytes).
void decode_error_response(const uint8_t *payload, size_t len, char *out, size_t cap);
// ErrorResponse (or NoticeResponse): its SQLSTATE (C), DETAIL (D) and HINT (H) fields into out.
void decode_error_fields(const uint8_t *payload, size_t len, pg_error_fields *out);
// ParameterStatus: 1 and the value copied (cut to cap - 1) when the name is `name` and a value
// follows; 0 otherwise.
int decode_parameter_status(const uint8_t *payload, size_t len, const char *name, char *out,
                            size_t cap);

// --- start-up and authentication (startup.cpp, scram.cpp) ---
int scram_auth(pg_conn *conn, const char *password);

// SCRAM decoders (pure). 1 when the AuthenticationSASL payload (code, then NUL-terminated names
// ended by an empty one) offers exactly "SCRAM-SHA-256"; 0 otherwise.
int scram_offers_sha256(const uint8_t *payload, size_t len);
// The offered mechanisms as bits: 1 SCRAM-SHA-256, 2 SCRAM-SHA-256-PLUS.
int scram_offered(const uint8_t *payload, size_t len);
// The server-first-message as the client keeps it: the copy that enters the AuthMessage (at most
// 511 bytes) and its nonce, salt text and iteration count (the last occurrence of each counts).
struct scram_server_first {
    char message[512];
    char nonce[256];
    char salt[256];
    int64_t iterations;  // as atoi reads it, but saturated outside int32 instead of wrapping
};
// Parses the data after the 4-byte code; 0 when nonce and salt are present and the iteration
// count lies in 1..INT32_MAX, -1 otherwise (first is filled in either case).
int scram_parse_server_first(const uint8_t *data, size_t len, scram_server_first *first);
// 0 when the AuthenticationSASLFinal payload (code, then "v=" and the verifier) carries exactly
// the expected verifier text; -1 otherwise.
int scram_verify_server_final(const uint8_t *payload, size_t len, const char *expected);
// 1 when the AuthenticationSASLFinal payload carries the server's "e=" attribute instead of a
// verifier, with its value (up to the next attribute, cut to cap - 1) copied into out; 0 otherwise.
int scram_server_final_error(const uint8_t *payload, size_t len, char *out, size_t cap);
// The client proof and the expected server verifier (Base64, 44 characters each) for a password,
// decoded salt, iteration count and AuthMessage; 0, or -1 when a digest computation fails. With
// a connection given, the key derivation stops with -2 (its error set) once transport_check
// says so: a server may ask for any count up to 2^31.
int scram_compute(const char *password, const uint8_t *salt, size_t salt_len, int32_t iterations,
                  const char *auth_message, size_t auth_len, char proof[64], char verifier[64],
                  pg_conn *watch = nullptr);

// --- query (query.cpp, copy.cpp) ---
// RowDescription into meta (allocates the column array); 0, or -1 with the error text in err.
int decode_row_description(const uint8_t *payload, size_t len, pg_meta *meta, const char **err);
// The rows a CommandComplete tag reports inserted or copied: n of "INSERT 0 n" and "COPY n";
// 0 for every other tag.
int64_t decode_command_rows(const uint8_t *payload, size_t len);
// The position field of an ErrorResponse: the 1-based character position in the query text
// where the error was found, or 0 when the message has none.
int64_t decode_error_position(const uint8_t *payload, size_t len);
