// A TLS connection's own state: the Mbed TLS contexts (tls.cpp) and, once the connection has
// received enough to be reading a stream, the thread that decrypts ahead of it (tls_pump.cpp),
// which on some suites opens the server's records itself (tls_records.h).
// While that thread runs it alone calls into the contexts; the connection meets it in two rings.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "client/client_internal.h"
#include "client/tls_records.h"

// What the thread may decrypt ahead of the connection, and what may wait to be sent.
constexpr uint64_t PUMP_IN_CAP = 128 * 1024;
constexpr uint64_t PUMP_OUT_CAP = 64 * 1024;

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
