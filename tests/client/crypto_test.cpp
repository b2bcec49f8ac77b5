// The client's crypto calls on their own: Base64 against RFC 4648's examples and a table of texts
// that are not canonical Base64, Hi against libcrypto's own PBKDF2 (and stopped part way), and
// random bytes that differ from one draw to the next.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/evp.h>

#include "client/crypto.h"

namespace {

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

TEST(Crypto, Base64EncodesRfc4648Examples) {
    struct row {
        std::string data, text;
    } rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.data);
        char out[16];
        EXPECT_EQ(base64_encode(bytes(r.data), r.data.size(), out, sizeof out), int(r.text.size()));
        EXPECT_EQ(std::string(out), r.text);
        // The text and its NUL exactly fit, one byte less does not.
        EXPECT_EQ(base64_encode(bytes(r.data), r.data.size(), out, r.text.size() + 1),
                  int(r.text.size()));
        EXPECT_EQ(base64_encode(bytes(r.data), r.data.size(), out, r.text.size()), -1);

        uint8_t back[16];
        EXPECT_EQ(base64_decode(r.text.data(), r.text.size(), back, sizeof back),
                  int(r.data.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back), r.data.size()), r.data);
    }
}

TEST(Crypto, Base64DecodeRefusesWhatIsNotCanonical) {
    const char *refused[] = {
        "Q",        "QQ",        "QUI",       "QQ=",       "QQ===",    "=",
        "====",     "A===",      "AA=A",      "Q=Q=",      "QQ==QQ==", "!!!!",
        "-_-_",     " QQ==",     "QQ== ",     "Q Q=",      "QQ\n==",   "QQ==\n",
        "QQ\r\n==", "QQ\t=",     "QUJD\nQUJD", "QU\xc3\x89",
    };
    for (const char *text : refused) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        uint8_t out[16];
        EXPECT_EQ(base64_decode(text, strlen(text), out, sizeof out), -1);
    }
    // Bits below the last byte are not looked at, as in most decoders.
    uint8_t out[4];
    EXPECT_EQ(base64_decode("QR==", 4, out, sizeof out), 1);
    EXPECT_EQ(out[0], 'A');
}

TEST(Crypto, Base64DecodeWritesNoMoreThanCap) {
    std::string data(64, '\x5a');
    char text[100];
    int len = base64_encode(bytes(data), data.size(), text, sizeof text);
    ASSERT_EQ(len, 88);
    // 64 bytes fit in exactly 64, though the last group's padding stands for two more.
    uint8_t out[66];
    memset(out, 0xee, sizeof out);
    EXPECT_EQ(base64_decode(text, size_t(len), out, 64), 64);
    EXPECT_EQ(out[64], 0xee);
    EXPECT_EQ(out[65], 0xee);
    EXPECT_EQ(base64_decode(text, size_t(len), out, 63), -1);
}

struct stop_after {
    int asks = 0;
    int stop_at = 0;  // the ask that says stop; 0 never
};

int ask(void *arg) {
    stop_after *s = static_cast<stop_after *>(arg);
    return ++s->asks == s->stop_at ? 1 : 0;
}

TEST(Crypto, HiIsPbkdf2) {
    struct row {
        std::string password, salt;
        int32_t iterations;
    } rows[] = {
        {"pencil", "salt", 1},
        {"pencil", std::string("\0\x01\x02", 3), 2},
        {"", "fake-salt-16byte", 4096},
        {std::string(100, 'p'), std::string(64, 's'), 4097},
        {"p\xc3\xa9ncil", "", 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.iterations);
        uint8_t want[32], got[32];
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(r.password.data(), int(r.password.size()), bytes(r.salt),
                                    int(r.salt.size()), r.iterations, EVP_sha256(), 32, want),
                  1);
        stop_after never;
        ASSERT_EQ(scram_hi(bytes(r.password), r.password.size(), bytes(r.salt), r.salt.size(),
                           r.iterations, got, ask, &never, 1000),
                  0);
        EXPECT_EQ(memcmp(got, want, 32), 0);
        EXPECT_EQ(never.asks, (r.iterations - 1) / 1000);
    }
    uint8_t out[32];
    EXPECT_EQ(scram_hi(bytes("p"), 1, bytes("s"), 1, 0, out, nullptr, nullptr, 1), -1);
    EXPECT_EQ(scram_hi(bytes("p"), 1, bytes(std::string(65, 's')), 65, 1, out, nullptr, nullptr, 1),
              -1);
}

TEST(Crypto, HiStopsWhenAsked) {
    stop_after second;
    second.stop_at = 2;
    uint8_t out[32];
    EXPECT_EQ(scram_hi(bytes("p"), 1, bytes("s"), 1, 1000000, out, ask, &second, 100), -2);
    EXPECT_EQ(second.asks, 2);
}

TEST(Crypto, RandomBytesDiffer) {
    uint8_t a[32], b[32];
    ASSERT_EQ(random_bytes(a, sizeof a), 0);
    ASSERT_EQ(random_bytes(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(random_bytes(a, 0), 0);
}

} // namespace
