// The synchronous calls: exact answers of the connection test, the last-error text, and the two
// listings compared with what the catalog holds. The fake server plays what a real server will
// not do here: refuse the catalog query, send no version, or send enough rows to fill the answer.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.h"
#include "interface/interface_internal.h"
#include "json_check.h"
#include "relsnap.h"
#include "test_server.h"

namespace {

const char k_db_query[] =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";
const char k_table_query[] =
    "SELECT c.relname, GREATEST(c.reltuples::bigint, 0), pg_total_relation_size(c.oid) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY c.relname";

std::string failure(const std::string &escaped) {
    return "{\"ok\":false,\"error\":\"" + escaped + "\"}";
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string bad_password_config() {
    const auto &t = test_server();
    return test_config(t.password_user, "wrong-" + t.password_secret, "postgres");
}

const char k_bad_password_error[] =
    "FATAL: password authentication failed for user \\\"relsnap_password\\\"";

TEST(TestConnection, AnswersAndLastError) {
    set_g_err("");
    std::string want_version = lines(test_psql_output("postgres", "SHOW server_version"))[0];

    EXPECT_EQ(failure("invalid config json"), relsnap_test_connection(nullptr));
    EXPECT_STREQ("invalid config json", relsnap_last_error());
    EXPECT_EQ(failure("invalid config json"), relsnap_test_connection("{\"host\":"));
    EXPECT_EQ(failure("user required"), relsnap_test_connection("{}"));
    EXPECT_STREQ("user required", relsnap_last_error());
    EXPECT_EQ(failure(k_bad_password_error), relsnap_test_connection(bad_password_config().c_str()));

    // A success answers with the version and the TLS protocol (the test server offers TLS, which
    // the default sslmode takes; disabled, the member is null), and leaves the earlier error in
    // place.
    const auto &t = test_server();
    for (auto &[user, secret] : std::vector<std::pair<std::string, std::string>>{
             {t.trust_user, ""}, {t.scram_user, t.scram_secret}, {t.md5_user, t.md5_secret}}) {
        std::string answer = relsnap_test_connection(test_config(user, secret, "").c_str());
        std::string head = "{\"ok\":true,\"server_version\":\"" + want_version + "\",\"tls\":";
        EXPECT_TRUE(answer == head + "\"TLSv1.2\"}" || answer == head + "\"TLSv1.3\"}") << answer;
        EXPECT_TRUE(json_valid(answer));
        answer = relsnap_test_connection(
            test_config(user, secret, "", "\"sslmode\":\"disable\"").c_str());
        EXPECT_EQ(head + "null}", answer) << user;
    }
    EXPECT_EQ(std::string("FATAL: password authentication failed for user \"relsnap_password\""),
              relsnap_last_error());
    EXPECT_STREQ("vintrel-relsnap 1.0.0", relsnap_version());
}

// A scripted trusting server: start-up (with or without a version), then the scripted answer to
// the first query; it records the query text.
struct fake_catalog {
    fake_server fs;
    std::string query;
    std::string config;

    fake_catalog(std::vector<std::pair<char, std::string>> answer, bool send_version = true) {
        int rc = fake_server_start(&fs, [this, answer = std::move(answer), send_version](int fd) {
            std::string body, payload;
            char type;
            if (send_version) {
                if (!fake_trust_startup(fd)) return;
            } else if (!fake_read_startup(fd, &body) || !fake_send(fd, 'R', auth_request(0)) ||
                       !fake_send(fd, 'Z', "I")) {
                return;
            }
            if (!fake_read_query(fd, &query)) return;
            for (const auto &m : answer)
                if (!fake_send(fd, m.first, m.second)) return;
            while (fake_read_msg(fd, &type, &payload)) {
            }
        });
        EXPECT_EQ(0, rc);
        config = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                 ",\"user\":\"u\",\"database\":\"d\"}";
    }
    ~fake_catalog() { fake_server_stop(&fs); }
};

const std::pair<char, std::string> k_done{'C', std::string("SELECT 1") + '\0'};
const std::pair<char, std::string> k_ready{'Z', "I"};

TEST(TestConnection, ServerWithoutVersion) {
    fake_catalog srv({}, false);
    EXPECT_STREQ("{\"ok\":true,\"server_version\":\"\",\"tls\":null}",
                 relsnap_test_connection(srv.config.c_str()));
}

TEST(Listings, RefusedCatalogQuery) {
    set_g_err("earlier");
    std::string want = failure("ERROR: permission denied for table pg_class");
    for (int call = 0; call < 2; call++) {
        fake_catalog srv({{'E', error_fields("ERROR", "permission denied for table pg_class")},
                          k_ready});
        const char *answer = call == 0 ? relsnap_list_databases(srv.config.c_str())
                                       : relsnap_list_tables(srv.config.c_str());
        EXPECT_EQ(want, answer) << call;
        EXPECT_EQ(std::string(call == 0 ? k_db_query : k_table_query) + '\0', srv.query);
    }
    EXPECT_STREQ("earlier", relsnap_last_error());
}

TEST(Listings, FailuresBeforeTheQuery) {
    EXPECT_EQ(failure("invalid config json"), relsnap_list_databases(nullptr));
    EXPECT_EQ(failure("invalid config json"), relsnap_list_tables("[]"));
    EXPECT_EQ(failure("user required"), relsnap_list_tables("{\"database\":\"x\"}"));
    // Without a database the login is tried on "postgres" first: its error comes before the
    // missing database.
    const auto &t = test_server();
    std::string no_db_bad = test_config(t.password_user, "wrong", "");
    EXPECT_EQ(failure(k_bad_password_error), relsnap_list_tables(no_db_bad.c_str()));
    set_g_err("kept");
    EXPECT_STREQ("{\"ok\":false,\"error\":\"database required\"}",
                 relsnap_list_tables(test_config(t.password_user, t.password_secret, "").c_str()));
    EXPECT_STREQ("kept", relsnap_last_error());
}

// The server's own answer to a catalog query, one line per row, fields split at '|'.
std::vector<std::vector<std::string>> catalog_rows(const std::string &db, const char *sql) {
    std::vector<std::vector<std::string>> rows;
    for (const auto &l : lines(test_psql_output(db, sql))) {
        std::vector<std::string> fields;
        std::istringstream in(l);
        for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
        rows.push_back(fields);
    }
    return rows;
}

std::string database_answer(const std::vector<std::vector<std::string>> &rows) {
    std::string s = "{\"ok\":true,\"databases\":[";
    for (size_t i = 0; i < rows.size(); i++) s += (i ? "," : "") + json_str(rows[i][0]);
    return s + "]}";
}

// A database of the test's own, whose name needs escaping in JSON.
struct listing_db : ::testing::Test {
    std::string db;
    void SetUp() override {
        db = std::string("sync_calls_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + " \"q\" b\\s";
        test_create_database(db);
    }
    void TearDown() override { test_drop_database(db); }
};

TEST_F(listing_db, DatabasesAsTheCatalogHoldsThem) {
    std::string cfg = test_config_super("");
    // Other tests create and drop databases meanwhile: compare with a catalog that held still
    // across the call.
    std::string answer, want;
    for (int attempt = 0; attempt < 20; attempt++) {
        auto before = catalog_rows("postgres", k_db_query);
        answer = relsnap_list_databases(cfg.c_str());
        if (before == catalog_rows("postgres", k_db_query)) {
            want = database_answer(before);
            break;
        }
    }
    EXPECT_EQ(want, answer);
    EXPECT_TRUE(json_valid(answer));
    EXPECT_NE(std::string::npos,
              answer.find(",\"sync_calls_DatabasesAsTheCatalogHoldsThem \\\"q\\\" b\\\\s\""));
    EXPECT_NE(std::string::npos, answer.find("\"postgres\""));
    EXPECT_EQ(std::string::npos, answer.find("template"));
}

TEST_F(listing_db, TablesAsTheCatalogHoldsThem) {
    // 600 tables in one call, names with a double quote and a backslash, one of the longest
    // names, rows counted by ANALYZE, and relations that are not listed.
    std::string long_name(63, 'z');
    ASSERT_EQ(0, test_psql(db, "DO $$ BEGIN FOR i IN 1..600 LOOP "
                               "EXECUTE format('CREATE TABLE %I (a int)', 't' || lpad(i::text, 3, "
                               "'0')); END LOOP; END $$;"
                               "CREATE TABLE \"quo\"\"te\" (a int);"
                               "CREATE TABLE \"back\\slash\" (a int);"
                               "CREATE TABLE \"" + long_name + "\" (a int);"
                               "CREATE TABLE counted (a int) WITH (autovacuum_enabled = false);"
                               "INSERT INTO counted SELECT generate_series(1, 1000);"
                               "ANALYZE counted;"
                               "CREATE VIEW not_listed_view AS SELECT 1;"
                               "CREATE SEQUENCE not_listed_seq;"
                               "CREATE SCHEMA other; CREATE TABLE other.not_listed (a int);"));
    auto rows = catalog_rows(db, k_table_query);
    ASSERT_EQ(604u, rows.size());
    std::string want = "{\"ok\":true,\"tables\":[";
    for (size_t i = 0; i < rows.size(); i++)
        want += std::string(i ? "," : "") + "{\"name\":" + json_str(rows[i][0]) +
                ",\"rows\":" + rows[i][1] + ",\"data_bytes\":" + rows[i][2] + "}";
    want += "]}";

    std::string answer = relsnap_list_tables(test_config_super(db).c_str());
    EXPECT_EQ(want, answer);
    EXPECT_TRUE(json_valid(answer));
    EXPECT_NE(std::string::npos, answer.find("{\"name\":\"quo\\\"te\",\"rows\":0,"));
    EXPECT_NE(std::string::npos, answer.find("{\"name\":\"back\\\\slash\",\"rows\":0,"));
    EXPECT_NE(std::string::npos, answer.find("{\"name\":\"counted\",\"rows\":1000,"));
    EXPECT_NE(std::string::npos, answer.find("{\"name\":\"" + long_name + "\""));
    EXPECT_EQ(std::string::npos, answer.find("not_listed"));
}

TEST_F(listing_db, EmptyDatabaseHasAnEmptyList) {
    EXPECT_STREQ("{\"ok\":true,\"tables\":[]}", relsnap_list_tables(test_config_super(db).c_str()));
}

// Rows a real server would not send: NULL names, odd numbers, a wrong width, and more entries
// than the answer holds.
// A LATIN1 database holds its names in LATIN1; the answer carries them as UTF-8 all the same.
TEST(Listings, NamesOfALatin1DatabaseAreUtf8) {
    const std::string db = "sync_calls_latin1";
    test_create_database(db, "ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0");
    // The name is built on the server, whatever encoding psql's environment would choose.
    ASSERT_EQ(0, test_psql(db, "DO $$ BEGIN EXECUTE format('CREATE TABLE %I (a int)', "
                               "convert_from('\\x636166c3a9'::bytea, 'UTF8')); END $$"));
    std::string answer = relsnap_list_tables(test_config_super(db).c_str());
    test_drop_database(db);
    EXPECT_TRUE(json_valid(answer)) << answer;
    EXPECT_NE(answer.find("{\"name\":\"caf\xc3\xa9\",\"rows\":0,"), std::string::npos) << answer;
}

TEST(Listings, RowsFromAFakeServer) {
    auto tbl = [](const std::string &name, const std::string &rows, const std::string &bytes,
                  bool null_rows = false) {
        return std::make_pair('D', data_row({name, rows, bytes}, {false, null_rows, false}));
    };
    {
        fake_catalog srv({{'T', row_description({"relname", "r", "s"})},
                          {'D', data_row({"", "1", "2"}, {true, false, false})},
                          tbl("a", "12", "8192"), tbl("b", "", "-3", true),
                          tbl("c", "abc", std::string(31, '9')), tbl("d", "007", "1e5"),
                          tbl("e", std::string(30, '9'), "-0"), k_done, k_ready});
        std::string answer = relsnap_list_tables(srv.config.c_str());
        EXPECT_EQ("{\"ok\":true,\"tables\":[{\"name\":\"a\",\"rows\":12,\"data_bytes\":8192},"
                  "{\"name\":\"b\",\"rows\":0,\"data_bytes\":-3},"
                  "{\"name\":\"c\",\"rows\":0,\"data_bytes\":0},"
                  "{\"name\":\"d\",\"rows\":0,\"data_bytes\":0},"
                  "{\"name\":\"e\",\"rows\":" + std::string(30, '9') + ",\"data_bytes\":-0}]}",
                  answer);
    }
    {
        // A NULL name is skipped without a stray separator.
        fake_catalog srv({{'T', row_description({"datname"})},
                          {'D', data_row({""}, {true})}, {'D', data_row({"x\ty"})},
                          {'D', data_row({"z"})}, k_done, k_ready});
        EXPECT_STREQ("{\"ok\":true,\"databases\":[\"x\\ty\",\"z\"]}",
                     relsnap_list_databases(srv.config.c_str()));
    }
    {
        // A row stream that breaks off is a failure, not a shorter list.
        fake_catalog srv({{'T', row_description({"datname"})}, {'D', data_row({"z"})},
                          {'E', error_fields("FATAL", "terminating")}, k_ready});
        EXPECT_STREQ("{\"ok\":false,\"error\":\"FATAL: terminating\"}",
                     relsnap_list_databases(srv.config.c_str()));
    }
    {
        fake_catalog srv({{'T', row_description({"datname", "extra"})},
                          {'D', data_row({"a", "b"})}, k_done, k_ready});
        EXPECT_EQ(failure("column count mismatch"), relsnap_list_databases(srv.config.c_str()));
    }
    {
        fake_catalog srv({{'C', std::string("SET") + '\0'}, k_ready});
        EXPECT_STREQ("{\"ok\":true,\"tables\":[]}", relsnap_list_tables(srv.config.c_str()));
    }
}

// Entries that no longer fit are dropped one by one; a later shorter one may still fit, and the
// answer stays one complete JSON object within the buffer.
TEST(Listings, AnswerNearTheBound) {
    std::string name(300, 'n');  // cut to 255 bytes before escaping
    for (int call = 0; call < 2; call++) {
        std::vector<std::pair<char, std::string>> answer;
        answer.emplace_back('T', call == 0 ? row_description({"datname"})
                                           : row_description({"relname", "r", "s"}));
        for (int i = 0; i < 1100; i++) {
            std::string n = name;
            n[0] = char('a' + i % 26);
            answer.emplace_back('D', call == 0 ? data_row({n})
                                               : data_row({n, std::string(30, '7'),
                                                           std::string(30, '8')}));
        }
        answer.emplace_back('D', call == 0 ? data_row({"last"}) : data_row({"last", "1", "2"}));
        answer.push_back(k_done);
        answer.push_back(k_ready);
        fake_catalog srv(answer);
        std::string got = call == 0 ? relsnap_list_databases(srv.config.c_str())
                                    : relsnap_list_tables(srv.config.c_str());
        EXPECT_TRUE(json_valid(got)) << call;
        EXPECT_LT(got.size(), size_t(SYNC_BUF_CAP)) << call;
        EXPECT_GT(got.size(), size_t(SYNC_BUF_CAP) - 400) << call;
        EXPECT_EQ(std::string::npos, got.find(std::string(256, 'n'))) << call;
        // 1015 names fill the list of databases to 261893 bytes: the short one still fits.
        if (call == 0) {
            EXPECT_NE(std::string::npos, got.find(",\"last\"]}"));
        }
        EXPECT_EQ("]}", got.substr(got.size() - 2)) << call;
    }
}

}  // namespace
