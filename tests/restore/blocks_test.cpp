// BEGIN ... COMMIT blocks in a script restored in one transaction: the server's own plain dump of
// large objects (their data written inside such a block) restores with the same data and
// comments, and a table of scripts shows what is folded into the run's transaction (and commits
// or rolls back with all of it) and what is still refused before anything is sent.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "restore_run.h"

namespace {

// Each large object: its oid, its data's digest and its comment.
std::string large_objects(const std::string &db) {
    return test_psql_output(
        db, "SELECT string_agg(m.oid::text || ':' || md5(pg_catalog.lo_get(m.oid)) || ':' || "
            "coalesce(pg_catalog.obj_description(m.oid, 'pg_largeobject'), '-'), ',' ORDER BY "
            "m.oid) FROM pg_catalog.pg_largeobject_metadata m");
}

TEST(LargeObjects, ServerDumpRestoresTheirDataAndComments) {
    const std::string source = "restore_blocks_lo_src", target = "restore_blocks_lo_dst",
                      by_statement = "restore_blocks_lo_one_by_one", script = dump_path(source);
    test_create_database(source);
    // More data than one write of the dump holds, bytes that need quoting, an empty object.
    ASSERT_EQ(test_psql(source,
                        "CREATE TABLE doc (id int, body oid);"
                        "SELECT pg_catalog.lo_from_bytea(70001, 'hello');"
                        "SELECT pg_catalog.lo_from_bytea(70002, pg_catalog.convert_to("
                        "repeat('a;''$$\\b', 20000), 'UTF8'));"
                        "SELECT pg_catalog.lo_create(70003);"
                        "COMMENT ON LARGE OBJECT 70003 IS 'it''s empty';"
                        "COMMENT ON LARGE OBJECT 70001 IS 'greeting';"
                        "INSERT INTO doc VALUES (1, 70001), (2, 70002);"),
              0);
    ASSERT_EQ(shell(pg_program("pg_dump", source) + " -f '" + script + "'"), 0);
    ASSERT_NE(read_file(script).find("\nBEGIN;\n"), std::string::npos);
    std::string want = large_objects(source);
    ASSERT_NE(want.find("70003:d41d8cd98f00b204e9800998ecf8427e:it's empty"), std::string::npos)
        << want;

    test_drop_database(target);
    dump_outcome o = run_restore(target, script, "\"create_database\":true");
    ASSERT_EQ(o.state, SESSION_DONE) << o.result;
    EXPECT_EQ(large_objects(target), want);
    EXPECT_EQ(test_psql_output(target, "SELECT string_agg(id || ':' || body, ',' ORDER BY id) "
                                       "FROM doc"),
              "1:70001,2:70002\n");

    // Run one by one the BEGIN and COMMIT are sent and counted; folded they are not.
    test_drop_database(by_statement);
    dump_outcome one_by_one = run_restore(by_statement, script,
                                          "\"create_database\":true,\"single_transaction\":false");
    ASSERT_EQ(one_by_one.state, SESSION_DONE) << one_by_one.result;
    EXPECT_EQ(large_objects(by_statement), want);
    EXPECT_EQ(json_number(o.result, "statements"), json_number(one_by_one.result, "statements") - 2)
        << o.result << one_by_one.result;

    for (const auto &db : {source, target, by_statement}) test_drop_database(db);
    unlink(script.c_str());
}

struct block_case {
    const char *name;
    std::string script;  // after the CREATE TABLE of a
    bool single_transaction;
    std::string error;   // the result's error text, empty when the run is done
    std::string rows;    // of a when it is done
    long long statements;
    std::string sqlstate = "";  // of a server's error
};

void PrintTo(const block_case &c, std::ostream *os) { *os << c.name; }

const std::string k_one = "INSERT INTO a VALUES (1);\n";
const std::string k_two = "INSERT INTO a VALUES (2);\n";

std::string refused(int line, const std::string &word) {
    return "line " + std::to_string(line) + ": " + word +
           " is not allowed in a single-transaction restore";
}

const block_case k_cases[] = {
    // Folded: neither is sent, the statements between run in the one transaction.
    {"block", "BEGIN;\n" + k_one + "COMMIT;\n" + k_two, true, "", "1,2", 3},
    {"every_plain_form",
     "START TRANSACTION;\n" + k_one + "END;\nbegin work;\n" + k_two +
         "commit transaction;\nBegin Transaction;\nINSERT INTO a VALUES (3);\nend work;\n",
     true, "", "1,2,3", 4},
    {"block_with_copy_rows_and_comments",
     "BEGIN /* lo */ ;\nCOPY a (x) FROM stdin;\n1\n\\.\n-- done\nCOMMIT -- now\n;\n" + k_two,
     true, "", "1,2", 3},
    // The block's COMMIT is not sent: a failure after it leaves nothing, its rows included.
    {"failure_after_a_block", "BEGIN;\n" + k_one + "COMMIT;\nSELECT 1/0;\n", true,
     "line 5: ERROR: division by zero", "", 0, "22012"},
    {"failure_inside_a_block", "BEGIN;\n" + k_one + "SELECT 1/0;\nCOMMIT;\n", true,
     "line 4: ERROR: division by zero", "", 0, "22012"},
    // Refused before anything is sent: folded, these would keep or commit what the script does
    // not.
    {"rollback_in_a_block", "BEGIN;\n" + k_one + "ROLLBACK;\n", true, refused(4, "ROLLBACK"), "", 0},
    {"abort_in_a_block", "BEGIN;\n" + k_one + "ABORT;\n", true, refused(4, "ABORT"), "", 0},
    {"nested_begin", "BEGIN;\nBEGIN;\n" + k_one + "COMMIT;\nCOMMIT;\n", true, refused(3, "BEGIN"),
     "", 0},
    {"second_commit", "BEGIN;\n" + k_one + "COMMIT;\nCOMMIT;\n", true, refused(5, "COMMIT"), "", 0},
    {"begin_with_options", "BEGIN ISOLATION LEVEL SERIALIZABLE;\n" + k_one + "COMMIT;\n", true,
     refused(2, "BEGIN"), "", 0},
    {"start_read_only", "START TRANSACTION READ ONLY;\n" + k_one + "COMMIT;\n", true,
     refused(2, "START"), "", 0},
    {"commit_and_chain", "BEGIN;\n" + k_one + "COMMIT AND CHAIN;\n" + k_two + "COMMIT;\n", true,
     refused(4, "COMMIT"), "", 0},
    {"prepare_in_a_block", "BEGIN;\n" + k_one + "PREPARE TRANSACTION 'p';\n", true,
     refused(4, "PREPARE"), "", 0},
    {"begin_not_ended", k_one + "BEGIN;\n" + k_two, true,
     "line 3: BEGIN without its COMMIT is not allowed in a single-transaction restore", "", 0},
    // Statement by statement they are sent as they stand.
    {"rollback_statement_by_statement", "BEGIN;\n" + k_one + "ROLLBACK;\n" + k_two, false, "",
     "2", 5},
};

class Blocks : public ::testing::TestWithParam<block_case> {
  protected:
    std::string db, path;
    void SetUp() override {
        db = std::string("restore_blocks_") + GetParam().name;
        path = dump_path(db);
        test_create_database(db);
    }
    void TearDown() override {
        test_drop_database(db);
        unlink(path.c_str());
    }
};

TEST_P(Blocks, FoldedIntoTheRunsTransactionOrRefused) {
    const block_case &c = GetParam();
    write_file(path, "CREATE TABLE a (x int);\n" + c.script);
    dump_outcome o = run_restore(db, path, std::string("\"single_transaction\":") +
                                              (c.single_transaction ? "true" : "false"));
    ASSERT_GE(o.slot, 0) << o.start_error;
    if (!c.error.empty()) {
        EXPECT_EQ(o.result, failure_json(c.error, c.sqlstate));
        EXPECT_EQ(user_relations(db), "\n");
        return;
    }
    ASSERT_EQ(o.state, SESSION_DONE) << o.result;
    EXPECT_EQ(test_psql_output(db, "SELECT string_agg(x::text, ',' ORDER BY x) FROM a"),
              c.rows + "\n");
    EXPECT_EQ(json_number(o.result, "statements"), c.statements) << o.result;
}

INSTANTIATE_TEST_SUITE_P(Cases, Blocks, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<block_case> &p) { return p.param.name; });

}  // namespace
