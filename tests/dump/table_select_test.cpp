// Choosing tables and schemas by pattern, judged by PostgreSQL's own dump: the library's dump
// with tables, exclude_tables, exclude_schemas and exclude_table_data restores to a database
// that PostgreSQL's dump with the same -t, -T, -N and --exclude-table-data flags cannot tell from
// its own restore; and patterns that name nothing, or too much, fail the run by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_run.h"
#include "psql_capture.h"
#include "schema_oracle.h"
#include "test_server.h"

namespace {

const char k_fixture[] =
    "CREATE SCHEMA cd; CREATE SCHEMA \"Mixed\"; CREATE SCHEMA other;"
    "CREATE TABLE a (id serial PRIMARY KEY, v text); INSERT INTO a (v) VALUES ('x'), ('y');"
    "CREATE TABLE \"MixedCase\" (x int); INSERT INTO \"MixedCase\" VALUES (1);"
    "CREATE TABLE cd.t1 (id int PRIMARY KEY); INSERT INTO cd.t1 VALUES (1), (2);"
    "CREATE TABLE cd.t2 (id int, t1_id int REFERENCES cd.t1);"
    "CREATE INDEX t2_t1 ON cd.t2 (t1_id); INSERT INTO cd.t2 VALUES (1, 1);"
    "CREATE TABLE cd.t10 (z text); INSERT INTO cd.t10 VALUES ('ten');"
    "CREATE TABLE \"Mixed\".\"Q\" (q int); INSERT INTO \"Mixed\".\"Q\" VALUES (5);"
    "CREATE TABLE other.o (o int); INSERT INTO other.o VALUES (6);";

// The schemas that a script of tables alone takes for granted.
const char k_schemas[] = "CREATE SCHEMA cd; CREATE SCHEMA \"Mixed\"; CREATE SCHEMA other;";

// What no pattern of the library selects (with pg_*), where PostgreSQL's dump takes every
// schema that matches.
const char k_system[] = "information_schema";

struct selection_case {
    const char *tag;
    std::string members;             // the document's selection keys
    std::vector<std::string> flags;  // PostgreSQL's dump, the same selection
    bool tables_only;                // the scripts create no schema
    bool restores;                   // else both scripts fail alike (a key to a table left out)
};

std::string list(std::initializer_list<const char *> names) {
    std::string out = "[";
    for (const char *n : names) out += (out.size() > 1 ? "," : "") + json_str(n);
    return out + "]";
}

// Restores a script into a new database, with the schemas first for tables alone; "" or the
// restore's complaint.
std::string restore_into(const std::string &db, const std::string &script, const char *first) {
    test_create_database(db, "TEMPLATE template0 ENCODING 'UTF8'");
    if (first[0] && test_psql(db, first) != 0) return std::string("could not run ") + first;
    return oracle_restore(db, script);
}

}  // namespace

TEST(TableSelection, SameAsPostgresDumpWithTheSameFlags) {
    database_pair ours("tsel_", "ours");
    const std::string theirs = "tsel_theirs_dst", theirs_script = ours.dir / "theirs.sql";
    test_create_database(ours.source, "TEMPLATE template0 ENCODING 'UTF8'");
    ASSERT_EQ(test_psql(ours.source, k_fixture), 0);
    const selection_case cases[] = {
        {"qualified_star", "\"tables\":" + list({"cd.*"}), {"-t", "cd.*"}, true, true},
        {"question_mark", "\"tables\":" + list({"CD.t?"}), {"-t", "CD.t?"}, true, true},
        {"quoted_mixed_case", "\"tables\":" + list({"\"MixedCase\""}), {"-t", "\"MixedCase\""},
         true, true},
        {"plain_and_qualified", "\"tables\":" + list({"a", "\"Mixed\".*"}),
         {"-t", "a", "-t", "\"Mixed\".*"}, true, true},
        {"table_excluded",
         "\"tables\":" + list({"cd.*"}) + ",\"exclude_tables\":" + list({"cd.t1?"}),
         {"-t", "cd.*", "-T", "cd.t1?"}, true, true},
        {"schema_excluded",
         "\"schemas\":" + list({"*"}) + ",\"exclude_schemas\":" + list({"cd", "nothing*"}),
         {"-n", "*", "-N", k_system, "-N", "pg_*", "-N", "cd", "-N", "nothing*"}, false, true},
        {"tables_and_rows_excluded",
         "\"schemas\":" + list({"*"}) + ",\"exclude_tables\":" + list({"cd.t10", "\"Mixed\".*"}) +
             ",\"exclude_table_data\":" + list({"a", "cd.t?"}),
         {"-n", "*", "-N", k_system, "-N", "pg_*", "-T", "cd.t10", "-T", "\"Mixed\".*", "--exclude-table-data", "a",
          "--exclude-table-data", "cd.t?"},
         false, true},
        {"referenced_table_excluded",
         "\"tables\":" + list({"cd.*"}) + ",\"exclude_tables\":" + list({"cd.t1"}),
         {"-t", "cd.*", "-T", "cd.t1"}, true, false},
    };
    const test_server_facts &t = test_server();
    for (const selection_case &c : cases) {
        SCOPED_TRACE(c.tag);
        dump_outcome dump = run_dump(
            test_config_super(ours.source, "\"out_path\":" + json_str(ours.script) + "," + c.members));
        ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
        std::vector<std::string> argv = {t.pgbin + "/pg_dump", "--no-owner", "--no-privileges",
                                         "-h", t.host, "-p", std::to_string(t.port), "-U",
                                         t.superuser, "-d", ours.source, "-f", theirs_script};
        argv.insert(argv.end(), c.flags.begin(), c.flags.end());
        psql_outcome pg = program_capture(argv);
        ASSERT_EQ(pg.status, 0) << pg.err;
        // Named by -n, public is created by PostgreSQL's script; the new database has it.
        std::string their_text = read_file(theirs_script);
        const size_t at = their_text.find("\nCREATE SCHEMA public;\n");
        if (at != std::string::npos) their_text.erase(at + 1, sizeof "CREATE SCHEMA public;" );
        write_file(theirs_script, their_text);
        const std::string our_failure =
            restore_into(ours.restored, ours.script, c.tables_only ? k_schemas : "");
        const std::string their_failure =
            restore_into(theirs, theirs_script, c.tables_only ? k_schemas : "");
        if (c.restores) {
            ASSERT_EQ(our_failure, "");
            ASSERT_EQ(their_failure, "");
            oracle_result r = oracle_compare(theirs, ours.restored);
            EXPECT_GT(r.relations, 0);
            for (const std::string &fault : r.faults) ADD_FAILURE() << fault;
        } else {
            // A table's key to a table left out is written all the same, as PostgreSQL's dump
            // writes it, and fails both restores at that key.
            EXPECT_NE(our_failure.find("cd.t1"), std::string::npos) << our_failure;
            EXPECT_NE(their_failure.find("cd.t1"), std::string::npos) << their_failure;
            for (const std::string &script : {read_file(ours.script), read_file(theirs_script)}) {
                EXPECT_NE(script.find("REFERENCES cd.t1(id)"), std::string::npos) << script;
                EXPECT_EQ(script.find("t1_pkey"), std::string::npos) << script;
            }
        }
        test_drop_database(ours.restored);
        test_drop_database(theirs);
    }
}

// A given pattern that matches no table fails the run with its text, as a name that is not a
// table does, and so does a pattern with more than one dot; a pattern met only by tables that are
// excluded is met all the same.
TEST(TableSelection, PatternsThatNameNothingFailByName) {
    database_pair s("tsel_", "fail");
    test_create_database(s.source, "TEMPLATE template0 ENCODING 'UTF8'");
    ASSERT_EQ(test_psql(s.source, k_fixture), 0);
    struct row {
        std::string members, error;  // error "" for a dump that is done, with no tables
        std::string sqlstate = "";   // of an error the server reported
    } rows[] = {
        {"\"tables\":" + list({"a", "cd.nothing*"}), "no table matches \"cd.nothing*\""},
        {"\"tables\":" + list({"mixedcase"}),
         "ERROR: relation \"public.mixedcase\" does not exist", "42P01"},
        {"\"tables\":" + list({"a.b.c"}), "improper qualified name (too many dotted names): a.b.c"},
        {"\"exclude_tables\":" + list({"a.b.c"}),
         "improper qualified name (too many dotted names): a.b.c"},
        {"\"tables\":" + list({"other.*"}) + ",\"exclude_tables\":" + list({"other.o"}), ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.members);
        unlink(s.script.c_str());
        dump_outcome o = run_dump(
            test_config_super(s.source, "\"out_path\":" + json_str(s.script) + "," + r.members));
        if (r.error.empty()) {
            EXPECT_EQ(o.state, SESSION_DONE) << o.result;
            EXPECT_EQ(json_number(o.result, "tables"), 0) << o.result;
        } else {
            EXPECT_EQ(o.state, SESSION_FAILED);
            EXPECT_EQ(o.result, failure_json(r.error, r.sqlstate));
            EXPECT_FALSE(file_exists(s.script));
        }
    }
}
