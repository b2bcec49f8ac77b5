// The thread that decrypts ahead of a TLS connection reading a stream: decryption is most of the
// client's work on such a stream, and on the connection's own thread it would add to the
// formatting that follows instead of running beside it. Mbed TLS contexts are not to be used by
// two threads at once, so while the thread runs it makes every call into them, sends included;
// the connection only moves bytes in and out of two rings. On a suite that tls_records.cpp can
// open, the thread reads the server's records itself and has them opened side by side. Waits on
// either side are on eventfds, written only when the other side said it is about to wait (each
// side clears its old wake-ups, stores its flag, then looks again, so no wake-up is lost).
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/tls_session.h"

namespace {

// A waiting connection is woken once this much is there to take, or when the thread has read
// all the socket had; a thread that waits for room, once this much is free. A wake-up for every
// record would cost more than decrypting it.
constexpr uint64_t WAKE_BATCH = 64 * 1024;
// Why the thread waits (pump_waiting): only room in the incoming ring, or the socket too.
enum : int32_t { PUMP_BUSY = 0, PUMP_WANTS_ROOM = 1, PUMP_WANTS_SOCKET = 2 };

void signal_fd(int fd) {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
}

void drain_fd(int fd) {
    uint64_t count;
    (void)!read(fd, &count, sizeof count);
}

// Wakes the other side when it said it waits.
void wake(int32_t &waiting, int fd) {
    if (tls_load(waiting) != 0) {
        tls_store(waiting, int32_t(0));
        signal_fd(fd);
    }
}

// The connection says it is about to wait on ready_fd; the caller then looks once more. The old
// wake-ups go first: one wake-up on ready_fd stands for whatever the thread did (a send, a read),
// so one that came after the flag must stay for the wait, even when it was for the other
// direction than the one waited for.
void wait_announce(tls_pump *p) {
    drain_fd(p->ready_fd);
    tls_store(p->conn_waiting, int32_t(1));
}

// Copies len bytes at position pos of a ring of cap bytes into dst, or from src into it.
void ring_take(const uint8_t *ring, uint64_t cap, uint64_t pos, uint8_t *dst, size_t len) {
    size_t at = size_t(pos % cap), first = len < cap - at ? len : size_t(cap - at);
    memcpy(dst, ring + at, first);
    memcpy(dst + first, ring, len - first);
}
void ring_put(uint8_t *ring, uint64_t cap, uint64_t pos, const uint8_t *src, size_t len) {
    size_t at = size_t(pos % cap), first = len < cap - at ? len : size_t(cap - at);
    memcpy(ring + at, src, first);
    memcpy(ring, src + first, len - first);
}

void fail(tls_pump *p) {
    tls_store(p->failed, int32_t(1));
    signal_fd(p->ready_fd);
}

// One ssl_write of the bytes waiting to be sent. *pending is the length of a call to repeat:
// after WANT_WRITE Mbed TLS must be called again with the same arguments. Returns whether bytes
// went; *events gets what the socket must become ready for otherwise.
bool pump_send_step(tls_session *t, tls_pump *p, size_t *pending, short *events) {
    uint64_t tail = p->out_tail;
    uint64_t queued = tls_load(p->out_head) - tail;
    if (queued == 0) return false;
    uint64_t at = tail % PUMP_OUT_CAP;
    size_t len = *pending != 0 ? *pending
                               : size_t(queued < PUMP_OUT_CAP - at ? queued : PUMP_OUT_CAP - at);
    int r = mbedtls_ssl_write(&t->ssl, p->out + at, len);
    if (r > 0) {
        *pending = 0;
        tls_store(p->out_tail, tail + uint64_t(r));
        return true;
    }
    if (r == MBEDTLS_ERR_SSL_WANT_WRITE || r == MBEDTLS_ERR_SSL_WANT_READ) {
        *pending = len;
        *events |= r == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN;
        return false;
    }
    fail(p);
    return false;
}

// One ssl_read into the free room of the incoming ring, when there is room.
bool pump_read_step(tls_session *t, tls_pump *p, short *events, bool *wants_room) {
    uint64_t head = p->in_head;
    uint64_t used = head - tls_load(p->in_tail);
    if (used == PUMP_IN_CAP) {
        *wants_room = true;
        return false;
    }
    uint64_t at = head % PUMP_IN_CAP;
    uint64_t room = PUMP_IN_CAP - used < PUMP_IN_CAP - at ? PUMP_IN_CAP - used : PUMP_IN_CAP - at;
    int r = mbedtls_ssl_read(&t->ssl, p->in + at, size_t(room));
    if (r > 0) {
        tls_store(p->in_head, head + uint64_t(r));
        return true;
    }
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        *events |= r == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT;
        return false;
    }
#ifdef MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET
    // TLS 1.3 hands out tickets after the handshake; they carry no data.
    if (r == MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET) return true;
#endif
    fail(p);
    return false;
}

// The same when the thread reads the records itself: the complete ones that fit in the ring are
// opened (side by side when there are several) and their plaintext put in order; when none is
// complete, one recv.
bool direct_read_step(tls_session *t, tls_pump *p, short *events, bool *wants_room) {
    tls_direct *d = p->direct;
    uint64_t head = p->in_head, room = PUMP_IN_CAP - (head - tls_load(p->in_tail));
    tls_sealed_record recs[OPEN_BATCH];
    uint32_t n = 0, used = 0;
    switch (records_batch(d, room, recs, &n, &used)) {
        case RECORDS_BAD:
            fail(p);
            return false;
        case RECORDS_ROOM:
            *wants_room = true;
            return false;
        case RECORDS_SHORT: {
            ssize_t r = recv(t->fd, d->raw + d->raw_end, TLS_RAW_CAP - d->raw_end, MSG_DONTWAIT);
            if (r > 0) {
                d->raw_end += uint32_t(r);
                return true;
            }
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                *events |= POLLIN;
                return false;
            }
            fail(p);  // the server closed the connection, or the socket failed
            return false;
        }
        default:
            break;
    }
    if (!records_open(&d->open, recs, n)) {
        fail(p);  // one is not authentic: nothing of the batch is taken
        return false;
    }
    d->seq += n;
    bool ended = false;
    for (uint32_t i = 0; i < n && !ended; i++) {
        ended = records_ends_stream(recs[i]);
        if (recs[i].at[0] == MBEDTLS_SSL_MSG_APPLICATION_DATA) {
            uint32_t len = recs[i].body - TLS_TAG_LEN;
            ring_put(p->in, PUMP_IN_CAP, head, recs[i].at + TLS_HEADER_LEN, len);
            head += len;
        }
    }
    memmove(d->raw, d->raw + used, d->raw_end - used);
    d->raw_end -= used;
    tls_store(p->in_head, head);
    if (ended) fail(p);
    return !ended;
}

void *pump_main(void *arg) {
    auto *t = static_cast<tls_session *>(arg);
    tls_pump *p = t->pump;
    size_t pending = 0;
    while (tls_load(p->stop) == 0) {
        short events = 0;
        bool sent = false, read = false, wants_room = false;
        uint64_t seen_out = tls_load(p->out_head), seen_in = tls_load(p->in_tail);
        if (tls_load(p->failed) == 0) {
            // Sends first: a query must not wait behind the stream being read.
            sent = pump_send_step(t, p, &pending, &events);
            if (tls_load(p->failed) == 0)
                read = p->direct != nullptr ? direct_read_step(t, p, &events, &wants_room)
                                            : pump_read_step(t, p, &events, &wants_room);
        }
        if (sent || (read && p->in_head - tls_load(p->in_tail) >= WAKE_BATCH))
            wake(p->conn_waiting, p->ready_fd);
        if (sent || read) continue;
        // Nothing more for now: whatever was read goes to the connection before the wait.
        wake(p->conn_waiting, p->ready_fd);
        tls_store(p->pump_waiting,
                  wants_room && tls_load(p->failed) == 0 ? PUMP_WANTS_ROOM : PUMP_WANTS_SOCKET);
        // Looked at again after the flag: what the connection did before it is seen here, what
        // it does after it wakes the thread.
        if (tls_load(p->stop) != 0 ||
            (tls_load(p->failed) == 0 &&
             (tls_load(p->out_head) != seen_out || tls_load(p->in_tail) != seen_in))) {
            tls_store(p->pump_waiting, PUMP_BUSY);
            continue;
        }
        pollfd fds[2] = {{events != 0 ? t->fd : -1, events, 0}, {p->wake_fd, POLLIN, 0}};
        (void)poll(fds, 2, -1);
        tls_store(p->pump_waiting, PUMP_BUSY);
        if (fds[1].revents & POLLIN) drain_fd(p->wake_fd);
    }
    // A half-sent record is finished by the connection's next call, with these arguments.
    t->write_pending = pending;
    return nullptr;
}

}  // namespace

bool pump_start(tls_session *t, bool direct) {
    auto *p = static_cast<tls_pump *>(calloc(1, sizeof(tls_pump)));
    if (p == nullptr) return false;
    p->in = static_cast<uint8_t *>(malloc(PUMP_IN_CAP));
    p->out = static_cast<uint8_t *>(malloc(PUMP_OUT_CAP));
    p->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    p->ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool ok = p->in != nullptr && p->out != nullptr && p->wake_fd >= 0 && p->ready_fd >= 0;
    // Without it Mbed TLS goes on reading the records, on the thread.
    if (ok && direct) p->direct = records_direct_start(t);
    if (ok) {
        t->pump = p;
        ok = start_quiet_thread(&p->thread, pump_main, t) == 0;
    }
    if (ok) return true;
    t->pump = nullptr;
    if (p->direct != nullptr) records_direct_give_back(t, p->direct);
    if (p->wake_fd >= 0) close(p->wake_fd);
    if (p->ready_fd >= 0) close(p->ready_fd);
    free(p->in);
    free(p->out);
    free(p);
    return false;
}

void pump_stop(tls_session *t) {
    tls_pump *p = t->pump;
    if (p == nullptr) return;
    tls_store(p->stop, int32_t(1));
    signal_fd(p->wake_fd);
    pthread_join(p->thread, nullptr);
    t->pump = nullptr;
    records_direct_free(p->direct);
    // The joined thread's writes are all visible now.
    if (p->failed == 0) {
        for (uint64_t tail = p->out_tail; tail != p->out_head;) {
            uint64_t at = tail % PUMP_OUT_CAP, left = p->out_head - tail;
            size_t len = t->write_pending != 0 ? t->write_pending
                         : size_t(left < PUMP_OUT_CAP - at ? left : PUMP_OUT_CAP - at);
            int r = mbedtls_ssl_write(&t->ssl, p->out + at, len);
            if (r <= 0) break;
            t->write_pending = 0;
            tail += uint64_t(r);
        }
    }
    close(p->wake_fd);
    close(p->ready_fd);
    free(p->in);
    free(p->out);
    free(p);
}

long pump_recv(pg_conn *conn, tls_pump *p, uint8_t *dst, size_t n) {
    for (int look = 0;; look++) {
        uint64_t tail = p->in_tail, avail = tls_load(p->in_head) - tail;
        if (avail == 0 && tls_load(p->failed) != 0) {
            // The thread publishes its last bytes before it says it failed.
            avail = tls_load(p->in_head) - tail;
            if (avail == 0) {
                set_err(conn, "socket read failed");
                return -1;
            }
        }
        if (avail > 0) {
            size_t take = size_t(avail < n ? avail : n);
            ring_take(p->in, PUMP_IN_CAP, tail, dst, take);
            tls_store(p->in_tail, tail + take);
            if (tls_load(p->pump_waiting) == PUMP_WANTS_ROOM &&
                PUMP_IN_CAP - (tls_load(p->in_head) - (tail + take)) >= WAKE_BATCH)
                wake(p->pump_waiting, p->wake_fd);
            return long(take);
        }
        if (look == 1) return 0;
        wait_announce(p);
    }
}

long pump_send(pg_conn *conn, tls_pump *p, const uint8_t *src, size_t n) {
    for (int look = 0;; look++) {
        if (tls_load(p->failed) != 0) {
            set_err(conn, "socket write failed");
            return -1;
        }
        uint64_t head = p->out_head, room = PUMP_OUT_CAP - (head - tls_load(p->out_tail));
        if (room > 0) {
            size_t put = size_t(room < n ? room : n);
            ring_put(p->out, PUMP_OUT_CAP, head, src, put);
            tls_store(p->out_head, head + put);
            wake(p->pump_waiting, p->wake_fd);
            return long(put);
        }
        if (look == 1) return 0;
        wait_announce(p);
    }
}

bool pump_pending(tls_pump *p) {
    return tls_load(p->in_head) != tls_load(p->in_tail) || tls_load(p->failed) != 0;
}
