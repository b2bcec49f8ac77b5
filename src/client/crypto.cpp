// The client's crypto calls on OpenSSL's libcrypto (see crypto.h). Keyed state lives in one
// call and is wiped or freed before it returns.
#include "client/crypto.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

// One HMAC-SHA-256 key set once for many messages: libcrypto keeps its inner and outer hash
// states, so a further message costs two compressions instead of four.
class hmac_context {
public:
    hmac_context(const uint8_t *key, size_t key_len) {
        mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        ctx_ = mac_ != nullptr ? EVP_MAC_CTX_new(mac_) : nullptr;
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end()};
        keyed_ = ctx_ != nullptr && EVP_MAC_CTX_set_params(ctx_, params) == 1 &&
                 EVP_MAC_init(ctx_, key, key_len, nullptr) == 1;
    }
    ~hmac_context() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    hmac_context(const hmac_context &) = delete;
    hmac_context &operator=(const hmac_context &) = delete;

    // The MAC of one message under the key; 0, or -1.
    int mac(const uint8_t *data, size_t len, uint8_t out[32]) {
        size_t out_len = 0;
        if (!keyed_ || EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
            EVP_MAC_update(ctx_, data, len) != 1 || EVP_MAC_final(ctx_, out, &out_len, 32) != 1 ||
            out_len != 32)
            return -1;
        return 0;
    }

private:
    EVP_MAC *mac_ = nullptr;
    EVP_MAC_CTX *ctx_ = nullptr;
    bool keyed_ = false;
};

int digest(const EVP_MD *md, const uint8_t *data, size_t len, uint8_t *out, unsigned int want) {
    unsigned int out_len = 0;
    return md != nullptr && EVP_Digest(data, len, out, &out_len, md, nullptr) == 1 &&
                   out_len == want
               ? 0
               : -1;
}

} // namespace

int sha256(const uint8_t *data, size_t len, uint8_t out[32]) {
    return digest(EVP_sha256(), data, len, out, 32);
}

int hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                uint8_t out[32]) {
    hmac_context ctx(key, key_len);
    return ctx.mac(data, data_len, out);
}

int md5_hex(const uint8_t *input, size_t len, char out[33]) {
    static const char digits[] = "0123456789abcdef";
    uint8_t md[16];
    out[0] = 0;
    if (digest(EVP_md5(), input, len, md, 16) != 0) return -1;
    for (int i = 0; i < 16; i++) {
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 0x0f];
    }
    out[32] = 0;
    OPENSSL_cleanse(md, sizeof md);
    return 0;
}

int scram_hi(const uint8_t *password, size_t password_len, const uint8_t *salt, size_t salt_len,
             int32_t iterations, uint8_t out[32], int (*stop)(void *arg), void *arg,
             int32_t check_every) {
    hmac_context ctx(password, password_len);
    uint8_t u[32];
    int rc = -1;
    // U1 = HMAC(password, salt + INT(1)), then Ui = HMAC(password, Ui-1); Hi is their XOR.
    uint8_t block[68];
    if (iterations < 1 || salt_len > sizeof block - 4) return -1;
    memcpy(block, salt, salt_len);
    memcpy(block + salt_len, "\0\0\0\1", 4);
    if (ctx.mac(block, salt_len + 4, u) != 0) goto done;
    memcpy(out, u, 32);
    for (int32_t k = 1; k < iterations; k++) {
        if (stop != nullptr && k % check_every == 0 && stop(arg) != 0) {
            rc = -2;
            goto done;
        }
        if (ctx.mac(u, 32, u) != 0) goto done;
        for (int b = 0; b < 32; b++) out[b] ^= u[b];
    }
    rc = 0;
done:
    OPENSSL_cleanse(u, sizeof u);
    return rc;
}

int base64_encode(const uint8_t *data, size_t len, char *out, size_t cap) {
    size_t need = (len + 2) / 3 * 4 + 1;
    if (need > cap || len > size_t(INT32_MAX) / 4) return -1;
    return EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), data, int(len));
}

int base64_decode(const char *text, size_t len, uint8_t *out, size_t cap) {
    if (len % 4 != 0) return -1;
    size_t pad = 0;
    if (len > 0 && text[len - 1] == '=') pad = text[len - 2] == '=' ? 2 : 1;
    if (memchr(text, '=', len - pad) != nullptr || len / 4 * 3 - pad > cap) return -1;
    // One group at a time, so that the bytes of the padding are not written past cap;
    // EVP_DecodeBlock refuses every character outside the alphabet, blanks included.
    size_t n = 0;
    for (size_t at = 0; at < len; at += 4) {
        uint8_t group[3];
        if (EVP_DecodeBlock(group, reinterpret_cast<const unsigned char *>(text + at), 4) != 3)
            return -1;
        size_t take = at + 4 < len ? 3 : 3 - pad;
        memcpy(out + n, group, take);
        n += take;
    }
    return int(n);
}

int random_bytes(uint8_t *out, size_t len) {
    return len <= size_t(INT32_MAX) && RAND_bytes(out, int(len)) == 1 ? 0 : -1;
}
