// The server's notices and warnings during a restore: each kept with the line of the statement
// it came from (also inside a Query of many statements), counted, the last few kept, in the
// progress while the run goes on (read from the host's thread) and in the result.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>

#include "restore_run.h"

namespace {

struct notice_case {
    const char *name;
    std::string script;
    bool single_transaction;
    long long count;
    std::string last;  // the last_notices array as the answer has it
};

void PrintTo(const notice_case &c, std::ostream *os) { *os << c.name; }

std::string drops(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += "DROP TABLE IF EXISTS gone_" + std::to_string(i) + ";\n";
    return s;
}

std::string skipped(int line, int table) {
    return "\"line " + std::to_string(line) + ": NOTICE:  table \\\"gone_" + std::to_string(table) +
           "\\\" does not exist, skipping\"";
}

const notice_case k_cases[] = {
    {"notice_and_warning_in_one_query",
     "CREATE TABLE a (x int);\nDROP TABLE IF EXISTS gone_1;\nINSERT INTO a VALUES (1);\n"
     "DO $$BEGIN RAISE WARNING 'careful'; END$$;\n",
     true, 2, "[" + skipped(2, 1) + ",\"line 4: WARNING:  careful\"]"},
    {"statement_by_statement",
     "CREATE TABLE a (x int);\n\n" + drops(1, 1) + "COPY a FROM stdin;\n1\n\\.\n" + drops(2, 2), false,
     2, "[" + skipped(3, 1) + "," + skipped(7, 2) + "]"},
    // Only the last eight are kept; the count goes on.
    {"more_than_are_kept", drops(1, 12), true, 12,
     "[" + skipped(5, 5) + "," + skipped(6, 6) + "," + skipped(7, 7) + "," + skipped(8, 8) + "," +
         skipped(9, 9) + "," + skipped(10, 10) + "," + skipped(11, 11) + "," + skipped(12, 12) + "]"},
    {"none", "CREATE TABLE a (x int);\n", true, 0, ""},
};

class Notices : public ::testing::TestWithParam<notice_case> {
  protected:
    std::string db, path;
    void SetUp() override {
        db = std::string("restore_notices_") + GetParam().name;
        path = dump_path(db);
        test_create_database(db);
    }
    void TearDown() override {
        test_drop_database(db);
        unlink(path.c_str());
    }
};

TEST_P(Notices, CountedAndKeptWithTheirLines) {
    const notice_case &c = GetParam();
    write_file(path, c.script);
    dump_outcome o = run_restore(db, path, std::string("\"single_transaction\":") +
                                              (c.single_transaction ? "true" : "false"));
    ASSERT_EQ(o.state, SESSION_DONE) << o.result;
    const std::string members =
        c.count == 0 ? "" : ",\"notices\":" + std::to_string(c.count) + ",\"last_notices\":" + c.last;
    // The notices end the result (the document has no unknown keys) and the last progress.
    const std::string end = members + "}";
    EXPECT_EQ(o.result.compare(o.result.size() - end.size(), end.size(), end), 0) << o.result;
    EXPECT_EQ(json_number(o.result, "notices"), c.count == 0 ? -1 : c.count) << o.result;
    EXPECT_NE(o.progress.find(members + "}"), std::string::npos) << o.progress;
}

INSTANTIATE_TEST_SUITE_P(Cases, Notices, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<notice_case> &p) { return p.param.name; });

// A notice shows in the progress as soon as it has come, while the run still waits on a later
// statement (an advisory lock the test holds).
TEST(NoticesWhileRunning, ShowInTheProgressAsTheyCome) {
    const std::string db = "restore_notices_running", path = dump_path(db);
    test_create_database(db);
    write_file(path, "DROP TABLE IF EXISTS gone_1;\nSELECT pg_advisory_xact_lock(727201);\n");
    const test_server_facts &t = test_server();
    pg_conn holder;
    ASSERT_EQ(pg_connect(&holder, t.host.c_str(), t.port, t.superuser.c_str(), "", db.c_str()), 0)
        << holder.error;
    char locked[8];
    ASSERT_EQ(pg_query_single(&holder, "SELECT pg_advisory_lock(727201)", locked, sizeof locked), 0);
    int slot = relsnap_start(test_config_super(db, "\"in_path\":" + json_str(path)).c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    // Bounded polling: the run cannot end before the lock is given up.
    std::string progress;
    for (long polls = 0; polls < 5000000 && json_number(progress = relsnap_progress(slot),
                                                        "notices") < 1;
         polls++)
        std::this_thread::yield();
    EXPECT_LE(relsnap_status(slot), SESSION_DUMPING) << progress;
    EXPECT_NE(progress.find(",\"notices\":1,\"last_notices\":[" + skipped(1, 1) + "]}"),
              std::string::npos)
        << progress;
    pg_close(&holder);
    EXPECT_EQ(dump_wait(slot), SESSION_DONE) << relsnap_result(slot);
    relsnap_free(slot);
    test_drop_database(db);
    unlink(path.c_str());
}

}  // namespace
