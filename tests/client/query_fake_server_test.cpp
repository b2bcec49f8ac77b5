// Query results that a real server never sends, played by the scripted fake server: the column
// count limits, malformed descriptions and rows, and a copy both ways that only this side can end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/client_internal.h"
#include "fake_server.h"

namespace {

using script = std::vector<std::pair<char, std::string>>;

// A trusting fake server that answers the first Query with the scripted messages and records
// every later frontend message (type and payload) until the client hangs up.
struct scripted_server {
    fake_server fs;
    std::string query;
    std::vector<std::pair<char, std::string>> seen;

    explicit scripted_server(script answer) {
        int rc = fake_server_start(&fs, [this, answer = std::move(answer)](int fd) {
            char type;
            std::string payload;
            if (!fake_trust_startup(fd) || !fake_read_msg(fd, &type, &query)) return;
            for (const auto &m : answer)
                if (!fake_send(fd, m.first, m.second)) return;
            while (fake_read_msg(fd, &type, &payload)) seen.emplace_back(type, payload);
        });
        EXPECT_EQ(0, rc);
    }
    ~scripted_server() { fake_server_stop(&fs); }
};

struct fake_query : ::testing::Test {
    pg_conn conn{};
    pg_meta meta{nullptr, 0};
    std::unique_ptr<scripted_server> srv;

    void connect(script answer) {
        srv = std::make_unique<scripted_server>(std::move(answer));
        ASSERT_EQ(0, pg_connect(&conn, "127.0.0.1", srv->fs.port, "u", "", "d")) << conn.error;
    }
    // The client hangs up first: the fake server runs until then.
    void TearDown() override {
        pg_meta_free(&meta);
        pg_close(&conn);
        srv.reset();
    }
};

std::vector<std::string> names(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; i++) v.push_back("c" + std::to_string(i));
    return v;
}

const std::pair<char, std::string> k_done{'C', std::string("SELECT 1") + '\0'};
const std::pair<char, std::string> k_ready{'Z', "I"};

TEST_F(fake_query, FourThousandNinetySixColumnsAccepted) {
    std::vector<std::string> values(4096, "v");
    values[4095] = "last";
    connect({{'T', row_description(names(4096))}, {'D', data_row(values)}, k_done, k_ready});
    ASSERT_EQ(1, pg_query(&conn, "SELECT wide", &meta)) << conn.error;
    ASSERT_EQ(4096, meta.column_count);
    EXPECT_STREQ("c4095", meta.columns[4095].name);
    std::vector<pg_value> v(4096);
    ASSERT_EQ(1, pg_read_row(&conn, &meta, v.data())) << conn.error;
    EXPECT_EQ("last", std::string(v[4095].data, v[4095].len));
    EXPECT_EQ(0, pg_read_row(&conn, &meta, v.data()));
    EXPECT_EQ(std::string("SELECT wide") + '\0', srv->query);
}

// Each malformed message fails its call with its own text and leaves the meta as documented.
TEST_F(fake_query, MalformedResults) {
    std::string one = row_description({"a"});
    struct bad_case {
        const char *label;
        script answer;
        bool fails_in_query;
        const char *err;
    } cases[] = {
        {"4097 columns", {{'T', row_description(names(4097))}}, true, "bad column count"},
        {"short description", {{'T', std::string(1, '\0')}}, true, "short row description"},
        {"truncated field", {{'T', one.substr(0, 10)}}, true, "bad row description"},
        {"column count mismatch",
         {{'T', row_description({"a", "b"})}, {'D', data_row({"x"})}}, false,
         "column count mismatch"},
        {"row overrun",
         {{'T', one}, {'D', be16(1) + be32(4) + "abc"}}, false, "row overrun"},
        {"short data row", {{'T', one}, {'D', std::string(1, '\0')}}, false, "short data row"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        pg_conn c{};
        pg_meta m{nullptr, 0};
        scripted_server server(tc.answer);
        ASSERT_EQ(0, pg_connect(&c, "127.0.0.1", server.fs.port, "u", "", "d")) << c.error;
        int rq = pg_query(&c, "SELECT x", &m);
        if (tc.fails_in_query) {
            EXPECT_EQ(-1, rq);
            EXPECT_EQ(nullptr, m.columns);
            EXPECT_EQ(0, m.column_count);
        } else {
            ASSERT_EQ(1, rq) << c.error;
            pg_value v[2];
            EXPECT_EQ(-1, pg_read_row(&c, &m, v));
            EXPECT_NE(nullptr, m.columns);  // the caller still frees the descriptors
        }
        EXPECT_STREQ(tc.err, c.error);
        pg_meta_free(&m);
        pg_close(&c);
    }
}

TEST_F(fake_query, LongColumnNameCut) {
    connect({{'T', row_description({std::string(200, 'n')})}, k_done, k_ready});
    ASSERT_EQ(1, pg_query(&conn, "SELECT x", &meta)) << conn.error;
    EXPECT_EQ(std::string(127, 'n'), meta.columns[0].name);
    pg_value v[1];
    EXPECT_EQ(0, pg_read_row(&conn, &meta, v));
}

// A copy both ways goes on until the client ends it: CopyDone is sent, the rest is drained.
TEST_F(fake_query, CopyBothEndedFromThisSide) {
    fake_server fs;
    std::vector<char> seen;
    ASSERT_EQ(0, fake_server_start(&fs, [&](int fd) {
        char type;
        std::string payload;
        if (!fake_trust_startup(fd) || !fake_read_msg(fd, &type, &payload)) return;
        fake_send(fd, 'W', std::string(1, '\0') + be16(0));
        fake_send(fd, 'd', "stream");
        if (!fake_read_msg(fd, &type, &payload)) return;
        seen.push_back(type);
        fake_send(fd, 'c', "");
        fake_send(fd, 'C', std::string("COPY 0") + '\0');
        fake_send(fd, 'Z', "I");
        while (fake_read_msg(fd, &type, &payload)) seen.push_back(type);
    }));
    ASSERT_EQ(0, pg_connect(&conn, "127.0.0.1", fs.port, "u", "", "d")) << conn.error;
    EXPECT_EQ(-1, pg_query(&conn, "START_REPLICATION", &meta));
    EXPECT_STREQ("COPY is not supported", conn.error);
    pg_close(&conn);
    fake_server_stop(&fs);
    EXPECT_EQ((std::vector<char>{'c', 'X'}), seen);
}

// A copy into the server is failed with CopyFail carrying the refusal text; the server's own
// error about it is drained, and the refusal is what the caller sees.
TEST_F(fake_query, CopyInGetsCopyFail) {
    fake_server fs;
    char type = 0;
    std::string fail;
    ASSERT_EQ(0, fake_server_start(&fs, [&](int fd) {
        std::string payload;
        if (!fake_trust_startup(fd) || !fake_read_msg(fd, &type, &payload)) return;
        fake_send(fd, 'G', std::string(1, '\0') + be16(0));
        if (!fake_read_msg(fd, &type, &fail)) return;
        fake_send(fd, 'E', error_fields("ERROR", "COPY from stdin failed"));
        fake_send(fd, 'Z', "I");
        char t;
        while (fake_read_msg(fd, &t, &payload)) {
        }
    }));
    ASSERT_EQ(0, pg_connect(&conn, "127.0.0.1", fs.port, "u", "", "d")) << conn.error;
    EXPECT_EQ(-1, pg_query(&conn, "COPY t FROM STDIN", &meta));
    EXPECT_STREQ("COPY is not supported", conn.error);
    pg_close(&conn);
    fake_server_stop(&fs);
    EXPECT_EQ('f', type);
    EXPECT_EQ(std::string("COPY is not supported") + '\0', fail);
}

}  // namespace
