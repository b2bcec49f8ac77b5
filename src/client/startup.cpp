// Opening and closing a server connection: resolve, connect, send the start-up packet, answer
// the authentication request (trust, cleartext, MD5, SCRAM) and collect server_version and the
// cancel key until ReadyForQuery, all within the start-up's deadline. Every failure leaves the
// record with no socket and no buffer.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <cstdio>
#include <cstring>

#include <mbedtls/platform_util.h>

#include "client/client_internal.h"
#include "client/crypto_compat.h"

namespace {

constexpr size_t NAME_MAX_LEN = 128;

enum : uint32_t { AUTH_OK = 0, AUTH_CLEARTEXT = 3, AUTH_MD5 = 5, AUTH_SASL = 10 };

uint32_t read_be32(const uint8_t *b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

// Idle seconds before the first probe, seconds between probes, probes before giving up: a
// server that vanished without a word is noticed in about a minute.
constexpr int KEEPALIVE_IDLE_S = 30, KEEPALIVE_INTERVAL_S = 10, KEEPALIVE_COUNT = 3;

void set_keepalive(int fd) {
    int on = 1, idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S, count = KEEPALIVE_COUNT;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// The connect runs non-blocking so that the deadline and the cancel flag bound it (an address
// that drops SYNs would otherwise hold it for minutes); the socket is blocking again afterwards.
int connect_bounded(pg_conn *conn, int fd, const sockaddr *addr, socklen_t len) {
    if (connect(fd, addr, len) == 0) return 0;
    if (errno != EINPROGRESS) {
        set_err(conn, "connect failed");
        return -1;
    }
    if (wait_socket(conn, fd, POLLOUT, "connect failed") != 0) return -1;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
        set_err(conn, "connect failed");
        return -1;
    }
    return 0;
}

// Only the first address is tried, so a name that resolves to an unreachable address first
// fails even when a later one would answer.
int open_socket(pg_conn *conn, const char *host, int32_t port, bool keepalive) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", static_cast<int>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, port_text, &hints, &list) != 0 || list == nullptr) {
        if (list != nullptr) freeaddrinfo(list);
        set_err(conn, "cannot resolve host");
        return -1;
    }
    // SOCK_CLOEXEC: a host that forks and execs must not hand the connection to the child.
    int fd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    list->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(list);
        set_err(conn, "socket() failed");
        return -1;
    }
    pg_conn_private *p = conn->priv;
    if (list->ai_addrlen <= sizeof p->peer) {
        memcpy(&p->peer, list->ai_addr, list->ai_addrlen);
        p->peer_len = list->ai_addrlen;
    }
    int rc = connect_bounded(conn, fd, list->ai_addr, list->ai_addrlen);
    freeaddrinfo(list);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keepalive) set_keepalive(fd);
    conn->socket_fd = fd;
    return 0;
}

int send_startup(pg_conn *conn, const char *user, const char *database) {
    size_t ulen = strlen(user);
    size_t dlen = strlen(database);
    if (ulen > NAME_MAX_LEN || dlen > NAME_MAX_LEN) {
        set_err(conn, "name too long");
        return -1;
    }
    uint8_t body[512];
    size_t n = 0;
    const uint8_t version[4] = {0, 3, 0, 0};
    memcpy(body + n, version, 4);
    n += 4;
    memcpy(body + n, "user", 5);
    n += 5;
    memcpy(body + n, user, ulen + 1);
    n += ulen + 1;
    memcpy(body + n, "database", 9);
    n += 9;
    memcpy(body + n, database, dlen + 1);
    n += dlen + 1;
    body[n++] = 0;
    return msg_write(conn, 0, body, n);
}

int send_cleartext(pg_conn *conn, const char *password) {
    return msg_write(conn, 'p', reinterpret_cast<const uint8_t *>(password), strlen(password) + 1);
}

// "md5" + md5_hex(md5_hex(password + user) + salt). The intermediate texts derive from the
// password, so they are wiped before returning.
int send_md5(pg_conn *conn, const char *password, const char *user) {
    if (conn->msg_len <= 7) {
        set_err(conn, "short md5 auth");
        return -1;
    }
    char joined[512];
    snprintf(joined, sizeof joined, "%s%s", password, user);
    uint8_t salted[36];
    md5_hex(reinterpret_cast<const uint8_t *>(joined), strlen(joined),
            reinterpret_cast<char *>(salted));
    memcpy(salted + 32, conn->msg_buf + 4, 4);
    char digest[33];
    md5_hex(salted, sizeof salted, digest);
    char response[40];
    snprintf(response, sizeof response, "md5%s", digest);
    int rc = msg_write(conn, 'p', reinterpret_cast<const uint8_t *>(response), 36);
    mbedtls_platform_zeroize(joined, sizeof joined);
    mbedtls_platform_zeroize(salted, sizeof salted);
    mbedtls_platform_zeroize(digest, sizeof digest);
    mbedtls_platform_zeroize(response, sizeof response);
    return rc;
}

// The next message of the start-up answer; an ErrorResponse ends the start-up with its text.
int read_reply(pg_conn *conn) {
    int type = msg_read(conn);
    if (type == 'E') {
        parse_error(conn);
        return -1;
    }
    return type;
}

// Reads until AuthenticationOk, answering each request on the way.
int authenticate(pg_conn *conn, const char *user, const char *password) {
    for (;;) {
        int type = read_reply(conn);
        if (type < 0) return -1;
        if (type != 'R') {
            set_err(conn, "unexpected message during auth");
            return -1;
        }
        if (conn->msg_len < 4) {
            set_err(conn, "short auth message");
            return -1;
        }
        int rc;
        switch (read_be32(conn->msg_buf)) {
        case AUTH_OK: return 0;
        case AUTH_CLEARTEXT: rc = send_cleartext(conn, password); break;
        case AUTH_MD5: rc = send_md5(conn, password, user); break;
        case AUTH_SASL: rc = scram_auth(conn, password); break;
        default: set_err(conn, "unsupported auth method"); return -1;
        }
        if (rc != 0) return -1;
    }
}

// BackendKeyData: the process id and secret key that a CancelRequest names.
void keep_cancel_key(pg_conn *conn) {
    if (conn->msg_len < 8) return;
    conn->priv->backend_pid = int32_t(read_be32(conn->msg_buf));
    conn->priv->backend_key = int32_t(read_be32(conn->msg_buf + 4));
    conn->priv->have_key = 1;
}

// Reads the parameter reports up to ReadyForQuery; server_version and the cancel key are kept.
int await_ready(pg_conn *conn) {
    for (;;) {
        int type = read_reply(conn);
        if (type < 0) return -1;
        if (type == 'K') {
            keep_cancel_key(conn);
        } else if (type == 'S') {
            decode_parameter_status(conn->msg_buf, static_cast<size_t>(conn->msg_len),
                                    "server_version", conn->server_version,
                                    sizeof conn->server_version);
        } else if (type == 'Z') {
            return 0;
        }
    }
}

void close_socket(pg_conn *conn) {
    if (conn->socket_fd != -1) {
        close(conn->socket_fd);
        conn->socket_fd = -1;
    }
}

} // namespace

int sock_init() { return 0; }

void md5_hex(const uint8_t *input, size_t len, char out[33]) {
    static const char digits[] = "0123456789abcdef";
    uint8_t digest[16];
    if (rs_md5(input, len, digest) != 0) memset(digest, 0, sizeof digest);
    for (int i = 0; i < 16; i++) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0f];
    }
    out[32] = 0;
}

void pg_connect_options_default(pg_connect_options *opts) {
    opts->connect_timeout_s = 30;
    opts->wait_timeout_s = 0;
    opts->cancel_flag = nullptr;
    opts->keepalive = 0;
}

int pg_connect_with(pg_conn *conn, const char *host, int32_t port, const char *user,
                    const char *password, const char *database, const pg_connect_options *opts) {
    if (conn == nullptr) return -1;
    memset(conn, 0, sizeof *conn);
    conn->socket_fd = -1;
    sock_init();
    // A missing text is taken as empty rather than dereferenced.
    if (host == nullptr) host = "";
    if (user == nullptr) user = "";
    if (password == nullptr) password = "";
    if (database == nullptr) database = "";
    conn->priv = static_cast<pg_conn_private *>(calloc(1, sizeof *conn->priv));
    if (conn->priv == nullptr) {
        set_err(conn, "out of memory");
        return -1;
    }
    conn->cancel_flag = opts->cancel_flag;
    if (opts->connect_timeout_s > 0)
        conn->priv->deadline_ms = monotonic_ms() + int64_t(opts->connect_timeout_s) * 1000;
    if (open_socket(conn, host, port, opts->keepalive != 0) == 0 &&
        send_startup(conn, user, database) == 0 && authenticate(conn, user, password) == 0 &&
        await_ready(conn) == 0) {
        conn->priv->deadline_ms = 0;
        conn->priv->wait_timeout_ms = int64_t(opts->wait_timeout_s > 0 ? opts->wait_timeout_s : 0) * 1000;
        return 0;
    }
    close_socket(conn);
    transport_release(conn);
    conn->cancel_flag = nullptr;
    return -1;
}

extern "C" PG_CLIENT_API int pg_connect(pg_conn *conn, const char *host, int32_t port,
                                        const char *user, const char *password,
                                        const char *database) {
    pg_connect_options opts;
    pg_connect_options_default(&opts);
    return pg_connect_with(conn, host, port, user, password, database, &opts);
}

extern "C" PG_CLIENT_API void pg_close(pg_conn *conn) {
    if (conn == nullptr) return;
    if (conn->socket_fd != -1) {
        // Sent directly rather than through msg_write: a failed Terminate must not replace the
        // error text that the caller may still want to read after closing.
        static const uint8_t terminate[5] = {'X', 0, 0, 0, 4};
        (void)send(conn->socket_fd, terminate, sizeof terminate, MSG_NOSIGNAL);
    }
    close_socket(conn);
    transport_release(conn);
}
