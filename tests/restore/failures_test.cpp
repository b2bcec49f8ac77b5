// Restores that stop: a failing statement early, late, in a batch with later ones already on
// their way, inside COPY rows or in a text the server rejects before running any of it; a psql command or a transaction statement that the run
// refuses before sending anything; a database to create that exists. Each error names the line
// where the failing statement starts, and the database is left exactly as it was (in a single
// transaction), or with what ran before the failure (statement by statement).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "restore_run.h"

namespace {

struct failure_case {
    const char *name;
    std::string script;
    bool single_transaction;
    std::string error;      // the result's error text
    std::string relations;  // user_relations() afterwards
    // Of an error that comes from the server, what the result carries of it beside the text.
    std::string sqlstate = "", detail = "", hint = "";
};

void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

// Enough INSERT statements to fill several Query messages, so that a failure after them lies in a
// later batch than the first.
std::string many_inserts(int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s += "INSERT INTO a VALUES (" + std::to_string(i) + ", '" + std::string(200, 'x') + "');\n";
    return s;
}

const std::string k_table = "CREATE TABLE a (x int, t text);\n";

const failure_case k_cases[] = {
    {"missing_table_one_transaction",
     k_table + "INSERT INTO a VALUES (1);\nINSERT INTO nope VALUES (2);\nCREATE TABLE b (y int);\n",
     true, "line 3: ERROR: relation \"nope\" does not exist", "", "42P01"},
    {"missing_table_statement_by_statement",
     k_table + "INSERT INTO a VALUES (1);\nINSERT INTO nope VALUES (2);\nCREATE TABLE b (y int);\n",
     false, "line 3: ERROR: relation \"nope\" does not exist", "a:r", "42P01"},
    // The server parses a Query's whole text before it runs any of it.
    {"syntax_error_in_a_batch",
     k_table + "INSERT INTO a VALUES (1, '日本語😀');\n\nSELEC 1;\nCREATE TABLE b ();\n", true,
     "line 4: ERROR: syntax error at or near \"SELEC\"", "", "42601"},
    {"failure_after_many_batches",
     k_table + many_inserts(20000) + "SELECT 1/0;\nCREATE TABLE b ();\n", true,
     "line 20002: ERROR: division by zero", "", "22012"},
    // The failing batch's answer is read while the batch after it is on its way: the first
    // error names its line, not the aborted transaction's errors of the later batches, and a
    // position counted in characters is still found in the failing batch's own text.
    {"failure_with_later_batches_on_their_way",
     k_table + many_inserts(6000) + "SELECT 1/0;\n" + many_inserts(20000) + "CREATE TABLE b ();\n",
     true, "line 6002: ERROR: division by zero", "", "22012"},
    {"syntax_error_with_later_batches_on_their_way",
     k_table + many_inserts(6000) + "INSERT INTO a VALUES (1, '日本語😀');\n\nSELEC 1;\n" +
         many_inserts(20000) + "CREATE TABLE b ();\n",
     true, "line 6004: ERROR: syntax error at or near \"SELEC\"", "", "42601"},
    {"failure_after_many_statements_one_by_one",
     k_table + many_inserts(300) + "\n-- here\nSELECT 1/0;\n", false,
     "line 304: ERROR: division by zero", "a:r", "22012"},
    {"bad_copy_row",
     k_table + "COPY a (x) FROM stdin;\n1\n2\nthree\n\\.\nCREATE TABLE b ();\n", true,
     "line 2: ERROR: invalid input syntax for type integer: \"three\"", "", "22P02"},
    {"copy_into_missing_table",
     k_table + "COPY nope (x) FROM stdin;\n1\n\\.\n", false,
     "line 2: ERROR: relation \"nope\" does not exist", "a:r", "42P01"},
    // The server's DETAIL and HINT come with its SQLSTATE.
    {"error_with_detail_and_hint",
     k_table + "CREATE VIEW v AS SELECT x FROM a;\nDROP TABLE a;\n", false,
     "line 3: ERROR: cannot drop table a because other objects depend on it", "a:r,v:v", "2BP01",
     "view v depends on table a", "Use DROP ... CASCADE to drop the dependent objects too."},
    {"error_with_detail", k_table + "ALTER TABLE a ADD UNIQUE (x);\nINSERT INTO a VALUES (1), (1);\n",
     true, "line 3: ERROR: duplicate key value violates unique constraint \"a_x_key\"", "", "23505",
     "Key (x)=(1) already exists."},
    {"error_with_hint", k_table + "SELECT no_such_function(1);\n", true,
     "line 2: ERROR: function no_such_function(integer) does not exist", "", "42883", "",
     "No function matches the given name and argument types. You might need to add explicit "
     "type casts."},
    // Refused before anything is sent, also when the statements before would run one by one.
    {"psql_command", k_table + "INSERT INTO a VALUES (1);\n\\connect other\nSELECT 1;\n", false,
     "line 3: psql command \\connect is not supported", ""},
    {"psql_command_inside_a_statement", k_table + "SELECT 1 \\gset\n;\n", false,
     "line 2: psql command \\gset is not supported", ""},
    {"copy_rows_not_ended", k_table + "COPY a (x) FROM stdin;\n1\n2\n", false,
     "line 2: COPY data not ended by \\.", ""},
    // The text after it would be read one way here and another way by the server: a trigger
    // changes the setting, and the Query after its INSERT is already on its way.
    {"standard_strings_changed_unseen",
     k_table +
         "CREATE FUNCTION flip() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM "
         "set_config('standard_conforming_strings', 'off', false); RETURN NEW; END$$;\n"
         "CREATE TRIGGER flip BEFORE INSERT ON a FOR EACH ROW EXECUTE FUNCTION flip();\n"
         "INSERT INTO a VALUES (1);\n\\restrict k\nCREATE TABLE b ();\n",
     true, "line 4: standard_conforming_strings changed where the script does not show it", ""},
    // A NUL byte is named at its own line, inside a statement or in a comment between two.
    {"nul_byte_inside_a_statement", k_table + "SELECT 1,\n'" + '\0' + "';\nCREATE TABLE b ();\n", true,
     "line 3: NUL byte in the script: a statement's text cannot hold one", ""},
    {"nul_byte_in_a_comment_between_statements",
     k_table + "INSERT INTO a VALUES (1);\n-- " + '\0' + "\nSELECT 1;\n", true,
     "line 3: NUL byte in the script: a statement's text cannot hold one", ""},
    {"nul_byte_statement_by_statement", k_table + "INSERT INTO a VALUES (1);\nSELECT\n\n'" + '\0' + "';\n",
     false, "line 5: NUL byte in the script: a statement's text cannot hold one", "a:r"},
    {"commit_in_one_transaction", k_table + "COMMIT;\nCREATE TABLE b ();\n", true,
     "line 2: COMMIT is not allowed in a single-transaction restore", ""},
};

class Failures : public ::testing::TestWithParam<failure_case> {
  protected:
    std::string db, path;
    void SetUp() override {
        db = std::string("restore_fail_") + GetParam().name;
        path = dump_path(db);
        test_create_database(db);
    }
    void TearDown() override {
        test_drop_database(db);
        unlink(path.c_str());
    }
};

TEST_P(Failures, ErrorNamesTheLineAndTheDatabaseKeepsWhatRan) {
    const failure_case &c = GetParam();
    write_file(path, c.script);
    dump_outcome o = run_restore(db, path, std::string("\"single_transaction\":") +
                                              (c.single_transaction ? "true" : "false"));
    ASSERT_GE(o.slot, 0) << o.start_error;
    EXPECT_EQ(o.state, SESSION_FAILED);
    EXPECT_EQ(o.result, failure_json(c.error, c.sqlstate, c.detail, c.hint));
    EXPECT_EQ(user_relations(db), c.relations + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, Failures, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<failure_case> &p) { return p.param.name; });

// The rows of the statements that ran one by one before the failure stay.
TEST(FailuresStatementByStatement, RowsBeforeTheFailureStay) {
    const std::string db = "restore_fail_rows_stay", path = dump_path(db);
    test_create_database(db);
    write_file(path, k_table + "INSERT INTO a VALUES (1), (2);\nCOPY a (x) FROM stdin;\n3\n\\.\n"
                               "INSERT INTO a VALUES ('x');\n");
    dump_outcome o = run_restore(db, path, "\"single_transaction\":false");
    EXPECT_EQ(o.result,
              failure_json("line 6: ERROR: invalid input syntax for type integer: \"x\"", "22P02"));
    EXPECT_EQ(test_psql_output(db, "SELECT string_agg(x::text, ',' ORDER BY x) FROM a"), "1,2,3\n");
    test_drop_database(db);
    unlink(path.c_str());
}

TEST(CreateDatabase, AnExistingDatabaseIsAFailureAndStays) {
    const std::string db = "restore_fail_exists", path = dump_path(db);
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE TABLE kept (x int)"), 0);
    write_file(path, "CREATE TABLE b ();\n");
    dump_outcome o = run_restore(db, path, "\"create_database\":true");
    EXPECT_EQ(o.result, failure_json("ERROR: database \"" + db + "\" already exists", "42P04"));
    EXPECT_EQ(user_relations(db), "kept:r\n");
    test_drop_database(db);
    unlink(path.c_str());
}

// A database created for a script that then failed is removed again; statement by statement it
// keeps what ran.
TEST(CreateDatabase, CreatedDatabaseGoesWhenTheScriptFails) {
    const std::string db = "restore_fail_created \"x\"", path = dump_path("restore_fail_created");
    test_drop_database(db);
    write_file(path, "CREATE TABLE b ();\nSELECT 1/0;\n");
    for (bool single : {true, false}) {
        dump_outcome o = run_restore(db, path, std::string("\"create_database\":true,") +
                                                   "\"single_transaction\":" + (single ? "true" : "false"));
        EXPECT_EQ(o.result, failure_json("line 2: ERROR: division by zero", "22012"));
        EXPECT_EQ(database_exists(db), !single);
    }
    EXPECT_EQ(user_relations(db), "b:r\n");
    test_drop_database(db);
    unlink(path.c_str());
}

TEST(RestoreStart, NeedsUserAndDatabase) {
    for (const char *doc : {"{\"database\":\"d\",\"in_path\":\"/tmp/x.sql\"}",
                            "{\"user\":\"u\",\"in_path\":\"/tmp/x.sql\"}"}) {
        EXPECT_EQ(relsnap_start(doc), -1) << doc;
        EXPECT_STREQ(relsnap_last_error(), "user, database and in_path required") << doc;
    }
}

// The archive forms of PostgreSQL's dump tool are named, with what reads them, before anything
// is sent; a directory without a table of contents is only no regular file.
TEST(RestoreStart, ArchivesOfTheServersDumpToolAreNamed) {
    struct row {
        const char *format;  // pg_dump's -F, or "" for a plain directory
        std::string error;
    } rows[] = {
        {"c", "is a PostgreSQL custom-format dump, not an SQL script"},
        {"t", "is a PostgreSQL tar-format dump, not an SQL script"},
        {"d", "is a PostgreSQL directory-format dump, not an SQL script"},
        {"", "input is not a regular file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.format);
        std::string path = dump_path(std::string("restore_archive_") + r.format);
        ASSERT_EQ(shell("rm -rf '" + path + "'"), 0);
        if (r.format[0] != 0)
            ASSERT_EQ(shell(pg_program("pg_dump", "postgres") + " -F" + r.format + " -f '" + path +
                            "'"),
                      0);
        else
            ASSERT_EQ(shell("mkdir '" + path + "'"), 0);
        dump_outcome o = run_restore("postgres", path);
        EXPECT_EQ(o.state, SESSION_FAILED);
        std::string expected = r.format[0] != 0 ? "input \"" + path + "\" " + r.error +
                                                       ": restore it with pg_restore, or dump it "
                                                       "again in the plain format"
                                                 : r.error;
        EXPECT_EQ(o.result, "{\"ok\":false,\"error\":" + json_str(expected) + "}");
        shell("rm -rf '" + path + "'");
    }
}

// A script that cannot be opened fails in its slot like any run.
TEST(RestoreStart, MissingInputFails) {
    dump_outcome o = run_restore("postgres", "/nonexistent/restore.sql");
    EXPECT_EQ(o.state, SESSION_FAILED);
    EXPECT_EQ(o.result, "{\"ok\":false,\"error\":\"could not open input file "
                        "\\\"/nonexistent/restore.sql\\\": No such file or directory\"}");
}

}  // namespace

// Going on after errors: each failing statement is counted and kept in the words a failure uses,
// the rows of a COPY that failed (at its statement or inside its rows) are read past, and every
// statement after them runs. The key implies the statements one by one. The result keeps the
// last eight errors, oldest first.
TEST(ContinueOnError, EveryErrorIsKeptAndTheRestRuns) {
    struct row {
        const char *name;
        std::string script;
        std::string errors;  // the answers' ,"errors":N,"last_errors":[...] (its start, for a
                             // server text that goes on with the COPY's context)
        std::string rows;    // of table a afterwards
    };
    std::string nine;
    std::string nine_kept;
    for (int i = 0; i < 9; i++) {
        nine += "SELECT 1/0;\n";
        if (i > 0) nine_kept += std::string(nine_kept.empty() ? "" : ",") + "\"line " +
                                std::to_string(i + 2) + ": ERROR: division by zero\"";
    }
    const row rows[] = {
        {"statements", k_table + "INSERT INTO nope VALUES (1);\nINSERT INTO a VALUES (1);\n"
                                 "INSERT INTO a VALUES ('x');\nINSERT INTO a VALUES (2);\n",
         ",\"errors\":2,\"last_errors\":[\"line 2: ERROR: relation \\\"nope\\\" does not exist\","
         "\"line 4: ERROR: invalid input syntax for type integer: \\\"x\\\"\"]",
         "1,2"},
        {"copy_of_a_missing_table",
         k_table + "COPY nope (x) FROM stdin;\n1\n2\n\\.\nCOPY a (x) FROM stdin;\n3\n\\.\n",
         ",\"errors\":1,\"last_errors\":[\"line 2: ERROR: relation \\\"nope\\\" does not exist\"]",
         "3"},
        {"bad_row_inside_a_copy",
         k_table + "COPY a (x) FROM stdin;\n1\nx\n\\.\nINSERT INTO a VALUES (4);\n",
         ",\"errors\":1,\"last_errors\":[\"line 2: ERROR: invalid input syntax for type integer: "
         "\\\"x\\\"",
         "4"},
        {"more_errors_than_are_kept", k_table + nine + "INSERT INTO a VALUES (5);\n",
         ",\"errors\":9,\"last_errors\":[" + nine_kept + "]", "5"},
        {"none", k_table + "INSERT INTO a VALUES (6);\n", "", "6"},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        const std::string db = std::string("restore_goes_on_") + c.name, path = dump_path(db);
        test_create_database(db);
        write_file(path, c.script);
        // single_transaction true is overridden: an error aborts the transaction it is in.
        dump_outcome o =
            run_restore(db, path, "\"continue_on_error\":true,\"single_transaction\":true");
        EXPECT_EQ(o.state, SESSION_DONE) << o.result;
        if (c.errors.empty()) {
            EXPECT_EQ(o.result.find("errors"), std::string::npos) << o.result;
        } else {
            EXPECT_NE(o.result.find(c.errors), std::string::npos) << o.result;
            EXPECT_NE(o.progress.find(c.errors), std::string::npos) << o.progress;
        }
        EXPECT_EQ(test_psql_output(db, "SELECT string_agg(x::text, ',' ORDER BY x) FROM a"),
                  c.rows + "\n");
        test_drop_database(db);
        unlink(path.c_str());
    }
}
