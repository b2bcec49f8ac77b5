// The maintenance settings a restore's session runs the script in. Where the server leaves them
// at their built-in values, the run raises them for its index builds; a value that someone set
// (here, on the database) stays, the script's own SET wins, and bulk_settings false keeps the
// server's values. The script itself records what it saw. A server that refuses the settings
// still gets the script, in a transaction started again.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_server.h"
#include "restore_run.h"

namespace {

struct settings_case {
    const char *name;
    std::string members;      // more members of the restore document
    std::string db_setting;   // ALTER DATABASE ... SET, before the run
    std::string script_head;  // the script's own statements before it records
    std::string seen;         // maintenance_work_mem|max_parallel_maintenance_workers
};

void PrintTo(const settings_case &c, std::ostream *os) { *os << c.name; }

const settings_case k_cases[] = {
    {"raised_where_unset", "", "", "", "256MB|4"},
    {"raised_statement_by_statement", "\"single_transaction\":false", "", "", "256MB|4"},
    {"turned_off", "\"bulk_settings\":false", "", "", "64MB|2"},
    {"database_setting_stays", "", "maintenance_work_mem = '32MB'", "", "32MB|4"},
    {"script_wins", "", "", "SET max_parallel_maintenance_workers = 1;\n", "256MB|1"},
};

class SessionSettings : public ::testing::TestWithParam<settings_case> {
  protected:
    std::string db, path;
    void SetUp() override {
        db = std::string("restore_settings_") + GetParam().name;
        path = dump_path(db);
        test_create_database(db);
    }
    void TearDown() override {
        test_drop_database(db);
        unlink(path.c_str());
    }
};

TEST_P(SessionSettings, ScriptSeesTheSettings) {
    const settings_case &c = GetParam();
    if (!c.db_setting.empty()) {
        ASSERT_EQ(test_psql("postgres", "ALTER DATABASE " + db + " SET " + c.db_setting), 0);
    }
    write_file(path, c.script_head +
                         "CREATE TABLE seen AS SELECT current_setting('maintenance_work_mem') "
                         "|| '|' || current_setting('max_parallel_maintenance_workers') AS v;\n");
    dump_outcome o = run_restore(db, path, c.members);
    ASSERT_EQ(o.state, SESSION_DONE) << o.result;
    EXPECT_EQ(test_psql_output(db, "SELECT v FROM seen"), c.seen + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionSettings, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<settings_case> &p) {
                             return p.param.name;
                         });

// Answers as a server without pg_settings would: the settings query fails and aborts the
// transaction. The run rolls it back, begins again and applies the script. seen gets the first
// word of each query.
void refusing_server(int fd, std::vector<std::string> *seen) {
    if (!fake_trust_startup(fd)) return;
    char type;
    std::string q;
    std::string status = "I";
    while (fake_read_msg(fd, &type, &q) && type == 'Q') {
        std::string sql = q.substr(0, q.find('\0'));
        std::string out;
        // The check that starts each of the script's Queries in one transaction.
        if (sql.rfind("SELECT pg_catalog.current_setting(CASE WHEN", 0) == 0) {
            seen->push_back("check");
            sql = sql.substr(sql.find(";\n") + 2);
            out = fake_frame('T', row_description({"v"})) + fake_frame('D', data_row({"on"})) +
                  fake_frame('C', std::string("SELECT 1") + '\0');
        }
        const std::string word = sql.substr(0, sql.find_first_of(" \n;"));
        seen->push_back(word);
        if (word == "SHOW") {
            const char *value = sql.find("encoding") != sql.npos ? "UTF8" : "on";
            out += fake_frame('T', row_description({"v"})) + fake_frame('D', data_row({value})) +
                   fake_frame('C', std::string("SHOW") + '\0');
        } else if (sql.find("pg_settings") != sql.npos) {
            out += fake_frame('E', error_fields("ERROR", "relation \"pg_settings\" does not exist"));
            status = "E";
        } else {
            status = word == "BEGIN" ? "T" : word == "ROLLBACK" || word == "COMMIT" ? "I" : status;
            out += fake_frame('C', word + '\0');
        }
        if (!fake_send_raw(fd, out + fake_frame('Z', status))) return;
    }
}

TEST(SessionSettingsRefused, TheTransactionStartsAgainAndTheScriptRuns) {
    const std::string path = dump_path("restore_settings_refused");
    write_file(path, "CREATE TABLE t ();\n");
    std::vector<std::string> seen;
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs, [&](int fd) { refusing_server(fd, &seen); }), 0);
    const std::string doc = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                            ",\"user\":\"u\",\"database\":\"fake\",\"in_path\":" +
                            json_str(path) + "}";
    dump_outcome o = run_dump(doc);
    fake_server_stop(&fs);
    unlink(path.c_str());
    EXPECT_EQ(o.state, SESSION_DONE) << o.result;
    std::string words;
    for (const auto &w : seen) words += w + " ";
    EXPECT_EQ(words, "SET SET SET SHOW SHOW BEGIN SELECT ROLLBACK BEGIN check CREATE COMMIT ");
}

}  // namespace
