// The meeting of a TLS connection and its read-ahead thread, played with a thread of the test's
// own for the read-ahead thread: when the connection is about to wait (nothing to read, or no
// room to send) and the thread wakes it for something else at that very moment (it sent a
// query, or read bytes while the connection waits for room), the wake-up is still there for the
// wait. One that was lost left a parallel dump over TLS waiting without end.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "client/tls_session.h"

namespace {

struct fake_pump {
    tls_pump p{};
    fake_pump() {
        p.in = static_cast<uint8_t *>(calloc(1, PUMP_IN_CAP));
        p.out = static_cast<uint8_t *>(calloc(1, PUMP_OUT_CAP));
        p.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        p.ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~fake_pump() {
        close(p.wake_fd);
        close(p.ready_fd);
        free(p.in);
        free(p.out);
    }
    bool ready_signalled() const {
        pollfd f{p.ready_fd, POLLIN, 0};
        return poll(&f, 1, 0) == 1;
    }
    void clear_ready() {
        uint64_t n;
        (void)!read(p.ready_fd, &n, sizeof n);
    }
};

// Waits for pred by spinning, so that the other thread's moment is met at once, and yields after
// a while, so that two threads on one CPU still take turns.
template <typename F>
void spin_until(F pred) {
    for (int k = 0; !pred(); k++)
        if (k > 2000) std::this_thread::yield();
}

// Rounds of: the connection finds nothing to take (or no room) and says it waits; the other
// thread wakes it as soon as it sees that, as the read-ahead thread does after any step. After
// the wake-up the connection must find ready_fd signalled: it waits on nothing else.
void wake_ups_survive(bool sending) {
    fake_pump f;
    pg_conn conn{};
    if (sending) f.p.out_head = PUMP_OUT_CAP;  // the send ring is full
    std::atomic<int> round{0}, woken{0};
    std::atomic<bool> done{false};
    std::thread pump([&] {
        for (int seen = 0; !done.load();) {
            spin_until([&] { return round.load() != seen || done.load(); });
            // The wake of the read-ahead thread, for a step that leaves the rings as they are.
            spin_until([&] { return tls_load(f.p.conn_waiting) != 0 || done.load(); });
            if (done.load()) break;
            tls_store(f.p.conn_waiting, int32_t(0));
            uint64_t one = 1;
            (void)!write(f.p.ready_fd, &one, sizeof one);
            seen++;
            woken.store(seen);
        }
    });
    uint8_t buf[16] = {};
    int lost = 0;
    const int rounds = 20000;
    for (int i = 1; i <= rounds; i++) {
        tls_store(f.p.conn_waiting, int32_t(0));
        f.clear_ready();
        round.store(i);
        long r = sending ? pump_send(&conn, &f.p, buf, sizeof buf)
                         : pump_recv(&conn, &f.p, buf, sizeof buf);
        if (r != 0) {
            ADD_FAILURE() << "round " << i << ": " << r;
            break;
        }
        spin_until([&] { return woken.load() == i; });
        if (!f.ready_signalled()) lost++;
    }
    done.store(true);
    pump.join();
    EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
}

TEST(TlsPumpWakeUps, WaitingToReadKeepsAWakeUpForASend) { wake_ups_survive(false); }
TEST(TlsPumpWakeUps, WaitingToSendKeepsAWakeUpForARead) { wake_ups_survive(true); }

}  // namespace
