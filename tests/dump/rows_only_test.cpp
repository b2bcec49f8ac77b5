// Rows without the schema, restored into tables that exist: with disable_triggers the script
// turns each table's triggers off around its rows, so that neither a row trigger nor a foreign
// key sees the rows come in table by table; without it they fire as on any insert.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "test_server.h"

namespace {

// A row trigger that notes each insert, and a table whose rows refer to each other: the row
// read first names one read after it, in a statement of its own (a key is checked at the end of
// each statement).
const char *const k_schema =
    "CREATE TABLE log (what text);"
    "CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql AS "
    "$$BEGIN INSERT INTO log VALUES (TG_TABLE_NAME); RETURN NEW; END$$;"
    "CREATE TABLE noted (id int);"
    "CREATE TRIGGER noted_rows AFTER INSERT ON noted FOR EACH ROW EXECUTE FUNCTION note();"
    "CREATE TABLE tree (id int PRIMARY KEY, parent int REFERENCES tree);";
const char *const k_rows = "INSERT INTO noted VALUES (1), (2); DELETE FROM log;";
const char *const k_tree_rows =
    "INSERT INTO tree VALUES (1, NULL), (2, 1); UPDATE tree SET parent = 2 WHERE id = 1;";

struct rows_case {
    const char *name;
    bool disable;
    bool with_tree;       // tree holds its rows
    const char *failure;  // what the restore fails with, or nullptr when it succeeds
    const char *log;      // the log's rows after the restore
};

class RowsOnlyTriggers : public ::testing::TestWithParam<rows_case> {};

TEST_P(RowsOnlyTriggers, RestoreIntoTheSchema) {
    const rows_case &c = GetParam();
    const std::string src = std::string("rows_only_src_") + c.name,
                      dst = std::string("rows_only_dst_") + c.name;
    scratch_dir dir;
    const std::string script = dir / "rows.sql";
    test_create_database(src);
    test_create_database(dst);
    ASSERT_EQ(test_psql(src, k_schema), 0);
    ASSERT_EQ(test_psql(dst, k_schema), 0);
    ASSERT_EQ(test_psql(src, std::string(k_rows) + (c.with_tree ? k_tree_rows : "")), 0);
    dump_outcome d = run_dump(test_config_super(
        src, "\"out_path\":" + json_str(script) + ",\"include_schema\":false,"
                 "\"rows_per_insert\":1" +
                 (c.disable ? ",\"disable_triggers\":true" : "")));
    ASSERT_EQ(d.state, SESSION_DONE) << d.result;
    const std::string rows = read_file(script);
    EXPECT_EQ(rows.find("ALTER TABLE \"noted\" DISABLE TRIGGER ALL;\nINSERT INTO \"noted\"") !=
                  std::string::npos,
              c.disable)
        << rows;

    dump_outcome r = run_dump(test_config_super(dst, "\"in_path\":" + json_str(script)));
    if (c.failure) {
        EXPECT_EQ(r.state, SESSION_FAILED) << r.result;
        EXPECT_NE(r.result.find(c.failure), std::string::npos) << r.result;
    } else {
        EXPECT_EQ(r.state, SESSION_DONE) << r.result;
        EXPECT_EQ(test_psql_output(dst, "SELECT count(*) FROM noted"), "2\n");
        EXPECT_EQ(test_psql_output(dst, "SELECT count(*) FROM tree"), c.with_tree ? "2\n" : "0\n");
    }
    EXPECT_EQ(test_psql_output(dst, "SELECT coalesce(string_agg(what, ','), '') FROM log"),
              std::string(c.log) + "\n");
    // Every trigger is on again after the rows.
    EXPECT_EQ(test_psql_output(dst, "SELECT count(*) FROM pg_trigger WHERE tgenabled <> 'O'"),
              "0\n");
    test_drop_database(src);
    test_drop_database(dst);
}

INSTANTIATE_TEST_SUITE_P(
    cases, RowsOnlyTriggers,
    ::testing::Values(rows_case{"trigger_fires", false, false, nullptr, "noted,noted"},
                      rows_case{"trigger_quiet", true, false, nullptr, ""},
                      rows_case{"key_refuses", false, true, "violates foreign key constraint", ""},
                      rows_case{"key_quiet", true, true, nullptr, ""}),
    [](const ::testing::TestParamInfo<rows_case> &p) { return std::string(p.param.name); });

}  // namespace
