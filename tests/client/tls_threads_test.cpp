// TLS, channel binding, require_auth and Unix-domain sockets: the sslmode matrix against the test
// server (TLS on) and a plain fake server, certificate and host-name checks (with the fake TLS
// server for what the real one will not present), client-certificate login, binding over TLS
// and refused over plain, each require_auth refusal before anything is sent, and cancel through
// TLS and through a socket.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "client/client_internal.h"
#include "fake_server.h"
#include "fake_tls.h"
#include "test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

// An empty host or user and a port of 0 are replaced in connect_as when the call is made. The
// other strings go to the client's parsers or options as they stand, so a file left out reaches
// the client as an empty string, not as null.
struct attempt {
    std::string sslmode = "prefer";
    std::string rootcert, cert, key;
    std::string channel_binding = "prefer";
    std::string require_auth;
    std::string host;  // default: the test server's
    int port = 0;      // default: the test server's
    // An empty user becomes the test server's trust user. An empty password stays empty, so a role
    // that needs one must set both.
    std::string user, password;
};

// A failure of the attempt as the client names it: the server's address, then the reason.
std::string failed(const attempt &a, const std::string &reason) {
    const test_server_facts &t = test_server();
    // The fallback for host and port has to stay the same as in connect_as, or the expected text
    // would name another address than the one tried.
    return connection_failed(a.host.empty() ? t.host : a.host, a.port ? a.port : t.port, reason);
}

// Connects as the attempt says; returns 0 or -1, with the connection left open on success.
int connect_as(pg_conn *c, const attempt &a, int32_t *cancel_flag = nullptr) {
    const test_server_facts &t = test_server();
    // The options hold plain pointers into the strings of the attempt, so the attempt must live at
    // least until pg_connect_with returns.
    pg_connect_options o;
    pg_connect_options_default(&o);
    o.connect_timeout_s = 10;
    o.cancel_flag = cancel_flag;
    // A setting that does not parse is recorded as a test failure, but the connection is still
    // tried. Values meant to be refused by the parsers are therefore tested elsewhere, on the
    // parsers themselves or through pg_connect_params.
    EXPECT_EQ(pg_parse_sslmode(a.sslmode.c_str(), &o.sslmode), 0) << a.sslmode;
    EXPECT_EQ(pg_parse_channel_binding(a.channel_binding.c_str(), &o.channel_binding), 0);
    char err[128];
    EXPECT_EQ(pg_parse_require_auth(a.require_auth.c_str(), &o.allowed_auth, err, sizeof err), 0)
        << err;
    o.sslrootcert = a.rootcert.c_str();
    o.sslcert = a.cert.c_str();
    o.sslkey = a.key.c_str();
    // host and user are named locals because their c_str() pointers must stay valid through the
    // whole call below.
    std::string host = a.host.empty() ? t.host : a.host;
    int port = a.port ? a.port : t.port;
    std::string user = a.user.empty() ? t.trust_user : a.user;
    return pg_connect_with(c, host.c_str(), port, user.c_str(), a.password.c_str(), "postgres", &o);
}

// The path is returned by value: c_str() on the result is good only until the end of the full
// expression, so keep the string itself if the path is needed longer.
std::string tls_file(const char *name) { return test_server().tls_dir + "/" + name; }

// TLS 1.2 or 1.3, whichever the server picks.
bool is_tls12_or_13(const char *version) {
    // The null check must come first: a plain connection has no version, and building a
    // std::string from a null pointer is undefined.
    return version != nullptr &&
           (std::string(version) == "TLSv1.2" || std::string(version) == "TLSv1.3");
}

// A row that expects an error gives the start of the reason without the address, which failed()
// puts in front. The encrypted field is then not looked at.
struct tls_case {
    const char *what;
    attempt a;
    const char *error;    // nullptr: the connection succeeds
    bool encrypted;       // when it succeeds
};

// Each row opens a connection of its own. A success is checked for encryption, binding and a
// working query, a refusal for the start of its error text.
TEST(Tls, SslModeMatrixAgainstTheTestServer) {
    const test_server_facts &t = test_server();
    // The base for rows about a role that the server lets in over TLS but not over plain; it logs
    // in with SCRAM.
    attempt scram_tls;
    scram_tls.user = t.tls_scram_user;
    scram_tls.password = t.tls_scram_secret;
    // Takes the attempt by value and returns the changed copy, so several rows can start from
    // scram_tls without seeing each other's changes.
    auto with = [](attempt a, auto change) {
        change(a);
        return a;
    };
    std::vector<tls_case> cases = {
        {"disable", with(attempt{}, [](attempt &a) { a.sslmode = "disable"; }), nullptr, false},
        {"allow takes plain first", with(attempt{}, [](attempt &a) { a.sslmode = "allow"; }),
         nullptr, false},
        {"prefer", attempt{}, nullptr, true},
        {"require", with(attempt{}, [](attempt &a) { a.sslmode = "require"; }), nullptr, true},
        {"verify-ca", with(attempt{}, [](attempt &a) {
             a.sslmode = "verify-ca";
             a.rootcert = tls_file("ca.crt");
         }), nullptr, true},
        {"verify-full by IP", with(attempt{}, [](attempt &a) {
             // No host is set, so the certificate is checked against the test server's own
             // address. The next row reaches the same server by name instead.
             a.sslmode = "verify-full";
             a.rootcert = tls_file("ca.crt");
         }), nullptr, true},
        {"verify-full by name", with(attempt{}, [](attempt &a) {
             a.sslmode = "verify-full";
             a.rootcert = tls_file("ca.crt");
             a.host = "localhost";
         }), nullptr, true},
        {"verify-ca with the wrong CA", with(attempt{}, [](attempt &a) {
             a.sslmode = "verify-ca";
             a.rootcert = tls_file("wrong-ca.crt");
         }), "certificate verify failed: self-signed certificate in certificate chain", false},
        {"require with a root file checks the chain", with(attempt{}, [](attempt &a) {
             // A root file makes require check the chain as well; without one, the plain require
             // row above it succeeds with no file to check against.
             a.sslmode = "require";
             a.rootcert = tls_file("wrong-ca.crt");
         }), "certificate verify failed: self-signed certificate in certificate chain", false},
        {"prefer with a root file checks the chain", with(attempt{}, [](attempt &a) {
             // prefer must fail here and not go on in plain. The disable row shows that the same
             // user can log in without TLS, so a silent fallback would return 0 and be caught.
             a.rootcert = tls_file("wrong-ca.crt");
         }), "certificate verify failed: self-signed certificate in certificate chain", false},
        {"verify-full without a root file", with(attempt{}, [](attempt &a) {
             a.sslmode = "verify-full";
         }), "sslmode verify-full needs sslrootcert", false},
        {"a TLS-only role over plain", with(scram_tls, [](attempt &a) { a.sslmode = "disable"; }),
         "FATAL: ", false},
        {"allow retries a TLS-only role with TLS",
         with(scram_tls, [](attempt &a) { a.sslmode = "allow"; }), nullptr, true},
        {"channel binding required over TLS",
         with(scram_tls, [](attempt &a) { a.channel_binding = "require"; }), nullptr, true},
        {"channel binding required over plain", with(attempt{}, [](attempt &a) {
             // The trust user would get in over plain, so the refusal comes from the client's
             // demand for binding and not from the server.
             a.sslmode = "disable";
             a.channel_binding = "require";
         }), "channel binding required but not supported by server", false},
        {"channel binding required, server asks nothing",
         with(attempt{}, [](attempt &a) { a.channel_binding = "require"; }),
         "channel binding required, but server authenticated client without channel binding",
         false},
        {"client certificate", with(attempt{}, [&](attempt &a) {
             // The captures by reference are used at once, while the vector is being built, so
             // nothing dangles later.
             a.user = t.cert_user;
             a.sslmode = "verify-full";
             a.rootcert = tls_file("ca.crt");
             a.cert = tls_file("client.crt");
             a.key = tls_file("client.key");
         }), nullptr, true},
        {"certificate role without a certificate", with(attempt{}, [&](attempt &a) {
             // TLS itself succeeds in this row; it is the server that turns the role down, hence a
             // FATAL text and not an SSL error.
             a.user = t.cert_user;
             a.sslmode = "require";
         }), "FATAL: ", false},
    };
    for (const tls_case &tc : cases) {
        SCOPED_TRACE(tc.what);
        pg_conn c;
        int rc = connect_as(&c, tc.a);
        if (tc.error == nullptr) {
            ASSERT_EQ(rc, 0) << c.error;
            // tls_version is null on a plain connection. This is what tells the two allow rows
            // apart: the trust user stays in plain, while the TLS-only role ends up encrypted
            // after the retry.
            EXPECT_EQ(tls_version(&c) != nullptr, tc.encrypted);
            if (tc.encrypted) {
                EXPECT_TRUE(is_tls12_or_13(tls_version(&c))) << tls_version(&c);
                EXPECT_NE(tls_cipher(&c), nullptr);
            }
            // Logging in is not enough when binding is required: the session must also record that
            // the exchange was bound.
            if (tc.a.channel_binding == "require") {
                EXPECT_EQ(c.priv->bound, 1);
            }
            // The encrypted connection carries queries as the plain one does.
            char out[32];
            EXPECT_EQ(pg_query_single(&c, "SELECT 40 + 2", out, sizeof out), 0) << c.error;
            EXPECT_STREQ(out, "42");
            pg_close(&c);
        } else {
            EXPECT_EQ(rc, -1);
            // rfind with position 0 can match only at the start, so this is a prefix test. A row
            // with "FATAL: " thus fixes the address and the severity and leaves the rest of the
            // server's message open.
            EXPECT_EQ(std::string(c.error).rfind(failed(tc.a, tc.error), 0), 0u) << c.error;
        }
    }
}

// Over TLS the SCRAM exchange is bound to the channel when the server offers PLUS, and says "y"
// (could bind) otherwise; the test server offers it, so the session shows a bound login.
TEST(Tls, ScramOverTlsIsBoundByDefault) {
    // Both sslmode and channel_binding keep their default of prefer, so the first login shows what
    // happens when nothing is asked for.
    attempt a;
    a.user = test_server().tls_scram_user;
    a.password = test_server().tls_scram_secret;
    pg_conn c;
    ASSERT_EQ(connect_as(&c, a), 0) << c.error;
    EXPECT_EQ(c.priv->bound, 1);
    pg_close(&c);
    // The same role logs in again with only this setting changed, so the different value of bound
    // can come from nothing else.
    a.channel_binding = "disable";
    ASSERT_EQ(connect_as(&c, a), 0) << c.error;
    EXPECT_EQ(c.priv->bound, 0);
    pg_close(&c);
}

// Unlike the matrix above, the error here is compared whole, since the fake server makes each
// failure exact.
struct fake_tls_case {
    const char *what;
    fake_tls_plan plan;
    attempt a;
    const char *error;
};

TEST(Tls, WhatOnlyAFakeServerSends) {
    // The first argument is the base name of a pair of files: "expired" gives expired.crt and
    // expired.key in the TLS directory.
    auto plan = [](const char *cert, const std::string &after_s = "", bool garbage = false) {
        fake_tls_plan p;
        p.cert_file = tls_file((std::string(cert) + ".crt").c_str());
        p.key_file = tls_file((std::string(cert) + ".key").c_str());
        p.after_s = after_s;
        p.garbage_handshake = garbage;
        return p;
    };
    // The port is left at 0 here, because it is known only once the fake server of the row has
    // started.
    auto verify = [](const char *mode, const char *host = "127.0.0.1") {
        attempt a;
        a.sslmode = mode;
        a.rootcert = tls_file("ca.crt");
        a.host = host;
        return a;
    };
    attempt require;
    require.sslmode = "require";
    require.host = "127.0.0.1";
    auto tls12 = [](fake_tls_plan p) {
        p.tls12_only = true;
        return p;
    };
    // The two rows with the "other" certificate differ only in sslmode: verify-full refuses the
    // name, verify-ca accepts the same chain. The stuffed bytes are a login reply sent in the
    // clear, which the client must refuse and not take for something that came through TLS.
    std::vector<fake_tls_case> cases = {
        {"a good certificate", plan("server"), verify("verify-full"), nullptr},
        {"a good certificate, TLS 1.2", tls12(plan("server")), verify("verify-full"), nullptr},
        {"an expired certificate", plan("expired"), verify("verify-ca"),
         "certificate verify failed: certificate has expired"},
        {"an expired certificate, TLS 1.2", tls12(plan("expired")), verify("verify-ca"),
         "certificate verify failed: certificate has expired"},
        {"a certificate for another name", plan("other"), verify("verify-full"),
         "server certificate for \"other.example\" does not match host name \"127.0.0.1\""},
        {"another name, but only the chain is checked", plan("other"), verify("verify-ca"),
         nullptr},
        {"bytes stuffed after the S", plan("server", fake_frame('R', auth_request(0))), require,
         "received unencrypted data after SSL response"},
        {"garbage instead of a handshake", plan("server", "", true), require,
         "SSL error: wrong version number"},
    };
    for (const fake_tls_case &tc : cases) {
        SCOPED_TRACE(tc.what);
        fake_server fs;
        // The handler captures its own copy of the plan, so it does not depend on the loop's
        // variables.
        fake_tls_plan p = tc.plan;
        ASSERT_EQ(fake_server_start(&fs, [p](int fd) { fake_tls_session(fd, p); }), 0);
        attempt a = tc.a;
        // Set on the copy that is also given to failed() below, so that the expected error names
        // the port really used.
        a.port = fs.port;
        pg_conn c;
        int rc;
        rc = connect_as(&c, a);
        if (tc.error == nullptr) {
            EXPECT_EQ(rc, 0) << c.error;
            // With no limit in the plan both sides must settle on TLS 1.3, so an exact version is
            // expected here, where the real server's may be either.
            EXPECT_STREQ(tls_version(&c), tc.plan.tls12_only ? "TLSv1.2" : "TLSv1.3");
            pg_close(&c);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(c.error, failed(a, tc.error));
        }
        fake_server_stop(&fs);
    }
}

// A certificate with the given subject CN (none when null) and subjectAltName entries ("DNS:"
// or "IP:" and the value, which may hold a NUL); unsigned, since only its names are read.
X509 *make_cert(const char *cn, const std::vector<std::string> &sans) {
    // The caller owns the result and frees it with X509_free.
    X509 *x = X509_new();
    // The length of -1 makes OpenSSL measure the name up to its first NUL, so a common name with a
    // NUL inside cannot be made here; the subjectAltName entries below can hold one.
    if (cn != nullptr)
        X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    // An empty list leaves the extension out altogether. The rows that test the common name alone
    // depend on that.
    if (!sans.empty()) {
        GENERAL_NAMES *names = sk_GENERAL_NAME_new_null();
        for (const std::string &san : sans) {
            GENERAL_NAME *g = GENERAL_NAME_new();
            const std::string value = san.substr(san.find(':') + 1);
            if (san.rfind("DNS:", 0) == 0) {
                ASN1_IA5STRING *text = ASN1_IA5STRING_new();
                // The length is given explicitly, so that bytes after a NUL stay in the name.
                ASN1_STRING_set(text, value.data(), int(value.size()));
                // The set0 call takes over the string, which must not be freed on its own.
                GENERAL_NAME_set0_value(g, GEN_DNS, text);
            } else {
                // The address is stored in binary form, as the certificate format wants it: 4
                // bytes for IPv4 and 16 for IPv6.
                GENERAL_NAME_set0_value(g, GEN_IPADD, a2i_IPADDRESS(value.c_str()));
            }
            sk_GENERAL_NAME_push(names, g);
        }
        // The add1 call encodes the list into the certificate and leaves the list with this
        // function, which frees it next, together with the entries pushed into it.
        X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, 0);
        GENERAL_NAMES_free(names);
    }
    return x;
}

// The host-name rules, on the test certificates themselves (SAN entries: DNS with one wildcard
// label, IP; case; the first claimed name for the error text) and on certificates made here for
// the common name: read only when no subjectAltName of the host's kind is there, and a name
// with a NUL inside matches nothing.
TEST(Tls, HostNameRules) {
    // The claimed name is expected on a match too, and need not be the entry that matched: "::1"
    // matches server.crt while the name given back is "localhost". For other.crt,
    // "db.other.example" matches but "a.b.other.example" does not, since the wildcard stands for
    // exactly one label; the empty label of ".other.example" does not count as one.
    struct row {
        const char *cert, *host;
        int matches;
        const char *claimed;
    } rows[] = {
        {"server.crt", "localhost", 1, "localhost"},
        {"server.crt", "LocalHost", 1, "localhost"},
        {"server.crt", "127.0.0.1", 1, "localhost"},
        {"server.crt", "::1", 1, "localhost"},
        {"server.crt", "127.0.0.2", 0, "localhost"},
        {"server.crt", "localhost.evil", 0, "localhost"},
        {"other.crt", "other.example", 1, "other.example"},
        {"other.crt", "db.other.example", 1, "other.example"},
        {"other.crt", "a.b.other.example", 0, "other.example"},
        {"other.crt", ".other.example", 0, "other.example"},
        {"other.crt", "127.0.0.1", 0, "other.example"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " for " + r.host);
        FILE *f = fopen(tls_file(r.cert).c_str(), "r");
        ASSERT_NE(f, nullptr);
        X509 *crt = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        ASSERT_NE(crt, nullptr);
        char name[256];
        EXPECT_EQ(tls_cert_matches_host(crt, r.host, name, sizeof name), r.matches);
        EXPECT_STREQ(name, r.claimed);
        X509_free(crt);
    }
    struct made {
        const char *cn;
        std::vector<std::string> sans;
        const char *host;
        int matches;
        const char *claimed;
    } made_rows[] = {
        {"db.example", {}, "db.example", 1, "db.example"},
        {"db.example", {}, "DB.Example", 1, "db.example"},
        {"*.example", {}, "db.example", 1, "*.example"},
        {"db.example", {}, "db.example.evil", 0, "db.example"},
        {"db.example", {"IP:10.0.0.1"}, "db.example", 1, "10.0.0.1"},
        {"db.example", {"IP:10.0.0.1"}, "10.0.0.1", 1, "10.0.0.1"},
        {"10.0.0.2", {"IP:10.0.0.1"}, "10.0.0.2", 0, "10.0.0.1"},
        {"db.example", {"DNS:other.example"}, "db.example", 0, "other.example"},
        {"10.0.0.1", {"DNS:db.example"}, "10.0.0.1", 1, "db.example"},
        {nullptr, {std::string("DNS:db.example\0.evil", 20)}, "db.example", 0, "db.example"},
        {nullptr, {}, "db.example", 0, ""},
    };
    for (const made &m : made_rows) {
        // The row without a common name needs the replacement text, since a std::string cannot be
        // built from null.
        SCOPED_TRACE(std::string(m.cn ? m.cn : "(no CN)") + " for " + m.host);
        X509 *crt = make_cert(m.cn, m.sans);
        char name[256];
        EXPECT_EQ(tls_cert_matches_host(crt, m.host, name, sizeof name), m.matches);
        // The comparison stops at the first NUL, so for the name of 16 bytes with a NUL after
        // "db.example" it checks the part before it.
        EXPECT_STREQ(name, m.claimed);
        X509_free(crt);
    }
}

// A self-signed certificate for localhost with the key and signature hash given (md NULL for a
// key that hashes nothing of its own, as Ed25519), written as base.crt and base.key.
bool write_self_signed(const std::string &base, EVP_PKEY *key, const EVP_MD *md) {
    X509 *x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from now for 3600 seconds, which is ample for one test run.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_NID(X509_get_subject_name(x), NID_commonName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
    // Issuer equal to subject is what makes the certificate self-signed. The subject must be
    // filled in before this line, because the name is copied.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    // Signing comes after all the fields are set, since the signature covers them. X509_sign
    // returns the signature's size, or 0 on failure.
    bool ok = X509_sign(x, key, md) > 0;
    FILE *crt = fopen((base + ".crt").c_str(), "w");
    FILE *pem = fopen((base + ".key").c_str(), "w");
    // Nothing is written once an earlier step has failed. The key goes out without a cipher, so it
    // can be loaded without a passphrase.
    ok = ok && crt != nullptr && pem != nullptr && PEM_write_X509(crt, x) == 1 &&
         PEM_write_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Either file may have failed to open, and fclose must not be given null. The key passed in
    // stays with the caller.
    if (crt != nullptr) fclose(crt);
    if (pem != nullptr) fclose(pem);
    X509_free(x);
    return ok;
}

// tls-server-end-point hashes the server's certificate with the hash of its signature, SHA-256
// in place of MD5 and SHA-1; a signature without a hash of its own gives no binding data, which
// fails a SCRAM exchange that would bind rather than bind to nothing.
TEST(Tls, ChannelBindingHashFollowsTheCertificate) {
    // This must be an array and not a pointer to a literal, because mkdtemp writes the final name
    // over the X characters.
    char dir[] = "/tmp/relsnap-binding-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A null expected hash means that no binding data may come back. Ed25519 is such a row, and
    // its signing hash is null as well, because OpenSSL refuses a digest for that key type.
    struct row {
        const char *what;
        const char *key_type;  // for EVP_PKEY_Q_keygen
        const EVP_MD *signed_with, *expected;
    } rows[] = {
        {"ECDSA with SHA-1", "EC", EVP_sha1(), EVP_sha256()},
        {"ECDSA with SHA-256", "EC", EVP_sha256(), EVP_sha256()},
        {"ECDSA with SHA-384", "EC", EVP_sha384(), EVP_sha384()},
        {"ECDSA with SHA-512", "EC", EVP_sha512(), EVP_sha512()},
        {"Ed25519", "ED25519", nullptr, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The call takes different arguments by key type: EC needs a curve name, Ed25519 takes
        // nothing further. Hence two calls and not one with the type passed through.
        EVP_PKEY *key = std::string(r.key_type) == "EC"
                            ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        ASSERT_NE(key, nullptr);
        const std::string base = std::string(dir) + "/server";
        ASSERT_TRUE(write_self_signed(base, key, r.signed_with));
        // The key can go already, since the fake server is given the files.
        EVP_PKEY_free(key);
        fake_tls_plan p;
        p.cert_file = base + ".crt";
        p.key_file = base + ".key";
        fake_server fs;
        ASSERT_EQ(fake_server_start(&fs, [p](int fd) { fake_tls_session(fd, p); }), 0);
        attempt a;
        // No root file is set, so a self-signed certificate does not stop the connection.
        a.sslmode = "require";
        a.host = "127.0.0.1";
        a.port = fs.port;
        pg_conn c;
        ASSERT_EQ(connect_as(&c, a), 0) << c.error;
        // SHA-512, the longest hash in the rows, gives 64 bytes and just fills the buffer.
        uint8_t got[64];
        size_t got_len = tls_server_end_point(&c, got, sizeof got);
        if (r.expected == nullptr) {
            EXPECT_EQ(got_len, 0u);
        } else {
            FILE *f = fopen(p.cert_file.c_str(), "r");
            ASSERT_NE(f, nullptr);
            X509 *crt = PEM_read_X509(f, nullptr, nullptr, nullptr);
            fclose(f);
            uint8_t want[64];
            unsigned int want_len = 0;
            // The expected value is worked out from the certificate file on its own: a digest over
            // the whole encoded certificate. Comparing as strings checks the length too, so 32
            // bytes of SHA-256 can never pass for 48 of SHA-384.
            ASSERT_EQ(X509_digest(crt, r.expected, want, &want_len), 1);
            X509_free(crt);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(got), got_len),
                      std::string(reinterpret_cast<char *>(want), want_len));
        }
        pg_close(&c);
        fake_server_stop(&fs);
        // Both files must go before the next row writes the same names, and before rmdir, which
        // removes only an empty directory.
        unlink(p.cert_file.c_str());
        unlink(p.key_file.c_str());
    }
    rmdir(dir);
}

TEST(Tls, RequireAuthRefusesBeforeAnythingIsSent) {
    const test_server_facts &t = test_server();
    // Refusals cover plain names as well as negated ones. The trust row shows that a server that
    // lets the user in without asking is refused too when a method is demanded, while
    // "!password,!md5" leaves that way open.
    struct row {
        std::string user, password, require_auth;
        const char *error;
    } rows[] = {
        {t.password_user, t.password_secret, "md5,scram-sha-256",
         "server requested a cleartext password, which require_auth does not allow"},
        {t.md5_user, t.md5_secret, "!md5",
         "server requested an MD5 password, which require_auth does not allow"},
        {t.scram_user, t.scram_secret, "password",
         "server requested SASL authentication, which require_auth does not allow"},
        {t.trust_user, "", "scram-sha-256",
         "server did not request authentication, which require_auth does not allow"},
        {t.scram_user, t.scram_secret, "scram-sha-256,none", nullptr},
        {t.trust_user, "", "!password,!md5", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.user + " / " + r.require_auth);
        attempt a;
        // Plain is enough here, as the rows are about which login method the server asks for.
        a.sslmode = "disable";
        a.user = r.user;
        a.password = r.password;
        a.require_auth = r.require_auth;
        pg_conn c;
        int rc = connect_as(&c, a);
        if (r.error == nullptr) {
            EXPECT_EQ(rc, 0) << c.error;
            pg_close(&c);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(c.error, failed(a, r.error));
        }
    }
    char err[128];
    uint32_t bits;
    // These two fail in the parser, with no connection involved: a list that mixes plain and
    // negated methods, and a method it does not know.
    EXPECT_EQ(pg_parse_require_auth("md5,!password", &bits, err, sizeof err), -1);
    EXPECT_EQ(pg_parse_require_auth("kerberos", &bits, err, sizeof err), -1);
}

// A hostile server asks for the cleartext password of a user who expects SCRAM: nothing of the
// password reaches it.
TEST(Tls, CleartextRequestGetsNoPassword) {
    // Atomic because the server's handler sets it while the test runs in its own thread. It is
    // captured by reference and so must outlive the server.
    std::atomic<bool> got_answer{false};
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs,
                                [&](int fd) {
                                    std::string body;
                                    if (!fake_read_startup(fd, &body)) return;
                                    // Code 3 is the request for a cleartext password in the
                                    // PostgreSQL protocol.
                                    fake_send(fd, 'R', auth_request(3));
                                    char type;
                                    std::string payload;
                                    // A message of type 'p' is how a client answers a password
                                    // request. A client that hangs up instead leaves the flag
                                    // false.
                                    if (fake_read_msg(fd, &type, &payload) && type == 'p')
                                        got_answer = true;
                                }),
              0);
    attempt a;
    a.host = "127.0.0.1";
    a.port = fs.port;
    // A password has to be set, or its absence alone could explain why none was sent.
    a.password = "the-secret";
    a.require_auth = "scram-sha-256";
    pg_conn c;
    EXPECT_EQ(connect_as(&c, a), -1);
    EXPECT_EQ(c.error,
              failed(a, "server requested a cleartext password, which require_auth does not allow"));
    // The server is stopped before the flag is checked, because the handler may still be reading
    // when connect_as returns.
    fake_server_stop(&fs);
    EXPECT_FALSE(got_answer);
}

// 'N' under require, from a server without TLS.
TEST(Tls, RequireAgainstAPlainServer) {
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs, [](int fd) { fake_trust_startup(fd); }), 0);
    attempt a;
    a.host = "127.0.0.1";
    a.port = fs.port;
    // The server would accept a plain login, so a client that fell back to plain would return 0
    // and fail the test.
    a.sslmode = "require";
    pg_conn c;
    EXPECT_EQ(connect_as(&c, a), -1);
    EXPECT_EQ(c.error, failed(a, "server does not support SSL"));
    fake_server_stop(&fs);
}

// A cancel ends a TLS wait and a socket wait within a second; the server's backend stops too.
TEST(Tls, CancelThroughTlsAndThroughASocket) {
    const test_server_facts &t = test_server();
    for (const char *how : {"tls", "socket"}) {
        SCOPED_TRACE(how);
        attempt a;
        // Kept for the socket as well: the check on tls_version below shows that require neither
        // encrypts a Unix-domain socket nor refuses it.
        a.sslmode = "require";
        // A directory in place of a host name selects the socket; the port is still the test
        // server's.
        if (std::string(how) == "socket") a.host = t.pgdir;
        // The flag is shared with the client through the options, so it must outlive the
        // connection. It is set through an atomic_ref because another thread stores to it while
        // the client may be reading it.
        int32_t flag = 0;
        pg_conn c;
        ASSERT_EQ(connect_as(&c, a, &flag), 0) << c.error;
        EXPECT_EQ(tls_version(&c) != nullptr, std::string(how) == "tls");
        std::thread canceller([&] {
            // The delay gives the query time to reach its wait, so that the cancel meets a wait
            // under way and not the sending.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::atomic_ref<int32_t>(flag).store(1);
        });
        pg_meta meta;
        auto t0 = clock_type::now();
        EXPECT_EQ(pg_query(&c, "SELECT pg_sleep(60) AS relsnap_cancel_probe", &meta), -1);
        // The bound of 1.5 seconds includes the 0.3 before the cancel, which leaves about 1.2 for
        // the wait to end.
        EXPECT_LT(std::chrono::duration<double>(clock_type::now() - t0).count(), 1.5);
        EXPECT_STREQ(c.error, "cancelled");
        canceller.join();
        pg_close(&c);
        // The column alias marks the statement so that its backend can be found. A client that
        // merely stopped waiting would leave that backend asleep for the rest of its 60 seconds.
        EXPECT_EQ(test_backends_running("relsnap_cancel_probe"), 0);
    }
}

}  // namespace

namespace {

// The exported keyword/value call reads every setting, and refuses what it cannot read before
// opening anything.
TEST(ConnectParams, KeywordsAndValues) {
    const test_server_facts &t = test_server();
    std::string port = std::to_string(t.port), root = tls_file("ca.crt");
    // Keywords and values are matched by position, and a null ends the list, so the two arrays
    // must change together.
    const char *keys[] = {"host", "port", "user", "dbname", "sslmode", "sslrootcert",
                          "connect_timeout", nullptr};
    // The pointers refer to the local strings port and root, which stay alive through the call.
    // With verify-full the name "localhost" has to match the certificate as well.
    const char *vals[] = {"localhost", port.c_str(), t.trust_user.c_str(), "postgres",
                          "verify-full", root.c_str(), "5", nullptr};
    pg_conn c;
    ASSERT_EQ(pg_connect_params(&c, keys, vals), 0) << c.error;
    EXPECT_TRUE(is_tls12_or_13(pg_ssl_attribute(&c, "protocol")));
    EXPECT_NE(pg_ssl_attribute(&c, "cipher"), nullptr);
    EXPECT_STREQ(pg_ssl_attribute(&c, "library"), "OpenSSL");
    // Null stands for no compression, so this is an expected answer and not a failed lookup.
    EXPECT_EQ(pg_ssl_attribute(&c, "compression"), nullptr);
    pg_close(&c);

    // The error is the bare reason here, without the server's address in front, since these
    // settings are refused before there is any server to name.
    struct bad {
        const char *key, *value, *error;
    } rows[] = {
        {"sslmode", "always", "invalid sslmode value: \"always\""},
        {"port", "70000", "invalid port number: \"70000\""},
        {"connect_timeout", "-1", "invalid connect_timeout value: \"-1\""},
        {"channel_binding", "yes", "invalid channel_binding value: \"yes\""},
        {"require_auth", "md5,!none", "require_auth cannot mix negated and plain methods"},
        {"sslcompression", "1", "invalid connection option \"sslcompression\""},
    };
    for (const bad &b : rows) {
        // One keyword at a time, so the error can come only from the value under test.
        const char *k[] = {b.key, nullptr};
        const char *v[] = {b.value, nullptr};
        EXPECT_EQ(pg_connect_params(&c, k, v), -1);
        EXPECT_STREQ(c.error, b.error);
        // The structure held a live connection earlier in this test, so the check also shows that
        // a refused call leaves no descriptor behind in it.
        EXPECT_EQ(c.socket_fd, -1);
    }
}

}  // namespace
