// A minimal TLS server for the fake server's connections, on a blocking socket, with OpenSSL's
// server half under a BIO of its own that can alter a record on its way out.
#include "fake_tls.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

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

int bio_write(BIO *bio, const char *buf, int len) {
    auto *w = static_cast<wire *>(BIO_get_data(bio));
    std::string copy;
    if (w->tamper_next && len > 100) {
        copy.assign(buf, size_t(len));
        copy[50] = char(copy[50] ^ 0x20);
        buf = copy.data();
        w->tamper_next = false;
    }
    ssize_t r = send(w->fd, buf, size_t(len), MSG_NOSIGNAL);
    return r < 0 ? -1 : int(r);
}

int bio_read(BIO *bio, char *buf, int len) {
    ssize_t r = recv(static_cast<wire *>(BIO_get_data(bio))->fd, buf, size_t(len), 0);
    return r < 0 ? -1 : int(r);
}

long bio_ctrl(BIO *, int cmd, long, void *) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *wire_method = nullptr;

void make_wire_method() {
    wire_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fake tls wire");
    BIO_meth_set_write(wire_method, bio_write);
    BIO_meth_set_read(wire_method, bio_read);
    BIO_meth_set_ctrl(wire_method, bio_ctrl);
    BIO_meth_set_create(wire_method, bio_create);
}

int ssl_write_all(SSL *ssl, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int r = SSL_write(ssl, bytes.data() + done, int(bytes.size() - done));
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
bool send_stream(SSL *ssl, wire *w, const fake_tls_plan &plan) {
    using brk = fake_tls_plan::stream_break;
    std::string out = fake_frame('T', std::string("\0\1v\0", 4) + be32(0) + std::string(2, '\0') +
                                           be32(25) + std::string("\xff\xff\xff\xff\xff\xff\0\0", 8));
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
            if (!flush(0)) return false;
            if (plan.brk == brk::close_notify) {
                (void)SSL_shutdown(ssl);
                return false;
            }
            if (plan.brk == brk::eof) {
                shutdown(w->fd, SHUT_WR);
                return false;
            }
            if (plan.brk == brk::key_update && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1)
                return false;
            if (plan.brk == brk::tamper) w->tamper_next = true;
        }
        std::string v = fake_stream_row(i);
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
        while (recv(fd, rest, sizeof rest, 0) > 0) {
        }
        return;
    }
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, make_wire_method);
    wire sock{fd};
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL *ssl = nullptr;
    bool ok = ctx != nullptr &&
              SSL_CTX_use_certificate_chain_file(ctx, plan.cert_file.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, plan.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
              (!plan.tls12_only || SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) == 1);
    if (ok) {
        ssl = SSL_new(ctx);
        BIO *bio = ssl != nullptr ? BIO_new(wire_method) : nullptr;
        ok = bio != nullptr;
        if (ok) {
            BIO_set_data(bio, &sock);
            SSL_set_bio(ssl, bio, bio);
            ok = SSL_accept(ssl) == 1;
        }
    }
    if (ok) {
        // The start-up packet, then a trusting answer; then wait for the client to go.
        unsigned char buf[4096];
        ok = SSL_read(ssl, buf, sizeof buf) > 0 &&
             ssl_write_all(ssl, fake_frame('R', auth_request(0)) +
                                    fake_frame('S', std::string("server_version") + '\0' +
                                                        "16.0-fake-tls" + '\0') +
                                    fake_frame('Z', "I")) == 0;
        // A query (or the client's Terminate) first, when the plan streams.
        if (ok && plan.stream_rows > 0)
            ok = SSL_read(ssl, buf, sizeof buf) > 0 && buf[0] == 'Q' &&
                 send_stream(ssl, &sock, plan);
        while (ok && SSL_read(ssl, buf, sizeof buf) > 0) {
        }
        // After a break of the stream: until the client has gone.
        while (!ok && plan.stream_rows > 0 && recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
}
