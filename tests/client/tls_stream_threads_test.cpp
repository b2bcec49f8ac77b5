// A TLS connection that reads a stream: every byte of long results comes through in order, and
// what the connection says after (statements larger than a socket takes at once, pipelined
// queries, further streams) still works; a cancel, a wait bound and a server that ends the
// backend stop a read that is under way, promptly; what the server sent is seen as waiting
// wherever it lies; and what a server's TLS layer sends in the middle of a stream is told apart.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "client/client_internal.h"
#include "fake_server.h"
#include "fake_tls.h"
#include "test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

int connect_tls(pg_conn *c, int32_t *cancel_flag = nullptr, int wait_timeout_s = 0) {
    const test_server_facts &t = test_server();
    pg_connect_options o;
    pg_connect_options_default(&o);
    o.connect_timeout_s = 10;
    o.wait_timeout_s = wait_timeout_s;
    o.cancel_flag = cancel_flag;
    o.sslmode = SSLMODE_REQUIRE;
    return pg_connect_with(c, t.host.c_str(), t.port, t.trust_user.c_str(), "", "postgres", &o);
}

// The rows of "SELECT g, repeat(md5(g::text), 16) FROM generate_series(1, n) g", checked one by
// one; 0 when all are there and right, else the first wrong row's number (or -1 on failure).
long read_md5_stream(pg_conn *c, long n) {
    std::string sql = "SELECT g, repeat(md5(g::text), 16) FROM generate_series(1, " +
                      std::to_string(n) + ") g";
    pg_meta meta;
    if (pg_query(c, sql.c_str(), &meta) != 1) return -1;
    pg_value v[2];
    long row = 0, wrong = 0;
    int r;
    while ((r = pg_read_row(c, &meta, v)) == 1) {
        ++row;
        std::string g = std::to_string(row);
        char hex[33];
        md5_hex(reinterpret_cast<const uint8_t *>(g.data()), g.size(), hex);
        std::string expected;
        for (int i = 0; i < 16; i++) expected += hex;
        if (wrong == 0 && (std::string(v[0].data, v[0].len) != g ||
                           std::string(v[1].data, v[1].len) != expected))
            wrong = row;
    }
    pg_meta_free(&meta);
    if (r != 0) return -1;
    return wrong != 0 ? wrong : row == n ? 0 : row + 1;
}

TEST(TlsStream, EveryByteInOrderAndTheTalkAfterIt) {
    pg_conn c;
    ASSERT_EQ(connect_tls(&c), 0) << c.error;
    // About 15 MB: many times what the TLS layer and the receive buffer hold.
    EXPECT_EQ(read_md5_stream(&c, 30000), 0) << c.error;

    // A statement larger than a socket takes at once goes out in turns.
    std::string big(300000, 'x');
    char out[64];
    ASSERT_EQ(pg_query_single(&c, ("SELECT length('" + big + "')").c_str(), out, sizeof out), 0)
        << c.error;
    EXPECT_STREQ(out, "300000");

    // Queries sent before their answers are read come back in order.
    ASSERT_EQ(query_send(&c, "SELECT 'first'"), 0) << c.error;
    ASSERT_EQ(query_send(&c, "SELECT 'second'"), 0) << c.error;
    for (const char *want : {"first", "second"}) {
        pg_meta meta;
        ASSERT_EQ(query_describe(&c, &meta), 1) << c.error;
        pg_value v[1];
        ASSERT_EQ(pg_read_row(&c, &meta, v), 1) << c.error;
        EXPECT_EQ(std::string(v[0].data, v[0].len), want);
        EXPECT_EQ(pg_read_row(&c, &meta, v), 0) << c.error;
        pg_meta_free(&meta);
    }

    // And the next stream is as whole as the first.
    EXPECT_EQ(read_md5_stream(&c, 20000), 0) << c.error;
    pg_close(&c);
}

// The answer to a second query already received: by the time the first one is read, the second
// lies beneath the connection's buffers (in the TLS layer) and no longer on the socket; it is
// still seen as waiting to be read, on a fresh connection and after a stream.
TEST(TlsStream, AnAnswerWaitingInTheTlsLayerIsSeen) {
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "after a stream" : "fresh");
        pg_conn c;
        ASSERT_EQ(connect_tls(&c), 0) << c.error;
        if (streamed) {
            EXPECT_EQ(read_md5_stream(&c, 5000), 0) << c.error;
        }
        ASSERT_EQ(query_send(&c, "SELECT 'first'"), 0) << c.error;
        ASSERT_EQ(query_send(&c, "SELECT 'second'"), 0) << c.error;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        for (int answer = 0; answer < 2; answer++) {
            EXPECT_TRUE(transport_pending(&c)) << answer;
            pg_meta meta;
            ASSERT_EQ(query_describe(&c, &meta), 1) << c.error;
            pg_value v[1];
            ASSERT_EQ(pg_read_row(&c, &meta, v), 1) << c.error;
            ASSERT_EQ(pg_read_row(&c, &meta, v), 0) << c.error;
            pg_meta_free(&meta);
        }
        EXPECT_FALSE(transport_pending(&c));
        pg_close(&c);
    }
}

// A result of about 3 MB whose row 3000 stops the server for a minute, so that the read waits
// in the middle of a stream.
constexpr const char *STALLING =
    "SELECT g, repeat('x', 1000), CASE WHEN g = 3000 THEN pg_sleep(60)::text END "
    "AS relsnap_stream_probe FROM generate_series(1, 4000) g";

TEST(TlsStream, ACancelAWaitBoundAndAnEndedBackendStopTheRead) {
    struct fault {
        const char *what;
        int wait_timeout_s;
        const char *error;  // the text the read fails with; nullptr: any
    } faults[] = {
        {"cancel", 0, "cancelled"},
        {"wait bound", 1, "timeout expired"},
        {"backend ended", 0, nullptr},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.what);
        int32_t flag = 0;
        pg_conn c;
        ASSERT_EQ(connect_tls(&c, &flag, f.wait_timeout_s), 0) << c.error;
        const int32_t pid = c.priv->backend_pid;
        pg_meta meta;
        ASSERT_EQ(pg_query(&c, STALLING, &meta), 1) << c.error;
        pg_value v[3];
        int r;
        long rows = 0;
        while ((r = pg_read_row(&c, &meta, v)) == 1 && ++rows < 2500) {
        }
        ASSERT_EQ(r, 1) << c.error;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (std::string(f.what) == "cancel") std::atomic_ref<int32_t>(flag).store(1);
            if (std::string(f.what) == "backend ended")
                test_psql("postgres", "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
        });
        auto t0 = clock_type::now();
        while ((r = pg_read_row(&c, &meta, v)) == 1) {
        }
        const double took = std::chrono::duration<double>(clock_type::now() - t0).count();
        stopper.join();
        EXPECT_EQ(r, -1);
        EXPECT_LT(took, 5.0);
        if (f.error != nullptr) {
            EXPECT_STREQ(c.error, f.error);
        } else {
            EXPECT_NE(c.error[0], 0);
        }
        pg_meta_free(&meta);
        pg_close(&c);
        // A wait bound gives up on the server without telling it; this one would sleep on.
        if (f.wait_timeout_s != 0)
            test_psql("postgres", "SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
    }
    // No backend is left sleeping on the query.
    EXPECT_EQ(test_backends_running("relsnap_stream_probe"), 0);
}

// What a server's TLS layer sends in the middle of a stream, on TLS 1.2 and 1.3: a record altered
// on the way fails the read without any of its bytes or those after it; a close_notify ends the
// stream as a closed socket does (an error, since the result was not complete); the end of the
// connection without close_notify is told apart, since it may be a cut made by someone else; a
// KeyUpdate that asks the client for its own (TLS 1.3) changes nothing. The fake server writes
// 8 KB records, as a backend does; the break comes right before row 2500 (2.5 MB in).
TEST(TlsStream, WhatTheServerSendsInTheMiddleOfAStream) {
    using brk = fake_tls_plan::stream_break;
    struct row {
        const char *what;
        brk b;
        long rows_at_most;  // rows read before the read ends (all right)
        bool exact;         // and every row sent before the break
        const char *error;  // nullptr: the result is complete; else how the read fails
    } rows[] = {
        {"nothing", brk::none, 4000, true, nullptr},
        {"a key update", brk::key_update, 4000, true, nullptr},
        {"an altered record", brk::tamper, 2499, false, "SSL error: "},
        {"close_notify", brk::close_notify, 2499, true, "socket read failed"},
        {"the end without close_notify", brk::eof, 2499, true, "SSL SYSCALL error: EOF detected"},
    };
    for (bool tls12 : {true, false}) {
        for (const row &tc : rows) {
            if (tls12 && tc.b == brk::key_update) continue;
            SCOPED_TRACE(std::string(tc.what) + (tls12 ? ", TLS 1.2" : ", TLS 1.3"));
            fake_tls_plan p;
            p.cert_file = test_server().tls_dir + "/server.crt";
            p.key_file = test_server().tls_dir + "/server.key";
            p.tls12_only = tls12;
            p.stream_rows = 4000;
            p.break_row = 2500;
            p.brk = tc.b;
            fake_server fs;
            ASSERT_EQ(fake_server_start(&fs, [p](int fd) { fake_tls_session(fd, p); }), 0);
            pg_connect_options o;
            pg_connect_options_default(&o);
            o.connect_timeout_s = 10;
            o.sslmode = SSLMODE_REQUIRE;
            pg_conn c;
            ASSERT_EQ(pg_connect_with(&c, "127.0.0.1", fs.port, "u", "", "db", &o), 0) << c.error;
            EXPECT_STREQ(tls_version(&c), tls12 ? "TLSv1.2" : "TLSv1.3");
            pg_meta meta;
            ASSERT_EQ(pg_query(&c, "SELECT v", &meta), 1) << c.error;
            pg_value v[1];
            int r;
            long n = 0, wrong = 0;
            while ((r = pg_read_row(&c, &meta, v)) == 1) {
                ++n;
                if (wrong == 0 && std::string(v[0].data, v[0].len) != fake_stream_row(n)) wrong = n;
            }
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(r, tc.error == nullptr ? 0 : -1) << c.error;
            if (tc.error != nullptr) {
                EXPECT_EQ(std::string(c.error).rfind(tc.error, 0), 0u) << c.error;
            }
            EXPECT_LE(n, tc.rows_at_most);
            EXPECT_GT(n, tc.exact ? tc.rows_at_most - 1 : 1000);
            pg_meta_free(&meta);
            pg_close(&c);
            fake_server_stop(&fs);
        }
    }
}

}  // namespace
