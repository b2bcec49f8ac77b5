// Dependency loops among the objects of a dump: those the plan repairs by taking a part out of
// CREATE TABLE (a check calling a function of the table's row type) or by making a view first as
// a placeholder of its columns (a function that reads it) round trip, judged by
// PostgreSQL's own schema dump and the rows; one it cannot repair fails the run, naming the
// objects of the loop, and leaves no script.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "psql_capture.h"
#include "relsnap.h"
#include "schema_oracle.h"
#include "test_server.h"

namespace {

struct loop_scratch : database_pair {
    explicit loop_scratch(const std::string &tag) : database_pair("loops_", tag) {}
};

void load_sql(const loop_scratch &s, const std::string &sql) {
    test_create_database(s.source, "TEMPLATE template0 ENCODING 'UTF8'");
    psql_outcome load = test_psql_capture(s.source, {"-v", "ON_ERROR_STOP=1", "-c", sql});
    ASSERT_EQ(load.status, 0) << load.err;
}

struct loop_case {
    const char *tag;
    const char *sql;
    // The text of the failed run; none for a loop the plan repairs, whose script must restore.
    const char *failure;
};

const loop_case k_loops[] = {
    {"check_row_type",
     "CREATE TABLE t (a int); "
     "CREATE FUNCTION f(t) RETURNS bool LANGUAGE sql AS 'SELECT $1.a > 0'; "
     "ALTER TABLE t ADD CONSTRAINT t_check CHECK (f(t.*)); "
     "INSERT INTO t VALUES (1), (2), (3);",
     nullptr},
    // In a schema of its own, with a comment on the check, a second check and a second function
    // that the check calls, and an inheritance child (a whole-row check cannot be inherited: it
    // is NO INHERIT).
    {"check_child_comment",
     "CREATE SCHEMA lp; "
     "CREATE TABLE lp.\"Parent\" (a int, b text CHECK (b <> '')); "
     "CREATE FUNCTION lp.pos(lp.\"Parent\") RETURNS bool LANGUAGE sql AS 'SELECT $1.a > 0'; "
     "CREATE FUNCTION lp.short(lp.\"Parent\") RETURNS bool LANGUAGE sql "
     "  AS 'SELECT length($1.b) < 10'; "
     "ALTER TABLE lp.\"Parent\" ADD CONSTRAINT row_ok CHECK (lp.pos(\"Parent\".*) AND "
     "  lp.short(\"Parent\".*)) NO INHERIT; "
     "COMMENT ON CONSTRAINT row_ok ON lp.\"Parent\" IS 'checked by row'; "
     "CREATE TABLE lp.child (c int) INHERITS (lp.\"Parent\"); "
     "INSERT INTO lp.\"Parent\" VALUES (1, 'x'), (2, 'y'); "
     "INSERT INTO lp.child VALUES (3, 'z', 30);",
     nullptr},
    // A view that reads a function whose body reads the view: the view is made first with its
    // columns alone, and its query set once the function exists.
    {"view_function",
     "CREATE TABLE kept (a int); "
     "CREATE FUNCTION vf() RETURNS SETOF int LANGUAGE sql AS 'SELECT 1'; "
     "CREATE VIEW v AS SELECT * FROM vf(); "
     "CREATE OR REPLACE FUNCTION vf() RETURNS SETOF int LANGUAGE sql "
     "  BEGIN ATOMIC SELECT count(*)::int FROM v; END;",
     nullptr},
    // In a schema of its own: columns of several types, a collation, a quoted name, options, a
    // comment on the view and on a column, and a second view that reads the first.
    {"view_function_schema",
     "CREATE SCHEMA lq; CREATE TABLE lq.kept (a int, t text); "
     "INSERT INTO lq.kept VALUES (1, 'x'); "
     "CREATE FUNCTION lq.vf(n int) RETURNS SETOF int LANGUAGE sql AS 'SELECT 1'; "
     "CREATE VIEW lq.\"V w\" WITH (security_barrier) AS SELECT k.a, k.t COLLATE \"C\" AS "
     "  \"Odd col\", (k.a + 0.5)::numeric(5,2) AS num FROM lq.kept k "
     "  WHERE k.a > (SELECT count(*) - 1 FROM lq.vf(1)) WITH LOCAL CHECK OPTION; "
     "COMMENT ON VIEW lq.\"V w\" IS 'looped'; "
     "COMMENT ON COLUMN lq.\"V w\".num IS 'a number'; "
     "CREATE VIEW lq.reader AS SELECT num FROM lq.\"V w\"; "
     "CREATE OR REPLACE FUNCTION lq.vf(n int) RETURNS SETOF int LANGUAGE sql "
     "  BEGIN ATOMIC SELECT count(*)::int + n FROM lq.\"V w\"; END;",
     nullptr},
    // A materialized view has no placeholder form: the loop stays and fails by name.
    {"matview_function",
     "CREATE TABLE kept (a int); "
     "CREATE FUNCTION mf() RETURNS SETOF int LANGUAGE sql AS 'SELECT 1'; "
     "CREATE MATERIALIZED VIEW mv AS SELECT * FROM mf(); "
     "CREATE OR REPLACE FUNCTION mf() RETURNS SETOF int LANGUAGE sql "
     "  BEGIN ATOMIC SELECT count(*)::int FROM mv; END;",
     "dependency loop among: function mf(), materialized view mv"},
};

// A repaired loop's script restores into an empty database that PostgreSQL's dump prints as the
// source, with the same rows. A loop left fails the run by name (the objects outside it not
// named) rather than finish with a script that cannot restore, and leaves no script.
TEST(PlanLoops, RepairedRoundTripsOrTheRunFailsByName) {
    for (const loop_case &c : k_loops) {
        SCOPED_TRACE(c.tag);
        loop_scratch s(c.tag);
        ASSERT_NO_FATAL_FAILURE(load_sql(s, c.sql));
        dump_outcome dump = run_dump(test_config_super(
            s.source, "\"out_path\":" + json_str(s.script) + ",\"schemas\":[\"*\"]"));
        if (c.failure) {
            ASSERT_EQ(dump.state, SESSION_FAILED) << dump.start_error << dump.result;
            EXPECT_NE(dump.result.find(c.failure), std::string::npos) << dump.result;
            EXPECT_EQ(dump.result.find("kept"), std::string::npos) << dump.result;
            EXPECT_FALSE(file_exists(s.script));
            continue;
        }
        ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
        test_create_database(s.restored, "TEMPLATE template0 ENCODING 'UTF8'");
        const std::string failure = oracle_restore(s.restored, s.script);
        ASSERT_TRUE(failure.empty()) << failure << "\n" << read_file(s.script);
        oracle_result r = oracle_compare(s.source, s.restored);
        EXPECT_GT(r.relations, 0) << "nothing was compared";
        for (const std::string &fault : r.faults) ADD_FAILURE() << fault;
    }
}

}  // namespace
