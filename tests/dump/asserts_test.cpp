// The test builds check the invariants that the library states as asserts: a broken invariant
// stops the process there rather than going on. Each case breaks one on purpose, in a child
// process; a build with RELSNAP_ASSERTS off (a Release tree) has none to check.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "dump/dump_internal.h"
#include "memory_file.h"

namespace {

struct broken_invariant {
    const char *name;
    std::function<void()> breaks;
};

void terminal_state_changes() {
    job_progress s{};
    s.state = SESSION_DONE;
    state_store(&s, SESSION_FAILED);
}

void text_offset_past_the_arena() {
    catalog cat{};
    char arena[4] = "";
    cat.arena = arena;
    cat.arena_len = 1;
    std::printf("%s", cat_text(&cat, cat_str(3)));
}

void list_count_past_its_room() {
    cat_list<cat_dep> deps{};
    cat_dep one{};
    deps.at = &one;
    deps.count = 2;
    deps.cap = 1;
    (void)cat_push(&deps);
}

void arena_without_its_empty_text() {
    catalog cat{};
    char arena[8] = "x";
    cat.arena = arena;
    cat.arena_len = 2;
    cat.arena_cap = sizeof arena;
    bool failed = false;
    (void)cat_store(&cat, "y", 1, &failed);
}

void compressed_piece_into_a_plain_output() {
    memory_file out;
    job_progress s{};
    char buffer[16];
    dump_writer w{};
    w.out_fd = out.fd;
    w.session = &s;
    w.buffer = buffer;
    w.capacity = sizeof buffer;
    (void)dw_put_final(&w, "abc", 3, 3, true);
}

const broken_invariant k_cases[] = {
    {"a terminal state changes", terminal_state_changes},
    {"a text offset lies past the arena", text_offset_past_the_arena},
    {"a list counts more records than its room", list_count_past_its_room},
    {"the arena's first byte is not the empty text", arena_without_its_empty_text},
    {"a compressed piece goes to a plain output", compressed_piece_into_a_plain_output},
};

TEST(Asserts, EachBrokenInvariantStopsTheProcess) {
#if defined(RELSNAP_ASSERTS_OFF)
    GTEST_SKIP() << "built with RELSNAP_ASSERTS off";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto &c : k_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.breaks(), "Assertion");
    }
}

}  // namespace
