// Private interface of the PostgreSQL client: the transport that frames and moves bytes, and the
// decoders that turn one backend message payload into values without touching a socket.
// Views handed out from msg_buf live until the next msg_read on the same connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pg_client.h"

// --- transport (transport.cpp) ---
void set_err(pg_conn *conn, const char *text);
int io_read_full(pg_conn *conn, uint8_t *dst, size_t n);
int io_write_full(pg_conn *conn, const uint8_t *src, size_t n);
int buf_reserve(pg_conn *conn, uint64_t needed);
int msg_read(pg_conn *conn);
int msg_write(pg_conn *conn, uint8_t type, const uint8_t *payload, size_t len);
void parse_error(pg_conn *conn);
// Frees the message and receive buffers and resets their sizes.
void transport_release(pg_conn *conn);

// --- decoders (pure: payload in, values out) ---
// ErrorResponse: writes "%s: %s" of severity (or "ERROR") and message into out (cap bytes).
void decode_error_response(const uint8_t *payload, size_t len, char *out, size_t cap);
// ParameterStatus: 1 and the value copied (cut to cap - 1) when the name is `name` and a value
// follows; 0 otherwise.
int decode_parameter_status(const uint8_t *payload, size_t len, const char *name, char *out,
                            size_t cap);

// --- start-up and authentication (startup.cpp, scram.cpp) ---
int sock_init();
void md5_hex(const uint8_t *input, size_t len, char out[33]);
int hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                uint8_t out[32]);
int scram_auth(pg_conn *conn, const char *password);

// --- query (query.cpp) ---
// RowDescription into meta (allocates the column array); 0, or -1 with the error text in err.
int decode_row_description(const uint8_t *payload, size_t len, pg_meta *meta, const char **err);
// DataRow into values (column_count entries); 0, or -1 with the error text in err.
int decode_data_row(const uint8_t *payload, size_t len, const pg_meta *meta, pg_value *values,
                    const char **err);
