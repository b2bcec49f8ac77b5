// A run's sessions are its own, whatever the role and the database set: a role whose statements
// may take 20 ms, whose idle transactions may last 20 ms and whose locks may wait 1 ms dumps a
// table whose rows take far longer to read (with one connection and with readers beside it),
// and restores the script. Every connection shows the document's application_name (by default
// "relsnap") to the server, a name of quotes and backslashes byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "test_server.h"

namespace {

const std::string LIMITED = "relsnap_limited_" + std::to_string(getpid());

// 300,000 rows with a key: reading them, and building the key in the restore, take far longer
// than the role's 20 ms.
class OwnSession : public ::testing::TestWithParam<int> {
  protected:
    std::string db, restored, out;

    void SetUp() override {
        db = "dump_own_session_" + std::to_string(GetParam());
        restored = db + "_restored";
        out = dump_path(db);
        ASSERT_EQ(test_psql("postgres", "CREATE ROLE " + LIMITED + " LOGIN SUPERUSER; ALTER ROLE " +
                                            LIMITED + " SET statement_timeout = '20ms'; ALTER ROLE " +
                                            LIMITED + " SET lock_timeout = '1ms'; ALTER ROLE " +
                                            LIMITED +
                                            " SET idle_in_transaction_session_timeout = '20ms'"),
                  0);
        test_create_database(db);
        ASSERT_EQ(test_psql(db, "CREATE TABLE big (id int PRIMARY KEY, t text); INSERT INTO big "
                                "SELECT g, md5(g::text) FROM generate_series(1, 300000) g"),
                  0);
    }
    void TearDown() override {
        test_drop_database(db);
        test_drop_database(restored);
        test_psql("postgres", "DROP ROLE IF EXISTS " + LIMITED);
        unlink(out.c_str());
    }
};

TEST_P(OwnSession, RoleTimeLimitsDoNotEndTheRun) {
    const std::string jobs = ",\"jobs\":" + std::to_string(GetParam());
    dump_outcome dumped =
        run_dump(test_config(LIMITED, "", db, "\"out_path\":" + json_str(out) + jobs));
    EXPECT_EQ(dumped.state, SESSION_DONE) << dumped.result;
    EXPECT_EQ(json_number(dumped.result, "rows"), 300000) << dumped.result;
    // The restore is checked on its own even when the dump failed.
    if (dumped.state != SESSION_DONE) {
        ASSERT_EQ(run_dump(test_config_super(db, "\"out_path\":" + json_str(out))).state,
                  SESSION_DONE);
    }
    const std::string members = "\"in_path\":" + json_str(out) + ",\"create_database\":true";
    dump_outcome restore = run_dump(test_config(LIMITED, "", restored, members));
    ASSERT_EQ(restore.state, SESSION_DONE) << restore.result;
    EXPECT_EQ(test_psql_output(restored, "SELECT count(*), sum(id) FROM big"),
              "300000|45000150000\n");
    EXPECT_EQ(test_psql_output(restored, "SELECT count(*) FROM pg_index WHERE indisprimary AND "
                                         "indrelid = 'big'::regclass"),
              "1\n");
}

INSTANTIATE_TEST_SUITE_P(Jobs, OwnSession, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return "jobs_" + std::to_string(p.param);
                         });

struct name_case {
    const char *what;
    std::string member;  // the document's application_name member, or empty
    std::string shown;   // what pg_stat_activity shows for the run's connection
};

// While a dump waits for a lock that the test holds, the server shows its connection under the
// document's name.
TEST(OwnSessionName, ServerShowsTheApplicationName) {
    const std::string odd = "it's \"odd\"; \\ $$ --x";
    const name_case cases[] = {
        {"default", "", "relsnap"},
        {"odd bytes", ",\"application_name\":" + json_str(odd), odd},
    };
    const std::string db = "dump_own_session_name";
    const std::string out = dump_path(db);
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE TABLE held (id int)"), 0);
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.what);
        table_lock holder(db, "held");
        ASSERT_EQ(holder.error, "");
        const int slot =
            relsnap_start(test_config_super(db, "\"out_path\":" + json_str(out) + c.member).c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        EXPECT_TRUE(await_output("postgres",
                                 "SELECT application_name FROM pg_stat_activity WHERE datname = " +
                                     sql_lit(db) + " AND wait_event_type = 'Lock'",
                                 c.shown));
        holder.release();
        EXPECT_EQ(dump_wait(slot), SESSION_DONE) << relsnap_result(slot);
        relsnap_free(slot);
    }
    unlink(out.c_str());
    test_drop_database(db);
}

}  // namespace
