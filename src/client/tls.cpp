// The TLS wire under the transport: the SSLRequest, the Mbed TLS handshake over the connection's
// own non-blocking socket calls (so that the transport's waits, deadline and cancel flag bound it
// as they bound plain reads), the certificate and host-name checks of the verifying modes, and
// the channel binding data for SCRAM. Each connection owns its contexts; the only process-wide
// state is the crypto subsystem's one-time start of newer Mbed TLS versions.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <mbedtls/asn1.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "client/client_internal.h"
#include "client/crypto_compat.h"
#include "client/tls_session.h"

namespace {

const char SYSTEM_CA_FILE[] = "/etc/ssl/certs/ca-certificates.crt";
const unsigned char DRBG_PERSONALIZATION[] = {'r', 's', 't'};
// SSLRequest: length 8 and the code 1234.5679.
const uint8_t SSL_REQUEST[8] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};

// Offered first: ChaCha20-Poly1305. Mbed TLS decrypts it about twice as fast as AES-GCM (whose
// GCM it runs a block at a time, AES-NI or not), and a server picks AES-GCM by its own order
// whenever the client offers it; decryption is most of a TLS dump's client time. A server that
// takes none of these ends the handshake, and the connection is made again offering every suite.
const int PREFERRED_SUITES[] = {
#ifdef MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256
    MBEDTLS_TLS1_3_CHACHA20_POLY1305_SHA256,
#endif
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
};

// The preferred suites this build of Mbed TLS has, into t->suites; false when it has none.
bool offer_preferred(tls_session *t) {
    size_t n = 0;
    for (int id : PREFERRED_SUITES)
        if (mbedtls_ssl_ciphersuite_from_id(id) != nullptr) t->suites[n++] = id;
    t->suites[n] = 0;
    if (n == 0) return false;
    mbedtls_ssl_conf_ciphersuites(&t->conf, t->suites);
    return true;
}

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
    ssize_t r = send(static_cast<tls_session *>(ctx)->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r >= 0) return int(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_WRITE;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

// recv's answer as Mbed TLS takes it.
int bio_result(ssize_t r) {
    if (r >= 0) return int(r);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return MBEDTLS_ERR_SSL_WANT_READ;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
    auto *t = static_cast<tls_session *>(ctx);
    if (t->wire_pos == t->wire_end) {
        // A request as large as the buffer goes straight into the caller's memory.
        if (len >= sizeof t->wire) {
            int r = bio_result(recv(t->fd, buf, len, MSG_DONTWAIT));
            if (r > 0) records_track(&t->track, buf, size_t(r));
            return r;
        }
        int r = bio_result(recv(t->fd, t->wire, sizeof t->wire, MSG_DONTWAIT));
        if (r <= 0) return r;
        t->wire_pos = 0;
        t->wire_end = uint32_t(r);
    }
    size_t n = t->wire_end - t->wire_pos < len ? t->wire_end - t->wire_pos : len;
    memcpy(buf, t->wire + t->wire_pos, n);
    records_track(&t->track, buf, n);
    t->wire_pos += uint32_t(n);
    return int(n);
}

void crypto_start_once() {
#if MBEDTLS_VERSION_MAJOR >= 3
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { (void)psa_crypto_init(); });
#endif
}

void set_errf(pg_conn *conn, const char *fmt, const char *a, const char *b = "") {
    snprintf(conn->error, sizeof conn->error, fmt, a, b);
}

// Mbed TLS's own words for an error code.
void mbed_reason(int code, char *out, size_t cap) {
    mbedtls_strerror(code, out, cap);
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

int load_files(pg_conn *conn, tls_session *t, const pg_connect_options *opts, bool verify) {
    char reason[160];
    if (verify) {
        const char *root = opts->sslrootcert;
        if (strcmp(root, "system") == 0) root = SYSTEM_CA_FILE;
        int rc = mbedtls_x509_crt_parse_file(&t->ca, root);
        if (rc < 0) {
            mbed_reason(rc, reason, sizeof reason);
            set_errf(conn, "could not read root certificate file \"%s\": %s", root, reason);
            return -1;
        }
        mbedtls_ssl_conf_ca_chain(&t->conf, &t->ca, nullptr);
    }
    const char *cert = opts->sslcert != nullptr ? opts->sslcert : "";
    const char *key = opts->sslkey != nullptr ? opts->sslkey : "";
    if (cert[0] == 0 && key[0] == 0) return 0;
    if (cert[0] == 0 || key[0] == 0) {
        set_err(conn, "sslcert and sslkey must be given together");
        return -1;
    }
    int rc = mbedtls_x509_crt_parse_file(&t->cert, cert);
    if (rc != 0) {
        mbed_reason(rc, reason, sizeof reason);
        set_errf(conn, "could not read certificate file \"%s\": %s", cert, reason);
        return -1;
    }
    rc = rs_pk_parse_keyfile(&t->key, key, &t->drbg);
    if (rc != 0) {
        mbed_reason(rc, reason, sizeof reason);
        set_errf(conn, "could not read private key file \"%s\": %s", key, reason);
        return -1;
    }
    if (mbedtls_ssl_conf_own_cert(&t->conf, &t->cert, &t->key) != 0) {
        set_err(conn, "client certificate and key do not match");
        return -1;
    }
    return 0;
}

// Contexts, files and settings for the handshake; *preferred says whether only the preferred
// suites are offered (asked for, and this build has them).
int set_up(pg_conn *conn, tls_session *t, const char *host, const pg_connect_options *opts,
           bool verify, bool *preferred) {
    crypto_start_once();
    char reason[160];
    int rc = mbedtls_ctr_drbg_seed(&t->drbg, mbedtls_entropy_func, &t->entropy,
                                   DRBG_PERSONALIZATION, sizeof DRBG_PERSONALIZATION);
    if (rc == 0)
        rc = mbedtls_ssl_config_defaults(&t->conf, MBEDTLS_SSL_IS_CLIENT,
                                         MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        mbed_reason(rc, reason, sizeof reason);
        set_errf(conn, "SSL set-up failed: %s", reason);
        return -1;
    }
    mbedtls_ssl_conf_rng(&t->conf, mbedtls_ctr_drbg_random, &t->drbg);
    *preferred = *preferred && offer_preferred(t);
    // The chain is checked after the handshake, so that the error can say what was wrong and the
    // host name can be matched by this library's rules (IP entries included).
    mbedtls_ssl_conf_authmode(&t->conf, verify ? MBEDTLS_SSL_VERIFY_OPTIONAL : MBEDTLS_SSL_VERIFY_NONE);
    if (load_files(conn, t, opts, verify) != 0) return -1;
    rc = mbedtls_ssl_setup(&t->ssl, &t->conf);
    // SNI for host names only; NULL also tells newer Mbed TLS that no name check of its own is
    // wanted.
    if (rc == 0) rc = mbedtls_ssl_set_hostname(&t->ssl, is_ip_address(host) ? nullptr : host);
    if (rc != 0) {
        mbed_reason(rc, reason, sizeof reason);
        set_errf(conn, "SSL set-up failed: %s", reason);
        return -1;
    }
    mbedtls_ssl_set_bio(&t->ssl, t, bio_send, bio_recv, nullptr);
    records_keep_secrets(t);
    return 0;
}

// 0, or -1 with the error set and *code Mbed TLS's error (0 when a wait ended it).
int handshake(pg_conn *conn, tls_session *t, int *code) {
    for (;;) {
        int rc = mbedtls_ssl_handshake(&t->ssl);
        *code = rc;
        if (rc == 0) return 0;
        short want = rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN
                     : rc == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT
                                                       : 0;
        if (want == 0) {
            char reason[160];
            mbed_reason(rc, reason, sizeof reason);
            set_errf(conn, "SSL handshake failed: %s", reason);
            return -1;
        }
        *code = 0;
        if (wait_socket(conn, t->fd, want, "SSL handshake failed") != 0) return -1;
    }
}

// The chain (for every verifying mode) and the host name (verify-full).
int check_peer(pg_conn *conn, tls_session *t, const char *host, bool full) {
    uint32_t flags = mbedtls_ssl_get_verify_result(&t->ssl);
    flags &= ~uint32_t(MBEDTLS_X509_BADCERT_CN_MISMATCH);
    if (flags != 0) {
        char info[400], joined[400];
        mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
        size_t o = 0;
        for (size_t i = 0; info[i] != 0 && o + 3 < sizeof joined; i++) {
            if (info[i] != '\n') {
                joined[o++] = info[i];
            } else if (info[i + 1] != 0) {
                joined[o++] = ';';
                joined[o++] = ' ';
            }
        }
        joined[o] = 0;
        set_errf(conn, "certificate verify failed: %s", joined);
        return -1;
    }
    if (!full) return 0;
    const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(&t->ssl);
    char name[256] = "";
    if (peer == nullptr || !tls_cert_matches_host(peer->raw.p, peer->raw.len, host, name,
                                                  sizeof name)) {
        set_errf(conn, "server certificate for \"%s\" does not match host name \"%s\"", name,
                 host);
        return -1;
    }
    return 0;
}

// One DER element at *p: its tag, content and the position after it; false when malformed.
bool der_next(const uint8_t **p, const uint8_t *end, int *tag, const uint8_t **content,
              size_t *len) {
    if (end - *p < 2) return false;
    *tag = **p;
    unsigned char *q = const_cast<unsigned char *>(*p + 1);
    if (mbedtls_asn1_get_len(&q, end, len) != 0) return false;
    *content = q;
    *p = q + *len;
    return true;
}

bool label_match(const char *pattern, size_t plen, const char *host) {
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

void keep_name(char *out, size_t cap, const uint8_t *text, size_t len) {
    if (out[0] != 0 || cap == 0) return;
    size_t n = len < cap - 1 ? len : cap - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

}  // namespace

int tls_cert_matches_host(const uint8_t *der, size_t len, const char *host, char *name_out,
                          size_t cap) {
    if (cap > 0) name_out[0] = 0;
    uint8_t ip[16];
    size_t ip_len = inet_pton(AF_INET, host, ip) == 1 ? 4 : inet_pton(AF_INET6, host, ip) == 1 ? 16 : 0;
    const uint8_t *p = der, *end = der + len, *c;
    size_t n;
    int tag;
    // Certificate, then tbsCertificate.
    if (!der_next(&p, end, &tag, &c, &n) || tag != 0x30) return 0;
    p = c;
    end = c + n;
    if (!der_next(&p, end, &tag, &c, &n) || tag != 0x30) return 0;
    p = c;
    end = c + n;
    const uint8_t *subject = nullptr, *subject_end = nullptr;
    bool any_san = false, matched = false;
    // version?, serial, signature, issuer, validity, subject, key, then optional [1] [2] [3].
    for (int field = 0; p < end; field++) {
        if (!der_next(&p, end, &tag, &c, &n)) return 0;
        if (field == 0 && tag != 0xa0) field = 1;
        if (field == 5) {
            subject = c;
            subject_end = c + n;
        }
        if (tag != 0xa3) continue;
        const uint8_t *e = c, *e_end = c + n, *ec;
        size_t en;
        if (!der_next(&e, e_end, &tag, &ec, &en) || tag != 0x30) return 0;
        e = ec;
        e_end = ec + en;
        while (e < e_end) {
            const uint8_t *x, *xc;
            size_t xn;
            if (!der_next(&e, e_end, &tag, &x, &xn) || tag != 0x30) return 0;
            const uint8_t *x_end = x + xn;
            static const uint8_t SAN_OID[] = {0x55, 0x1d, 0x11};
            if (!der_next(&x, x_end, &tag, &xc, &xn) || tag != 0x06) return 0;
            if (xn != sizeof SAN_OID || memcmp(xc, SAN_OID, xn) != 0) continue;
            // Skip the critical flag when present; then the OCTET STRING holding GeneralNames.
            if (!der_next(&x, x_end, &tag, &xc, &xn)) return 0;
            if (tag == 0x01 && !der_next(&x, x_end, &tag, &xc, &xn)) return 0;
            if (tag != 0x04) return 0;
            const uint8_t *g = xc, *g_end = xc + xn, *gc;
            size_t gn;
            if (!der_next(&g, g_end, &tag, &gc, &gn) || tag != 0x30) return 0;
            g = gc;
            g_end = gc + gn;
            while (g < g_end) {
                if (!der_next(&g, g_end, &tag, &gc, &gn)) return 0;
                if (tag == 0x82) {
                    any_san = true;
                    keep_name(name_out, cap, gc, gn);
                    if (ip_len == 0 && label_match(reinterpret_cast<const char *>(gc), gn, host))
                        matched = true;
                } else if (tag == 0x87) {
                    any_san = true;
                    char text[64] = "";
                    if (gn == 4 || gn == 16) inet_ntop(gn == 4 ? AF_INET : AF_INET6, gc, text, sizeof text);
                    keep_name(name_out, cap, reinterpret_cast<const uint8_t *>(text), strlen(text));
                    if (gn == ip_len && memcmp(gc, ip, gn) == 0) matched = true;
                }
            }
        }
    }
    if (any_san) return matched ? 1 : 0;
    // No DNS or IP entry: the subject's common name, as older certificates carry it.
    for (const uint8_t *s = subject; s != nullptr && s < subject_end;) {
        const uint8_t *set, *attr;
        size_t set_n, attr_n;
        if (!der_next(&s, subject_end, &tag, &set, &set_n) || tag != 0x31) return 0;
        const uint8_t *set_end = set + set_n;
        while (set < set_end) {
            if (!der_next(&set, set_end, &tag, &attr, &attr_n) || tag != 0x30) return 0;
            const uint8_t *a = attr, *a_end = attr + attr_n, *oid, *value;
            size_t oid_n, value_n;
            static const uint8_t CN_OID[] = {0x55, 0x04, 0x03};
            if (!der_next(&a, a_end, &tag, &oid, &oid_n) || !der_next(&a, a_end, &tag, &value, &value_n))
                return 0;
            if (oid_n != sizeof CN_OID || memcmp(oid, CN_OID, oid_n) != 0) continue;
            keep_name(name_out, cap, value, value_n);
            if (ip_len != 0 ? value_n == strlen(host) && memcmp(value, host, value_n) == 0
                            : label_match(reinterpret_cast<const char *>(value), value_n, host))
                return 1;
        }
    }
    return 0;
}

int tls_negotiate(pg_conn *conn, const char *host, const pg_connect_options *opts,
                  bool preferred_suites) {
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
    mbedtls_entropy_init(&t->entropy);
    mbedtls_ctr_drbg_init(&t->drbg);
    mbedtls_ssl_config_init(&t->conf);
    mbedtls_ssl_init(&t->ssl);
    mbedtls_x509_crt_init(&t->ca);
    mbedtls_x509_crt_init(&t->cert);
    mbedtls_pk_init(&t->key);
    t->fd = conn->socket_fd;
    conn->priv->tls = t;
    // As in libpq, a root certificate given makes every mode that uses TLS check the chain, as
    // verify-ca does.
    bool verify = mode >= SSLMODE_VERIFY_CA || root[0] != 0;
    int code = 0;
    bool preferred = preferred_suites;
    int rc = set_up(conn, t, host, opts, verify, &preferred);
    if (rc == 0 && handshake(conn, t, &code) != 0)
        // The server's alert to a narrowed offer is most likely "no shared cipher".
        rc = preferred && code == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE ? TLS_OFFER_ALL : -1;
    if (rc == 0 && verify && check_peer(conn, t, host, mode == SSLMODE_VERIFY_FULL) != 0) rc = -1;
    if (rc != 0) tls_free(conn);
    return rc;
}

// A connection that has taken this much plaintext is reading a stream: from here on its TLS
// thread decrypts ahead of it.
constexpr uint64_t PUMP_AFTER = uint64_t(1) << 20;
// How much longer the thread may wait for Mbed TLS to be at a record's end, so that it can read
// the records itself; after that it starts with Mbed TLS reading them.
constexpr uint64_t DIRECT_WAIT = uint64_t(1) << 20;

long tls_recv(pg_conn *conn, uint8_t *dst, size_t n, short *want) {
    tls_session *t = conn->priv->tls;
    // Not while a send is half done: its repeat must come from this thread, with its arguments.
    if (t->pump == nullptr && t->received >= PUMP_AFTER && t->write_pending == 0) {
        int direct = records_direct_state(t);
        if (direct != TLS_DIRECT_LATER || t->received >= PUMP_AFTER + DIRECT_WAIT) {
            if (!pump_start(t, direct == TLS_DIRECT_NOW)) t->received = 0;  // tried again later
        }
    }
    if (t->pump != nullptr) {
        long r = pump_recv(conn, t->pump, dst, n);
        if (r == 0) *want = POLLIN;
        return r;
    }
    for (;;) {
        int r = mbedtls_ssl_read(&t->ssl, dst, n);
        if (r > 0) {
            t->received += uint64_t(r);
            return r;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ) {
            *want = POLLIN;
            return 0;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            *want = POLLOUT;
            return 0;
        }
#ifdef MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET
        // TLS 1.3 hands out tickets after the handshake; they carry no data.
        if (r == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) continue;
#endif
        set_err(conn, "socket read failed");
        return -1;
    }
}

long tls_send(pg_conn *conn, const uint8_t *src, size_t n, short *want) {
    tls_session *t = conn->priv->tls;
    if (t->pump != nullptr) {
        long r = pump_send(conn, t->pump, src, n);
        if (r == 0) *want = POLLIN;
        return r;
    }
    int r = mbedtls_ssl_write(&t->ssl, src, n);
    t->write_pending = 0;
    if (r > 0) return r;
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        t->write_pending = n;
        *want = r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT;
        return 0;
    }
    set_err(conn, "socket write failed");
    return -1;
}

int tls_wait_fd(const pg_conn *conn) {
    const tls_session *t = conn->priv != nullptr ? conn->priv->tls : nullptr;
    return t != nullptr && t->pump != nullptr ? t->pump->ready_fd : conn->socket_fd;
}

bool tls_pending(const pg_conn *conn) {
    const tls_session *t = conn->priv != nullptr ? conn->priv->tls : nullptr;
    if (t == nullptr) return false;
    if (t->pump != nullptr) return pump_pending(t->pump);
    return t->wire_pos != t->wire_end || mbedtls_ssl_get_bytes_avail(&t->ssl) > 0;
}

bool tls_pumped(const pg_conn *conn) {
    return conn->priv != nullptr && conn->priv->tls != nullptr && conn->priv->tls->pump != nullptr;
}

bool tls_opens_records(const pg_conn *conn) {
    return tls_pumped(conn) && conn->priv->tls->pump->direct != nullptr;
}

size_t tls_server_end_point(const pg_conn *conn, uint8_t *out, size_t cap) {
    if (conn->priv == nullptr || conn->priv->tls == nullptr) return 0;
    const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(&conn->priv->tls->ssl);
    if (peer == nullptr) return 0;
    // The certificate's own signature hash, except that MD5 and SHA-1 are replaced by SHA-256.
    mbedtls_md_type_t md = MBEDTLS_MD_NONE;
    mbedtls_pk_type_t pk;
    if (mbedtls_oid_get_sig_alg(&peer->sig_oid, &md, &pk) != 0 || md == MBEDTLS_MD_MD5 ||
        md == MBEDTLS_MD_SHA1 || md == MBEDTLS_MD_NONE)
        md = MBEDTLS_MD_SHA256;
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(md);
    if (info == nullptr || mbedtls_md_get_size(info) > cap) return 0;
    if (mbedtls_md(info, peer->raw.p, peer->raw.len, out) != 0) return 0;
    return mbedtls_md_get_size(info);
}

const char *tls_version(const pg_conn *conn) {
    if (conn->priv == nullptr || conn->priv->tls == nullptr) return nullptr;
    return mbedtls_ssl_get_version(&conn->priv->tls->ssl);
}

const char *tls_cipher(const pg_conn *conn) {
    if (conn->priv == nullptr || conn->priv->tls == nullptr) return nullptr;
    return mbedtls_ssl_get_ciphersuite(&conn->priv->tls->ssl);
}

void tls_shutdown(pg_conn *conn, bool terminate) {
    tls_session *t = conn->priv->tls;
    pump_stop(t);
    static const uint8_t TERMINATE[5] = {'X', 0, 0, 0, 4};
    if (terminate) (void)mbedtls_ssl_write(&t->ssl, TERMINATE, sizeof TERMINATE);
    (void)mbedtls_ssl_close_notify(&t->ssl);
}

void tls_free(pg_conn *conn) {
    tls_session *t = conn->priv != nullptr ? conn->priv->tls : nullptr;
    if (t == nullptr) return;
    pump_stop(t);
    mbedtls_ssl_free(&t->ssl);
    mbedtls_ssl_config_free(&t->conf);
    mbedtls_x509_crt_free(&t->ca);
    mbedtls_x509_crt_free(&t->cert);
    mbedtls_pk_free(&t->key);
    mbedtls_ctr_drbg_free(&t->drbg);
    mbedtls_entropy_free(&t->entropy);
    mbedtls_platform_zeroize(&t->secrets, sizeof t->secrets);
    free(t);
    conn->priv->tls = nullptr;
}

extern "C" PG_CLIENT_API const char *pg_ssl_attribute(const pg_conn *conn, const char *name) {
    if (conn == nullptr || name == nullptr || tls_version(conn) == nullptr) return nullptr;
    if (strcmp(name, "protocol") == 0) return tls_version(conn);
    if (strcmp(name, "cipher") == 0) return tls_cipher(conn);
    if (strcmp(name, "library") == 0) return "Mbed TLS";
    return nullptr;
}
