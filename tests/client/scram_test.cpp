// SCRAM-SHA-256: the pure pieces on byte strings (mechanism scan, server-first parse, server-final
// check, the key computation against RFC 7677's example), then whole exchanges against the fake
// server, which checks every client message byte for byte and breaks its answers one at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/client_internal.h"
#include "fake_scram.h"
#include "fake_server.h"
#include "test_server.h"

namespace {

// The pointer refers to the string's own storage, so it is valid only while that string lives and
// is unchanged.
const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Builds the start of an authentication request: the code 10 as four big-endian bytes, then each
// name with its NUL. The empty name that closes the list is left to the caller, so that a test can
// leave it out or put something after it.
std::string names(std::initializer_list<const char *> list) {
    std::string s = std::string(4, '\0');
    s[3] = 10;
    // The NUL is added as a character. As a string literal it would count as empty and add
    // nothing.
    for (const char *n : list) s += std::string(n) + '\0';
    return s;
}

TEST(ScramDecode, MechanismScanWantsTheExactName) {
    struct row {
        std::string payload;
        int offered;
    } rows[] = {
        {names({"SCRAM-SHA-256"}) + '\0', 1},
        {names({"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}) + '\0', 1},
        {names({"SCRAM-SHA-256-PLUS"}) + '\0', 0},
        {names({"SCRAM-SHA-25", "SCRAM-SHA-1"}) + '\0', 0},
        {names({}) + '\0', 0},
        {std::string(4, '\0'), 0},
        // A name after the empty one ending the list does not count.
        {names({"X"}) + '\0' + "SCRAM-SHA-256" + '\0', 0},
        // The last name runs to the end of the payload when its NUL is missing.
        {std::string(4, '\0') + "SCRAM-SHA-256", 1},
    };
    // The payload goes in with its four code bytes, which the scan has to skip. Neither a shorter
    // name such as "SCRAM-SHA-25" nor a longer one such as "SCRAM-SHA-256-PLUS" may match.
    for (const row &r : rows) {
        EXPECT_EQ(scram_offers_sha256(bytes(r.payload), r.payload.size()), r.offered)
            << testing::PrintToString(r.payload);
    }
}

TEST(ScramDecode, ServerFirstAttributes) {
    struct row {
        std::string data;
        int rc;
        // These are expected on failure as well: the parser keeps what it found and leaves an
        // absent attribute empty. When an attribute is repeated the last one counts, so "r=a,r=b"
        // gives "b".
        const char *nonce, *salt;
        // Wider than the int32 range that is accepted, so that a count just outside it can be told
        // apart. 2147483647 passes, 2147483648 is refused, and a much larger number stops at
        // 2147483648 and does not wrap round to something that looks valid.
        int64_t iterations;
    } rows[] = {
        {"r=abc,s=c2FsdA==,i=4096", 0, "abc", "c2FsdA==", 4096},
        {"i=7,x=y,s=QQ==,,m=ext,r=n1", 0, "n1", "QQ==", 7},
        {"r=a,r=b,s=x,s=y,i=1,i=2", 0, "b", "y", 2},
        {"r=a,s=x,i=  +12abc", 0, "a", "x", 12},
        {"r=a,s=x,i=0", -1, "a", "x", 0},
        {"r=a,s=x,i=-1", -1, "a", "x", -1},
        {"r=a,s=x,i=abc", -1, "a", "x", 0},
        {"r=a,s=x,i=2147483647", 0, "a", "x", 2147483647},
        {"r=a,s=x,i=2147483648", -1, "a", "x", 2147483648},
        {"r=a,s=x,i=99999999999999999999999", -1, "a", "x", 2147483648},
        {"r=a,s=x,i=-2147483649", -1, "a", "x", -2147483648},
        {"s=x,i=1", -1, "", "x", 1},
        {"r=a,i=1", -1, "a", "", 1},
        {"r=,s=x,i=1", -1, "", "x", 1},
        {"ra,sx,i1", -1, "", "", 0},
        {"", -1, "", "", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.data);
        scram_server_first f;
        EXPECT_EQ(scram_parse_server_first(bytes(r.data), r.data.size(), &f), r.rc);
        EXPECT_STREQ(f.message, r.data.c_str());
        EXPECT_STREQ(f.nonce, r.nonce);
        EXPECT_STREQ(f.salt, r.salt);
        EXPECT_EQ(f.iterations, r.iterations);
    }
}

TEST(ScramDecode, ServerFirstIsCutTo511AndNoncesTo255) {
    std::string nonce(300, 'n');
    // The message is 716 characters long. The nonce takes positions 13 to 312, well inside the
    // first 511, so its cut to 255 comes from its own limit and not from that of the message.
    // Neither cut makes the parse fail.
    std::string data = "s=QQ==,i=1,r=" + nonce + ",x=" + std::string(400, 'x');
    scram_server_first f;
    EXPECT_EQ(scram_parse_server_first(bytes(data), data.size(), &f), 0);
    EXPECT_EQ(std::string(f.message), data.substr(0, 511));
    EXPECT_EQ(std::string(f.nonce), nonce.substr(0, 255));
}

TEST(ScramDecode, ServerFinalVerification) {
    // 44 Base64 characters, the encoding of a 32-byte signature, with one "=" at the end.
    const std::string v = "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
    // The length is given because the string would otherwise end at its first zero byte and come
    // out empty.
    const std::string code = std::string("\0\0\0\x0c", 4);
    struct row {
        std::string payload;
        int rc;
    } rows[] = {
        {code + "v=" + v, 0},
        {code + "v=" + v + std::string(1, '\0'), 0},
        {code + "v=" + v + ",x=extra", -1},
        {code + "v=" + v.substr(0, 43), -1},
        {code + "v=" + v.substr(0, 43) + "A", -1},
        {code + "e=invalid-proof", -1},
        {code + "v", -1},
        {code, -1},
        {"\0\0\0", -1},
        // The code bytes are not looked at.
        {std::string("\xff\xff\xff\xff", 4) + "v=" + v, 0},
    };
    for (const row &r : rows) {
        // Everything after "v=" has to equal the expected text, apart from one NUL allowed at the
        // end. A verifier without its last character, one of the right length with another last
        // character, and a right one with an attribute behind it are all refused.
        EXPECT_EQ(scram_verify_server_final(bytes(r.payload), r.payload.size(), v.c_str()), r.rc)
            << testing::PrintToString(r.payload);
    }
}

TEST(ScramDecode, ServerFinalError) {
    const std::string code = std::string("\0\0\0\x0c", 4);
    struct row {
        std::string payload;
        int found;
        std::string reason;
    } rows[] = {
        {code + "e=invalid-proof", 1, "invalid-proof"},
        {code + "e=channel-bindings-dont-match,x=1", 1, "channel-bindings-dont-match"},
        {code + "e=" + std::string(1, '\0') + "junk", 1, ""},
        {code + "e=", 1, ""},
        {code + "v=abc", 0, ""},
        {code + "e", 0, ""},
        {"\0\0", 0, ""},
    };
    for (const row &r : rows) {
        char out[32] = "untouched";
        // The reason runs to the first comma, the first NUL or the end of the payload, whichever
        // comes first. An empty reason still counts as an error found.
        EXPECT_EQ(scram_server_final_error(bytes(r.payload), r.payload.size(), out, sizeof out),
                  r.found)
            << testing::PrintToString(r.payload);
        // The buffer is compared only when an error was found; what it holds otherwise is not part
        // of what is tested.
        if (r.found) {
            EXPECT_EQ(std::string(out), r.reason) << testing::PrintToString(r.payload);
        }
    }
    // A long reason is cut to the room given.
    const std::string long_one = code + "e=" + std::string(100, 'x');
    // Room for seven characters and the NUL, so 100 letters come back as seven.
    char small[8];
    EXPECT_EQ(scram_server_final_error(bytes(long_one), long_one.size(), small, sizeof small), 1);
    EXPECT_EQ(std::string(small), "xxxxxxx");
}

// RFC 7677's example exchange (user "user", password "pencil").
TEST(ScramDecode, ComputeMatchesTheRfcExample) {
    // scram_compute takes the raw salt, not its Base64 text, so the 16 bytes are decoded first.
    std::string salt = fake_unb64("W22ZaJ0SNY7soEsUEjb6gQ==");
    // The text that both sides sign: the client's first message without its "n,," header, the
    // server's first message, and the client's final message without the proof, joined by commas.
    // "biws" is Base64 for that "n,," header.
    std::string auth = "n=user,r=rOprNGfwEbeRWgbNEkqO,"
                       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                       "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096,"
                       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
    // Each result is 32 bytes in Base64, which takes 44 characters and a NUL.
    char proof[64], verifier[64];
    ASSERT_EQ(scram_compute("pencil", bytes(salt), salt.size(), 4096, auth.c_str(), auth.size(),
                            proof, verifier),
              0);
    EXPECT_STREQ(proof, "dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
    EXPECT_STREQ(verifier, "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");

    // With one iteration SaltedPassword is U1; the fake server's own code agrees.
    ASSERT_EQ(scram_compute("", bytes(salt), salt.size(), 1, auth.c_str(), auth.size(), proof,
                            verifier),
              0);
    // The password is empty here, and scram_compute accepts that. A connection with an empty
    // password fails earlier, before any key is computed.
    fake_scram_keys k = fake_scram_compute("", salt, 1, auth);
    EXPECT_EQ(proof, k.client_proof);
    EXPECT_EQ(verifier, k.server_signature);
}

TEST(ScramDecode, HmacMatchesRfc4231) {
    // The key of RFC 4231's first test case, 20 bytes of 0x0b.
    uint8_t key[20];
    memset(key, 0x0b, sizeof key);
    uint8_t out[32];
    const char *data = "Hi There";
    ASSERT_EQ(hmac_sha256(key, sizeof key, reinterpret_cast<const uint8_t *>(data), 8, out), 0);
    const uint8_t want[32] = {0xb0, 0x34, 0x4c, 0x61, 0xd8, 0xdb, 0x38, 0x53, 0x5c, 0xa8, 0xaf,
                              0xce, 0xaf, 0x0b, 0xf1, 0x2b, 0x88, 0x1d, 0xc2, 0x00, 0xc9, 0x83,
                              0x3d, 0xa7, 0x26, 0xe9, 0x37, 0x6c, 0x2e, 0x32, 0xcf, 0xf7};
    EXPECT_EQ(memcmp(out, want, 32), 0);
    // In place: data and out the same buffer.
    uint8_t buf[32];
    memcpy(buf, want, 32);
    uint8_t sep[32];
    // The separate output has to be computed first, since the in-place call that follows
    // overwrites its own input.
    ASSERT_EQ(hmac_sha256(key, sizeof key, buf, 32, sep), 0);
    ASSERT_EQ(hmac_sha256(key, sizeof key, buf, 32, buf), 0);
    EXPECT_EQ(memcmp(buf, sep, 32), 0);
}

// --- whole exchanges against the fake server ---

struct exchange {
    int rc;
    std::string error;
    std::string version;
    // The fake server's handler writes this through a pointer while the client connects.
    fake_scram_record rec;
};

// Plays one login: starts a fake server that follows the plan, connects to it, and gathers what
// each side saw. A failed login is an ordinary outcome here and is returned in rc and error, so
// the tests for refusals use it too.
exchange run(const fake_scram_plan &plan, const char *password = "pencil") {
    exchange ex{};
    fake_server fs;
    fake_scram_record *rec = &ex.rec;
    EXPECT_EQ(fake_server_start(&fs, [&plan, rec](int fd) { fake_scram_session(fd, plan, rec); }),
              0);
    pg_conn c;
    ex.rc = pg_connect(&c, "127.0.0.1", fs.port, "scram_test_user", password, "scram_test_db");
    // A failure's reason, after the server's address that every one begins with.
    const std::string named = connection_failed("127.0.0.1", fs.port, "");
    // Copied out of the connection before pg_close is called on it.
    ex.error = c.error;
    if (ex.rc != 0) {
        EXPECT_EQ(ex.error.rfind(named, 0), 0u) << ex.error;
        // The address is cut off only if it is really there. Otherwise the message stays whole, so
        // that the failed check above and the test's own comparison show the actual text.
        ex.error = ex.error.substr(ex.error.rfind(named, 0) == 0 ? named.size() : 0);
    }
    ex.version = c.server_version;
    if (ex.rc != 0) {
        // A failed pg_connect must have given up the socket and both buffers by itself. The
        // pg_close further down is then called on a connection that holds nothing, and must accept
        // that.
        EXPECT_EQ(c.socket_fd, -1);
        EXPECT_EQ(c.msg_buf, nullptr);
        EXPECT_EQ(c.rx_buf, nullptr);
    }
    // The order matters: the client hangs up first, then the server is stopped, and only then does
    // this function return, because the handler still uses ex.rec and the plan through a pointer
    // and a reference.
    pg_close(&c);
    fake_server_stop(&fs);
    return ex;
}

// The Base64 alphabet without "=". The nonce is 24 characters, six whole groups for 18 bytes, so
// no padding may appear in it.
bool is_b64_char(char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '+' || ch == '/';
}

TEST(ScramExchange, KnownPasswordSucceedsByteForByte) {
    fake_scram_plan plan;
    exchange ex = run(plan);
    ASSERT_EQ(ex.rc, 0) << ex.error;
    EXPECT_TRUE(ex.rec.authenticated);
    EXPECT_EQ(ex.version, plan.server_version);
    // The fake server works out the whole final message it should get for this password, proof
    // included, and the client's must be the same to the byte.
    EXPECT_EQ(ex.rec.client_final, ex.rec.expected_final);

    const std::string &w = ex.rec.initial_wire;
    // 1 type byte, 4 bytes of message length, 14 for the mechanism name with its NUL, 4 for the
    // length of the response and 32 for the response itself.
    ASSERT_EQ(w.size(), 55u);
    // The length 0x36 is 54: it counts itself and all that follows, but not the type byte.
    EXPECT_EQ(w.substr(0, 5), std::string("p\0\0\0\x36", 5));
    EXPECT_EQ(w.substr(5, 14), std::string("SCRAM-SHA-256\0", 14));
    // 0x20 is 32, the 8 characters of "n,,n=,r=" and the 24 of the nonce.
    EXPECT_EQ(w.substr(19, 4), std::string("\0\0\0\x20", 4));
    // The user name after "n=" is left empty, although the connection was opened for
    // "scram_test_user".
    EXPECT_EQ(w.substr(23, 8), "n,,n=,r=");
    ASSERT_EQ(ex.rec.client_nonce.size(), 24u);
    for (char ch : ex.rec.client_nonce) EXPECT_TRUE(is_b64_char(ch)) << ch;

    // A fresh nonce every time.
    exchange again = run(plan);
    ASSERT_EQ(again.rc, 0) << again.error;
    EXPECT_NE(again.rec.client_nonce, ex.rec.client_nonce);
}

TEST(ScramExchange, AcceptedVariants) {
    struct row {
        const char *what;
        fake_scram_plan plan;
        const char *password;
    };
    fake_scram_plan plus_first;
    // The variant with channel binding comes first, so the client can't simply look at the first
    // name in the list.
    plus_first.mechanisms = std::string("SCRAM-SHA-256-PLUS") + '\0' + "SCRAM-SHA-256" + '\0';
    fake_scram_plan same_nonce;
    // With no suffix the server's nonce is the client's own and nothing more, which is accepted:
    // it has to begin with the client's nonce but need not be longer.
    same_nonce.nonce_suffix = "";
    fake_scram_plan one_iteration;
    one_iteration.iterations = 1;
    fake_scram_plan salt64;
    // 64 bytes is the longest salt accepted. The 65-byte one is among the failures below.
    salt64.salt = std::string(64, '\x5a');
    fake_scram_plan reordered;
    // The lambda holds a reference to this local plan, not to the copy made in the rows below, so
    // the plan has to outlive the loop that runs them.
    reordered.server_first = [&reordered](const std::string &cn) {
        return "i=" + std::to_string(reordered.iterations) + ",q=ignored,s=" +
               fake_b64(reordered.salt) + ",,r=" + cn + reordered.nonce_suffix;
    };
    row rows[] = {
        {"channel-binding variant offered first", plus_first, "pencil"},
        {"server nonce equal to the client nonce", same_nonce, "pencil"},
        {"one iteration", one_iteration, "pencil"},
        {"64-byte salt", salt64, "pencil"},
        {"attributes reordered, unknown and empty ones", reordered, "pencil"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        exchange ex = run(r.plan, r.password);
        EXPECT_EQ(ex.rc, 0) << ex.error;
        EXPECT_TRUE(ex.rec.authenticated);
    }
}

// An empty password is none: the exchange is not begun, as with the server's own client.
TEST(ScramExchange, EmptyPasswordBeginsNothing) {
    fake_scram_plan empty_password;
    // The server's password is empty as well, so the failure can't come from two passwords that
    // differ.
    empty_password.password = "";
    exchange ex = run(empty_password, "");
    EXPECT_EQ(ex.rc, -1);
    EXPECT_EQ(ex.error, "fe_sendauth: no password supplied");
    // The refusal comes before the client's first SCRAM message, not after an answer from the
    // server.
    EXPECT_TRUE(ex.rec.initial_wire.empty());
    EXPECT_FALSE(ex.rec.authenticated);
}

TEST(ScramExchange, Failures) {
    // Makes a server-first message whose nonce is good, so that only the tail can be at fault. The
    // tail "s=QQ==,i=4294967297", for example, holds 2^32 + 1, which would turn into a valid count
    // of 1 if it were cut to 32 bits.
    auto first = [](std::string tail) {
        return [tail](const std::string &cn) { return "r=" + cn + "srv," + tail; };
    };
    // Makes a final frame of the right type and code 12, with the data left to the test. The inner
    // function receives the correct verifier, so a case can send it altered, extended or not at
    // all.
    auto final_data = [](std::function<std::string(const std::string &)> data) {
        return [data](const std::string &v) {
            return fake_frame('R', auth_request(12, data(v)));
        };
    };
    struct row {
        const char *what;
        // Changes a plan that would otherwise succeed, so each row fails for its one change.
        std::function<void(fake_scram_plan &)> set;
        std::string error;
        // False only where the client gives up on the list of mechanisms; in the other rows its
        // first message has already gone out.
        bool initial_sent;
    } rows[] = {
        {"only the channel-binding variant",
         [](fake_scram_plan &p) { p.mechanisms = std::string("SCRAM-SHA-256-PLUS") + '\0'; },
         "server does not offer SCRAM-SHA-256", false},
        {"nonce mismatch",
         [](fake_scram_plan &p) {
             p.server_first = [](const std::string &cn) {
                 std::string other = cn;
                 // Changes the last of the nonce's 24 characters. The choice between A and B makes
                 // sure that it really differs, whatever the client drew.
                 other[23] = other[23] == 'A' ? 'B' : 'A';
                 return "r=" + other + "srv,s=QQ==,i=4096";
             };
         },
         "server nonce mismatch", true},
        {"short server nonce",
         [](fake_scram_plan &p) {
             p.server_first = [](const std::string &cn) {
                 // A nonce that is the client's own less its last character. All of it agrees with
                 // what was sent, yet it is too short to contain the client's nonce.
                 return "r=" + cn.substr(0, 23) + ",s=QQ==,i=4096";
             };
         },
         "server nonce mismatch", true},
        {"iteration count 0", [&](fake_scram_plan &p) { p.server_first = first("s=QQ==,i=0"); },
         "bad SASL continue", true},
        {"iteration count -1", [&](fake_scram_plan &p) { p.server_first = first("s=QQ==,i=-1"); },
         "bad SASL continue", true},
        {"iteration count abc", [&](fake_scram_plan &p) { p.server_first = first("s=QQ==,i=abc"); },
         "bad SASL continue", true},
        {"iteration count beyond int32",
         [&](fake_scram_plan &p) { p.server_first = first("s=QQ==,i=4294967297"); },
         "bad SASL continue", true},
        {"no salt", [&](fake_scram_plan &p) { p.server_first = first("i=4096"); },
         "bad SASL continue", true},
        {"65-byte salt", [](fake_scram_plan &p) { p.salt = std::string(65, 'x'); },
         "salt decode failed", true},
        {"salt not Base64", [&](fake_scram_plan &p) { p.server_first = first("s=!!!!,i=1"); },
         "salt decode failed", true},
        {"salt cut inside a group", [&](fake_scram_plan &p) { p.server_first = first("s=QUI,i=1"); },
         "salt decode failed", true},
        {"salt with padding inside",
         [&](fake_scram_plan &p) { p.server_first = first("s=QQ==QQ==,i=1"); },
         "salt decode failed", true},
        {"salt of padding only", [&](fake_scram_plan &p) { p.server_first = first("s=A===,i=1"); },
         "salt decode failed", true},
        {"salt with a line break",
         [&](fake_scram_plan &p) { p.server_first = first("s=QQ\n==,i=1"); },
         "salt decode failed", true},
        {"continue code 12",
         [](fake_scram_plan &p) {
             p.continue_frame = [](const std::string &sf) {
                 // The right message under the wrong code: 12 belongs to the final step, not to
                 // this one.
                 return fake_frame('R', auth_request(12, sf));
             };
         },
         "expected SASL continue (11)", true},
        {"continue of 3 bytes",
         [](fake_scram_plan &p) {
             p.continue_frame = [](const std::string &) {
                 // One byte short of the four that the code needs, so there is no code to read.
                 return fake_frame('R', std::string("\0\0\0", 3));
             };
         },
         "expected SASL continue", true},
        {"continue of another type",
         [](fake_scram_plan &p) {
             p.continue_frame = [](const std::string &sf) {
                 // Code and data are right and only the message type is wrong, so the type has to
                 // be checked as well.
                 return fake_frame('S', auth_request(11, sf));
             };
         },
         "expected SASL continue", true},
        {"server closes instead of continuing",
         [](fake_scram_plan &p) { p.continue_frame = [](const std::string &) { return ""; }; },
         "expected SASL continue", true},
        {"error instead of continue",
         [](fake_scram_plan &p) {
             p.continue_frame = [](const std::string &) {
                 // An error from the server in place of the expected message reaches the caller in
                 // the server's own words, not as the client's complaint about the wrong message.
                 return fake_frame('E', error_fields("FATAL", "no continue for you"));
             };
         },
         "FATAL: no continue for you", true},
        {"wrong verifier",
         [&](fake_scram_plan &p) {
             p.final_frame = final_data([](const std::string &v) {
                 std::string w = v;
                 // Alters one character and keeps the length, so only a comparison of the contents
                 // can notice it.
                 w[0] = w[0] == 'A' ? 'B' : 'A';
                 return "v=" + w;
             });
         },
         "server signature mismatch", true},
        {"right verifier then an attribute",
         [&](fake_scram_plan &p) {
             // The connection fails although the signature itself is right, because the text after
             // "v=" is compared as a whole.
             p.final_frame = final_data([](const std::string &v) { return "v=" + v + ",x=1"; });
         },
         "server signature mismatch", true},
        {"server error attribute",
         [&](fake_scram_plan &p) {
             p.final_frame = final_data([](const std::string &) { return "e=invalid-proof"; });
         },
         "error received from server in SCRAM exchange: invalid-proof", true},
        {"server error with an attribute after it",
         [&](fake_scram_plan &p) {
             // Only the part before the comma is reported as the reason.
             p.final_frame = final_data([](const std::string &) { return "e=other-error,x=1"; });
         },
         "error received from server in SCRAM exchange: other-error", true},
        {"only the code",
         [&](fake_scram_plan &p) {
             p.final_frame = final_data([](const std::string &) { return ""; });
         },
         "server signature mismatch", true},
        {"final of another type",
         [](fake_scram_plan &p) {
             p.final_frame = [](const std::string &v) {
                 // The content would be accepted in a message of type R. Here it must neither
                 // count as the final message nor be skipped.
                 return fake_frame('N', auth_request(12, "v=" + v));
             };
         },
         "expected SASL final", true},
        {"error after the proof",
         [](fake_scram_plan &p) {
             p.final_frame = [](const std::string &) {
                 return fake_frame('E', error_fields("FATAL", "proof rejected"));
             };
         },
         "FATAL: proof rejected", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets a fresh plan, so no change carries over to the next one.
        fake_scram_plan plan;
        r.set(plan);
        exchange ex = run(plan);
        EXPECT_EQ(ex.rc, -1);
        EXPECT_EQ(ex.error, r.error);
        // The recorded bytes are empty exactly when the client stopped before sending its first
        // message.
        EXPECT_EQ(!ex.rec.initial_wire.empty(), r.initial_sent);
    }
}

TEST(ScramExchange, WrongPasswordGetsTheServersRefusal) {
    fake_scram_plan plan;
    exchange ex = run(plan, "not-pencil");
    EXPECT_EQ(ex.rc, -1);
    // The refusal comes from the server. The client can't tell that its password is wrong and
    // sends its final message as usual.
    EXPECT_EQ(ex.error, "FATAL: password authentication failed for user \"\"");
    EXPECT_FALSE(ex.rec.authenticated);
    // The proof depends on the password, so this final message has to differ from the one the
    // server worked out.
    EXPECT_NE(ex.rec.client_final, ex.rec.expected_final);
}

} // namespace
