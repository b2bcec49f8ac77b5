// The server's TLS records read by this library instead of by Mbed TLS, once a connection reads a
// stream. Mbed TLS opens records one at a time, on one thread: on a stream, more slowly than the
// server sends them (its ChaCha20-Poly1305 runs at a few hundred MB/s). Each TLS 1.2 AEAD record
// can be opened on its own, given its sequence number, so the TLS thread and its helpers open them
// side by side with Mbed TLS's own ChaCha20-Poly1305, on keys derived from the session's master
// secret through Mbed TLS's key export and PRF. Only the read direction changes hands, and only
// at a record's end: sends (and close_notify) stay with Mbed TLS, whose write state nothing here
// touches.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <mbedtls/platform_util.h>
#include <mbedtls/version.h>

#include "client/tls_records.h"
#include "client/tls_session.h"

namespace {

// The record types the server may send once the stream is read here.
constexpr uint8_t RECORD_ALERT = 21;
constexpr uint8_t RECORD_DATA = 23;
constexpr uint8_t RECORD_CHANGE_CIPHER_SPEC = 20;
constexpr uint32_t MAX_PLAIN = 16384;

// The TLS 1.2 ChaCha20-Poly1305 suites: key 32 bytes, IV 12, no MAC key. Only these are read
// here; sessions on any other suite or version keep Mbed TLS's reading.
const int DIRECT_SUITES[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
};
constexpr size_t KEY_LEN = 32, IV_LEN = 12;

// The length a record's header gives its body.
uint32_t body_length(const uint8_t *header) {
    return uint32_t(header[3]) << 8 | header[4];
}

void keep(tls_session *t, const unsigned char *master, const unsigned char client_random[32],
          const unsigned char server_random[32], mbedtls_tls_prf_types prf) {
    memcpy(t->secrets.master, master, sizeof t->secrets.master);
    memcpy(t->secrets.randoms, server_random, 32);
    memcpy(t->secrets.randoms + 32, client_random, 32);
    t->secrets.prf = int(prf);
    t->secrets.have = true;
}

#if MBEDTLS_VERSION_MAJOR >= 3
void on_keys(void *ctx, mbedtls_ssl_key_export_type type, const unsigned char *secret,
             size_t secret_len, const unsigned char client_random[32],
             const unsigned char server_random[32], mbedtls_tls_prf_types prf) {
    if (type == MBEDTLS_SSL_KEY_EXPORT_TLS12_MASTER_SECRET && secret_len == 48)
        keep(static_cast<tls_session *>(ctx), secret, client_random, server_random, prf);
}
#elif defined(MBEDTLS_SSL_EXPORT_KEYS)
int on_keys(void *ctx, const unsigned char *master, const unsigned char *, size_t, size_t, size_t,
            const unsigned char client_random[32], const unsigned char server_random[32],
            mbedtls_tls_prf_types prf) {
    keep(static_cast<tls_session *>(ctx), master, client_random, server_random, prf);
    return 0;
}
#endif

// Claims and opens records of the published batch until none is left.
void open_claimed(tls_opener *o, mbedtls_chachapoly_context *ctx) {
    for (;;) {
        uint32_t i = tls_load(o->next);
        if (i == tls_load(o->end)) return;
        if (!std::atomic_ref<uint32_t>(o->next).compare_exchange_strong(i, i + 1)) continue;
        if (!records_open_one(ctx, o->iv, o->jobs[i % OPEN_BATCH])) tls_store(o->bad, int32_t(1));
        if (std::atomic_ref<uint32_t>(o->done).fetch_add(1) + 1 == tls_load(o->end)) futex_wake(o->done);
    }
}

void *helper_main(void *arg) {
    auto *h = static_cast<tls_open_helper *>(arg);
    tls_opener *o = h->opener;
    uint32_t seen = 0;
    for (;;) {
        futex_wait(o->gen, seen);
        seen = tls_load(o->gen);
        if (tls_load(o->quit) != 0) return nullptr;
        open_claimed(o, &h->ctx);
    }
}

}  // namespace

void records_track(tls_record_track *k, const uint8_t *b, size_t n) {
    while (n > 0) {
        if (k->body_left > 0) {
            size_t skip = n < k->body_left ? n : k->body_left;
            k->body_left -= uint32_t(skip);
            b += skip;
            n -= skip;
            continue;
        }
        k->header[k->header_have++] = *b++;
        n--;
        if (k->header_have < sizeof k->header) continue;
        k->header_have = 0;
        k->body_left = body_length(k->header);
        if (k->sealed) k->sealed_count++;
        if (k->header[0] == RECORD_CHANGE_CIPHER_SPEC) k->sealed = true;
    }
}

void records_keep_secrets(tls_session *t) {
#if MBEDTLS_VERSION_MAJOR >= 3
    mbedtls_ssl_set_export_keys_cb(&t->ssl, on_keys, t);
#elif defined(MBEDTLS_SSL_EXPORT_KEYS)
    mbedtls_ssl_conf_export_keys_ext_cb(&t->conf, on_keys, t);
#else
    (void)t;
#endif
}

int records_direct_state(tls_session *t) {
    if (!t->secrets.have || strcmp(mbedtls_ssl_get_version(&t->ssl), "TLSv1.2") != 0)
        return TLS_DIRECT_NO;
    const char *suite = mbedtls_ssl_get_ciphersuite(&t->ssl);
    bool known = false;
    for (int id : DIRECT_SUITES)
        known = known || (suite != nullptr && strcmp(suite, mbedtls_ssl_get_ciphersuite_name(id)) == 0);
    if (!known || !t->track.sealed) return TLS_DIRECT_NO;
    if (t->track.header_have != 0 || t->track.body_left != 0 ||
        mbedtls_ssl_get_bytes_avail(&t->ssl) != 0 || mbedtls_ssl_check_pending(&t->ssl) != 0)
        return TLS_DIRECT_LATER;
    return TLS_DIRECT_NOW;
}

tls_direct *records_direct_start(tls_session *t) {
    // Key block (RFC 5246 6.3) of an AEAD suite: client key, server key, client IV, server IV.
    uint8_t block[2 * KEY_LEN + 2 * IV_LEN];
    int rc = mbedtls_ssl_tls_prf(mbedtls_tls_prf_types(t->secrets.prf), t->secrets.master,
                                 sizeof t->secrets.master, "key expansion", t->secrets.randoms,
                                 sizeof t->secrets.randoms, block, sizeof block);
    mbedtls_platform_zeroize(&t->secrets, sizeof t->secrets);
    auto *d = static_cast<tls_direct *>(calloc(1, sizeof(tls_direct)));
    if (d != nullptr) d->raw = static_cast<uint8_t *>(malloc(TLS_RAW_CAP));
    tls_opener *o = d != nullptr ? &d->open : nullptr;
    if (o != nullptr) {
        mbedtls_chachapoly_init(&o->own);
        for (tls_open_helper &h : o->helpers) mbedtls_chachapoly_init(&h.ctx);
    }
    bool ok = rc == 0 && d != nullptr && d->raw != nullptr &&
              mbedtls_chachapoly_setkey(&o->own, block + KEY_LEN) == 0;
    for (int i = 0; ok && i < OPEN_HELPERS; i++)
        ok = mbedtls_chachapoly_setkey(&o->helpers[i].ctx, block + KEY_LEN) == 0;
    if (ok) memcpy(o->iv, block + 2 * KEY_LEN + IV_LEN, IV_LEN);
    mbedtls_platform_zeroize(block, sizeof block);
    if (!ok) {
        records_direct_free(d);
        return nullptr;
    }
    // What Mbed TLS has not taken from the socket starts the next record.
    d->raw_end = t->wire_end - t->wire_pos;
    memcpy(d->raw, t->wire + t->wire_pos, d->raw_end);
    t->wire_pos = t->wire_end = 0;
    d->seq = t->track.sealed_count;
    // Without helpers the records are opened on the TLS thread alone, as correctly.
    for (tls_open_helper &h : o->helpers) {
        h.opener = o;
        h.running = start_quiet_thread(&h.thread, helper_main, &h) == 0;
        o->helpers_running += h.running ? 1 : 0;
    }
    return d;
}

void records_direct_free(tls_direct *d) {
    if (d == nullptr) return;
    tls_opener *o = &d->open;
    tls_store(o->quit, int32_t(1));
    std::atomic_ref<uint32_t>(o->gen).fetch_add(1);
    futex_wake(o->gen);
    for (tls_open_helper &h : o->helpers) {
        if (h.running) pthread_join(h.thread, nullptr);
        mbedtls_chachapoly_free(&h.ctx);
    }
    mbedtls_chachapoly_free(&o->own);
    free(d->raw);
    free(d);
}

void records_direct_give_back(tls_session *t, tls_direct *d) {
    memcpy(t->wire, d->raw, d->raw_end);
    t->wire_pos = 0;
    t->wire_end = d->raw_end;
    records_direct_free(d);
}

int records_batch(const tls_direct *d, uint64_t room, tls_sealed_record *recs, uint32_t *n,
                  uint32_t *used) {
    *n = 0;
    *used = 0;
    uint64_t plain = 0;
    while (*n < OPEN_BATCH && d->raw_end - *used >= TLS_HEADER_LEN) {
        uint8_t *h = d->raw + *used;
        uint32_t body = body_length(h);
        // The records before a bad one are taken first, as Mbed TLS would hand them out.
        if ((h[0] != RECORD_DATA && h[0] != RECORD_ALERT) || h[1] != 3 || h[2] != 3 ||
            body < TLS_TAG_LEN || body > MAX_PLAIN + TLS_TAG_LEN)
            return *n > 0 ? RECORDS_OK : RECORDS_BAD;
        if (d->raw_end - *used - TLS_HEADER_LEN < body) break;
        if (plain + body - TLS_TAG_LEN > room) break;
        recs[*n] = {h, body, d->seq + *n};
        ++*n;
        plain += body - TLS_TAG_LEN;
        *used += TLS_HEADER_LEN + body;
        // Nothing after an alert is taken: it may end the stream.
        if (h[0] == RECORD_ALERT) break;
    }
    if (*n > 0) return RECORDS_OK;
    // Nothing taken: whether the first record is whole (then only the room is short).
    if (d->raw_end >= TLS_HEADER_LEN &&
        d->raw_end - TLS_HEADER_LEN >= body_length(d->raw))
        return RECORDS_ROOM;
    return RECORDS_SHORT;
}

bool records_ends_stream(const tls_sealed_record &r) {
    if (r.at[0] != RECORD_ALERT) return false;
    // Warnings other than close_notify are passed over, as Mbed TLS does; anything else, or an
    // alert that is not two bytes long, ends the stream.
    const uint8_t *alert = r.at + TLS_HEADER_LEN;
    return r.body != TLS_TAG_LEN + 2 || alert[0] != MBEDTLS_SSL_ALERT_LEVEL_WARNING ||
           alert[1] == MBEDTLS_SSL_ALERT_MSG_CLOSE_NOTIFY;
}

bool records_open(tls_opener *o, tls_sealed_record *recs, uint32_t n) {
    if (n == 1 || o->helpers_running == 0) {
        for (uint32_t i = 0; i < n; i++)
            if (!records_open_one(&o->own, o->iv, recs[i])) return false;
        return true;
    }
    uint32_t start = o->end;
    for (uint32_t i = 0; i < n; i++) o->jobs[(start + i) % OPEN_BATCH] = recs[i];
    tls_store(o->bad, int32_t(0));
    tls_store(o->end, start + n);
    std::atomic_ref<uint32_t>(o->gen).fetch_add(1);
    futex_wake(o->gen);
    open_claimed(o, &o->own);
    // A helper is at most one record from done: a short spin before sleeping on it.
    for (int spin = 0;; spin++) {
        uint32_t d = tls_load(o->done);
        if (d == start + n) break;
        if (spin < 2000) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            continue;
        }
        futex_wait(o->done, d);
    }
    return tls_load(o->bad) == 0;
}

bool records_open_one(mbedtls_chachapoly_context *ctx, const uint8_t iv[12],
                      const tls_sealed_record &r) {
    if (r.body < TLS_TAG_LEN) return false;
    size_t plain = r.body - TLS_TAG_LEN;
    uint8_t nonce[IV_LEN], aad[13];
    memcpy(nonce, iv, IV_LEN);
    for (int i = 0; i < 8; i++) {
        uint8_t byte = uint8_t(r.seq >> (56 - 8 * i));
        nonce[4 + i] ^= byte;
        aad[i] = byte;
    }
    aad[8] = r.at[0];
    aad[9] = r.at[1];
    aad[10] = r.at[2];
    aad[11] = uint8_t(plain >> 8);
    aad[12] = uint8_t(plain);
    uint8_t *body = r.at + TLS_HEADER_LEN;
    return mbedtls_chachapoly_auth_decrypt(ctx, plain, nonce, aad, sizeof aad, body + plain, body,
                                           body) == 0;
}
