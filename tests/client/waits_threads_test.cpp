// Every wait of a connection has a way out: the start-up deadline (connect, authentication, the
// SCRAM key derivation, parameter reports), the bound on later waits, and the cancel flag, which
// also sends the server a CancelRequest once its key is known. Peers are scripted to stay
// silent, stop mid-message, ask for 2^31 SCRAM rounds or never finish their reports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/client_internal.h"
#include "common/clock.h"
#include "fake_server.h"
#include "relsnap.h"
#include "resource_use.h"
#include "test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot upset the limits in the
// tests.
double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Keeps a connection open without a word until the client closes it (or 20 s pass).
void hold_until_closed(int fd) {
    char buf[4096];
    // 200 waits of 100 ms make up the 20 s. Received bytes are thrown away but use up a round, so
    // the full time holds only for a client that stays quiet.
    for (int i = 0; i < 200; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

// Peers that never let a start-up finish.
struct stuck_peer {
    // A name for the trace and a script that runs on the accepted connection. Returning from the
    // script ends the connection, so those that must keep the client waiting finish with
    // hold_until_closed.
    const char *what;
    std::function<void(int fd)> script;
};

std::vector<stuck_peer> stuck_peers() {
    return {
        {"silent after accept", [](int fd) { hold_until_closed(fd); }},
        {"half a message, then silence",
         [](int fd) {
             std::string body;
             if (!fake_read_startup(fd, &body)) return;
             // The length word says 8, so four payload bytes are due and one arrives. The count of
             // 6 is given because the literal contains zero bytes.
             fake_send_raw(fd, std::string("R\0\0\0\x08\0", 6));
             hold_until_closed(fd);
         }},
        {"SCRAM with 2147483647 rounds",
         [](int fd) {
             std::string body;
             if (!fake_read_startup(fd, &body)) return;
             // The list of mechanisms holds one name closed by its NUL; the second NUL is the
             // empty name that ends the list.
             fake_send(fd, 'R', auth_request(10, std::string("SCRAM-SHA-256") + '\0' + '\0'));
             char type;
             std::string initial;
             if (!fake_read_msg(fd, &type, &initial)) return;
             // The server's nonce has to begin with the client's, or the client would reject the
             // exchange at once and never reach the long key derivation that this peer is there
             // for.
             size_t r = initial.find("r=");
             std::string nonce = initial.substr(r + 2);
             // 2^31 - 1 rounds keep the client computing far past any limit used here. It is not
             // waiting on the socket then, so the deadline and the cancel flag must be looked at
             // within the derivation as well.
             fake_send(fd, 'R',
                       auth_request(11, "r=" + nonce + "srv,s=c2FsdHNhbHQ=,i=2147483647"));
             hold_until_closed(fd);
         }},
        {"endless parameter reports",
         [](int fd) {
             std::string body;
             if (!fake_read_startup(fd, &body)) return;
             // Authentication succeeds, but the message that ends a start-up never comes. Each
             // single read finds data, so a limit per read would not fire; only one for the whole
             // start-up does.
             if (!fake_send(fd, 'R', auth_request(0))) return;
             std::string burst;
             for (int i = 0; i < 100; i++)
                 burst += fake_frame('S', std::string("application_name") + '\0' + "x" + '\0');
             // Ends when a send fails, which happens once the client has closed.
             while (fake_send_raw(fd, burst)) {
             }
         }},
    };
}

// A timeout of 0 means no limit, and a null flag means that the wait cannot be cancelled.
pg_connect_options options(int32_t connect_timeout, int32_t *flag = nullptr) {
    pg_connect_options o;
    pg_connect_options_default(&o);
    o.connect_timeout_s = connect_timeout;
    o.cancel_flag = flag;
    return o;
}

TEST(Waits, StartUpEndsAtItsDeadline) {
    for (const stuck_peer &peer : stuck_peers()) {
        SCOPED_TRACE(peer.what);
        int fds = proc_entries("fd");
        fake_server fs;
        ASSERT_EQ(fake_server_start(&fs, peer.script), 0);
        pg_conn c;
        pg_connect_options o = options(1);
        auto t0 = clock_type::now();
        EXPECT_EQ(pg_connect_with(&c, "127.0.0.1", fs.port, "u", "pencil", "db", &o), -1);
        double took = seconds_since(t0);
        EXPECT_EQ(c.error, connection_failed("127.0.0.1", fs.port, "timeout expired"));
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 3.0);
        EXPECT_EQ(c.socket_fd, -1);
        EXPECT_EQ(c.priv, nullptr);
        fake_server_stop(&fs);
        EXPECT_EQ(proc_entries("fd"), fds);
    }
}

// With no time limit at all, the cancel flag alone ends each of those waits.
TEST(Waits, CancelEndsEveryStartUpWait) {
    for (const stuck_peer &peer : stuck_peers()) {
        SCOPED_TRACE(peer.what);
        fake_server fs;
        ASSERT_EQ(fake_server_start(&fs, peer.script), 0);
        int32_t flag = 0;
        std::atomic<int64_t> set_at_ms{0};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // The time is taken before the flag is set, so the measured span covers the whole
            // reaction and cannot come out negative.
            set_at_ms = monotonic_ms();
            std::atomic_ref<int32_t>(flag).store(1);
        });
        pg_conn c;
        pg_connect_options o = options(0, &flag);
        EXPECT_EQ(pg_connect_with(&c, "127.0.0.1", fs.port, "u", "pencil", "db", &o), -1);
        // Taken before the join, so that waiting for the thread does not count as reaction time.
        int64_t ended = monotonic_ms();
        canceller.join();
        EXPECT_STREQ(c.error, "cancelled");
        EXPECT_LT(ended - set_at_ms.load(), 1000);
        fake_server_stop(&fs);
    }
}

// A listener whose accept queue is full drops further SYNs, as a filtered address does.
struct full_listener {
    // The constructor cannot report a failure, so port stays 0 if bind, listen or getsockname
    // fails, and the test checks for that.
    int fd = -1;
    int port = 0;
    std::vector<int> queued;

    full_listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The address has port 0, which lets the kernel choose a free one; getsockname then reads
        // it back. A backlog of 0 asks for the shortest accept queue, so few connections are
        // needed to fill it.
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 0) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        // Fill the queue: connect until one does not complete.
        for (int i = 0; i < 16; i++) {
            // Non-blocking, or the connect that finds the queue full would hang the constructor
            // itself.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            queued.push_back(c);
            pollfd p{c, POLLOUT, 0};
            // A poll that returns 0 means that the connect did not complete within 200 ms, which
            // is the sign that the queue is full. 16 tries bound the loop.
            if (poll(&p, 1, 200) == 0) break;
        }
    }
    ~full_listener() {
        for (int c : queued) close(c);
        close(fd);
    }
};

TEST(Waits, ConnectToAnAddressThatDropsSynsIsBounded) {
    full_listener l;
    ASSERT_GT(l.port, 0);
    pg_conn c;
    pg_connect_options o = options(1);
    auto t0 = clock_type::now();
    EXPECT_EQ(pg_connect_with(&c, "127.0.0.1", l.port, "u", "", "db", &o), -1);
    EXPECT_EQ(c.error, connection_failed("127.0.0.1", l.port, "timeout expired"));
    EXPECT_LT(seconds_since(t0), 3.0);

    int32_t flag = 1;
    pg_connect_options cancelled = options(0, &flag);
    EXPECT_EQ(pg_connect_with(&c, "127.0.0.1", l.port, "u", "", "db", &cancelled), -1);
    EXPECT_STREQ(c.error, "cancelled");
}

// A start-up that hands out a cancel key, then a server that takes a query and never answers.
void keyed_then_silent(int fd) {
    std::string body;
    if (!fake_read_startup(fd, &body)) return;
    // The complete start-up in one write: authentication accepted, the cancel key, one parameter
    // and the ready message. The test of the cancel request expects the same 4242 and 0x5eed1234
    // back, so they must be changed together.
    std::string answer = fake_frame('R', auth_request(0)) +
                         fake_frame('K', be32(4242) + be32(0x5eed1234)) +
                         fake_frame('S', std::string("server_version") + '\0' + "16.0" + '\0') +
                         fake_frame('Z', "I");
    if (!fake_send_raw(fd, answer)) return;
    char type;
    std::string sql;
    // Takes the query so that the client's write succeeds and the wait that follows is one for the
    // answer.
    if (!fake_read_msg(fd, &type, &sql)) return;
    hold_until_closed(fd);
}

TEST(Waits, CancelDuringAQuerySendsACancelRequest) {
    fake_server fs;
    std::atomic<bool> got_cancel{false};
    // Not atomic itself: the handler fills it before setting got_cancel, and the test reads it
    // only after it has seen that flag.
    std::string cancel_packet;
    ASSERT_EQ(fake_server_start_each(&fs,
                                     [&](int fd, int index) {
                                         // The first connection carries the query and any later
                                         // one is taken for the cancel, which comes on a
                                         // connection of its own.
                                         if (index == 0) return keyed_then_silent(fd);
                                         // A cancel request has no type byte, so it is read as 16
                                         // raw bytes and not as a message.
                                         std::string packet(16, '\0');
                                         if (fake_read_exact(fd, packet.data(), 16)) {
                                             cancel_packet = packet;
                                             got_cancel = true;
                                         }
                                     }),
              0);
    int32_t flag = 0;
    pg_conn c;
    // The 5 seconds cover only the start-up. The query has no limit, so nothing but the flag can
    // end it.
    pg_connect_options o = options(5, &flag);
    ASSERT_EQ(pg_connect_with(&c, "127.0.0.1", fs.port, "u", "", "db", &o), 0) << c.error;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::atomic_ref<int32_t>(flag).store(1);
    });
    pg_meta meta;
    auto t0 = clock_type::now();
    EXPECT_EQ(pg_query(&c, "SELECT pg_sleep(3600)", &meta), -1);
    EXPECT_LT(seconds_since(t0), 1.5);
    EXPECT_STREQ(c.error, "cancelled");
    canceller.join();
    pg_close(&c);
    // The request travels on another connection and may be handled after pg_query has returned, so
    // allow it up to 100 times 20 ms, or 2 s.
    for (int i = 0; i < 100 && !got_cancel; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fake_server_stop(&fs);
    ASSERT_TRUE(got_cancel);
    // The length 16 counts itself; the request code follows, and then the two halves of the key in
    // the order in which they were handed out.
    EXPECT_EQ(cancel_packet, be32(16) + be32(80877102) + be32(4242) + be32(0x5eed1234));
}

// After the start-up, a connection has no time limit unless asked: a dump's long queries are
// not cut off. With one, each wait is bounded.
TEST(Waits, LaterWaitsAreBoundedOnlyWhenAsked) {
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs, keyed_then_silent), 0);
    pg_conn c;
    // The two limits differ so that the test can tell them apart: ending after about 1 s shows
    // that the query obeyed wait_timeout_s and not the 5 s for the start-up.
    pg_connect_options o = options(5);
    o.wait_timeout_s = 1;
    ASSERT_EQ(pg_connect_with(&c, "127.0.0.1", fs.port, "u", "", "db", &o), 0) << c.error;
    pg_meta meta;
    auto t0 = clock_type::now();
    EXPECT_EQ(pg_query(&c, "SELECT 1", &meta), -1);
    EXPECT_STREQ(c.error, "timeout expired");
    EXPECT_GE(seconds_since(t0), 0.9);
    EXPECT_LT(seconds_since(t0), 3.0);
    pg_close(&c);
    fake_server_stop(&fs);
}

// The synchronous calls bound start-up and every later wait by connect_timeout.
TEST(Waits, SynchronousCallsTimeOut) {
    struct call_case {
        const char *what;
        const char *(*call)(const char *);
        std::function<void(int)> script;
    } cases[] = {
        {"test connection, silent server", relsnap_test_connection, hold_until_closed},
        {"databases, query never answered", relsnap_list_databases, keyed_then_silent},
        {"tables, query never answered", relsnap_list_tables, keyed_then_silent},
    };
    for (const call_case &cc : cases) {
        SCOPED_TRACE(cc.what);
        fake_server fs;
        ASSERT_EQ(fake_server_start(&fs, cc.script), 0);
        std::string doc = "{\"port\":" + std::to_string(fs.port) +
                          ",\"user\":\"u\",\"database\":\"d\",\"connect_timeout\":1}";
        auto t0 = clock_type::now();
        // A start-up that times out names the server (the document's default host); a query that
        // does, only the timeout.
        const bool at_start_up = cc.call == relsnap_test_connection;
        const std::string error = at_start_up
                                      ? connection_failed("127.0.0.1", fs.port, "timeout expired")
                                      : "timeout expired";
        EXPECT_EQ(cc.call(doc.c_str()), "{\"ok\":false,\"error\":" + json_str(error) + "}");
        EXPECT_LT(seconds_since(t0), 3.0);
        fake_server_stop(&fs);
    }
}

TEST(Waits, KeepalivesOnlyWhenAsked) {
    for (int keepalive : {0, 1}) {
        fake_server fs;
        ASSERT_EQ(fake_server_start(&fs, keyed_then_silent), 0);
        pg_conn c;
        pg_connect_options o = options(5);
        o.keepalive = keepalive;
        ASSERT_EQ(pg_connect_with(&c, "127.0.0.1", fs.port, "u", "", "db", &o), 0) << c.error;
        int on = -1, idle = -1;
        socklen_t len = sizeof on;
        getsockopt(c.socket_fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
        // getsockopt writes the size it returned into len, so the variable is set again before the
        // second call.
        len = sizeof idle;
        getsockopt(c.socket_fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
        EXPECT_EQ(on != 0, keepalive != 0);
        if (keepalive) {
            // The usual system default is two hours, so a value of at most 60 s shows that the
            // connection set its own.
            EXPECT_LE(idle, 60);
        }
        // The connection is back in blocking mode once it is up.
        EXPECT_EQ(fcntl(c.socket_fd, F_GETFL) & O_NONBLOCK, 0);
        pg_close(&c);
        fake_server_stop(&fs);
    }
}

}  // namespace

namespace {

// A server that sends without end while the client sends without end: each waits for the other
// to read, unless the client's write takes in what arrives meanwhile. Here 8 MiB of notices meet
// a 4 MiB query; the wait bound turns a deadlock into "timeout expired" instead of a hang.
TEST(Waits, AWriteTakesInWhatTheServerSendsMeanwhile) {
    // Both amounts are meant to be far more than the socket buffers take, so that each side really
    // blocks until the other reads.
    const size_t notices = size_t(8) << 20, query = size_t(4) << 20;
    fake_server fs;
    std::atomic<bool> got_query{false};
    ASSERT_EQ(fake_server_start(&fs,
                                [&](int fd) {
                                    if (!fake_trust_startup(fd)) return;
                                    std::string notice =
                                        fake_frame('N', error_fields("NOTICE", "row"));
                                    // Made of whole notices, so it ends a little above 1 MiB on a
                                    // message boundary. Eight of these bursts reach the 8 MiB.
                                    std::string burst;
                                    while (burst.size() < (size_t(1) << 20)) burst += notice;
                                    for (size_t sent = 0; sent < notices; sent += burst.size())
                                        if (!fake_send_raw(fd, burst)) return;
                                    // The query is read only after the last notice is out, which
                                    // is what makes a client that only writes get stuck.
                                    char type;
                                    std::string sql;
                                    if (!fake_read_msg(fd, &type, &sql)) return;
                                    // One more than the query's length, because the message
                                    // carries the closing NUL. A query cut short or mixed up with
                                    // other bytes would not have this size.
                                    got_query = sql.size() == query + 1;
                                    fake_send_raw(fd, fake_frame('C', std::string("SELECT 0") + '\0') +
                                                          fake_frame('Z', "I"));
                                    // Keeps the connection open until the client has read the
                                    // answer and closed it.
                                    hold_until_closed(fd);
                                }),
              0);
    pg_conn c;
    pg_connect_options o = options(5);
    o.wait_timeout_s = 10;
    ASSERT_EQ(pg_connect_with(&c, "127.0.0.1", fs.port, "u", "", "db", &o), 0) << c.error;
    // The statement has 8 characters and spaces fill the rest, so the length is exactly 4 MiB
    // while the query stays valid.
    std::string sql = "SELECT 1" + std::string(query - 8, ' ');
    pg_meta meta;
    // Success also means that the notices taken in during the write were kept in order ahead of
    // the answer and did not end the query.
    EXPECT_EQ(pg_query(&c, sql.c_str(), &meta), 0) << c.error;
    pg_close(&c);
    fake_server_stop(&fs);
    EXPECT_TRUE(got_query);
}

}  // namespace
