// Opening and closing a server connection: resolve, connect, send the start-up packet, answer
// the authentication request (trust, cleartext, MD5, SCRAM) and collect server_version until
// ReadyForQuery. Every failure leaves the record with no socket and no buffer.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Only the first address is tried, so a name that resolves to an unreachable address first
// fails even when a later one would answer.
int open_socket(pg_conn *conn, const char *host, int32_t port) {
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
    int fd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    if (fd < 0) {
        freeaddrinfo(list);
        set_err(conn, "socket() failed");
        return -1;
    }
    if (connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
        freeaddrinfo(list);
        close(fd);
        set_err(conn, "connect failed");
        return -1;
    }
    freeaddrinfo(list);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

// Reads the parameter reports up to ReadyForQuery; only server_version is kept.
int await_ready(pg_conn *conn) {
    for (;;) {
        int type = read_reply(conn);
        if (type < 0) return -1;
        if (type == 'S') {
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
    int rc = pg_connect(conn, host, port, user, password, database);
    if (rc == 0) conn->cancel_flag = opts->cancel_flag;
    return rc;
}

extern "C" PG_CLIENT_API int pg_connect(pg_conn *conn, const char *host, int32_t port,
                                        const char *user, const char *password,
                                        const char *database) {
    if (conn == nullptr) return -1;
    memset(conn, 0, sizeof *conn);
    conn->socket_fd = -1;
    sock_init();
    // A missing text is taken as empty rather than dereferenced.
    if (host == nullptr) host = "";
    if (user == nullptr) user = "";
    if (password == nullptr) password = "";
    if (database == nullptr) database = "";
    if (open_socket(conn, host, port) == 0 && send_startup(conn, user, database) == 0 &&
        authenticate(conn, user, password) == 0 && await_ready(conn) == 0)
        return 0;
    close_socket(conn);
    transport_release(conn);
    return -1;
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
