// The client's hashes, MACs, Base64 and random bytes (MD5 login, SCRAM-SHA-256) on OpenSSL's
// libcrypto; its headers are included by crypto.cpp alone, and elsewhere only for
// OPENSSL_cleanse. Every call reports a failure of libcrypto, so that no caller goes on with a
// digest or nonce that was never computed.
#pragma once

#include <cstddef>
#include <cstdint>

// 0, or -1 when libcrypto fails (out is then unspecified). Input and output may overlap.
int sha256(const uint8_t *data, size_t len, uint8_t out[32]);
int hmac_sha256(const uint8_t *key, size_t key_len, const uint8_t *data, size_t data_len,
                uint8_t out[32]);
// The MD5 digest as 32 lowercase hex digits and a NUL; 0, or -1 (out then empty) when libcrypto
// has no MD5 (a FIPS-only configuration).
int md5_hex(const uint8_t *input, size_t len, char out[33]);

// SCRAM's Hi(password, salt, i): the first 32-byte block of PBKDF2-HMAC-SHA-256. The rounds run
// here rather than in libcrypto's PBKDF2 so that a long derivation can be stopped: every
// `check_every` (> 0) rounds stop(arg) is asked, and a nonzero answer ends it with -2. 0 when done,
// -1 when libcrypto fails. stop may be null.
int scram_hi(const uint8_t *password, size_t password_len, const uint8_t *salt, size_t salt_len,
             int32_t iterations, uint8_t out[32], int (*stop)(void *arg), void *arg,
             int32_t check_every);

// Standard Base64 with padding, NUL-terminated: its length, or -1 when cap cannot hold it.
int base64_encode(const uint8_t *data, size_t len, char *out, size_t cap);
// Canonical Base64 only: whole groups of four from the standard alphabet, '=' only as the last
// one or two characters, no blanks or line breaks. The decoded length, or -1 for any other text
// or for more than cap bytes.
int base64_decode(const char *text, size_t len, uint8_t *out, size_t cap);

// Bytes from libcrypto's random generator; 0, or -1 when it cannot deliver them.
int random_bytes(uint8_t *out, size_t len);
