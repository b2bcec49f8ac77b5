// The few Mbed TLS calls whose names or arguments differ between 2.x and 3.x: the one-shot
// MD5/SHA-256 digests (the *_ret forms in 2.x), the key-file parser (which takes a random
// generator in 3.x), and the crypto subsystem's start (3.x only). Everything else the client
// uses is spelled the same in both.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/md5.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#if MBEDTLS_VERSION_MAJOR >= 3
#include <psa/crypto.h>
#define rs_md5 mbedtls_md5
#define rs_sha256 mbedtls_sha256
#define rs_pk_parse_keyfile(key, path, drbg) \
    mbedtls_pk_parse_keyfile((key), (path), nullptr, mbedtls_ctr_drbg_random, (drbg))
#else
#define rs_md5 mbedtls_md5_ret
#define rs_sha256 mbedtls_sha256_ret
#define rs_pk_parse_keyfile(key, path, drbg) ((void)(drbg), mbedtls_pk_parse_keyfile((key), (path), nullptr))
#endif
