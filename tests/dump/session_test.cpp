// The session record's helpers: the failure report's order, cut and state (cancelled once the
// host has cancelled), and the text fields that always keep their terminator in the last byte.
#include <gtest/gtest.h>

#include <string>

#include "common/clock.h"
#include "dump_job_fixture.h"

TEST(Session, WorkerFailCutsTextAndSetsState) {
    test_dump_job s;
    s.progress.state = SESSION_DUMPING;
    std::string text(600, 'e');
    worker_fail(&s.job, text.c_str());
    EXPECT_EQ(std::string(s.progress.error_text), std::string(511, 'e'));
    EXPECT_EQ(s.progress.state, SESSION_FAILED);
}

// A failure that comes once the host has cancelled the run (a read that the cancel flag failed,
// wherever it was) ends it as cancelled; the first failure's state stays.
TEST(Session, WorkerFailAfterACancelEndsCancelled) {
    struct fail_case {
        int32_t cancelled_before;
        int32_t state;
    } cases[] = {{0, SESSION_FAILED}, {1, SESSION_CANCELLED}};
    for (const fail_case &c : cases) {
        test_dump_job s;
        s.progress.state = SESSION_STARTING;
        s.progress.cancel_requested = c.cancelled_before;
        worker_fail(&s.job, "cancelled");
        s.progress.cancel_requested = 1;
        worker_fail(&s.job, "later");
        EXPECT_EQ(s.progress.state, c.state) << c.cancelled_before;
        EXPECT_STREQ(s.progress.error_text, "cancelled");
    }
}

TEST(Session, TextFieldsKeepTheirTerminator) {
    job_progress s{};
    char out[SESSION_TABLE_CAP];
    for (size_t len : {size_t(0), size_t(5), size_t(127), size_t(128), size_t(200)}) {
        std::string name(len, 'n');
        shared_text_store(s.current_table, sizeof s.current_table, name.c_str(), name.size());
        shared_text_load(s.current_table, sizeof s.current_table, out);
        EXPECT_EQ(std::string(out), name.substr(0, 127)) << len;
        EXPECT_EQ(s.current_table[127], '\0');
    }
    // A shorter name after a longer one ends at its own terminator.
    shared_text_store(s.current_table, sizeof s.current_table, "ab", 2);
    shared_text_load(s.current_table, sizeof s.current_table, out);
    EXPECT_STREQ(out, "ab");
}

TEST(Session, ClockIsMonotonicMilliseconds) {
    int64_t a = monotonic_ms(), b = monotonic_ms();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
}
