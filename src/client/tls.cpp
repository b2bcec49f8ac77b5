// The TLS wire under the transport, on OpenSSL: the SSLRequest, the handshake over the
// connection's own non-blocking socket calls (so that the transport's waits, deadline and cancel
// flag bound it as they bound plain reads), the certificate and host-name checks of the
// verifying modes, and the channel binding data for SCRAM. Each connection owns its SSL_CTX and
// SSL; the only process-wide state is the socket BIO method, made once.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "client/client_internal.h"

struct tls_session {
    SSL_CTX *ctx;
    SSL *ssl;
    // A fatal error ended the session: OpenSSL must not be asked to send anything more on it.
    bool failed;
};

namespace {

// SSLRequest: length 8 and the code 1234.5679.
const uint8_t SSL_REQUEST[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
// What one read from the socket may take: several records of a stream at once, so that a
// record's header and its body do not cost a system call each.
constexpr size_t READ_BUFFER = 128 * 1024;

// The socket under OpenSSL goes through recv and send with MSG_DONTWAIT, since the socket itself
// blocks, and MSG_NOSIGNAL, since a peer that has gone away must not raise SIGPIPE in the host
// process; otherwise it is OpenSSL's own socket BIO.
bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

int bio_read(BIO *bio, char *buf, int len) {
    BIO_clear_retry_flags(bio);
    ssize_t r = recv(int(BIO_get_fd(bio, nullptr)), buf, size_t(len), MSG_DONTWAIT);
    if (r < 0 && would_block()) BIO_set_retry_read(bio);
    return int(r);
}

int bio_write(BIO *bio, const char *buf, int len) {
    BIO_clear_retry_flags(bio);
    ssize_t r = send(int(BIO_get_fd(bio, nullptr)), buf, size_t(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && would_block()) BIO_set_retry_write(bio);
    return int(r);
}

BIO_METHOD *socket_method = nullptr;

void make_socket_method() {
    const BIO_METHOD *base = BIO_s_socket();
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relsnap socket");
    if (m == nullptr) return;
    if (!BIO_meth_set_write(m, bio_write) || !BIO_meth_set_read(m, bio_read) ||
        !BIO_meth_set_puts(m, BIO_meth_get_puts(base)) ||
        !BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base)) ||
        !BIO_meth_set_create(m, BIO_meth_get_create(base)) ||
        !BIO_meth_set_destroy(m, BIO_meth_get_destroy(base))) {
        BIO_meth_free(m);
        return;
    }
    socket_method = m;
}

BIO *socket_bio(int fd) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, make_socket_method);
    if (socket_method == nullptr) return nullptr;
    BIO *bio = BIO_new(socket_method);
    if (bio != nullptr) BIO_set_fd(bio, fd, BIO_NOCLOSE);
    return bio;
}

void set_errf(pg_conn *conn, const char *fmt, const char *a, const char *b = "") {
    snprintf(conn->error, sizeof conn->error, fmt, a, b);
}

// OpenSSL's words for the first error of its queue (the root cause), and the queue emptied.
const char *ssl_reason(unsigned long code, char *buf, size_t cap) {
    ERR_clear_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    if (reason != nullptr) return reason;
    snprintf(buf, cap, "SSL error code %lu", code);
    return buf;
}

// Sets the error of a failed SSL call as PostgreSQL's client words it; e is SSL_get_error's
// answer, saved_errno the errno right after the call.
void set_ssl_error(pg_conn *conn, tls_session *t, int e, int saved_errno) {
    unsigned long code = ERR_get_error();
    char buf[64];
    if (e == SSL_ERROR_ZERO_RETURN) {
        // close_notify: the server closed the connection, as a plain server closes its socket.
        ERR_clear_error();
        set_err(conn, "socket read failed");
        return;
    }
    t->failed = true;
    if (e == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        set_err(conn, "SSL SYSCALL error: EOF detected");
        return;
    }
    if (e == SSL_ERROR_SYSCALL && code == 0) {
        if (saved_errno != 0)
            set_errf(conn, "SSL SYSCALL error: %s", strerror(saved_errno));
        else
            set_err(conn, "SSL SYSCALL error: EOF detected");
        return;
    }
    if (e == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        long result = SSL_get_verify_result(t->ssl);
        if (result != X509_V_OK) {
            ERR_clear_error();
            set_errf(conn, "certificate verify failed: %s", X509_verify_cert_error_string(result));
            return;
        }
    }
    set_errf(conn, "SSL error: %s", ssl_reason(code, buf, sizeof buf));
}

bool is_ip_address(const char *host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Asks the server for TLS. 1: it agreed; 0: it declined ('N'); -1: failure (error set).
int request_tls(pg_conn *conn) {
    if (io_write_full(conn, SSL_REQUEST, sizeof SSL_REQUEST) != 0) return -1;
    uint8_t answer = 0;
    // Read on its own, not through the receive buffer, so that nothing after it is consumed.
    if (io_read_full(conn, &answer, 1) != 0) return -1;
    if (answer == 'N') return 0;
    if (answer != 'S') {
        set_err(conn, "received invalid response to SSL negotiation");
        return -1;
    }
    // Bytes that came with the 'S' were sent before any encryption, by someone other than the
    // server's TLS layer: taking them would let a man in the middle inject protocol messages.
    uint8_t extra;
    if (recv(conn->socket_fd, &extra, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        set_err(conn, "received unencrypted data after SSL response");
        return -1;
    }
    return 1;
}

// A key file that asks for a passphrase is refused rather than prompted for on the host's
// terminal.
int no_passphrase(char *, int, int, void *) { return 0; }

int load_files(pg_conn *conn, tls_session *t, const pg_connect_options *opts, bool verify) {
    char buf[64];
    if (verify) {
        const char *root = opts->sslrootcert;
        bool system = strcmp(root, "system") == 0;
        if (system ? SSL_CTX_set_default_verify_paths(t->ctx) != 1
                   : SSL_CTX_load_verify_locations(t->ctx, root, nullptr) != 1) {
            set_errf(conn, "could not read root certificate file \"%s\": %s", root,
                     ssl_reason(ERR_get_error(), buf, sizeof buf));
            return -1;
        }
    }
    const char *cert = opts->sslcert != nullptr ? opts->sslcert : "";
    const char *key = opts->sslkey != nullptr ? opts->sslkey : "";
    if (cert[0] == 0 && key[0] == 0) return 0;
    if (cert[0] == 0 || key[0] == 0) {
        set_err(conn, "sslcert and sslkey must be given together");
        return -1;
    }
    if (SSL_CTX_use_certificate_chain_file(t->ctx, cert) != 1) {
        set_errf(conn, "could not read certificate file \"%s\": %s", cert,
                 ssl_reason(ERR_get_error(), buf, sizeof buf));
        return -1;
    }
    SSL_CTX_set_default_passwd_cb(t->ctx, no_passphrase);
    if (SSL_CTX_use_PrivateKey_file(t->ctx, key, SSL_FILETYPE_PEM) != 1) {
        set_errf(conn, "could not read private key file \"%s\": %s", key,
                 ssl_reason(ERR_get_error(), buf, sizeof buf));
        return -1;
    }
    if (SSL_CTX_check_private_key(t->ctx) != 1) {
        ERR_clear_error();
        set_err(conn, "client certificate and key do not match");
        return -1;
    }
    return 0;
}

// The context, files and settings for the handshake: TLS 1.2 at least, OpenSSL's own choice of
// suites, the chain checked during the handshake when verify is set, SNI for a host name.
int set_up(pg_conn *conn, tls_session *t, const char *host, const pg_connect_options *opts,
           bool verify) {
    ERR_clear_error();
    char buf[64];
    t->ctx = SSL_CTX_new(TLS_client_method());
    if (t->ctx == nullptr || SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION) != 1) {
        set_errf(conn, "SSL set-up failed: %s", ssl_reason(ERR_get_error(), buf, sizeof buf));
        return -1;
    }
    // As PostgreSQL's client: no renegotiation, which TLS 1.3 dropped and 1.2 never needs here.
    SSL_CTX_set_options(t->ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(t->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(t->ctx, verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_default_read_buffer_len(t->ctx, READ_BUFFER);
    if (load_files(conn, t, opts, verify) != 0) return -1;
    t->ssl = SSL_new(t->ctx);
    BIO *bio = t->ssl != nullptr ? socket_bio(conn->socket_fd) : nullptr;
    if (bio == nullptr) {
        set_errf(conn, "SSL set-up failed: %s", ssl_reason(ERR_get_error(), buf, sizeof buf));
        return -1;
    }
    SSL_set_bio(t->ssl, bio, bio);
    SSL_set_read_ahead(t->ssl, 1);
    if (!is_ip_address(host) && SSL_set_tlsext_host_name(t->ssl, host) != 1) {
        set_errf(conn, "SSL set-up failed: %s", ssl_reason(ERR_get_error(), buf, sizeof buf));
        return -1;
    }
    return 0;
}

int handshake(pg_conn *conn, tls_session *t) {
    for (;;) {
        ERR_clear_error();
        errno = 0;
        int r = SSL_connect(t->ssl);
        if (r == 1) return 0;
        int saved_errno = errno;
        int e = SSL_get_error(t->ssl, r);
        short want = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (want == 0) {
            set_ssl_error(conn, t, e, saved_errno);
            return -1;
        }
        if (wait_socket(conn, conn->socket_fd, want, "SSL handshake failed") != 0) return -1;
    }
}

bool label_match(const char *pattern, size_t plen, const char *host) {
    // A name with a NUL inside would match as something it is not.
    if (memchr(pattern, 0, plen) != nullptr) return false;
    size_t hlen = strlen(host);
    if (plen > 2 && pattern[0] == '*' && pattern[1] == '.') {
        // A wildcard stands for exactly one label, the leftmost.
        const char *dot = strchr(host, '.');
        if (dot == nullptr || dot == host) return false;
        size_t rest = hlen - size_t(dot - host);
        return rest == plen - 1 && strncasecmp(dot, pattern + 1, plen - 1) == 0;
    }
    return plen == hlen && strncasecmp(pattern, host, plen) == 0;
}

void keep_name(char *out, size_t cap, const void *text, size_t len) {
    if (out[0] != 0 || cap == 0) return;
    size_t n = len < cap - 1 ? len : cap - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

// The host name of verify-full (the chain was checked in the handshake).
int check_host(pg_conn *conn, tls_session *t, const char *host) {
    X509 *peer = SSL_get0_peer_certificate(t->ssl);
    char name[256] = "";
    if (peer == nullptr || !tls_cert_matches_host(peer, host, name, sizeof name)) {
        set_errf(conn, "server certificate for \"%s\" does not match host name \"%s\"", name,
                 host);
        return -1;
    }
    return 0;
}

}  // namespace

int tls_cert_matches_host(const x509_st *cert, const char *host, char *name_out, size_t cap) {
    if (cap > 0) name_out[0] = 0;
    uint8_t ip[16];
    size_t ip_len = inet_pton(AF_INET, host, ip) == 1 ? 4 : inet_pton(AF_INET6, host, ip) == 1 ? 16 : 0;
    bool matched = false, same_kind = false;
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
        const GENERAL_NAME *g = sk_GENERAL_NAME_value(names, i);
        if (g->type == GEN_DNS) {
            const char *text = reinterpret_cast<const char *>(ASN1_STRING_get0_data(g->d.dNSName));
            size_t len = size_t(ASN1_STRING_length(g->d.dNSName));
            keep_name(name_out, cap, text, len);
            if (ip_len == 0) {
                same_kind = true;
                matched = matched || label_match(text, len, host);
            }
        } else if (g->type == GEN_IPADD) {
            const uint8_t *addr = ASN1_STRING_get0_data(g->d.iPAddress);
            int len = ASN1_STRING_length(g->d.iPAddress);
            char text[64] = "";
            if (len == 4 || len == 16) inet_ntop(len == 4 ? AF_INET : AF_INET6, addr, text, sizeof text);
            keep_name(name_out, cap, text, strlen(text));
            if (ip_len != 0) {
                same_kind = true;
                matched = matched || (size_t(len) == ip_len && memcmp(addr, ip, ip_len) == 0);
            }
        }
    }
    GENERAL_NAMES_free(names);
    if (matched) return 1;
    // The subject's common name only when no subjectAltName of the host's kind (DNS for a name,
    // IP for an address) is there, as older certificates carry it.
    if (same_kind) return 0;
    const X509_NAME *subject = X509_get_subject_name(cert);
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        const ASN1_STRING *cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        const char *text = reinterpret_cast<const char *>(ASN1_STRING_get0_data(cn));
        size_t len = size_t(ASN1_STRING_length(cn));
        keep_name(name_out, cap, text, len);
        if (ip_len != 0 ? len == strlen(host) && memcmp(text, host, len) == 0
                        : label_match(text, len, host))
            return 1;
    }
    return 0;
}

int tls_negotiate(pg_conn *conn, const char *host, const pg_connect_options *opts) {
    int mode = opts->sslmode;
    if (mode == SSLMODE_DISABLE) return 0;
    const char *root = opts->sslrootcert != nullptr ? opts->sslrootcert : "";
    if ((mode == SSLMODE_VERIFY_CA || mode == SSLMODE_VERIFY_FULL) && root[0] == 0) {
        set_errf(conn, "sslmode %s needs sslrootcert (a file of trusted certificates, or system)",
                 mode == SSLMODE_VERIFY_CA ? "verify-ca" : "verify-full");
        return -1;
    }
    int agreed = request_tls(conn);
    if (agreed < 0) return -1;
    if (agreed == 0) {
        if (mode >= SSLMODE_REQUIRE) {
            set_err(conn, "server does not support SSL");
            return -1;
        }
        return 0;
    }
    auto *t = static_cast<tls_session *>(calloc(1, sizeof(tls_session)));
    if (t == nullptr) {
        set_err(conn, "out of memory");
        return -1;
    }
    conn->priv->tls = t;
    // As in libpq, a root certificate given makes every mode that uses TLS check the chain, as
    // verify-ca does.
    bool verify = mode >= SSLMODE_VERIFY_CA || root[0] != 0;
    int rc = set_up(conn, t, host, opts, verify) == 0 && handshake(conn, t) == 0 ? 0 : -1;
    if (rc == 0 && mode == SSLMODE_VERIFY_FULL && check_host(conn, t, host) != 0) rc = -1;
    if (rc != 0) tls_free(conn);
    return rc;
}

namespace {

// What SSL_read or SSL_write answered (r), as tls_recv and tls_send answer.
long io_result(pg_conn *conn, tls_session *t, int r, short *want) {
    if (r > 0) return r;
    int saved_errno = errno;
    int e = SSL_get_error(t->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        *want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return 0;
    }
    set_ssl_error(conn, t, e, saved_errno);
    return -1;
}

}  // namespace

long tls_recv(pg_conn *conn, uint8_t *dst, size_t n, short *want) {
    tls_session *t = conn->priv->tls;
    ERR_clear_error();
    errno = 0;
    return io_result(conn, t, SSL_read(t->ssl, dst, n < INT_MAX ? int(n) : INT_MAX), want);
}

long tls_send(pg_conn *conn, const uint8_t *src, size_t n, short *want) {
    tls_session *t = conn->priv->tls;
    assert(!t->failed);
    ERR_clear_error();
    errno = 0;
    return io_result(conn, t, SSL_write(t->ssl, src, n < INT_MAX ? int(n) : INT_MAX), want);
}

bool tls_pending(const pg_conn *conn) {
    const tls_session *t = conn->priv != nullptr ? conn->priv->tls : nullptr;
    return t != nullptr && SSL_has_pending(t->ssl) == 1;
}

size_t tls_server_end_point(const pg_conn *conn, uint8_t *out, size_t cap) {
    if (conn->priv == nullptr || conn->priv->tls == nullptr) return 0;
    X509 *peer = SSL_get0_peer_certificate(conn->priv->tls->ssl);
    if (peer == nullptr) return 0;
    // The certificate's own signature hash, except that MD5 and SHA-1 are replaced by SHA-256;
    // a signature without one of its own (Ed25519) has no such binding.
    int md_nid = NID_undef, pk_nid = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(peer), &md_nid, &pk_nid) != 1) return 0;
    if (md_nid == NID_md5 || md_nid == NID_sha1) md_nid = NID_sha256;
    const EVP_MD *md = md_nid != NID_undef ? EVP_get_digestbynid(md_nid) : nullptr;
    unsigned int len = 0;
    if (md == nullptr || size_t(EVP_MD_get_size(md)) > cap ||
        X509_digest(peer, md, out, &len) != 1) {
        ERR_clear_error();
        return 0;
    }
    return len;
}

const char *tls_version(const pg_conn *conn) {
    if (conn->priv == nullptr || conn->priv->tls == nullptr) return nullptr;
    return SSL_get_version(conn->priv->tls->ssl);
}

const char *tls_cipher(const pg_conn *conn) {
    if (conn->priv == nullptr || conn->priv->tls == nullptr) return nullptr;
    return SSL_get_cipher_name(conn->priv->tls->ssl);
}

void tls_shutdown(pg_conn *conn, bool terminate) {
    tls_session *t = conn->priv->tls;
    if (t->failed) return;
    static const uint8_t TERMINATE[5] = {'X', 0, 0, 0, 4};
    if (terminate) (void)SSL_write(t->ssl, TERMINATE, sizeof TERMINATE);
    (void)SSL_shutdown(t->ssl);
    ERR_clear_error();
}

void tls_free(pg_conn *conn) {
    tls_session *t = conn->priv != nullptr ? conn->priv->tls : nullptr;
    if (t == nullptr) return;
    SSL_free(t->ssl);  // and the socket BIO with it; the socket stays open
    SSL_CTX_free(t->ctx);
    free(t);
    conn->priv->tls = nullptr;
}

extern "C" PG_CLIENT_API const char *pg_ssl_attribute(const pg_conn *conn, const char *name) {
    if (conn == nullptr || name == nullptr || tls_version(conn) == nullptr) return nullptr;
    if (strcmp(name, "protocol") == 0) return tls_version(conn);
    if (strcmp(name, "cipher") == 0) return tls_cipher(conn);
    if (strcmp(name, "library") == 0) return "OpenSSL";
    return nullptr;
}
