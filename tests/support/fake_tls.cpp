// A minimal TLS server for the fake server's connections, on a blocking socket.
#include "fake_tls.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#include "fake_server.h"

namespace {

// Serves one TLS connection from the SSLRequest to the client's departure, misbehaving where the
// plan asks for it. fake_tls_session answers 'S', sets up Mbed TLS, does the handshake and a
// start-up without a password, and hands over to send_stream when rows are wanted. Mbed TLS
// reaches the socket only through bio_send and bio_recv, which get the wire struct as their
// context. send_stream holds the same struct, and so can have bio_send damage a record after it
// has been encrypted.
struct wire {
    int fd;
    bool tamper_next = false;  // flip a byte inside the next record's ciphertext
};

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
    auto *w = static_cast<wire *>(ctx);
    // Declared outside the if because buf may point into it until the send below.
    std::string copy;
    // The length test passes over short writes and keeps byte 50 inside the buffer; the flag is
    // cleared after one hit, so one write is damaged.
    if (w->tamper_next && len > 100) {
        copy.assign(reinterpret_cast<const char *>(buf), len);
        copy[50] = char(copy[50] ^ 0x20);
        buf = reinterpret_cast<const unsigned char *>(copy.data());
        w->tamper_next = false;
    }
    ssize_t r = send(w->fd, buf, len, MSG_NOSIGNAL);
    return r < 0 ? -1 : int(r);
}

int bio_recv(void *ctx, unsigned char *buf, size_t len) {
    ssize_t r = recv(static_cast<wire *>(ctx)->fd, buf, len, 0);
    return r < 0 ? -1 : int(r);
}

int ssl_write_all(mbedtls_ssl_context *ssl, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the data, as a TLS record has a size limit, so the rest
        // is offered again.
        int r = mbedtls_ssl_write(ssl, reinterpret_cast<const unsigned char *>(bytes.data()) + done,
                                  bytes.size() - done);
        if (r <= 0) return -1;
        done += size_t(r);
    }
    return 0;
}

// Hides the be32 of fake_server.h inside this namespace. A plain be32 call further down, outside
// it, would be ambiguous.
std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The answer to one query: the rows, 8 KB at a time, with the plan's break before break_row.
bool send_stream(mbedtls_ssl_context *ssl, wire *w, const fake_tls_plan &plan) {
    using brk = fake_tls_plan::stream_break;
    // A RowDescription for one text column named v. The explicit lengths keep the zero bytes
    // inside the literals.
    std::string out = fake_frame('T', std::string("\0\1v\0", 4) + be32(0) + std::string(2, '\0') +
                                           be32(25) + std::string("\xff\xff\xff\xff\xff\xff\0\0", 8));
    // Sends chunks of at most 8192 bytes until no more than keep bytes are left: 8191 holds back
    // an incomplete chunk, 0 empties the buffer.
    auto flush = [&](size_t keep) {
        while (out.size() > keep) {
            size_t n = out.size() < 8192 ? out.size() : 8192;
            if (ssl_write_all(ssl, out.substr(0, n)) != 0) return false;
            out.erase(0, n);
        }
        return true;
    };
    for (long i = 1; i <= plan.stream_rows; i++) {
        if (i == plan.break_row && plan.brk != brk::none) {
            // Sends the earlier rows first, so that the break falls exactly between two rows and
            // the client can have received all those before it.
            if (!flush(0)) return false;
            if (plan.brk == brk::close_notify) {
                (void)mbedtls_ssl_close_notify(ssl);
                return false;
            }
            if (plan.brk == brk::warning &&
                mbedtls_ssl_send_alert_message(ssl, MBEDTLS_SSL_ALERT_LEVEL_WARNING,
                                               MBEDTLS_SSL_ALERT_MSG_NO_RENEGOTIATION) != 0)
                return false;
            // Takes effect at the next flush that writes, whose record carries this row's first
            // bytes.
            if (plan.brk == brk::tamper) w->tamper_next = true;
        }
        std::string v = fake_stream_row(i);
        // Each row is 1 + 4 + 2 + 4 + 1000 = 1011 bytes. With the 27 bytes of the RowDescription,
        // the ninth row brings the buffer to 9126, so 8192 go out and 934 stay.
        out += fake_frame('D', std::string("\0\1", 2) + be32(uint32_t(v.size())) + v);
        if (!flush(8191)) return false;
    }
    out += fake_frame('C', "SELECT " + std::to_string(plan.stream_rows) + '\0') + fake_frame('Z', "I");
    return flush(0);
}

}  // namespace

std::string fake_stream_row(long i) {
    // The filler depends on both position and row number, so shifted or swapped data shows up: row
    // 1 starts "row 1 hij", since (6 + 1) % 26 is 7.
    std::string v = "row " + std::to_string(i) + " ";
    while (v.size() < 1000) v += char('a' + (v.size() + size_t(i)) % 26);
    return v;
}

void fake_tls_session(int fd, const fake_tls_plan &plan) {
    std::string body;
    unsigned char len[4];
    // The SSLRequest itself (fake_read_startup would decline it).
    if (!fake_read_exact(fd, len, 4)) return;
    // The 4 bytes after the length are the request code, which is read but not checked.
    body.assign(4, '\0');
    if (!fake_read_exact(fd, body.data(), 4)) return;
    // In one write, so that the stuffed bytes arrive with the 'S'.
    std::string answer = "S" + plan.after_s;
    if (!fake_write_all(fd, answer.data(), answer.size())) return;
    if (plan.garbage_handshake) {
        char hello[512];
        if (recv(fd, hello, sizeof hello, 0) <= 0) return;
        fake_write_all(fd, "this is not a TLS record, not at all\n", 37);
        char rest[512];
        // Reads until the client closes, because closing a socket with unread input can reset the
        // connection and lose the bytes just sent.
        while (recv(fd, rest, sizeof rest, 0) > 0) {
        }
        return;
    }
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    // All contexts are initialised before the first step that can fail, so the frees at the end
    // are valid whichever step stopped the set-up.
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    wire sock{fd};
    // The generator is seeded first because Mbed TLS 3 needs it to parse the key; the chain stops
    // at the first failure.
    bool ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
              mbedtls_x509_crt_parse_file(&cert, plan.cert_file.c_str()) == 0 &&
#if MBEDTLS_VERSION_MAJOR >= 3
              mbedtls_pk_parse_keyfile(&key, plan.key_file.c_str(), nullptr,
                                       mbedtls_ctr_drbg_random, &drbg) == 0 &&
#else
              mbedtls_pk_parse_keyfile(&key, plan.key_file.c_str(), nullptr) == 0 &&
#endif
              mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_SERVER,
                                          MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    // As a server whose TLS library or settings lack ChaCha20-Poly1305.
    static const int AES_GCM[] = {MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
                                  MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
                                  MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384, 0};
    // Mbed TLS keeps the pointer and not a copy, so the list has to be static, and its 0 marks the
    // end.
    if (ok && plan.aes_gcm_only) mbedtls_ssl_conf_ciphersuites(&conf, AES_GCM);
    if (ok) {
#if MBEDTLS_VERSION_MAJOR >= 3
        // A stream is served as TLS 1.2, whose records the client opens itself.
        if (plan.stream_rows > 0) mbedtls_ssl_conf_max_tls_version(&conf, MBEDTLS_SSL_VERSION_TLS1_2);
#endif
        mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
        ok = mbedtls_ssl_conf_own_cert(&conf, &cert, &key) == 0 &&
             mbedtls_ssl_setup(&ssl, &conf) == 0;
    }
    if (ok) {
        mbedtls_ssl_set_bio(&ssl, &sock, bio_send, bio_recv, nullptr);
        ok = mbedtls_ssl_handshake(&ssl) == 0;
    }
    if (ok) {
        // The start-up packet, then a trusting answer; then wait for the client to go.
        unsigned char buf[4096];
        // Whatever arrives first is taken as the start-up packet; its contents are not examined.
        ok = mbedtls_ssl_read(&ssl, buf, sizeof buf) > 0 &&
             ssl_write_all(&ssl, fake_frame('R', auth_request(0)) +
                                     fake_frame('S', std::string("server_version") + '\0' +
                                                         "16.0-fake-tls" + '\0') +
                                     fake_frame('Z', "I")) == 0;
        // A query (or the client's Terminate) first, when the plan streams.
        if (ok && plan.stream_rows > 0)
            ok = mbedtls_ssl_read(&ssl, buf, sizeof buf) > 0 && buf[0] == 'Q' &&
                 send_stream(&ssl, &sock, plan);
        // Runs until the client closes or a read fails; data still arriving is dropped.
        while (ok && mbedtls_ssl_read(&ssl, buf, sizeof buf) > 0) {
        }
        // After a close_notify: until the client has gone.
        while (!ok && plan.stream_rows > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    // Freed from the user to the used: ssl refers to conf, and conf to the certificate, key and
    // generator.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_x509_crt_free(&cert);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
}
