// The session record's helpers: the failure report's order and cut, and the text fields that
// always keep their terminator in the last byte.
#include <gtest/gtest.h>

#include <string>

#include "dump/dump_internal.h"

TEST(Session, WorkerFailCutsTextAndSetsState) {
    dump_session s{};
    s.state = SESSION_DUMPING;
    std::string text(600, 'e');
    worker_fail(&s, text.c_str());
    EXPECT_EQ(std::string(s.error_text), std::string(511, 'e'));
    EXPECT_EQ(s.state, SESSION_FAILED);
}

TEST(Session, TextFieldsKeepTheirTerminator) {
    dump_session s{};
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
    int64_t a = now_ms(), b = now_ms();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
}
