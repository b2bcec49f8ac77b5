// The one-shot MD5 and SHA-256 calls are named differently in Mbed TLS 2.x (the *_ret forms) and
// 3.x; everything else the client uses has the same name in both.
#pragma once

#include <mbedtls/md5.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#if MBEDTLS_VERSION_MAJOR >= 3
#define rs_md5 mbedtls_md5
#define rs_sha256 mbedtls_sha256
#else
#define rs_md5 mbedtls_md5_ret
#define rs_sha256 mbedtls_sha256_ret
#endif
