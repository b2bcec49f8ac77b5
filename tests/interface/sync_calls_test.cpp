// The synchronous calls: exact answers of the connection test, the last-error text, the wiped
// password, and the two listings compared with what the catalog holds. The fake server plays
// what a real server will not do here: refuse the catalog query, send no version, send texts
// that are not UTF-8, or send rows up to the answer's bound and past it, without end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_server.h"
#include "interface/interface_internal.h"
#include "json_check.h"
#include "relsnap.h"
#include "relsnap_version.h"
#include "test_server.h"

namespace {

const char k_db_query[] =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";
const char k_table_query[] =
    "SELECT c.relname, GREATEST(c.reltuples::bigint, 0), pg_total_relation_size(c.oid) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p') ORDER BY c.relname";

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

const char k_bad_password[] = "FATAL: password authentication failed for user \"relsnap_password\"";

// The refusal's answer, with the server's SQLSTATE.
std::string bad_password_answer() { return failure_json(connection_failed(k_bad_password), "28P01"); }

TEST(TestConnection, AnswersAndLastError) {
    set_g_err("");
    std::string want_version = lines(test_psql_output("postgres", "SHOW server_version"))[0];

    EXPECT_EQ(failure("invalid config json: no document"), relsnap_test_connection(nullptr));
    EXPECT_STREQ("invalid config json: no document", relsnap_last_error());
    EXPECT_EQ(failure("invalid config json: the document ends early"),
              relsnap_test_connection("{\"host\":"));
    EXPECT_EQ(failure("invalid config json: \\\"port\\\" must be an integer from 1 to 65535"),
              relsnap_test_connection("{\"user\":\"u\",\"port\":121578}"));
    EXPECT_EQ(failure("user required"), relsnap_test_connection("{}"));
    EXPECT_STREQ("user required", relsnap_last_error());
    EXPECT_EQ(bad_password_answer(), relsnap_test_connection(bad_password_config().c_str()));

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
    EXPECT_EQ(connection_failed(k_bad_password), relsnap_last_error());
    EXPECT_STREQ("vintrel-relsnap " RELSNAP_VERSION, relsnap_version());
}

// The password of a synchronous call's record is wiped once the connection is up, and on every
// path that fails.
TEST(SyncConnect, WipesThePassword) {
    const auto &t = test_server();
    const struct {
        const char *what;
        std::string doc;
        int rc;
    } cases[] = {
        {"connected", test_config(t.md5_user, t.md5_secret, ""), 0},
        {"login refused", test_config(t.md5_user, "wrong-" + t.md5_secret, ""), -1},
        {"no user", test_config("", t.md5_secret, ""), -1},
        {"document refused", test_config(t.md5_user, t.md5_secret, "", "\"port\":0"), -1},
    };
    for (const auto &tc : cases) {
        static dump_config cfg;
        pg_conn conn;
        memset(cfg.password, 'x', sizeof cfg.password);
        EXPECT_EQ(tc.rc, sync_connect(tc.doc.c_str(), &conn, &cfg)) << tc.what;
        if (tc.rc == 0) pg_close(&conn);
        EXPECT_EQ(std::string(sizeof cfg.password, '\0'),
                  std::string(cfg.password, sizeof cfg.password))
            << tc.what;
    }
}

// A scripted trusting server: start-up (with the given version, or none), then the scripted
// answer to the first query; it records the query text.
struct fake_catalog {
    fake_server fs;
    std::string query;
    std::string config;

    fake_catalog(std::vector<std::pair<char, std::string>> answer, bool send_version = true,
                 std::string version = "15.0-fake") {
        int rc = fake_server_start(&fs, [this, answer = std::move(answer), send_version,
                                         version](int fd) {
            std::string body, payload;
            char type;
            if (send_version) {
                if (!fake_trust_startup(fd, version)) return;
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

// Failures that come from the server carry its SQLSTATE, DETAIL and HINT, in the connection test
// and the listings alike, from the test server and from a scripted one; the longest of them
// still make a whole answer.
TEST(Listings, ServerErrorsCarryTheirFields) {
    auto error_with = [](const std::string &code, const std::string &detail,
                         const std::string &hint) {
        std::string p = std::string("SERROR") + '\0' + "C" + code + '\0' + "Mfailed" + '\0';
        if (!detail.empty()) p += "D" + detail + '\0';
        if (!hint.empty()) p += "H" + hint + '\0';
        return p + '\0';
    };
    const std::string control(600, '\x01');  // six bytes each, escaped
    struct row {
        const char *what;
        std::string code, detail, hint;
        bool tables;
    } rows[] = {
        {"all three, databases", "42501", "the detail", "the hint", false},
        {"a code alone, tables", "57014", "", "", true},
        {"a hint alone", "XX000", "", "try again", false},
        {"the longest detail and hint", "XX000", control, control, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_catalog srv({{'E', error_with(r.code, r.detail, r.hint)}, k_ready});
        const std::string answer =
            r.tables ? relsnap_list_tables(srv.config.c_str()) : relsnap_list_databases(srv.config.c_str());
        EXPECT_TRUE(json_valid(answer)) << answer;
        EXPECT_EQ(answer, failure_json("ERROR: failed", r.code, r.detail.substr(0, 511),
                                       r.hint.substr(0, 511)));
    }
    const auto &t = test_server();
    const std::string missing = test_config(t.trust_user, "", "relsnap_no_such_database");
    const std::string no_database = failure_json(
        connection_failed("FATAL: database \"relsnap_no_such_database\" does not exist"), "3D000");
    EXPECT_EQ(relsnap_test_connection(missing.c_str()), no_database);
    EXPECT_EQ(relsnap_list_tables(missing.c_str()), no_database);
    // A failure of the library's own carries none.
    EXPECT_EQ(relsnap_test_connection("{}"), failure_json("user required"));
}

TEST(Listings, FailuresBeforeTheQuery) {
    EXPECT_EQ(failure("invalid config json: no document"), relsnap_list_databases(nullptr));
    EXPECT_EQ(failure("invalid config json: not a JSON object"), relsnap_list_tables("[]"));
    EXPECT_EQ(failure("user required"), relsnap_list_tables("{\"database\":\"x\"}"));
    // Without a database the login is tried on "postgres" first: its error comes before the
    // missing database.
    const auto &t = test_server();
    std::string no_db_bad = test_config(t.password_user, "wrong", "");
    EXPECT_EQ(bad_password_answer(), relsnap_list_tables(no_db_bad.c_str()));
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

// The names of the databases the listing shows, as the server holds them. Hex, because other
// tests make databases whose names hold line breaks, which psql's lines would split.
std::vector<std::string> database_names() {
    std::vector<std::string> names;
    for (const auto &row : catalog_rows("postgres",
                                        (std::string("SELECT encode(convert_to(datname, 'UTF8'), "
                                                     "'hex') FROM (") +
                                         k_db_query + ") q ORDER BY datname")
                                            .c_str())) {
        std::string name, hex = row.empty() ? "" : row[0];
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            name += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        names.push_back(name);
    }
    return names;
}

// The answer for those names, in the escaping the answers use (a line break as \n).
std::string database_answer(const std::vector<std::string> &names) {
    std::string s = "{\"ok\":true,\"databases\":[";
    for (size_t i = 0; i < names.size(); i++) {
        char escaped[1024];
        json_escape(names[i].c_str(), escaped, sizeof escaped);
        s += std::string(i ? "," : "") + "\"" + escaped + "\"";
    }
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
    for (int attempt = 0; attempt < 200; attempt++) {
        auto before = database_names();
        answer = relsnap_list_databases(cfg.c_str());
        if (before == database_names()) {
            want = database_answer(before);
            break;
        }
        // A busy moment of the other tests: wait it out rather than give up.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(want, answer);
    EXPECT_TRUE(json_valid(answer));
    EXPECT_NE(std::string::npos,
              answer.find(",\"sync_calls_DatabasesAsTheCatalogHoldsThem \\\"q\\\" b\\\\s\""));
    EXPECT_NE(std::string::npos, answer.find("\"postgres\""));
    EXPECT_EQ(std::string::npos, answer.find("template"));
}

TEST_F(listing_db, TablesAsTheCatalogHoldsThem) {
    // 3000 tables of 60-byte names in one call (an answer of more than 256 KiB), names with a
    // double quote and a backslash, one of the longest names, rows counted by ANALYZE, and
    // relations that are not listed.
    std::string long_name(63, 'z');
    ASSERT_EQ(0, test_psql(db, "DO $$ BEGIN FOR i IN 1..3000 LOOP "
                               "EXECUTE format('CREATE TABLE %I (a int)', 't' || lpad(i::text, 4, "
                               "'0') || repeat('x', 55)); END LOOP; END $$;"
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
    ASSERT_EQ(3004u, rows.size());
    std::string want = "{\"ok\":true,\"tables\":[";
    for (size_t i = 0; i < rows.size(); i++)
        want += std::string(i ? "," : "") + "{\"name\":" + json_str(rows[i][0]) +
                ",\"rows\":" + rows[i][1] + ",\"data_bytes\":" + rows[i][2] +
                ",\"schema\":\"public\"}";
    want += "]}";

    std::string answer = relsnap_list_tables(test_config_super(db).c_str());
    EXPECT_EQ(want, answer);
    EXPECT_TRUE(json_valid(answer));
    EXPECT_GT(answer.size(), size_t(256) << 10);
    EXPECT_NE(std::string::npos, answer.find("{\"name\":\"t3000" + std::string(55, 'x') + "\""));
    EXPECT_NE(std::string::npos, answer.find("{\"name\":\"quo\\\"te\",\"rows\":0,"));
    EXPECT_NE(std::string::npos, answer.find("{\"name\":\"back\\\\slash\",\"rows\":0,"));
    EXPECT_NE(std::string::npos, answer.find("{\"name\":\"counted\",\"rows\":1000,"));
    EXPECT_NE(std::string::npos, answer.find("{\"name\":\"" + long_name + "\""));
    EXPECT_EQ(std::string::npos, answer.find("not_listed"));

    // The host that has read it gives the large answer back (twice is harmless); the next
    // listing is whole again.
    relsnap_release_answer();
    relsnap_release_answer();
    EXPECT_EQ(want, relsnap_list_tables(test_config_super(db).c_str()));
    relsnap_release_answer();
}

TEST_F(listing_db, EmptyDatabaseHasAnEmptyList) {
    EXPECT_STREQ("{\"ok\":true,\"tables\":[]}", relsnap_list_tables(test_config_super(db).c_str()));
}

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

// Rows a real server would not send: NULL names, odd numbers, a wrong width.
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
        EXPECT_EQ("{\"ok\":true,\"tables\":[{\"name\":\"a\",\"rows\":12,\"data_bytes\":8192,"
                  "\"schema\":\"public\"},"
                  "{\"name\":\"b\",\"rows\":0,\"data_bytes\":-3,\"schema\":\"public\"},"
                  "{\"name\":\"c\",\"rows\":0,\"data_bytes\":0,\"schema\":\"public\"},"
                  "{\"name\":\"d\",\"rows\":0,\"data_bytes\":0,\"schema\":\"public\"},"
                  "{\"name\":\"e\",\"rows\":" + std::string(30, '9') +
                      ",\"data_bytes\":-0,\"schema\":\"public\"}]}",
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

// Texts from the server that are not UTF-8, or that escape to six bytes a byte: every answer is
// valid JSON, with U+FFFD for the bytes that are not UTF-8, and nothing in it is cut.
TEST(Answers, ServerTextsEscapedWhole) {
    const std::string fffd = "\xef\xbf\xbd";
    auto escaped_controls = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++) s += "\\u0001";
        return s;
    };
    const auto db_desc = std::make_pair('T', row_description({"datname"}));
    const auto tb_desc = std::make_pair('T', row_description({"relname", "r", "s"}));
    auto db = [](const std::string &name) { return std::make_pair('D', data_row({name})); };
    enum { TEST, DATABASES, TABLES };
    const struct {
        const char *what;
        int call;
        std::vector<std::pair<char, std::string>> answer;
        std::string version;
        std::string want;
    } cases[] = {
        {"version not UTF-8", TEST, {}, "15.\xff",
         "{\"ok\":true,\"server_version\":\"15." + fffd + "\",\"tls\":null}"},
        {"version of 63 control bytes", TEST, {}, std::string(63, '\x01'),
         "{\"ok\":true,\"server_version\":\"" + escaped_controls(63) + "\",\"tls\":null}"},
        {"error text not UTF-8", DATABASES,
         {{'E', error_fields("ERROR", "bad \xe9 name")}, k_ready}, "",
         failure("ERROR: bad " + fffd + " name")},
        {"names not UTF-8", DATABASES,
         {db_desc, db("caf\xe9"), db("\xf0\x9f\x98"), db("ok\xc3\xa9"), k_done, k_ready}, "",
         "{\"ok\":true,\"databases\":[\"caf" + fffd + "\",\"" + fffd + "\",\"ok\xc3\xa9\"]}"},
        {"name cut at 255 bytes before a character that would not fit", DATABASES,
         {db_desc, db(std::string(254, 'a') + "\xc3\xa9"), k_done, k_ready}, "",
         "{\"ok\":true,\"databases\":[\"" + std::string(254, 'a') + "\"]}"},
        {"name of 255 control bytes", TABLES,
         {tb_desc, {'D', data_row({std::string(300, '\x01'), "1", "2"})}, k_done, k_ready}, "",
         "{\"ok\":true,\"tables\":[{\"name\":\"" + escaped_controls(255) +
             "\",\"rows\":1,\"data_bytes\":2,\"schema\":\"public\"}]}"},
    };
    for (const auto &tc : cases) {
        fake_catalog srv(tc.answer, true, tc.version.empty() ? "15.0-fake" : tc.version);
        std::string answer = tc.call == TEST        ? relsnap_test_connection(srv.config.c_str())
                             : tc.call == DATABASES ? relsnap_list_databases(srv.config.c_str())
                                                    : relsnap_list_tables(srv.config.c_str());
        EXPECT_EQ(tc.want, answer) << tc.what;
        EXPECT_TRUE(json_valid(answer)) << tc.what;
    }
    // A refused login whose text, as long as the client keeps it, is all control bytes.
    fake_server fs;
    ASSERT_EQ(0, fake_server_start(&fs, [](int fd) {
        std::string body;
        if (fake_read_startup(fd, &body))
            fake_send(fd, 'E', error_fields("FATAL", std::string(600, '\x01')));
    }));
    std::string answer = relsnap_test_connection(
        ("{\"port\":" + std::to_string(fs.port) + ",\"user\":\"u\"}").c_str());
    fake_server_stop(&fs);
    std::string text = relsnap_last_error();
    EXPECT_GT(text.size(), 300u);
    std::string escaped = json_str(text);
    EXPECT_EQ(failure(escaped.substr(1, escaped.size() - 2)), answer);
}

// A trusting server that answers the catalog query with a row description, then bytes
// (sent in one write when repeat is false), or the bytes again and again until the client goes
// away or a guard far past every bound is reached; sent counts what the socket took.
struct fake_stream {
    fake_server fs;
    std::atomic<uint64_t> sent{0};
    std::string config;

    fake_stream(std::string desc, std::string bytes, bool repeat) {
        int rc = fake_server_start(&fs, [this, desc = std::move(desc), bytes = std::move(bytes),
                                         repeat](int fd) {
            std::string q;
            if (!fake_trust_startup(fd) || !fake_read_query(fd, &q) ||
                !fake_send(fd, 'T', desc))
                return;
            do {
                if (!fake_send_raw(fd, bytes)) return;
                sent += bytes.size();
            } while (repeat && sent < (uint64_t(512) << 20));
            // Past the guard the client has read far too much: closing ends its call.
            if (repeat) return;
            char type;
            std::string payload;
            while (fake_read_msg(fd, &type, &payload)) {
            }
        });
        EXPECT_EQ(0, rc);
        config = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                 ",\"user\":\"u\",\"database\":\"d\"}";
    }
    ~fake_stream() { fake_server_stop(&fs); }
};

// Rows without end: the listing stops at the bound of what it reads (rows whose name is NULL
// add nothing to the answer) or of what it answers, closes the connection and fails. Messages
// that are not rows at all meet the connection's own read limit.
TEST(Listings, EndlessRowsEndTheCall) {
    const struct {
        const char *what;
        bool tables;
        std::string row;
        uint64_t bound_mib;
    } cases[] = {
        {"names that are NULL", false, fake_frame('D', data_row({""}, {true})), 96},
        {"names that escape to twice their size", true,
         fake_frame('D', data_row({std::string(60, '"'), "1", "2"})), 96},
        {"notices instead of rows", false, fake_frame('N', error_fields("NOTICE", "again")), 160},
    };
    for (const auto &tc : cases) {
        std::string chunk;
        while (chunk.size() < (size_t(1) << 20)) chunk += tc.row;
        fake_stream srv(tc.tables ? row_description({"relname", "r", "s"})
                                  : row_description({"datname"}),
                        chunk, true);
        std::string answer = tc.tables ? relsnap_list_tables(srv.config.c_str())
                                       : relsnap_list_databases(srv.config.c_str());
        EXPECT_EQ(failure("answer too large"), answer) << tc.what;
        fake_server_stop(&srv.fs);
        // What the bound let through, and what the sockets' buffers held when the client closed.
        EXPECT_LT(srv.sent.load(), tc.bound_mib << 20) << tc.what;
    }
}

// The whole answer may take 64 MiB with its NUL, and not one byte more.
TEST(Listings, AnswerUpTo64MiB) {
    // A name whose escaped form takes e bytes (at most 510): double quotes, and one letter.
    auto name_for = [](size_t e) { return std::string(e / 2, '"') + std::string(e % 2, 'a'); };
    for (size_t extra : {0, 1}) {
        const size_t target = LIST_ANSWER_MAX - 1 + extra;
        std::string rows;
        size_t len = strlen("{\"ok\":true,\"databases\":[") + strlen("]}");
        bool first = true;
        auto add = [&](size_t e) {
            rows += fake_frame('D', data_row({name_for(e)}));
            len += (first ? 2 : 3) + e;
            first = false;
        };
        while (target - len > 1026) add(510);
        size_t rest = target - len - 6;  // the escaped bytes of two more entries
        size_t e1 = std::min<size_t>(510, rest - 1);
        add(e1);
        add(rest - e1);
        ASSERT_EQ(target, len);
        rows += fake_frame(k_done.first, k_done.second) + fake_frame(k_ready.first, k_ready.second);
        fake_stream srv(row_description({"datname"}), rows, false);
        std::string answer = relsnap_list_databases(srv.config.c_str());
        // Compared as truth values: a failure must not print 64 MiB.
        if (extra) {
            EXPECT_TRUE(answer == failure("answer too large")) << answer.substr(0, 80);
            continue;
        }
        EXPECT_EQ(target, answer.size());
        EXPECT_EQ("\"]}", answer.substr(answer.size() - 3));
        EXPECT_TRUE(json_valid(answer));
    }
}

}  // namespace
