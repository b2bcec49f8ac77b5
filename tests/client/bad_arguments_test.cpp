// The exported client calls given bad arguments or called out of turn, against the real server:
// each fails with -1 (or NULL) and a text in conn->error where there is a record to write it
// to, never crashes or waits, and leaves an open connection usable for the next query.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/client_internal.h"
#include "test_server.h"

namespace {

// An open connection whose waits are bounded, so that a call that would wait for an answer
// that never comes fails instead of hanging the test.
void open_conn(pg_conn *c) {
    const test_server_facts &t = test_server();
    pg_connect_options opts;
    pg_connect_options_default(&opts);
    opts.wait_timeout_s = 10;
    ASSERT_EQ(0, pg_connect_with(c, t.host.c_str(), t.port, t.superuser.c_str(), "", "postgres",
                                 &opts))
        << c->error;
}

// Starts a one-column result of two rows; its meta is the caller's to free.
void start_rows(pg_conn *c, pg_meta *meta) {
    ASSERT_EQ(1, pg_query(c, "SELECT g FROM generate_series(1, 2) g", meta)) << c->error;
}

// A read of a started result that is refused for its arguments: the result is still there to
// read whole afterwards. The refused read's result, with its text kept.
int refused_read(pg_conn *c, pg_meta *meta, const std::function<int()> &read) {
    start_rows(c, meta);
    int rc = read();
    std::string error = c->error;
    pg_value v[1];
    EXPECT_EQ(1, pg_read_row(c, meta, v)) << c->error;
    EXPECT_EQ(1, pg_read_row(c, meta, v)) << c->error;
    EXPECT_EQ(0, pg_read_row(c, meta, v)) << c->error;
    snprintf(c->error, sizeof c->error, "%s", error.c_str());
    return rc;
}

struct bad_call {
    const char *label;
    std::function<int(pg_conn *)> call;  // on an open connection
    int rc;
    const char *error;  // conn->error afterwards
    bool usable;        // the connection answers the next query as its own
};

TEST(BadArguments, OnARecordEachCallFailsWithItsText) {
    pg_meta meta{nullptr, 0};
    pg_value v[2];
    char out[16];
    const bad_call cases[] = {
        {"query with no text", [&](pg_conn *c) { return pg_query(c, nullptr, &meta); }, -1,
         "invalid argument", true},
        {"query with no meta", [&](pg_conn *c) { return pg_query(c, "SELECT 1", nullptr); }, -1,
         "invalid argument", true},
        {"read_row before any query", [&](pg_conn *c) { return pg_read_row(c, &meta, v); }, -1,
         "no query in progress", true},
        {"read_row after a command",
         [&](pg_conn *c) {
             EXPECT_EQ(0, pg_query(c, "SET search_path = public", &meta)) << c->error;
             return pg_read_row(c, &meta, v);
         },
         -1, "no query in progress", true},
        {"read_row after the result ended",
         [&](pg_conn *c) {
             start_rows(c, &meta);
             while (pg_read_row(c, &meta, v) == 1) {
             }
             return pg_read_row(c, &meta, v);
         },
         -1, "no query in progress", true},
        {"read_row after a failed query",
         [&](pg_conn *c) {
             EXPECT_EQ(-1, pg_query(c, "SELECT * FROM no_such_table", &meta));
             return pg_read_row(c, &meta, v);
         },
         -1, "no query in progress", true},
        {"read_row with no meta, then the rows",
         [&](pg_conn *c) {
             return refused_read(c, &meta, [&] { return pg_read_row(c, nullptr, v); });
         },
         -1, "invalid argument", true},
        {"read_row with no values for its columns",
         [&](pg_conn *c) {
             return refused_read(c, &meta, [&] { return pg_read_row(c, &meta, nullptr); });
         },
         -1, "invalid argument", true},
        {"query_single with no text",
         [&](pg_conn *c) { return pg_query_single(c, nullptr, out, sizeof out); }, -1,
         "invalid argument", true},
        {"query_single with no room",
         [&](pg_conn *c) { return pg_query_single(c, "SELECT 1", nullptr, sizeof out); }, -1,
         "invalid argument", true},
        {"query_single with a room of 0",
         [&](pg_conn *c) { return pg_query_single(c, "SELECT 1", out, 0); }, -1,
         "invalid argument", true},
        {"query on a closed record",
         [&](pg_conn *c) {
             pg_close(c);
             return pg_query(c, "SELECT 1", &meta);
         },
         -1, "connection is closed", false},
        {"read_row on a closed record",
         [&](pg_conn *c) {
             start_rows(c, &meta);
             pg_close(c);
             return pg_read_row(c, &meta, v);
         },
         -1, "connection is closed", false},
        {"query_single on a closed record",
         [&](pg_conn *c) {
             pg_close(c);
             pg_close(c);  // a second close does nothing
             return pg_query_single(c, "SELECT 1", out, sizeof out);
         },
         -1, "connection is closed", false},
    };
    for (const bad_call &tc : cases) {
        SCOPED_TRACE(tc.label);
        pg_conn c;
        open_conn(&c);
        meta = {nullptr, 0};
        EXPECT_EQ(tc.rc, tc.call(&c));
        EXPECT_STREQ(tc.error, c.error);
        pg_meta_free(&meta);
        if (tc.usable) {
            char next[16] = "";
            EXPECT_EQ(0, pg_query_single(&c, "SELECT 'next'", next, sizeof next)) << c.error;
            EXPECT_STREQ("next", next);
        }
        pg_close(&c);
        EXPECT_EQ(-1, c.socket_fd);
    }
}

// With no record there is nowhere to write a text: each call only fails.
TEST(BadArguments, WithNoRecordEachCallOnlyFails) {
    pg_meta meta{nullptr, 0};
    pg_value v[1];
    char out[16];
    const char *keywords[] = {"host", nullptr}, *values[] = {"127.0.0.1", nullptr};
    EXPECT_EQ(-1, pg_connect(nullptr, "127.0.0.1", 5432, "u", "", "d"));
    EXPECT_EQ(-1, pg_connect_params(nullptr, keywords, values));
    EXPECT_EQ(-1, pg_query(nullptr, "SELECT 1", &meta));
    EXPECT_EQ(nullptr, meta.columns);
    EXPECT_EQ(-1, pg_read_row(nullptr, &meta, v));
    EXPECT_EQ(-1, pg_query_single(nullptr, "SELECT 1", out, sizeof out));
    EXPECT_EQ(nullptr, pg_ssl_attribute(nullptr, "protocol"));
    pg_close(nullptr);
    pg_meta_free(nullptr);

    // A record that was never connected (all zero) is closed, not a socket 0.
    pg_conn never{};
    EXPECT_EQ(-1, pg_query(&never, "SELECT 1", &meta));
    EXPECT_STREQ("connection is closed", never.error);
    EXPECT_EQ(-1, pg_read_row(&never, &meta, v));
    EXPECT_EQ(nullptr, pg_ssl_attribute(&never, "protocol"));
    EXPECT_EQ(nullptr, pg_ssl_attribute(&never, nullptr));
}

}  // namespace
