// A dump that waits on the server (here: on a table lock that another session holds) still ends
// within a second of relsnap_cancel or relsnap_free, and its backend stops waiting too: the
// worker sends the server a CancelRequest rather than leaving it queued for the lock. Its
// elapsed time keeps moving while it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "client/client.h"
#include "dump_run.h"
#include "test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Backends of the database that wait for a lock, as the server counts them.
int lock_waiters(const std::string &db) {
    std::string n = test_psql_output(
        "postgres", "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                    "datname = " + sql_lit(db));
    return atoi(n.c_str());
}

class CancelWaits : public ::testing::TestWithParam<bool> {};

TEST_P(CancelWaits, DumpWaitingOnALockEndsWithinASecond) {
    const bool by_free = GetParam();
    const std::string db = by_free ? "cancel_waits_free" : "cancel_waits_cancel";
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE TABLE held (id int); INSERT INTO held VALUES (1)"), 0);

    table_lock holder(db, "held");
    ASSERT_EQ(holder.error, "");

    std::string out = dump_path(db);
    int slot = relsnap_start(test_config_super(db, "\"out_path\":" + json_str(out)).c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    auto waited = clock_type::now();
    while (lock_waiters(db) == 0 && clock_type::now() - waited < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(lock_waiters(db), 1) << "the dump never waited for the lock";
    // The time of a waiting dump keeps moving, though no row does.
    long long before = json_number(relsnap_progress(slot), "elapsed_ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(json_number(relsnap_progress(slot), "elapsed_ms") - before, 250);

    auto t0 = clock_type::now();
    if (by_free) {
        relsnap_free(slot);
    } else {
        relsnap_cancel(slot);
        while (relsnap_status(slot) == SESSION_STARTING || relsnap_status(slot) == SESSION_DUMPING)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double took = std::chrono::duration<double>(clock_type::now() - t0).count();
    EXPECT_LT(took, 1.0);
    if (!by_free) {
        EXPECT_STREQ(relsnap_result(slot), "{\"ok\":false,\"error\":\"cancelled\"}");
        relsnap_free(slot);
    }
    // The lock is still held, so only the CancelRequest can have ended the backend's wait.
    auto t1 = clock_type::now();
    while (lock_waiters(db) != 0 && clock_type::now() - t1 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lock_waiters(db), 0);
    holder.release();
    unlink(out.c_str());
    test_drop_database(db);
}

INSTANTIATE_TEST_SUITE_P(ByCancelAndByFree, CancelWaits, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "free" : "cancel"; });

}  // namespace
