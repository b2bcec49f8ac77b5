// The client's interface for the rest of the library, against the real server: a Query sent in
// two pieces in each way its framing splits them, the answers of a script read message by
// message, rows kept as the server encoded them and decoded later, and whether the server has
// spoken.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "test_server.h"

namespace {

struct connected {
    pg_conn conn{};
    connected() {
        const auto &t = test_server();
        EXPECT_EQ(0, pg_connect(&conn, t.host.c_str(), t.port, t.superuser.c_str(), "",
                                "postgres"))
            << conn.error;
    }
    ~connected() { pg_close(&conn); }
};

std::string value_text(const pg_value &v) { return v.data ? std::string(v.data, v.len) : "NULL"; }

// The values of every row of the answer to what was sent, read with pg_read_row (both results of
// the joined Query have one column, so they read as one stream).
std::vector<std::string> answer_values(pg_conn *conn) {
    std::vector<std::string> out;
    pg_meta meta{};
    EXPECT_EQ(1, query_describe(conn, &meta)) << conn->error;
    pg_value v{};
    int r;
    while ((r = pg_read_row(conn, &meta, &v)) == 1) out.push_back(value_text(v));
    EXPECT_EQ(0, r) << conn->error;
    pg_meta_free(&meta);
    return out;
}

TEST(QuerySendJoined, EveryWayOfFramingSendsTheSameQuery) {
    struct framing_case {
        const char *label;
        size_t head_pad;  // spaces in the head, which set its length
        size_t text_x;    // the text's literal, which sets its length
    } cases[] = {
        {"no head", 0, 10},
        {"head and text in one write", 20, 10},
        {"head in the header's write, a long text after", 20, 5000},
        // The frame holds 1536 bytes after the header: a head of 40 and a text of 35 + 1461.
        {"head and text that just fill the frame", 20, 1461},
        {"one byte past the frame", 20, 1462},
        {"head longer than the frame", 3000, 10},
        {"long head and long text", 3000, 70000},
    };
    connected c;
    for (const auto &tc : cases) {
        std::string head =
            tc.head_pad == 0 ? "" : "SELECT 'head' AS v" + std::string(tc.head_pad, ' ') + ";\n";
        std::string text = "SELECT pg_catalog.length('" + std::string(tc.text_x, 'x') + "')::text";
        std::vector<uint8_t> with_nul(text.begin(), text.end());
        with_nul.push_back(0);
        ASSERT_EQ(0, query_send_joined(&c.conn, reinterpret_cast<const uint8_t *>(head.data()),
                                       head.size(), with_nul.data(), with_nul.size()))
            << tc.label << ": " << c.conn.error;
        std::vector<std::string> want;
        if (!head.empty()) want.push_back("head");
        want.push_back(std::to_string(tc.text_x));
        EXPECT_EQ(want, answer_values(&c.conn)) << tc.label;
    }
    char out[16] = "";
    EXPECT_EQ(0, pg_query_single(&c.conn, "SELECT 'in step'", out, sizeof out)) << c.conn.error;
    EXPECT_STREQ("in step", out);
}

// One message of an answer as the calls see it: its type, and what the call for that type
// reads of it.
struct seen {
    int type;
    std::string what;
    bool operator==(const seen &) const = default;
};
std::ostream &operator<<(std::ostream &os, const seen &s) {
    return os << char(s.type) << "(" << s.what << ")";
}

std::vector<seen> messages_of(pg_conn *conn, const char *sql) {
    std::vector<seen> out;
    EXPECT_EQ(0, query_send(conn, sql)) << conn->error;
    for (;;) {
        int type = answer_next(conn);
        EXPECT_GT(type, 0) << conn->error;
        if (type <= 0) break;
        std::string what;
        char value[64] = "";
        if (type == 'C') what = std::to_string(answer_command_rows(conn));
        if (type == 'E') {
            int64_t position = answer_error(conn);
            what = std::to_string(position) + " " + conn->error;
        }
        const char *setting = "standard_conforming_strings";
        if (type == 'S' && answer_parameter(conn, setting, value, sizeof value)) what = value;
        // Only the kinds a script's run follows; rows and descriptions are left out.
        if (type == 'C' || type == 'E' || type == 'S' || type == 'Z') out.push_back({type, what});
        if (type == 'Z') break;
    }
    return out;
}

TEST(ScriptAnswers, EachMessageOfAScriptReadsAsItsCall) {
    struct answer_case {
        const char *sql;
        std::vector<seen> want;
    } cases[] = {
        {"CREATE TEMP TABLE t (a int); INSERT INTO t VALUES (1), (2), (3); SELECT a FROM t",
         {{'C', "0"}, {'C', "3"}, {'C', "0"}, {'Z', ""}}},
        {"COPY (SELECT 1 UNION ALL SELECT 2) TO STDOUT", {{'C', "2"}, {'Z', ""}}},
        {"SELECT 1; SELECT nosuch",
         {{'C', "0"}, {'E', "18 ERROR: column \"nosuch\" does not exist"}, {'Z', ""}}},
        {"SELECT 1 / 0", {{'E', "0 ERROR: division by zero"}, {'Z', ""}}},
        // A changed setting is reported once the Query's statements have run.
        {"SET standard_conforming_strings = off", {{'C', "0"}, {'S', "off"}, {'Z', ""}}},
        {"SET standard_conforming_strings = on; SELECT 1",
         {{'C', "0"}, {'C', "0"}, {'S', "on"}, {'Z', ""}}},
    };
    connected c;
    for (const auto &tc : cases) EXPECT_EQ(tc.want, messages_of(&c.conn, tc.sql)) << tc.sql;
}

TEST(RowEncoded, KeptRowsDecodeToTheValuesReadThen) {
    connected c;
    pg_meta meta{};
    ASSERT_EQ(1, pg_query(&c.conn,
                          "SELECT g::text, NULL::text, pg_catalog.repeat('x', g * 40000) "
                          "FROM pg_catalog.generate_series(0, 3) g",
                          &meta))
        << c.conn.error;
    std::vector<std::vector<uint8_t>> kept;
    std::vector<std::vector<std::string>> read_then;
    pg_value v[3];
    int r;
    while ((r = pg_read_row(&c.conn, &meta, v)) == 1) {
        size_t len = 0;
        const uint8_t *row = row_encoded(&c.conn, &len);
        kept.emplace_back(row, row + len);
        read_then.push_back({value_text(v[0]), value_text(v[1]), value_text(v[2])});
    }
    ASSERT_EQ(0, r) << c.conn.error;
    ASSERT_EQ(4u, kept.size());
    for (size_t i = 0; i < kept.size(); i++) {
        const char *err = nullptr;
        ASSERT_EQ(0, decode_data_row(kept[i].data(), kept[i].size(), &meta, v, &err)) << err;
        EXPECT_EQ(read_then[i],
                  (std::vector<std::string>{value_text(v[0]), value_text(v[1]), value_text(v[2])}))
            << "row " << i;
    }
    pg_meta_free(&meta);
}

TEST(ConnPending, TellsWhetherTheServerHasSpoken) {
    connected c;
    EXPECT_FALSE(conn_pending(&c.conn));
    ASSERT_EQ(0, query_send(&c.conn, "SELECT 1")) << c.conn.error;
    pollfd pfd{c.conn.socket_fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&pfd, 1, 30000));
    EXPECT_TRUE(conn_pending(&c.conn));
    pg_meta meta{};
    ASSERT_EQ(1, query_describe(&c.conn, &meta)) << c.conn.error;
    pg_meta_free(&meta);
    ASSERT_EQ(0, query_drop_rows(&c.conn)) << c.conn.error;
    EXPECT_FALSE(conn_pending(&c.conn));
    EXPECT_EQ(0, conn_check(&c.conn)) << c.conn.error;
}

}  // namespace
