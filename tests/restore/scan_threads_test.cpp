// The scan that runs before anything is sent, on scripts of many pieces: what stops a run (a
// psql command, a transaction statement in one transaction, a lexer error) is found wherever it
// lies, at the end, in the middle and across the pieces the scan reads, with the same text and
// line as the pass that applies the script finds it; and a file that grows or shrinks after it
// was opened is scanned to its real end. No server: the scan sends nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "dump/dump_internal.h"
#include "dump_run.h"
#include "restore/restore_internal.h"

namespace {

constexpr size_t k_piece = SCAN_PIECE;

// Ordinary statements, COPY rows, comments and quoted text up to `size` bytes, then a comment
// that brings it to exactly `size` bytes.
std::string filler(size_t size) {
    std::string s;
    for (int i = 0; s.size() + 400 < size; i++) {
        switch (i % 4) {
        case 0: s += "INSERT INTO a VALUES (" + std::to_string(i) + ", 'it''s; \\connect');\n"; break;
        case 1: s += "CREATE FUNCTION f" + std::to_string(i) + "() RETURNS int AS $x$ SELECT 1; $x$ LANGUAGE sql;\n"; break;
        case 2: s += "/* a; \\connect\n comment */ -- more;\n"; break;
        default:
            s += "COPY a (x, t) FROM stdin;\n";
            for (int r = 0; r < 5; r++) s += std::to_string(r) + "\trow\\\\; \\connect\n";
            s += "\\.\n";
        }
    }
    size_t pad = size - s.size();  // at least 4: "--" and its line feed
    return s + "--" + std::string(pad - 3, 'x') + "\n";
}

// The script's line where byte `at` lies.
int64_t line_at(const std::string &s, size_t at) {
    return 1 + std::count(s.begin(), s.begin() + ptrdiff_t(at), '\n');
}

struct scan_case {
    const char *name;
    std::string script;
    bool one_transaction;
    std::string error;  // empty: the scan passes
};

void PrintTo(const scan_case &c, std::ostream *os) { *os << c.name; }

std::string at_line(const std::string &s, size_t at, const std::string &text) {
    return "line " + std::to_string(line_at(s, at)) + ": " + text;
}

std::vector<scan_case> cases() {
    std::vector<scan_case> v;
    const std::string big = filler(12 * k_piece + 100);
    v.push_back({"clean", big + "CREATE TABLE last ();\n", true, ""});
    v.push_back({"restrict_lines_across_pieces",
                 filler(3 * k_piece - 4) + "\\restrict abc\n" + filler(2 * k_piece - 6) +
                     "\\unrestrict abc\n" + filler(k_piece),
                 true, ""});
    v.push_back({"connect_at_the_end", big + "\\connect other\n", true,
                 at_line(big, big.size(), "psql command \\connect is not supported")});
    // The command's name lies in two pieces.
    std::string head = filler(5 * k_piece - 3);
    v.push_back({"connect_across_pieces", head + "\\connect other\n" + filler(6 * k_piece), false,
                 at_line(head, head.size(), "psql command \\connect is not supported")});
    head = filler(7 * k_piece - 2);
    v.push_back({"commit_across_pieces", head + "COMMIT;\n" + filler(3 * k_piece), true,
                 at_line(head, head.size(), "COMMIT is not allowed in a single-transaction restore")});
    v.push_back({"commit_statement_by_statement", head + "COMMIT;\n" + filler(3 * k_piece), false, ""});
    // A block folded into the one transaction, its BEGIN in two pieces; one never ended.
    head = filler(3 * k_piece - 3);
    v.push_back({"block_across_pieces", head + "BEGIN;\n" + filler(2 * k_piece) + "COMMIT;\n", true,
                 ""});
    v.push_back({"begin_not_ended_across_pieces", head + "BEGIN;\n" + filler(2 * k_piece), true,
                 at_line(head, head.size(),
                         "BEGIN without its COMMIT is not allowed in a single-transaction restore")});
    head = filler(4 * k_piece - 10);
    v.push_back({"text_after_copy_in_the_middle",
                 head + "COPY a FROM stdin; SELECT 1;\n1\n\\.\n" + filler(8 * k_piece), true,
                 at_line(head, head.size(), "text after COPY ... FROM STDIN on its line")});
    // A \. that ends the rows lies in two pieces; the rows after it never end.
    head = filler(9 * k_piece - 26) + "COPY a (x) FROM stdin;\n1\n\\.\n" + filler(k_piece);
    v.push_back({"copy_end_across_pieces_then_rows_not_ended",
                 head + "COPY a (x) FROM stdin;\n1\n", true,
                 at_line(head, head.size(), "COPY data not ended by \\.")});
    return v;
}

// One run record over the file, as the worker sets it up, with no connection.
struct scan_run {
    job_progress progress{};
    restore_input in{};
    restore_run run{};
    bool opened = false;

    explicit scan_run(const std::string &path, bool one_transaction) {
        const char *err = nullptr;
        opened = input_open(&in, path.c_str(), &err) == 0;
        run.job = &progress;
        run.in = &in;
        run.one_transaction = one_transaction;
        run.standard_strings = 1;
        if (opened && run_alloc(&run) != 0) opened = false;
    }
    ~scan_run() {
        run_free(&run);
        if (opened) input_close(&in);
    }
    // The pass that applies a script, run with no connection, then the scan, from the start.
    std::string pass() { return outcome(script_pass(&run)); }
    std::string scan() {
        const char *err = nullptr;
        if (input_rewind(&in, &err) != 0) return err;
        return outcome(script_scan(&run));
    }
    std::string outcome(int rc) { return rc == 0 ? "" : run.error; }
};

class Scan : public ::testing::TestWithParam<scan_case> {};

TEST_P(Scan, FindsWhatThePassFinds) {
    const scan_case &c = GetParam();
    const std::string path = dump_path(std::string("scan_") + c.name);
    write_file(path, c.script);
    {
        scan_run s(path, c.one_transaction);
        ASSERT_TRUE(s.opened);
        EXPECT_EQ(s.pass(), c.error);
        EXPECT_EQ(s.scan(), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(s.run.lx.line, line_at(c.script, c.script.size()));
        }
    }
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, Scan, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<scan_case> &p) { return p.param.name; });

// The file changes between its opening (which measures it) and the scan: what it gained is
// scanned too, and a file cut short ends where it now ends.
TEST(ScanChangedFile, GrownAndCut) {
    const std::string path = dump_path("scan_changed");
    const std::string body = filler(5 * k_piece) + filler(5 * k_piece);
    for (size_t extra : {size_t(10), k_piece + 17, 3 * k_piece}) {
        write_file(path, body);
        scan_run s(path, true);
        ASSERT_TRUE(s.opened);
        std::string more = filler(extra) + "\\connect other\n";
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, more.data(), more.size()), ssize_t(more.size()));
        close(fd);
        EXPECT_EQ(s.scan(), at_line(body + more, body.size() + more.size() - 15,
                                    "psql command \\connect is not supported"))
            << extra;
    }
    for (size_t keep : {5 * k_piece, 5 * k_piece + 1}) {
        write_file(path, body + "COPY a (x) FROM stdin;\n1\n\\.\n");
        scan_run s(path, true);
        ASSERT_TRUE(s.opened);
        ASSERT_EQ(truncate(path.c_str(), off_t(keep)), 0);
        EXPECT_EQ(s.scan(), "") << keep;
        EXPECT_EQ(s.run.lx.line, line_at(body, keep)) << keep;
    }
    unlink(path.c_str());
}

// A cancel stops the scan with the run's own text.
TEST(ScanCancel, StopsTheScan) {
    const std::string path = dump_path("scan_cancel");
    write_file(path, filler(20 * k_piece));
    scan_run s(path, true);
    ASSERT_TRUE(s.opened);
    s.progress.cancel_requested = 1;
    EXPECT_EQ(s.scan(), "cancelled");
    unlink(path.c_str());
}

}  // namespace
