// COPY ... FROM STDIN from the client's side, and the answers of a script's Queries message by
// message: the rows go out as CopyData messages taken straight from the caller's buffer, then
// CopyDone (or CopyFail); each answer message is read with the ordinary message reader and looked
// at in place (the rows of its tag, its error, a setting it reports) until the next read.

#include <cstdio>
#include <cstring>

#include "client/client_internal.h"

namespace {

int64_t digits_at(const uint8_t *p, const uint8_t *end) {
    int64_t v = 0;
    bool any = false;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        // A count past 2^62 is no count a server sends; it is held there rather than wrapped.
        if (v < (int64_t(1) << 58)) v = v * 10 + (*p - '0');
        any = true;
    }
    return any && p == end ? v : 0;
}

}  // namespace

int copy_send_data(pg_conn *conn, const uint8_t *data, size_t len) {
    return msg_write(conn, 'd', data, len);
}

int copy_send_done(pg_conn *conn) { return msg_write(conn, 'c', nullptr, 0); }

int copy_send_fail(pg_conn *conn, const char *reason) {
    return msg_write(conn, 'f', reinterpret_cast<const uint8_t *>(reason), strlen(reason) + 1);
}

int64_t decode_command_rows(const uint8_t *payload, size_t len) {
    size_t tag_len = strnlen(reinterpret_cast<const char *>(payload), len);
    const uint8_t *end = payload + tag_len;
    if (tag_len > 7 && memcmp(payload, "INSERT ", 7) == 0) {
        const uint8_t *last = end;
        while (last > payload + 7 && last[-1] != ' ') last--;
        return last > payload + 7 ? digits_at(last, end) : 0;
    }
    if (tag_len > 5 && memcmp(payload, "COPY ", 5) == 0) return digits_at(payload + 5, end);
    return 0;
}

int64_t decode_error_position(const uint8_t *payload, size_t len) {
    size_t pos = 0;
    while (pos < len && payload[pos] != 0) {
        uint8_t code = payload[pos++];
        const uint8_t *text = payload + pos;
        const void *nul = memchr(text, 0, len - pos);
        size_t tlen = nul != nullptr ? size_t(static_cast<const uint8_t *>(nul) - text) : len - pos;
        if (code == 'P') return digits_at(text, text + tlen);
        pos += tlen + 1;
    }
    return 0;
}

int answer_next(pg_conn *conn) { return msg_read(conn); }

int64_t answer_command_rows(const pg_conn *conn) {
    return decode_command_rows(conn->msg_buf, size_t(conn->msg_len));
}

int64_t answer_error(pg_conn *conn) {
    parse_error(conn);
    return decode_error_position(conn->msg_buf, size_t(conn->msg_len));
}

int answer_parameter(const pg_conn *conn, const char *name, char *out, size_t cap) {
    return decode_parameter_status(conn->msg_buf, size_t(conn->msg_len), name, out, cap);
}

void answer_notice(const pg_conn *conn, char *out, size_t cap) {
    char text[sizeof conn->error];
    decode_error_response(conn->msg_buf, size_t(conn->msg_len), text, sizeof text);
    // "SEVERITY: message" from the decoder; the severity never holds ": ".
    const char *gap = strstr(text, ": ");
    if (gap == nullptr) {
        snprintf(out, cap, "%s", text);
        return;
    }
    snprintf(out, cap, "%.*s:  %s", int(gap - text), text, gap + 2);
}
