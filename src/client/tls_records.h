// The server's TLS records as the TLS thread reads them itself, instead of Mbed TLS, once a
// TLS 1.2 ChaCha20-Poly1305 connection reads a stream (tls_records.cpp): where the stream stands
// under Mbed TLS until then, the session's secrets, and the batches opened side by side.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <mbedtls/chachapoly.h>

struct tls_session;

// Every field that the TLS thread shares (with the connection, or with its helpers) is read and
// written through these, in one total order: the waits on either side rely on it.
template <typename T>
T tls_load(T &field) {
    return std::atomic_ref<T>(field).load(std::memory_order_seq_cst);
}
template <typename T>
void tls_store(T &field, std::type_identity_t<T> value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_seq_cst);
}

// A record's header and its Poly1305 tag.
constexpr uint32_t TLS_HEADER_LEN = 5;
constexpr uint32_t TLS_TAG_LEN = 16;

// Where the bytes handed to Mbed TLS stand in the server's record stream, so that the TLS thread
// can take the stream over at a record's end knowing the next record's sequence number.
struct tls_record_track {
    uint8_t header[TLS_HEADER_LEN];
    uint8_t header_have;
    bool sealed;           // the server's ChangeCipherSpec has gone by
    uint32_t body_left;
    uint64_t sealed_count; // records since then (the first, its Finished, is number 0)
};

// A TLS 1.2 session's master secret and hello randoms (server's first), kept from the handshake
// until the server's keys are derived from them, then wiped.
struct tls_secrets {
    uint8_t master[48];
    uint8_t randoms[64];
    int prf;               // mbedtls_tls_prf_types
    bool have;
};

// One ChaCha20-Poly1305 record to open in place: it starts at its 5-byte header.
struct tls_sealed_record {
    uint8_t *at;
    uint32_t body;         // ciphertext and tag
    uint64_t seq;
};

constexpr uint32_t OPEN_BATCH = 64;

// Opens the server's records on several threads: the TLS thread and its helpers. The TLS thread
// publishes a batch (jobs, then end), all claim records until none is left, and the TLS thread
// waits until all are done. Counters only grow (and wrap), so a claim never reaches past a batch.
constexpr int OPEN_HELPERS = 2;
struct tls_opener;
struct tls_open_helper {
    tls_opener *opener;
    pthread_t thread;
    bool running;
    mbedtls_chachapoly_context ctx;
};
struct tls_opener {
    uint8_t iv[12];                   // the server's write IV
    mbedtls_chachapoly_context own;   // the TLS thread's context
    tls_open_helper helpers[OPEN_HELPERS];
    int helpers_running;
    tls_sealed_record jobs[OPEN_BATCH];
    uint32_t end;                     // TLS thread: records published so far
    uint32_t next;                    // all: the next record to claim
    uint32_t done;                    // all: records opened
    uint32_t gen;                     // TLS thread: bumped to wake the helpers
    int32_t bad;                      // all: a record failed its tag
    int32_t quit;                     // TLS thread's owner, at stop
};

// Wire bytes the TLS thread holds of records it has not opened: room for several of the server's
// records (a PostgreSQL backend sends 8 KB ones) and always for the largest one.
constexpr uint32_t TLS_RAW_CAP = 64 * 1024;

// The TLS thread's own reading of the server's records, instead of Mbed TLS's, for TLS 1.2
// ChaCha20-Poly1305 (the suite offered first): wire bytes of records not yet opened, the next
// record's sequence number, and the opener.
struct tls_direct {
    uint8_t *raw;
    uint32_t raw_end;
    uint64_t seq;
    tls_opener open;
};

// Follows n bytes handed to Mbed TLS through the record headers.
void records_track(tls_record_track *k, const uint8_t *b, size_t n);
// Asks Mbed TLS to give the session's secrets to t->secrets during the handshake.
void records_keep_secrets(tls_session *t);
// Whether the TLS thread can read the records itself: TLS_DIRECT_NO for a session it cannot
// (another version or suite, no secrets), TLS_DIRECT_LATER while Mbed TLS is inside a record or
// holds bytes of one, TLS_DIRECT_NOW at a record's end.
enum { TLS_DIRECT_NO, TLS_DIRECT_LATER, TLS_DIRECT_NOW };
int records_direct_state(tls_session *t);
// The direct reader for the stream from here on: the server's keys derived (and the secrets
// wiped), the bytes Mbed TLS has not taken moved over, the helpers started; NULL when it cannot
// be had.
tls_direct *records_direct_start(tls_session *t);
void records_direct_free(tls_direct *d);
// When the thread cannot start after all: the wire bytes the reader took go back to Mbed TLS,
// which reads on as before, and the reader is freed.
void records_direct_give_back(tls_session *t, tls_direct *d);
// The complete records at the start of d->raw whose plaintext fits in room, up to OPEN_BATCH and
// up to the first alert: their count in *n and their wire length in *used. RECORDS_ROOM: the
// first complete record does not fit; RECORDS_SHORT: no record is complete; RECORDS_BAD: a
// record the server may not send here (a type other than data or alert, another version, or a
// length no ChaCha20-Poly1305 record has).
enum { RECORDS_OK, RECORDS_ROOM, RECORDS_SHORT, RECORDS_BAD };
int records_batch(const tls_direct *d, uint64_t room, tls_sealed_record *recs, uint32_t *n,
                  uint32_t *used);
// Whether an opened record ends the stream (an alert that is not a passing warning).
bool records_ends_stream(const tls_sealed_record &r);
// Opens n records in place (plaintext after each header); false when any is not authentic.
bool records_open(tls_opener *o, tls_sealed_record *recs, uint32_t n);
// Opens one record with ctx and the server's IV: the TLS 1.2 ChaCha20-Poly1305 construction
// (nonce = IV xor sequence number; additional data = sequence number, header with the plaintext's
// length).
bool records_open_one(mbedtls_chachapoly_context *ctx, const uint8_t iv[12],
                      const tls_sealed_record &r);
