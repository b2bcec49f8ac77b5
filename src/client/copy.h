// Private interface of the COPY ... FROM STDIN sub-protocol as a script run drives it (CopyData,
// CopyDone and CopyFail out, and a look for a server message that came meanwhile), and of the
// decoders of the answers it counts by: the rows of a CommandComplete tag, the position of an
// error in the query text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pg_client.h"

// The size of the CopyData messages a caller sends rows in: large enough that a message costs
// little, small enough that the server's notices in between are read before they fill the
// socket buffers (the server goes on writing them while it takes rows).
constexpr size_t COPY_CHUNK = 262144;
// One CopyData message with the bytes, sent straight from data. 0, or -1 with the error set.
int copy_send_data(pg_conn *conn, const uint8_t *data, size_t len);
int copy_send_done(pg_conn *conn);
int copy_send_fail(pg_conn *conn, const char *reason);

// The rows a CommandComplete tag reports inserted or copied: n of "INSERT 0 n" and "COPY n";
// 0 for every other tag.
int64_t decode_command_rows(const uint8_t *payload, size_t len);
// The position field of an ErrorResponse: the 1-based character position in the query text
// where the error was found, or 0 when the message has none.
int64_t decode_error_position(const uint8_t *payload, size_t len);
