// Cancelling restores at moments spread over a whole run (scan, connect, statements, COPY rows,
// the end): a cancelled run answers "cancelled", leaves the database exactly as it was (or not
// there at all, when the run was to create it), has closed its connection, and holds no
// descriptor afterwards. A run that finished before the cancel landed is complete.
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

    // A first run, uncancelled, gives the span to spread the cancels over.
    prepare();
    auto t0 = clock_type::now();
    dump_outcome full = run_restore(db, path, extra);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - t0);
    ASSERT_EQ(full.state, SESSION_DONE) << full.result;
    EXPECT_EQ(user_relations(db), "big:r,big_pkey:i,last:r\n");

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

}  // namespace
