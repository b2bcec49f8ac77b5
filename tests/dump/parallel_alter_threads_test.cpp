// A parallel dump beside a loop of ALTER TABLEs on its tables: an ALTER waits for the dump's
// locks, and every lock a reader's connection then asks for queues behind that ALTER. Nothing
// the readers run may wait for such a lock while the session's connection waits for them, or
// neither the dump nor the ALTERs would ever end: each run ends, done (with a script that
// restores) or failed with the server's text, and so does the loop. A catalog query that a
// reader would have to wait for is read by the session's connection instead.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "dump_run.h"
#include "relsnap.h"
#include "test_server.h"

namespace {

// A run still going after this long is taken as hung, and cancelled so that the test ends.
constexpr auto k_hang_bound = std::chrono::seconds(30);

}  // namespace

TEST(ParallelAlter, AlterLoopBesideEightJobsEndsAndSoDoTheRuns) {
    enum { TABLES = 40, DUMPS = 12, ALTERS = 1000 };
    const std::string db = "par_alter_" + std::to_string(getpid());
    const std::string restored = db + "_restored";
    const std::string out = dump_path(db);
    test_create_database(db);
    std::string setup;
    for (int i = 0; i < TABLES; i++) {
        const std::string t = "t" + std::to_string(i);
        setup += "CREATE TABLE " + t + " (id int PRIMARY KEY, x int DEFAULT 1); INSERT INTO " + t +
                 " SELECT g FROM generate_series(1, 200) g;";
    }
    ASSERT_EQ(test_psql(db, setup), 0);
    background_psql changer;
    changer.start(db,
                  "DO $$ BEGIN FOR i IN 1.." + std::to_string(ALTERS) +
                      " LOOP ALTER TABLE t" + std::to_string(TABLES / 2) +
                      " DROP COLUMN x, ADD COLUMN x int DEFAULT 2; COMMIT; END LOOP; END $$",
                  "relsnap_changer_" + db);
    const std::string config = test_config_super(
        db, "\"out_path\":" + json_str(out) + ",\"jobs\":8,\"chunk_pages\":1");
    int done = 0, failed = 0;
    for (int i = 0; i < DUMPS; i++) {
        const auto t0 = std::chrono::steady_clock::now();
        int slot = relsnap_start(config.c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        int st;
        bool hung = false;
        while ((st = relsnap_status(slot)) == SESSION_STARTING || st == SESSION_DUMPING) {
            if (!hung && std::chrono::steady_clock::now() - t0 > k_hang_bound) {
                hung = true;
                relsnap_cancel(slot);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::string result = relsnap_result(slot);
        relsnap_free(slot);
        ASSERT_FALSE(hung) << "run " << i << " hung: " << result;
        if (st == SESSION_DONE) {
            done++;
            test_create_database(restored);
            EXPECT_EQ(test_psql_file(restored, out), 0) << "run " << i;
            test_drop_database(restored);
        } else {
            failed++;
            EXPECT_EQ(st, SESSION_FAILED) << result;
            EXPECT_EQ(result.rfind("{\"ok\":false,\"error\":\"ERROR: ", 0), 0u) << result;
        }
    }
    // The loop ends by itself once no dump holds it up.
    EXPECT_TRUE(await_output(db, "SELECT count(*) FROM pg_stat_activity WHERE application_name = " +
                                     sql_lit("relsnap_changer_" + db),
                             "0"));
    EXPECT_EQ(changer.wait(), 0);
    std::cout << done << " of " << int(DUMPS) << " runs done, " << failed << " failed\n";
    unlink(out.c_str());
    test_drop_database(db);
}

// A catalog query that a reader cannot run without waiting for a lock (a rule's definition
// locks the table it writes to, here one of another schema held by another session) is given
// back to the session's connection, which waits for the lock itself: once the holder ends, the
// run is done, with the script that one connection writes.
TEST(ParallelAlter, QueryAReaderGivesBackIsReadByTheSession) {
    const std::string db = "par_give_back_" + std::to_string(getpid());
    const std::string one = dump_path(db + "_one"), eight = dump_path(db + "_eight");
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE SCHEMA other; CREATE TABLE other.log (id int);"
                            "CREATE TABLE t (id int); INSERT INTO t VALUES (1), (2);"
                            "CREATE RULE r AS ON INSERT TO t DO ALSO INSERT INTO other.log "
                            "VALUES (new.id)"),
              0);
    dump_outcome first = run_dump(test_config_super(db, "\"out_path\":" + json_str(one)));
    ASSERT_EQ(first.state, SESSION_DONE) << first.result;
    background_psql holder;
    holder.start(db, "BEGIN; LOCK TABLE other.log IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600)",
                 "relsnap_hold_" + db);
    ASSERT_TRUE(await_output(db, "SELECT count(*) FROM pg_locks WHERE relation = "
                                 "'other.log'::regclass AND mode = 'AccessExclusiveLock' AND "
                                 "granted",
                             "1"));
    int slot = relsnap_start(
        test_config_super(db, "\"out_path\":" + json_str(eight) + ",\"jobs\":8").c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    EXPECT_TRUE(await_output(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = " +
                                     sql_lit(db) + " AND wait_event_type = 'Lock' AND query "
                                     "LIKE '%pg_get_ruledef%'",
                             "1"));
    holder.end();
    EXPECT_EQ(dump_wait(slot), SESSION_DONE) << relsnap_result(slot);
    relsnap_free(slot);
    EXPECT_EQ(read_file(eight), read_file(one));
    EXPECT_NE(read_file(one).find("CREATE RULE"), std::string::npos);
    unlink(one.c_str());
    unlink(eight.c_str());
    test_drop_database(db);
}
