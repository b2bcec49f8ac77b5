// Scripts whose quoting changes where the lexer cannot follow it: a call that sets
// standard_conforming_strings or the client encoding, and a trigger that does. After a call the
// restore waits for the answer and reads the rest as the server will, so a COMMIT that only the
// new reading shows is refused and the database stays as it was; a change that nothing in the
// script shows fails the run before anything read the other way has run.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "restore_run.h"

namespace {

struct quoting_case {
    const char *name;
    std::string script;
    bool single_transaction;
    std::string error;  // empty: the restore succeeds
    std::string rows;   // SELECT string_agg(t) FROM a afterwards ("" when a does not exist)
};

void PrintTo(const quoting_case &c, std::ostream *os) { *os << c.name; }

const std::string k_table = "CREATE TABLE a (x int, t text);\n";

// Read with standard_conforming_strings off, one INSERT whose strings hide the rest; read with
// it on (as a session starts), an INSERT, a COMMIT and another INSERT.
const std::string k_commit_hidden_when_off =
    "INSERT INTO a VALUES (2, 'x\\'); COMMIT; INSERT INTO a VALUES (3, 'y'); -- '\n;\n";
// The reverse: on, one INSERT; off, an INSERT, a COMMIT and another INSERT.
const std::string k_commit_hidden_when_on =
    "INSERT INTO a VALUES (2, 'x\\', '); COMMIT; INSERT INTO a VALUES (3, 'z'); -- '\n;\n";

std::string trigger_setting(const std::string &name, const std::string &value) {
    return "CREATE FUNCTION flip() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM "
           "set_config('" + name + "', '" + value + "', false); RETURN NEW; END$$;\n"
           "CREATE TRIGGER flip BEFORE INSERT ON a FOR EACH ROW EXECUTE FUNCTION flip();\n";
}

const quoting_case k_cases[] = {
    // The batch before ends with the call, so the next one would have gone out read the old way.
    {"call_shows_a_commit_the_old_reading_hid",
     "SET standard_conforming_strings = off;\n" + k_table + "INSERT INTO a VALUES (1, 'one');\n"
         "SELECT set_config('standard_conforming_strings', 'on', false);\n\\restrict k\n" +
         k_commit_hidden_when_off,
     true, "line 6: COMMIT is not allowed in a single-transaction restore", ""},
    {"call_then_the_rest_applies_as_the_server_reads_it",
     "SELECT set_config('standard_conforming_strings', 'off', false);\n" + k_table +
         "INSERT INTO a VALUES (1, 'it\\'s');\n",
     true, "", "it's"},
    {"call_then_the_rest_applies_statement_by_statement",
     "SELECT set_config('standard_conforming_strings', 'off', false);\n" + k_table +
         "INSERT INTO a VALUES (1, 'it\\'s');\n",
     false, "", "it's"},
    // The first pass reads the script as the session starts and cannot know what the call does:
    // it sees a COMMIT and refuses the script before anything is sent.
    {"old_reading_shows_a_commit_the_call_hides",
     k_table + "SELECT set_config('standard_conforming_strings', 'off', false);\n" +
         k_commit_hidden_when_off,
     true, "line 3: COMMIT is not allowed in a single-transaction restore", ""},
    {"call_sets_the_client_encoding",
     "SELECT set_config('client_encoding', 'LATIN1', false);\n" + k_table +
         "INSERT INTO a VALUES (1, 'caf\xe9');\n",
     true, "", "caf\xc3\xa9"},
    // A trigger changes the setting while its INSERT runs; the Query after it is already on its
    // way, and runs nothing.
    {"trigger_turns_standard_strings_off",
     k_table + trigger_setting("standard_conforming_strings", "off") +
         "INSERT INTO a VALUES (1, 'one');\n\\restrict k\n" + k_commit_hidden_when_on,
     true, "line 4: standard_conforming_strings changed where the script does not show it", ""},
    {"trigger_changes_the_client_encoding",
     k_table + trigger_setting("client_encoding", "LATIN1") +
         "INSERT INTO a VALUES (1, 'one');\n\\restrict k\nINSERT INTO a VALUES (2, 'two');\n",
     true, "line 4: client_encoding changed where the script does not show it", ""},
    // Statement by statement each answer comes before the next statement is read.
    {"trigger_statement_by_statement",
     k_table + trigger_setting("standard_conforming_strings", "off") +
         "INSERT INTO a VALUES (1, 'one');\nINSERT INTO a VALUES (2, 'it\\'s');\n",
     false, "", "one,it's"},
};

class Quoting : public ::testing::TestWithParam<quoting_case> {
  protected:
    std::string db, path;
    void SetUp() override {
        db = std::string("restore_quoting_") + GetParam().name;
        path = dump_path(db);
        test_create_database(db, "TEMPLATE template0 ENCODING 'UTF8'");
    }
    void TearDown() override {
        test_drop_database(db);
        unlink(path.c_str());
    }
};

TEST_P(Quoting, TheScriptRunsAsTheServerReadsItOrNotAtAll) {
    const quoting_case &c = GetParam();
    write_file(path, c.script);
    dump_outcome o = run_restore(db, path, std::string("\"single_transaction\":") +
                                              (c.single_transaction ? "true" : "false"));
    ASSERT_GE(o.slot, 0) << o.start_error;
    if (c.error.empty()) {
        EXPECT_EQ(o.state, SESSION_DONE) << o.result;
    } else {
        EXPECT_EQ(o.state, SESSION_FAILED);
        EXPECT_EQ(o.result, "{\"ok\":false,\"error\":" + json_str(c.error) + "}");
    }
    if (c.rows.empty()) {
        EXPECT_EQ(user_relations(db), "\n");
    } else {
        EXPECT_EQ(test_psql_output(db, "SELECT string_agg(t, ',' ORDER BY x) FROM a"),
                  c.rows + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Quoting, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<quoting_case> &p) {
                             return p.param.name;
                         });

}  // namespace
