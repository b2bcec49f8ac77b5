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
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "client/client_internal.h"
#include "common/big_endian.h"
#include "common/clock.h"

namespace {

constexpr size_t NAME_MAX_LEN = 128;

enum : uint32_t { AUTH_OK = 0, AUTH_CLEARTEXT = 3, AUTH_MD5 = 5, AUTH_SASL = 10, AUTH_SASL_CONTINUE = 11 };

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
// A failed connect says the system's reason ("Connection refused"); the server's address is put
// before it once the whole start-up has failed.
int connect_bounded(pg_conn *conn, int fd, const sockaddr *addr, socklen_t len) {
    if (connect(fd, addr, len) == 0) return 0;
    int err = errno;
    if (err == EINPROGRESS) {
        if (wait_socket(conn, fd, POLLOUT, "connect failed") != 0) return -1;
        socklen_t err_len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
    }
    if (err == 0) return 0;
    char reason[128];
    set_err(conn, strerror_r(err, reason, sizeof reason));
    return -1;
}

// A host that begins with '/' names the server's socket directory, as in libpq.
int open_unix_socket(pg_conn *conn, const char *dir, int32_t port) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/.s.PGSQL.%d", dir, int(port));
    if (n < 0 || size_t(n) >= sizeof addr.sun_path) {
        set_err(conn, "socket path too long");
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        set_err(conn, "socket() failed");
        return -1;
    }
    pg_conn_private *p = conn->priv;
    memcpy(&p->peer, &addr, sizeof addr);
    p->peer_len = sizeof addr;
    snprintf(p->peer_text, sizeof p->peer_text, "%s", addr.sun_path);
    if (connect_bounded(conn, fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    conn->socket_fd = fd;
    return 0;
}

// Only the first address is tried, so a name that resolves to an unreachable address first
// fails even when a later one would answer.
int open_socket(pg_conn *conn, const char *host, int32_t port, bool keepalive) {
    if (host[0] == '/') return open_unix_socket(conn, host, port);
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", static_cast<int>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int found = getaddrinfo(host, port_text, &hints, &list);
    if (found != 0 || list == nullptr) {
        if (list != nullptr) freeaddrinfo(list);
        // As the server's own client says it; EAI_SYSTEM keeps its reason in errno.
        char reason[128];
        const char *why = found == EAI_SYSTEM ? strerror_r(errno, reason, sizeof reason)
                          : found != 0        ? gai_strerror(found)
                                              : "no address";
        snprintf(conn->error, sizeof conn->error,
                 "could not translate host name \"%.300s\" to address: %s", host, why);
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
    if (getnameinfo(list->ai_addr, list->ai_addrlen, p->peer_text, sizeof p->peer_text, nullptr,
                    0, NI_NUMERICHOST) != 0)
        snprintf(p->peer_text, sizeof p->peer_text, "%s", host);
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

// Whether every start-up value fits; checked before a socket is opened.
bool startup_names_fit(const char *user, const char *database, const char *application_name) {
    return strlen(user) <= NAME_MAX_LEN && strlen(database) <= NAME_MAX_LEN &&
           (application_name == nullptr || strlen(application_name) <= NAME_MAX_LEN);
}

// The parameters in order: user, database, and application_name when one is given; each name
// and value NUL-terminated, then an empty name. Every value is sent as its bytes: the server
// reads them as they are, never as SQL.
int send_startup(pg_conn *conn, const char *user, const char *database,
                 const char *application_name) {
    const char *const params[][2] = {
        {"user", user}, {"database", database}, {"application_name", application_name}};
    const size_t count = application_name != nullptr && application_name[0] != 0 ? 3 : 2;
    uint8_t body[4 + 3 * (sizeof "application_name" + NAME_MAX_LEN + 1) + 1];
    const uint8_t version[4] = {0, 3, 0, 0};
    memcpy(body, version, 4);
    size_t n = 4;
    for (size_t i = 0; i < count; i++) {
        const size_t klen = strlen(params[i][0]) + 1, vlen = strlen(params[i][1]) + 1;
        if (vlen > NAME_MAX_LEN + 1) {
            set_err(conn, "name too long");
            return -1;
        }
        memcpy(body + n, params[i][0], klen);
        memcpy(body + n + klen, params[i][1], vlen);
        n += klen + vlen;
    }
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
    char digest[33];
    char response[40];
    int rc = md5_hex(reinterpret_cast<const uint8_t *>(joined), strlen(joined),
                     reinterpret_cast<char *>(salted));
    if (rc == 0) {
        memcpy(salted + 32, conn->msg_buf + 4, 4);
        rc = md5_hex(salted, sizeof salted, digest);
    }
    if (rc == 0) {
        snprintf(response, sizeof response, "md5%s", digest);
        rc = msg_write(conn, 'p', reinterpret_cast<const uint8_t *>(response), 36);
    } else {
        set_err(conn, "could not compute MD5 hash");
    }
    OPENSSL_cleanse(joined, sizeof joined);
    OPENSSL_cleanse(salted, sizeof salted);
    OPENSSL_cleanse(digest, sizeof digest);
    OPENSSL_cleanse(response, sizeof response);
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

// The refusal of a request that the connection's settings do not allow, before anything is
// sent in answer; 0 when it may be answered.
int refuse_request(pg_conn *conn, uint32_t code, bool asked_before) {
    const pg_conn_private *p = conn->priv;
    struct rule {
        uint32_t code, allow;
        const char *what;
    } rules[] = {
        {AUTH_OK, AUTH_ALLOW_NONE, "server did not request authentication"},
        {AUTH_CLEARTEXT, AUTH_ALLOW_PASSWORD, "server requested a cleartext password"},
        {AUTH_MD5, AUTH_ALLOW_MD5, "server requested an MD5 password"},
        {AUTH_SASL, AUTH_ALLOW_SCRAM, "server requested SASL authentication"},
    };
    // AuthenticationOk after an answered request ends that request's exchange.
    if (code == AUTH_OK && asked_before) return 0;
    for (const rule &r : rules) {
        if (r.code != code) continue;
        if ((p->allowed_auth & r.allow) == 0) {
            snprintf(conn->error, sizeof conn->error, "%s, which require_auth does not allow",
                     r.what);
            return -1;
        }
        // Only SCRAM can bind the exchange to the TLS channel; anything else would give the
        // password (or the session) to whoever holds the connection.
        if (p->channel_binding == CHANNEL_BINDING_REQUIRE && code != AUTH_SASL) {
            set_err(conn, code == AUTH_OK
                              ? "channel binding required, but server authenticated client "
                                "without channel binding"
                              : "channel binding required but not supported by server");
            return -1;
        }
    }
    return 0;
}

// Reads until AuthenticationOk, answering each request on the way.
int authenticate(pg_conn *conn, const char *user, const char *password) {
    bool asked = false;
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
        uint32_t code = read_be32(conn->msg_buf);
        if (code != AUTH_SASL_CONTINUE && refuse_request(conn, code, asked) != 0) return -1;
        // Without a password nothing is sent that the server would log as a failed login; the
        // text is the server's own client's, which hosts know to answer with a prompt.
        if ((code == AUTH_CLEARTEXT || code == AUTH_MD5 || code == AUTH_SASL) && password[0] == 0) {
            set_err(conn, "fe_sendauth: no password supplied");
            return -1;
        }
        int rc;
        switch (code) {
        case AUTH_OK:
            if (conn->priv->channel_binding == CHANNEL_BINDING_REQUIRE && !conn->priv->bound) {
                set_err(conn, "channel binding required, but server authenticated client "
                              "without channel binding");
                return -1;
            }
            return 0;
        case AUTH_CLEARTEXT: rc = send_cleartext(conn, password); break;
        case AUTH_MD5: rc = send_md5(conn, password, user); break;
        case AUTH_SASL: rc = scram_auth(conn, password); break;
        default: set_err(conn, "unsupported auth method"); return -1;
        }
        if (rc != 0) return -1;
        asked = true;
    }
}

// BackendKeyData: the process id and secret key that a CancelRequest names.
void keep_cancel_key(pg_conn *conn) {
    if (conn->msg_len < 8) return;
    conn->priv->backend_pid = int32_t(read_be32(conn->msg_buf));
    conn->priv->backend_key = int32_t(read_be32(conn->msg_buf + 4));
    conn->priv->have_key = 1;
}

// Reads the parameter reports up to ReadyForQuery; server_version, server_encoding and the
// cancel key are kept.
int await_ready(pg_conn *conn) {
    for (;;) {
        int type = read_reply(conn);
        if (type < 0) return -1;
        if (type == 'K') {
            keep_cancel_key(conn);
        } else if (type == 'S') {
            const size_t len = static_cast<size_t>(conn->msg_len);
            if (!decode_parameter_status(conn->msg_buf, len, "server_version",
                                         conn->server_version, sizeof conn->server_version))
                decode_parameter_status(conn->msg_buf, len, "server_encoding",
                                        conn->priv->server_encoding,
                                        sizeof conn->priv->server_encoding);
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


void pg_connect_options_default(pg_connect_options *opts) {
    memset(opts, 0, sizeof *opts);
    opts->connect_timeout_s = 30;
    opts->sslmode = SSLMODE_PREFER;
    opts->channel_binding = CHANNEL_BINDING_PREFER;
    opts->allowed_auth = AUTH_ALLOW_ALL;
}

int pg_parse_sslmode(const char *text, int32_t *out) {
    static const char *const names[] = {"disable", "allow", "prefer", "require", "verify-ca",
                                        "verify-full"};
    for (int32_t i = 0; i < 6; i++) {
        if (strcmp(text, names[i]) == 0) {
            *out = i;
            return 0;
        }
    }
    return -1;
}

int pg_parse_channel_binding(const char *text, int32_t *out) {
    static const char *const names[] = {"disable", "prefer", "require"};
    for (int32_t i = 0; i < 3; i++) {
        if (strcmp(text, names[i]) == 0) {
            *out = i;
            return 0;
        }
    }
    return -1;
}

// A comma-separated list of methods, all plain (these are allowed) or all with '!' in front
// (everything but these), as libpq 16 reads it.
int pg_parse_require_auth(const char *text, uint32_t *out, char *err, size_t cap) {
    static const struct {
        const char *name;
        uint32_t bit;
    } methods[] = {{"password", AUTH_ALLOW_PASSWORD},
                   {"md5", AUTH_ALLOW_MD5},
                   {"scram-sha-256", AUTH_ALLOW_SCRAM},
                   {"none", AUTH_ALLOW_NONE}};
    if (text == nullptr || text[0] == 0) {
        *out = AUTH_ALLOW_ALL;
        return 0;
    }
    uint32_t listed = 0;
    int negated = -1;
    for (const char *p = text;;) {
        const char *comma = strchr(p, ',');
        size_t len = comma != nullptr ? size_t(comma - p) : strlen(p);
        bool neg = len > 0 && p[0] == '!';
        const char *name = neg ? p + 1 : p;
        size_t name_len = neg ? len - 1 : len;
        uint32_t bit = 0;
        for (const auto &m : methods)
            if (strlen(m.name) == name_len && memcmp(m.name, name, name_len) == 0) bit = m.bit;
        if (bit == 0) {
            snprintf(err, cap, "invalid require_auth method: \"%.*s\"", int(len), p);
            return -1;
        }
        if (negated != -1 && negated != int(neg)) {
            snprintf(err, cap, "require_auth cannot mix negated and plain methods");
            return -1;
        }
        negated = neg;
        listed |= bit;
        if (comma == nullptr) break;
        p = comma + 1;
    }
    *out = negated ? (AUTH_ALLOW_ALL & ~listed) : listed;
    return 0;
}

// A failure once the server's address was known is said as the server's own client says it:
// `connection to server at "db.example" (192.0.2.7), port 5432 failed: ` (the address only when
// it differs from the host given), or `connection to server on socket "/run/.s.PGSQL.5432"
// failed: `, before the reason. A cancel is the host's own doing and keeps its bare text.
void name_server_in_error(pg_conn *conn, const char *host, int32_t port) {
    const pg_conn_private *p = conn->priv;
    if (p->peer_text[0] == 0 || strcmp(conn->error, "cancelled") == 0) return;
    char prefix[400];
    if (host[0] == '/')
        snprintf(prefix, sizeof prefix, "connection to server on socket \"%s\" failed: ",
                 p->peer_text);
    else if (strcmp(host, p->peer_text) == 0)
        snprintf(prefix, sizeof prefix, "connection to server at \"%.200s\", port %d failed: ",
                 host, int(port));
    else
        snprintf(prefix, sizeof prefix, "connection to server at \"%.200s\" (%s), port %d failed: ",
                 host, p->peer_text, int(port));
    const size_t cap = sizeof conn->error - 1, head = strlen(prefix);
    const size_t len = strnlen(conn->error, cap), keep = len < cap - head ? len : cap - head;
    memmove(conn->error + head, conn->error, keep);
    memcpy(conn->error, prefix, head);
    conn->error[head + keep] = 0;
}

namespace {

// Back to a record with a private part but no socket and no buffers, for another attempt.
void reset_attempt(pg_conn *conn) {
    close_socket(conn);
    tls_free(conn);
    free(conn->msg_buf);
    free(conn->rx_buf);
    conn->msg_buf = conn->rx_buf = nullptr;
    conn->msg_cap = conn->msg_len = conn->rx_pos = conn->rx_end = 0;
    conn->priv->rx_cap = 0;
    conn->priv->have_key = 0;
    conn->priv->bound = 0;
    conn->priv->server_encoding[0] = 0;
}

// One attempt at the whole start-up on a fresh socket, with or without asking for TLS.
int start_up(pg_conn *conn, const char *host, int32_t port, const char *user,
             const char *password, const char *database, const pg_connect_options *opts,
             bool try_tls) {
    if (open_socket(conn, host, port, opts->keepalive != 0) != 0) return -1;
    // No TLS over a local socket, as in libpq: the kernel already keeps it private.
    if (try_tls && host[0] != '/') {
        if (tls_negotiate(conn, host, opts) != 0) return -1;
    }
    if (opts->channel_binding == CHANNEL_BINDING_REQUIRE && conn->priv->tls == nullptr) {
        set_err(conn, "channel binding required but not supported by server");
        return -1;
    }
    if (send_startup(conn, user, database, opts->application_name) != 0 ||
        authenticate(conn, user, password) != 0 || await_ready(conn) != 0)
        return -1;
    return 0;
}

}  // namespace

int pg_parse_target_session_attrs(const char *text, int32_t *out) {
    static const char *const names[] = {"any",     "read-write", "read-only",
                                        "primary", "standby",    "prefer-standby"};
    for (int32_t i = 0; i < 6; i++) {
        if (strcmp(text, names[i]) == 0) {
            *out = i;
            return 0;
        }
    }
    return -1;
}

int pg_connect_with(pg_conn *conn, const char *host, int32_t port, const char *user,
                    const char *password, const char *database, const pg_connect_options *opts) {
    if (conn == nullptr) return -1;
    const bool list = host != nullptr && strchr(host, ',') != nullptr;
    if (list || (opts->ports != nullptr && opts->ports[0] != 0) ||
        opts->target_session_attrs != TARGET_ANY)
        return connect_hosts(conn, host, port, user, password, database, opts);
    return connect_one(conn, host, port, user, password, database, opts);
}

int connect_one(pg_conn *conn, const char *host, int32_t port, const char *user,
                const char *password, const char *database, const pg_connect_options *opts) {
    memset(conn, 0, sizeof *conn);
    conn->socket_fd = -1;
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
    conn->priv->channel_binding = opts->channel_binding;
    conn->priv->read_limit = opts->read_limit;
    conn->priv->allowed_auth = opts->allowed_auth;
    if (opts->connect_timeout_s > 0)
        conn->priv->deadline_ms = monotonic_ms() + int64_t(opts->connect_timeout_s) * 1000;
    if (!startup_names_fit(user, database, opts->application_name)) {
        set_err(conn, "name too long");
        transport_release(conn);
        conn->cancel_flag = nullptr;
        return -1;
    }
    // allow: plain first, TLS only when the server turns the plain attempt away.
    bool tls_first = opts->sslmode != SSLMODE_ALLOW && opts->sslmode != SSLMODE_DISABLE;
    int rc = start_up(conn, host, port, user, password, database, opts, tls_first);
    if (rc != 0 && opts->sslmode == SSLMODE_ALLOW && strncmp(conn->error, "FATAL:", 6) == 0) {
        reset_attempt(conn);
        rc = start_up(conn, host, port, user, password, database, opts, true);
    }
    if (rc == 0) {
        conn->priv->deadline_ms = 0;
        snprintf(conn->priv->reached_host, sizeof conn->priv->reached_host, "%s", host);
        conn->priv->reached_port = port;
        conn->priv->wait_timeout_ms =
            int64_t(opts->wait_timeout_s > 0 ? opts->wait_timeout_s : 0) * 1000;
        return 0;
    }
    name_server_in_error(conn, host, port);
    close_socket(conn);
    transport_release(conn);
    conn->cancel_flag = nullptr;
    return -1;
}

const char *pg_reached_host(const pg_conn *conn) {
    return conn->priv != nullptr ? conn->priv->reached_host : "";
}

int32_t pg_reached_port(const pg_conn *conn) {
    return conn->priv != nullptr ? conn->priv->reached_port : 0;
}

const char *pg_session_encoding(const pg_conn *conn) {
    const bool sql_ascii = conn->priv != nullptr &&
                           strcmp(conn->priv->server_encoding, "SQL_ASCII") == 0;
    return sql_ascii ? "SQL_ASCII" : "UTF8";
}

int pg_server_version_of(const pg_conn *conn) {
    char *end = nullptr;
    const long major = strtol(conn->server_version, &end, 10);
    const long minor = major < 10 && *end == '.' ? strtol(end + 1, nullptr, 10) : 0;
    return major > 0 && major < 10000 && minor >= 0 && minor < 100 ? int(major * 100 + minor) : 0;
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
        if (conn->priv != nullptr && conn->priv->tls != nullptr)
            tls_shutdown(conn, true);
        else
            (void)send(conn->socket_fd, terminate, sizeof terminate, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close_socket(conn);
    transport_release(conn);
}
