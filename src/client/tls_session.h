// A TLS connection's own state: the Mbed TLS contexts (tls.cpp) and, once the connection has
// received enough to be reading a stream, the thread that decrypts ahead of it (tls_pump.cpp).
// While that thread runs it alone calls into the contexts; the connection meets it in two rings.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <mbedtls/chachapoly.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "client/client_internal.h"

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

// Where the bytes handed to Mbed TLS stand in the server's record stream, so that the TLS thread
// can take the stream over at a record's end knowing the next record's sequence number.
struct tls_record_track {
    uint8_t header[5];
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

// The rings between the connection and its TLS thread. Positions count bytes since the start
// (so head - tail is what a ring holds); each has one writer, named beside it, and every shared
// field is accessed through atomics.
struct tls_pump {
    pthread_t thread;
    uint8_t *in;           // plaintext received, PUMP_IN_CAP bytes
    uint8_t *out;          // plaintext to send, PUMP_OUT_CAP bytes
    uint64_t in_head;      // thread
    uint64_t in_tail;      // connection
    uint64_t out_head;     // connection
    uint64_t out_tail;     // thread
    int32_t failed;        // thread: the wire failed; nothing more moves
    int32_t stop;          // connection
    int32_t conn_waiting;  // connection: about to wait on ready_fd
    int32_t pump_waiting;  // thread: about to wait on wake_fd
    tls_direct *direct;    // set before the thread starts when it reads the records itself
    int wake_fd;           // eventfd the connection writes to wake the thread
    int ready_fd;          // eventfd the thread writes to wake the connection
};

struct tls_session {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt ca;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    int suites[8];           // the cipher suites offered when not all are; 0-terminated
    int fd;
    // Bytes taken from the socket that Mbed TLS has not asked for yet: it asks for a record's
    // header and then its body, and one recv for each would double the system calls.
    uint8_t wire[32 * 1024];
    uint32_t wire_pos, wire_end;
    tls_record_track track;
    tls_secrets secrets;
    uint64_t received;       // plaintext read before the thread started
    size_t write_pending;    // length of an mbedtls_ssl_write to repeat (WANT_WRITE), or 0
    tls_pump *pump;          // NULL until the thread runs
};

// Starts the thread; false (and nothing changed) when it cannot be had. With direct (at a record's
// end, records_direct_state), the thread reads the server's records itself from here on when it
// can (Mbed TLS then only sends).
bool pump_start(tls_session *t, bool direct);
// Stops and joins the thread and frees the rings; the contexts are the connection's again.
// Bytes still waiting to be sent are handed to Mbed TLS without waiting (best effort).
void pump_stop(tls_session *t);
// tls_recv and tls_send while the thread runs: bytes moved (> 0); 0 when the caller must wait
// for POLLIN on ready_fd; -1 with the error set.
long pump_recv(pg_conn *conn, tls_pump *p, uint8_t *dst, size_t n);
long pump_send(pg_conn *conn, tls_pump *p, const uint8_t *src, size_t n);
// Whether received bytes wait in the ring, or the thread has failed (which a read then reports).
bool pump_pending(tls_pump *p);

// The record stream under Mbed TLS (tls_records.cpp).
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
// wiped), the bytes Mbed TLS has not taken moved over, the helper started; NULL when it cannot be
// had.
tls_direct *records_direct_start(tls_session *t);
void records_direct_free(tls_direct *d);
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
bool records_open_one(mbedtls_chachapoly_context *ctx, const uint8_t iv[12], const tls_sealed_record &r);
