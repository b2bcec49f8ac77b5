// A restore runs in a session of its own, whatever the database and the role set: relsnap's
// script restores into a database whose default search_path names a schema holding objects of
// the same names as the script's (its unqualified names are public's), and a role whose locks may
// wait 1 ms restores a script that waits for a lock the test holds, its connection shown to the
// server under the document's application_name meanwhile.
#include <gtest/gtest.h>

#include <string>

#include "restore_run.h"

namespace {

TEST(RestoreOwnSession, ScriptSetsItsSearchPath) {
    const std::string source = "restore_search_path_source", target = "restore_search_path";
    const std::string path = dump_path(source);
    test_create_database(source);
    ASSERT_EQ(test_psql(source, "CREATE TYPE mood AS ENUM ('calm', 'busy'); "
                                "CREATE TABLE t (id serial PRIMARY KEY, m mood); "
                                "CREATE FUNCTION twice(int) RETURNS int LANGUAGE sql "
                                "AS 'SELECT $1 * 2'; "
                                "CREATE TABLE u (id int REFERENCES t, v int DEFAULT twice(21)); "
                                "INSERT INTO t (m) VALUES ('calm'), ('busy'); "
                                "INSERT INTO u (id) VALUES (2)"),
              0);
    // The traps: objects of the same names in the schema that the database's search_path names.
    test_create_database(target);
    ASSERT_EQ(test_psql(target, "CREATE SCHEMA app; CREATE TYPE app.mood AS ENUM ('other'); "
                                "CREATE TABLE app.t (id int); CREATE SEQUENCE app.t_id_seq; "
                                "CREATE FUNCTION app.twice(int) RETURNS int LANGUAGE sql "
                                "AS 'SELECT 0'; ALTER DATABASE " + target +
                                " SET search_path = app"),
              0);
    ASSERT_EQ(run_dump(test_config_super(source, "\"out_path\":" + json_str(path))).state,
              SESSION_DONE);
    dump_outcome o = run_restore(target, path);
    EXPECT_EQ(o.state, SESSION_DONE) << o.result;
    const char *rows = "SELECT string_agg(t.id || ':' || t.m || ':' || coalesce(u.v, 0), ',' "
                       "ORDER BY t.id) FROM public.t LEFT JOIN public.u ON u.id = t.id";
    EXPECT_EQ(test_psql_output(target, rows), test_psql_output(source, rows));
    EXPECT_EQ(test_psql_output(target, "SELECT count(*) FROM app.t"), "0\n");
    EXPECT_EQ(test_psql_output(target, "SELECT nextval('public.t_id_seq')"), "3\n");
    unlink(path.c_str());
    test_drop_database(source);
    test_drop_database(target);
}

TEST(RestoreOwnSession, RoleLockTimeoutAndApplicationName) {
    const std::string db = "restore_own_lock", path = dump_path(db);
    const std::string role = "relsnap_lock_limited_" + std::to_string(getpid());
    const std::string name = "relsnap restore 'x\" \\";
    ASSERT_EQ(test_psql("postgres", "CREATE ROLE " + role + " LOGIN SUPERUSER; ALTER ROLE " + role +
                                        " SET lock_timeout = '1ms'"),
              0);
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE TABLE held (id int)"), 0);
    write_file(path, "INSERT INTO held VALUES (1);\n");
    table_lock holder(db, "held");
    ASSERT_EQ(holder.error, "");
    const std::string doc = test_config(role, "", db,
                                        "\"in_path\":" + json_str(path) +
                                            ",\"application_name\":" + json_str(name));
    const int slot = relsnap_start(doc.c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    EXPECT_TRUE(await_output("postgres",
                             "SELECT application_name FROM pg_stat_activity WHERE datname = " +
                                 sql_lit(db) + " AND wait_event_type = 'Lock'",
                             name));
    holder.release();
    EXPECT_EQ(dump_wait(slot), SESSION_DONE) << relsnap_result(slot);
    relsnap_free(slot);
    EXPECT_EQ(test_psql_output(db, "SELECT count(*) FROM held"), "1\n");
    unlink(path.c_str());
    test_drop_database(db);
    test_psql("postgres", "DROP ROLE IF EXISTS " + role);
}

}  // namespace
