// How a parallel run cuts a table into ranges of pages: whole when it is small, one page or read
// by a server without ranges; in ranges of about the chunk of its whole size (its TOAST
// included) otherwise, finer once the run's work left is within its tail. The ranges always
// follow each other from page 0, the last one open-ended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump/parallel.h"

namespace {

struct cut_case {
    const char *what;
    par_cut cut;
    std::vector<int64_t> lengths;  // of the ranges but the last; empty: read whole
};

}  // namespace

TEST(ParallelCut, RangesFollowEachOtherAndNarrowInTheTail) {
    const cut_case cases[] = {
        {"within one chunk", {100, 100, 0, 100, 0}, {}},
        {"a server without ranges", {100, 1000, 0, 0, 0}, {}},
        {"one page of large values", {1, 1000, 0, 10, 0}, {}},
        {"chunks of its own pages", {100, 100, 1000, 10, 40}, std::vector<int64_t>(9, 10)},
        {"one page per range when its TOAST is most of it", {10, 1000, 1000, 100, 0},
         std::vector<int64_t>(9, 1)},
        {"a last chunk of what is left", {95, 95, 1000, 10, 0}, std::vector<int64_t>(9, 10)},
        // The run's last 40 pages: ranges of a quarter chunk from page 60 on.
        {"its end in the tail", {100, 100, 0, 10, 40},
         [] {
             std::vector<int64_t> v(6, 10);
             v.insert(v.end(), 19, 2);
             return v;
         }()},
        // 30 pages of the tail in the tables after it: from page 90 on.
        {"the tail mostly after it", {100, 100, 30, 10, 40},
         [] {
             std::vector<int64_t> v(9, 10);
             v.insert(v.end(), 4, 2);
             return v;
         }()},
        {"all of it in the tail, twice its own pages by size", {50, 100, 0, 10, 1000},
         std::vector<int64_t>(49, 1)},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t n = par_cut_table(&c.cut, 7, nullptr);
        std::vector<par_task> tasks(size_t(n) + 1);
        tasks[size_t(n)].relation = -99;
        ASSERT_EQ(par_cut_table(&c.cut, 7, tasks.data()), n);
        EXPECT_EQ(tasks[size_t(n)].relation, -99) << "written past the count";
        if (c.lengths.empty()) {
            ASSERT_EQ(n, 1);
            EXPECT_EQ(tasks[0].first_page, -1);
            EXPECT_EQ(tasks[0].end_page, -1);
            EXPECT_TRUE(tasks[0].last);
            EXPECT_EQ(tasks[0].reader, -1);
            continue;
        }
        ASSERT_EQ(size_t(n), c.lengths.size() + 1);
        int64_t at = 0;
        for (int32_t k = 0; k < n; k++) {
            const par_task &t = tasks[size_t(k)];
            EXPECT_EQ(t.relation, 7);
            EXPECT_EQ(t.chunk, k);
            EXPECT_EQ(t.reader, -1);
            EXPECT_EQ(t.first_page, at) << "range " << k;
            EXPECT_EQ(t.last, k + 1 == n) << "range " << k;
            if (k + 1 == n) {
                EXPECT_EQ(t.end_page, -1);
                EXPECT_LT(t.first_page, c.cut.pages);
            } else {
                EXPECT_EQ(t.end_page - t.first_page, c.lengths[size_t(k)]) << "range " << k;
                at = t.end_page;
            }
        }
    }
}
