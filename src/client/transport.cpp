// Message transport: exact-length socket I/O, protocol 3.0 framing and the connection's error
// text. Messages are framed out of a 64 KiB receive buffer filled by one recv at a time; each
// payload is copied into msg_buf, NUL-terminated and valid until the next msg_read. No wait is
// unbounded: a socket that is not ready is polled in slices of at most 100 ms, between which the
// cancel flag and the connection's time limits are checked.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client_internal.h"
#include "common/big_endian.h"
#include "common/clock.h"

namespace {

constexpr uint64_t RX_CAP = 65536;
// What the receive buffer may grow to while a write waits for a server that is sending.
constexpr uint64_t RX_ABSORB_MAX = uint64_t(64) << 20;
constexpr uint64_t MSG_MIN_CAP = 65536;
constexpr uint32_t MSG_MAX_LEN = 0x40000000u;
// A frontend message up to this size goes out in a single send with its header.
constexpr size_t ONE_SEND_MAX = 1024;
// The longest a waiting connection goes without looking at its cancel flag and clock.
constexpr int64_t WAIT_SLICE_MS = 100;
// A CancelRequest is best effort: a server that does not take it within this time is left to
// notice the closed connection instead.
constexpr int64_t CANCEL_SEND_MS = 500;
constexpr uint32_t CANCEL_REQUEST_CODE = 80877102;

// Another thread may set the flag at any moment, so it is never cached.
bool cancel_requested(pg_conn *conn) {
    return conn->cancel_flag != nullptr &&
           std::atomic_ref<int32_t>(*conn->cancel_flag).load(std::memory_order_relaxed) != 0;
}

// Asks the server, on a connection of its own, to stop what the session's backend is doing (a
// lock wait, a long query), so that it does not go on holding locks after this side gave up.
void send_cancel_request(pg_conn_private *p) {
    int fd = socket(p->peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    uint8_t packet[16];
    put_be32(packet, 16);
    put_be32(packet + 4, CANCEL_REQUEST_CODE);
    put_be32(packet + 8, uint32_t(p->backend_pid));
    put_be32(packet + 12, uint32_t(p->backend_key));
    bool ready = connect(fd, reinterpret_cast<const sockaddr *>(&p->peer), p->peer_len) == 0;
    if (!ready && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        ready = poll(&pfd, 1, int(CANCEL_SEND_MS)) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
    if (ready) (void)send(fd, packet, sizeof packet, MSG_NOSIGNAL);
    close(fd);
}

// The moment the current wait must end, or 0 when it has no bound.
int64_t wait_limit(const pg_conn *conn, int64_t now) {
    const pg_conn_private *p = conn->priv;
    if (p == nullptr) return 0;
    if (p->deadline_ms != 0) return p->deadline_ms;
    return p->wait_timeout_ms != 0 ? now + p->wait_timeout_ms : 0;
}

// Counts what arrived against the connection's read limit: a server that streams without end
// (rows, notices, anything) cannot keep a bounded caller reading for ever.
ssize_t count_read(pg_conn *conn, ssize_t r) {
    pg_conn_private *p = conn->priv;
    if (p == nullptr || p->read_limit == 0) return r;
    p->bytes_read += uint64_t(r);
    if (p->bytes_read <= p->read_limit) return r;
    set_err(conn, "answer too large");
    return -1;
}

// The one read of the connection, plain or TLS: the cancel check first, then the bytes that are
// there, waiting only through wait_socket. Returns the byte count or -1 with the error set.
ssize_t recv_some(pg_conn *conn, uint8_t *dst, size_t n) {
    for (;;) {
        if (transport_check(conn) != 0) return -1;
        short want = POLLIN;
        ssize_t r;
        if (conn->priv != nullptr && conn->priv->tls != nullptr) {
            r = tls_recv(conn, dst, n, &want);
            if (r != 0) return r < 0 ? r : count_read(conn, r);
        } else {
            r = recv(conn->socket_fd, dst, n, MSG_DONTWAIT);
            if (r > 0) return count_read(conn, r);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                set_err(conn, "socket read failed");
                return -1;
            }
        }
        if (wait_socket(conn, conn->socket_fd, want, "socket read failed") != 0) return -1;
    }
}

// The receive buffer's size: 64 KiB, more only after a write took in what the server sent.
uint64_t rx_capacity(const pg_conn *conn) {
    return conn->priv != nullptr && conn->priv->rx_cap > RX_CAP ? conn->priv->rx_cap : RX_CAP;
}

// The receive buffer is taken at the first read; 0, or -1 with the error set.
int rx_ensure(pg_conn *conn) {
    if (conn->rx_buf != nullptr) return 0;
    conn->rx_buf = static_cast<uint8_t *>(malloc(RX_CAP));
    if (conn->rx_buf == nullptr) {
        set_err(conn, "out of memory");
        return -1;
    }
    conn->rx_pos = conn->rx_end = 0;
    return 0;
}

// Makes at least `want` unread bytes (want <= RX_CAP) available in the receive buffer.
int rx_fill(pg_conn *conn, uint64_t want) {
    if (rx_ensure(conn) != 0) return -1;
    assert(want <= RX_CAP);
    assert(conn->rx_pos <= conn->rx_end && conn->rx_end <= rx_capacity(conn));
    uint64_t avail = conn->rx_end - conn->rx_pos;
    if (conn->rx_pos > 0) {
        if (avail > 0) memmove(conn->rx_buf, conn->rx_buf + conn->rx_pos, avail);
        conn->rx_pos = 0;
        conn->rx_end = avail;
    }
    while (conn->rx_end < want) {
        ssize_t r = recv_some(conn, conn->rx_buf + conn->rx_end, rx_capacity(conn) - conn->rx_end);
        if (r < 0) return -1;
        conn->rx_end += static_cast<uint64_t>(r);
    }
    return 0;
}

// Free room at the end of the receive buffer, after moving what is unread to its front, and
// growing it (on a connection with private state, up to 64 MiB) when it is full.
uint64_t rx_room(pg_conn *conn) {
    if (conn->rx_buf == nullptr) return RX_CAP;
    uint64_t avail = conn->rx_end - conn->rx_pos;
    if (conn->rx_pos > 0) {
        if (avail > 0) memmove(conn->rx_buf, conn->rx_buf + conn->rx_pos, avail);
        conn->rx_pos = 0;
        conn->rx_end = avail;
    }
    uint64_t cap = rx_capacity(conn);
    assert(conn->rx_end <= cap);
    if (conn->rx_end == cap && conn->priv != nullptr && cap < RX_ABSORB_MAX) {
        void *grown = realloc(conn->rx_buf, cap * 2);
        if (grown != nullptr) {
            conn->rx_buf = static_cast<uint8_t *>(grown);
            conn->priv->rx_cap = cap * 2;
            cap *= 2;
        }
    }
    return cap - conn->rx_end;
}

// One read into the free room of the receive buffer that does not wait: 1 when the connection
// goes on (bytes taken or none there yet), 0 when the server has closed, -1 with the error set.
int rx_absorb(pg_conn *conn) {
    if (rx_ensure(conn) != 0) return -1;
    uint8_t *dst = conn->rx_buf + conn->rx_end;
    size_t n = size_t(rx_capacity(conn) - conn->rx_end);
    assert(n > 0);  // the caller made room (rx_room)
    ssize_t r;
    if (conn->priv != nullptr && conn->priv->tls != nullptr) {
        short want = 0;
        r = tls_recv(conn, dst, n, &want);
        if (r < 0) return -1;
        if (r == 0) return 1;  // no whole record yet
    } else {
        r = recv(conn->socket_fd, dst, n, MSG_DONTWAIT);
        if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 1 : 0;
        if (r == 0) return 0;
    }
    if (count_read(conn, r) < 0) return -1;
    conn->rx_end += uint64_t(r);
    return 1;
}

} // namespace

int transport_check(pg_conn *conn) {
    if (cancel_requested(conn)) {
        pg_conn_private *p = conn->priv;
        if (p != nullptr && p->have_key && !p->cancel_sent) {
            p->cancel_sent = 1;
            send_cancel_request(p);
        }
        set_err(conn, "cancelled");
        return -1;
    }
    if (conn->priv != nullptr && conn->priv->deadline_ms != 0 &&
        monotonic_ms() >= conn->priv->deadline_ms) {
        set_err(conn, "timeout expired");
        return -1;
    }
    return 0;
}

int wait_socket(pg_conn *conn, int fd, short events, const char *what) {
    short revents = 0;
    return wait_socket_events(conn, fd, events, what, &revents);
}

int wait_socket_events(pg_conn *conn, int fd, short events, const char *what, short *revents) {
    int64_t limit = wait_limit(conn, monotonic_ms());
    for (;;) {
        if (transport_check(conn) != 0) return -1;
        int64_t slice = WAIT_SLICE_MS;
        if (limit != 0) {
            int64_t left = limit - monotonic_ms();
            if (left <= 0) {
                set_err(conn, "timeout expired");
                return -1;
            }
            if (left < slice) slice = left;
        }
        pollfd pfd{fd, events, 0};
        int r = poll(&pfd, 1, int(slice));
        // An error or hang-up is ready too: the next recv or send reports it.
        if (r > 0) {
            *revents = pfd.revents;
            return 0;
        }
        if (r < 0 && errno != EINTR) {
            set_err(conn, what);
            return -1;
        }
    }
}

void set_err(pg_conn *conn, const char *text) {
    snprintf(conn->error, sizeof conn->error, "%s", text);
}

int conn_usable(pg_conn *conn) {
    if (conn == nullptr) return -1;
    // Every connection that pg_connect opened has its private part: it is made before the
    // socket, and every way a connection ends frees it with the socket closed. A record that is
    // all zero (never connected) has none either, and its descriptor 0 is not a connection.
    if (conn->priv == nullptr || conn->socket_fd < 0) {
        set_err(conn, "connection is closed");
        return -1;
    }
    return 0;
}

bool transport_pending(const pg_conn *conn) {
    if (conn->rx_buf != nullptr && conn->rx_end > conn->rx_pos) return true;
    if (tls_pending(conn)) return true;
    pollfd pfd{conn->socket_fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0;
}

bool conn_pending(const pg_conn *conn) { return transport_pending(conn); }

int conn_check(pg_conn *conn) { return transport_check(conn); }

// Buffered bytes are handed out first; the rest is received straight into dst.
int io_read_full(pg_conn *conn, uint8_t *dst, size_t n) {
    size_t got = 0;
    if (conn->rx_buf != nullptr && n > 0) {
        assert(conn->rx_pos <= conn->rx_end);
        uint64_t avail = conn->rx_end - conn->rx_pos;
        got = avail < n ? static_cast<size_t>(avail) : n;
        memcpy(dst, conn->rx_buf + conn->rx_pos, got);
        conn->rx_pos += got;
    }
    while (got < n) {
        ssize_t r = recv_some(conn, dst + got, n - got);
        if (r < 0) return -1;
        got += static_cast<size_t>(r);
    }
    return 0;
}

// The one write of the connection, plain or TLS. MSG_NOSIGNAL: a peer that has gone away must not
// raise SIGPIPE in the host process. A server that stops reading is waited for like one that
// stops answering.
int io_write_full(pg_conn *conn, const uint8_t *src, size_t n) {
    size_t sent = 0;
    bool eof_seen = false;
    while (sent < n) {
        short want = POLLOUT;
        ssize_t r;
        if (conn->priv != nullptr && conn->priv->tls != nullptr) {
            r = tls_send(conn, src + sent, n - sent, &want);
            if (r < 0) return -1;
        } else {
            r = send(conn->socket_fd, src + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                set_err(conn, "socket write failed");
                return -1;
            }
            if (r < 0) r = 0;
        }
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        // While the server cannot take more, it may itself be blocked sending (notices during
        // a long COPY, say): take what it sent into the receive buffer, so that neither side
        // waits for the other for ever.
        bool absorb = want == POLLOUT && !eof_seen && rx_room(conn) > 0;
        short revents = 0;
        if (wait_socket_events(conn, conn->socket_fd, absorb ? POLLOUT | POLLIN : want,
                               "socket write failed", &revents) != 0)
            return -1;
        if (absorb && (revents & POLLIN) && !(revents & POLLOUT)) {
            int got = rx_absorb(conn);
            if (got < 0) return -1;
            if (got == 0) eof_seen = true;
        }
    }
    return 0;
}

int buf_reserve(pg_conn *conn, uint64_t needed) {
    if (conn->msg_cap >= needed) return 0;
    uint64_t cap = conn->msg_cap != 0 ? conn->msg_cap : MSG_MIN_CAP;
    while (cap < needed) cap *= 2;
    void *grown = realloc(conn->msg_buf, cap);
    if (grown == nullptr) {
        set_err(conn, "out of memory");
        return -1;
    }
    conn->msg_buf = static_cast<uint8_t *>(grown);
    conn->msg_cap = cap;
    return 0;
}

int msg_read(pg_conn *conn) {
    // Checked here too, so that a message already in the receive buffer is not handed out
    // after a cancel, and a stream of them does not outlast the start-up's deadline.
    if (transport_check(conn) != 0) return -1;
    if (conn->rx_end - conn->rx_pos < 5 && rx_fill(conn, 5) != 0) return -1;
    const uint8_t *head = conn->rx_buf + conn->rx_pos;
    uint32_t len = read_be32(head + 1);
    if (len < 4 || len > MSG_MAX_LEN) {
        set_err(conn, "bad message length");
        return -1;
    }
    uint8_t type = head[0];
    conn->rx_pos += 5;
    conn->msg_len = len - 4;
    if (buf_reserve(conn, conn->msg_len + 1) != 0) return -1;
    assert(conn->msg_len < conn->msg_cap);  // room for the payload and its NUL
    if (conn->msg_len > 0 && io_read_full(conn, conn->msg_buf, conn->msg_len) != 0) return -1;
    conn->msg_buf[conn->msg_len] = 0;
    return type;
}

int msg_write(pg_conn *conn, uint8_t type, const uint8_t *payload, size_t len) {
    uint8_t frame[ONE_SEND_MAX + 5];
    size_t head = 0;
    if (type != 0) frame[head++] = type;
    put_be32(frame + head, static_cast<uint32_t>(len + 4));
    head += 4;
    if (len <= ONE_SEND_MAX) {
        if (len > 0) memcpy(frame + head, payload, len);
        return io_write_full(conn, frame, head + len);
    }
    if (io_write_full(conn, frame, head) != 0) return -1;
    return io_write_full(conn, payload, len);
}

void decode_error_response(const uint8_t *payload, size_t len, char *out, size_t cap) {
    char severity[64] = "";
    char message[400] = "";
    size_t pos = 0;
    while (pos < len && payload[pos] != 0) {
        uint8_t code = payload[pos++];
        const uint8_t *text = payload + pos;
        const void *nul = memchr(text, 0, len - pos);
        size_t tlen = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - text)
                                     : len - pos;
        if (code == 'S' && tlen < sizeof severity) {
            memcpy(severity, text, tlen);
            severity[tlen] = 0;
        } else if (code == 'M') {
            size_t keep = tlen < sizeof message ? tlen : sizeof message - 1;
            memcpy(message, text, keep);
            message[keep] = 0;
        }
        pos += tlen + 1;
    }
    snprintf(out, cap, "%s: %s", severity[0] != 0 ? severity : "ERROR", message);
}

void decode_error_fields(const uint8_t *payload, size_t len, pg_error_fields *out) {
    *out = pg_error_fields{};
    size_t pos = 0;
    while (pos < len && payload[pos] != 0) {
        uint8_t code = payload[pos++];
        const char *text = reinterpret_cast<const char *>(payload + pos);
        size_t tlen = strnlen(text, len - pos);
        char *to = code == 'C' ? out->sqlstate : code == 'D' ? out->detail : code == 'H' ? out->hint
                                                                                      : nullptr;
        size_t cap = code == 'C' ? sizeof out->sqlstate : code == 'D' ? sizeof out->detail
                                                                       : sizeof out->hint;
        if (to != nullptr) {
            size_t keep = tlen < cap ? tlen : cap - 1;
            memcpy(to, text, keep);
            to[keep] = 0;
        }
        pos += tlen + 1;
    }
}

namespace {

// The server errors read last on this thread, newest at `next - 1`: a few, since a caller may
// read the answers of Queries already on their way (errors of their own) before it reports the
// first.
enum { KEPT_ERRORS = 4 };
struct kept_error {
    char text[sizeof pg_conn{}.error];
    pg_error_fields fields;
};
thread_local kept_error t_errors[KEPT_ERRORS];
thread_local unsigned t_next_error;

bool ends_with(const char *text, const char *tail) {
    const size_t n = strlen(text), m = strlen(tail);
    return m > 0 && m <= n && memcmp(text + n - m, tail, m) == 0;
}

}  // namespace

void parse_error(pg_conn *conn) {
    const uint8_t *payload = conn->msg_buf;
    const size_t len = static_cast<size_t>(conn->msg_len);
    decode_error_response(payload, len, conn->error, sizeof conn->error);
    kept_error &k = t_errors[t_next_error++ % KEPT_ERRORS];
    memcpy(k.text, conn->error, sizeof k.text);
    decode_error_fields(payload, len, &k.fields);
}

const pg_error_fields *server_error_fields(const char *text) {
    for (unsigned i = 1; i <= KEPT_ERRORS; i++) {
        const kept_error &k = t_errors[(t_next_error - i) % KEPT_ERRORS];
        if (ends_with(text, k.text)) return &k.fields;
    }
    return nullptr;
}

int decode_parameter_status(const uint8_t *payload, size_t len, const char *name, char *out,
                            size_t cap) {
    const void *nul = memchr(payload, 0, len);
    if (nul == nullptr) return 0;
    size_t name_len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - payload);
    if (name_len + 1 >= len || strlen(name) != name_len || memcmp(payload, name, name_len) != 0)
        return 0;
    const uint8_t *value = payload + name_len + 1;
    size_t vlen = strnlen(reinterpret_cast<const char *>(value), len - name_len - 1);
    if (cap == 0) return 1;
    if (vlen > cap - 1) vlen = cap - 1;
    memcpy(out, value, vlen);
    out[vlen] = 0;
    return 1;
}

void transport_release(pg_conn *conn) {
    free(conn->msg_buf);
    conn->msg_buf = nullptr;
    conn->msg_cap = 0;
    conn->msg_len = 0;
    free(conn->rx_buf);
    conn->rx_buf = nullptr;
    conn->rx_pos = 0;
    conn->rx_end = 0;
    tls_free(conn);
    free(conn->priv);
    conn->priv = nullptr;
}
