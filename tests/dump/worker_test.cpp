// The session connection's plain statements: session_command leaves the connection in step
// whatever the statement gives back, so that the next answer read is that of the next statement.
#include <gtest/gtest.h>

#include "client/client.h"
#include "dump/dump_internal.h"
#include "test_server.h"

namespace {

// A statement that gives rows (the round trip that shows the session's transaction is still
// there is SELECT 1), none, or a result of no columns: each leaves nothing behind to read.
TEST(SessionCommand, EveryAnswerIsReadToItsEnd) {
    const auto &t = test_server();
    pg_conn conn{};
    ASSERT_EQ(0, pg_connect(&conn, t.host.c_str(), t.port, t.superuser.c_str(), "", "postgres"))
        << conn.error;
    for (const char *sql : {"SELECT 1", "SET search_path = public",
                            "SELECT FROM generate_series(1, 3)",
                            "SELECT g, g FROM generate_series(1, 5000) g"}) {
        ASSERT_EQ(0, session_command(&conn, sql)) << sql << ": " << conn.error;
        EXPECT_FALSE(conn_pending(&conn)) << sql;
        char out[16] = "";
        EXPECT_EQ(0, pg_query_single(&conn, "SELECT 'next'", out, sizeof out)) << sql;
        EXPECT_STREQ("next", out) << sql;
    }
    // A failure in the middle of the rows is the statement's failure, and the connection stays
    // in step after it.
    EXPECT_EQ(-1, session_command(&conn, "SELECT 1/(3-g) FROM generate_series(1, 5) g"));
    EXPECT_STREQ("ERROR: division by zero", conn.error);
    char out[16] = "";
    EXPECT_EQ(0, pg_query_single(&conn, "SELECT 'after'", out, sizeof out));
    EXPECT_STREQ("after", out);
    pg_close(&conn);
}

}  // namespace
