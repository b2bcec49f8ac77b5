// Cancelling restores at moments spread over a whole run (scan, connect, statements, COPY rows,
// the end) and while Queries wait behind one held up by a lock: a cancelled run answers
// "cancelled", leaves the database as it was (or gone, when the run was to create it), has closed
// its connection and holds no descriptor. A run that finished before the cancel is complete.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "resource_use.h"
#include "restore_run.h"

namespace {

using clock_type = std::chrono::steady_clock;

bool gone_within(const std::string &db, std::chrono::seconds limit) {
    auto t0 = clock_type::now();
    while (backends_of(db) != 0) {
        if (clock_type::now() - t0 > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class CancelRestore : public ::testing::TestWithParam<bool> {};

TEST_P(CancelRestore, CancelledRunLeavesTheDatabaseAsItWas) {
    const bool create = GetParam();
    const std::string db = create ? "restore_cancel_create" : "restore_cancel_existing";
    const std::string path = dump_path(db);
    write_file(path, long_script());
    const std::string extra = create ? "\"create_database\":true" : "";
    auto prepare = [&] {
        test_drop_database(db);
        if (!create) test_create_database(db);
    };

    // Two runs, uncancelled, give the span to spread the cancels over: the shorter, since a
    // first run on a loaded machine can take far longer than the ones after it. A round that
    // finishes before its cancel shortens it further.
    std::chrono::microseconds span = std::chrono::microseconds::max();
    for (int i = 0; i < 2; i++) {
        prepare();
        auto t0 = clock_type::now();
        dump_outcome full = run_restore(db, path, extra);
        auto took = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0);
        if (took < span) span = took;
        ASSERT_EQ(full.state, SESSION_DONE) << full.result;
        EXPECT_EQ(user_relations(db), "big:r,big_pkey:i,last:r\n");
    }

    std::thread([] {}).join();
    int fds = proc_entries("fd");
    std::mt19937 rng(20240611u + create);
    const int rounds = 10;
    int cancelled = 0;
    for (int i = 0; i < rounds; i++) {
        prepare();
        // Spread over the run and a little past it, so that the last ones may land too late.
        auto at = span * i / (rounds - 2) + std::chrono::microseconds(rng() % 20000);
        int slot = relsnap_start(test_config_super(db, "\"in_path\":" + json_str(path) +
                                                           (create ? "," + extra : ""))
                                     .c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        std::this_thread::sleep_for(at);
        relsnap_cancel(slot);
        int state = dump_wait(slot);
        std::string result = relsnap_result(slot);
        relsnap_free(slot);
        SCOPED_TRACE("cancel after " + std::to_string(at.count()) + " us of " +
                     std::to_string(span.count()));
        if (state == SESSION_DONE) {
            EXPECT_EQ(user_relations(db), "big:r,big_pkey:i,last:r\n");
            // The run took less than the measured span (the machine got quieter, say): the later
            // rounds spread over what it took at most, so that they still land inside it.
            if (at < span) span = at;
            continue;
        }
        cancelled++;
        EXPECT_EQ(state, SESSION_CANCELLED);
        EXPECT_EQ(result, "{\"ok\":false,\"error\":\"cancelled\"}");
        if (create) {
            EXPECT_FALSE(database_exists(db));
        } else {
            EXPECT_TRUE(gone_within(db, std::chrono::seconds(5))) << "the restore's backend stays";
            EXPECT_EQ(user_relations(db), "\n");
        }
    }
    EXPECT_GE(cancelled, rounds / 2);
    EXPECT_EQ(proc_entries("fd"), fds);
    test_drop_database(db);
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Targets, CancelRestore, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "created" : "existing";
                         });

// The first Query waits for a lock while the next ones are on their way behind it: the cancel
// still ends the run at once, and nothing of the script stays.
TEST(CancelRestoreInFlight, CancelWhileQueriesAreOnTheirWay) {
    const std::string db = "restore_cancel_in_flight", path = dump_path(db);
    test_drop_database(db);
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE TABLE held (x int)"), 0);
    std::string script = "CREATE TABLE a (x int, t text);\nINSERT INTO held VALUES (1);\n";
    for (int i = 0; i < 20000; i++)
        script += "INSERT INTO a VALUES (" + std::to_string(i) + ", '" + std::string(200, 'x') + "');\n";
    write_file(path, script);
    background_psql holder;
    holder.start(db, "BEGIN; LOCK TABLE held IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600)",
                 "relsnap_holder_" + db);
    ASSERT_TRUE(await_output(db, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                                 "l.relation WHERE c.relname = 'held' AND l.granted",
                             "1"));
    int slot = relsnap_start(test_config_super(db, "\"in_path\":" + json_str(path)).c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    EXPECT_TRUE(await_output(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = " +
                                     sql_lit(db) + " AND wait_event_type = 'Lock' AND "
                                     "query LIKE '%CREATE TABLE a (x int%'",
                             "1"));
    auto t0 = clock_type::now();
    relsnap_cancel(slot);
    EXPECT_EQ(dump_wait(slot), SESSION_CANCELLED);
    EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(std::string(relsnap_result(slot)), "{\"ok\":false,\"error\":\"cancelled\"}");
    relsnap_free(slot);
    // Gone while the lock is still held: its wait was cancelled, not waited out.
    EXPECT_TRUE(await_output(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = " +
                                     sql_lit(db) + " AND pid <> pg_backend_pid() AND "
                                     "application_name <> " + sql_lit(holder.app),
                             "0"))
        << "the restore's backend stays";
    holder.end();
    EXPECT_EQ(user_relations(db), "held:r\n");
    EXPECT_EQ(test_psql_output(db, "SELECT count(*) FROM held"), "0\n");
    test_drop_database(db);
    unlink(path.c_str());
}

}  // namespace
