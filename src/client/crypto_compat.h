// The Mbed TLS calls of the TLS layer whose arguments differ between 2.x and 3.x: the key-file
// parser (which takes a random generator in 3.x) and the crypto subsystem's start (3.x only).
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/version.h>

#if MBEDTLS_VERSION_MAJOR >= 3
#include <psa/crypto.h>
#define rs_pk_parse_keyfile(key, path, drbg) \
    mbedtls_pk_parse_keyfile((key), (path), nullptr, mbedtls_ctr_drbg_random, (drbg))
#else
#define rs_pk_parse_keyfile(key, path, drbg) ((void)(drbg), mbedtls_pk_parse_keyfile((key), (path), nullptr))
#endif
