// Value literals by type class, and the quoting of names, rendered into an in-memory stream.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/quote.h"
#include "dump/dump_internal.h"
#include "memory_file.h"

namespace {

// What one render gives back: rc is dw_sql_value's own return, and text is read from the file
// behind the writer, so a case judges the bytes that were written out and not the buffer.
struct rendered {
    int rc;
    std::string text;
};

// Renders one value (null_value: SQL NULL) through a writer of the given capacity.
rendered render(uint32_t oid, const std::string &value, bool null_value = false,
                size_t cap = 1 << 20) {
    memory_file out;
    job_progress session{};
    std::vector<char> buffer(cap);
    dump_writer w{out.fd, &session, buffer.data(), cap, 0};
    // SQL NULL is a null data pointer. An empty value keeps a non-null pointer with size 0, which
    // is how oid 25 gives '' for one and NULL for the other.
    pg_value v{null_value ? nullptr : value.data(), null_value ? 0 : value.size()};
    rendered r;
    r.rc = dw_sql_value(&w, &v, oid);
    // The value's tail may still sit in the buffer, so the flush has to come before the file is
    // read.
    EXPECT_EQ(dw_flush(&w), 0);
    r.text = out.text();
    // Checked on each render, so the session's byte count must match the file at every capacity,
    // however many flushes the value took.
    EXPECT_EQ(session.bytes_written, int64_t(r.text.size()));
    return r;
}

// The plain model the writer is compared with: it doubles single quotes and passes backslashes and
// newlines through, so a'b becomes 'a''b'.
std::string reference_quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) {
        if (c == '\'') o += '\'';
        o += c;
    }
    return o + "'";
}

}  // namespace

// The oid picks the form: numbers go bare, booleans as words, the rest quoted, including 70000,
// which is no built-in type. Empty input differs by class: NULL for an integer, false for a
// boolean, '' for text.
TEST(SqlValue, LiteralsByTypeClass) {
    struct row {
        uint32_t oid;
        std::string value;
        bool null_value;
        std::string expected;
    } rows[] = {
        {23, "", true, "NULL"},
        {16, "", true, "NULL"},
        {17, "", true, "NULL"},
        {25, "", true, "NULL"},
        {23, "42", false, "42"},
        {20, "-9223372036854775808", false, "-9223372036854775808"},
        {21, "7", false, "7"},
        {26, "4294967295", false, "4294967295"},
        {701, "-1.5e+100", false, "-1.5e+100"},
        {1700, "3.14159", false, "3.14159"},
        {1700, "-5", false, "-5"},
        {23, "", false, "NULL"},
        // Unquoted, these would read as names.
        {700, "NaN", false, "'NaN'"},
        {701, "Infinity", false, "'Infinity'"},
        {701, "-Infinity", false, "'-Infinity'"},
        {1700, "NaN", false, "'NaN'"},
        {1700, "Infinity", false, "'Infinity'"},
        {1700, "-Infinity", false, "'-Infinity'"},
        // Unquoted, -0 reads as an integer and loses its sign; -0.5 and -0e0-like texts do not.
        {700, "-0", false, "'-0'"},
        {701, "-0", false, "'-0'"},
        {701, "-0.5", false, "-0.5"},
        {16, "t", false, "true"},
        {16, "f", false, "false"},
        {16, "", false, "false"},
        {17, "\\x48656c6c6f", false, "'\\x48656c6c6f'"},
        {17, "\\x", false, "'\\x'"},
        {25, "", false, "''"},
        {25, "O'Brien", false, "'O''Brien'"},
        {25, "'", false, "''''"},
        {25, "''a''", false, "'''''a'''''"},
        {25, "a\\b\tc\nd\re", false, "'a\\b\tc\nd\re'"},
        {25, "caf\xc3\xa9", false, "'caf\xc3\xa9'"},
        {1043, "v'c", false, "'v''c'"},
        {1082, "2024-02-29", false, "'2024-02-29'"},
        {114, "{\"a\": 1}", false, "'{\"a\": 1}'"},
        {1007, "{1,2}", false, "'{1,2}'"},
        {70000, "x", false, "'x'"},
    };
    for (const row &r : rows) {
        rendered out = render(r.oid, r.value, r.null_value);
        EXPECT_EQ(out.rc, 0);
        EXPECT_EQ(out.text, r.expected) << "oid " << r.oid << " value " << r.value;
    }
}

TEST(SqlValue, ThreeThousandQuotesGiveSixThousandTwoBytes) {
    rendered out = render(25, std::string(3000, '\''));
    // Each of the 3000 quotes is doubled, and the enclosing pair makes 6002.
    EXPECT_EQ(out.text.size(), 6002u);
    EXPECT_EQ(out.text, std::string(6002, '\''));
}

// Quotes and runs of every length across writer buffers of odd sizes: the bytes are the same as
// quoting one byte at a time.
TEST(SqlValue, BulkQuotingMatchesByteWiseQuotingAcrossBufferEdges) {
    // A fixed seed gives the same strings on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // At capacity 1 even a doubled quote cannot sit in the buffer whole; at 5000 a typical value
    // fits, since 2999 bytes with a fifth of them quotes come to about 3600.
    for (size_t cap : {size_t(1), size_t(2), size_t(7), size_t(64), size_t(5000)}) {
        for (int n = 0; n < 40; n++) {
            std::string s(rng() % 3000, 'x');
            // The index stays below 5, so the literal's terminator is never picked.
            for (char &c : s) c = "ab'\\\n"[rng() % 5];
            rendered out = render(25, s, false, cap);
            ASSERT_EQ(out.rc, 0);
            ASSERT_EQ(out.text, reference_quote(s)) << "cap " << cap;
        }
    }
}

TEST(SqlValue, FailedAppendEndsTheValue) {
    // Every write to /dev/full fails with ENOSPC.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    job_progress session{};
    // Far smaller than the 100-byte value, so the write fails inside dw_sql_value and not at a
    // later flush.
    char buffer[8];
    dump_writer w{full, &session, buffer, sizeof buffer, 0};
    std::string text(100, 'q');
    pg_value v{text.data(), text.size()};
    EXPECT_EQ(dw_sql_value(&w, &v, 25), -1);
    // The same writer is used again after its failure, with other type classes, and must go on
    // reporting -1.
    EXPECT_EQ(dw_sql_value(&w, &v, 17), -1);
    EXPECT_EQ(dw_sql_value(&w, &v, 23), -1);
    EXPECT_EQ(session.bytes_written, 0);
    close(full);
}

TEST(SqlValue, NameQuoting) {
    struct row {
        std::string name, ident, literal;
    } rows[] = {
        {"items", "\"items\"", "'items'"},
        {"O'Hara", "\"O'Hara\"", "'O''Hara'"},
        {"we\"ird", "\"we\"\"ird\"", "'we\"ird'"},
        // A backslash gives the E form, which reads the same with either string setting.
        {"a\\b", "\"a\\b\"", "E'a\\\\b'"},
        {"x'\\'; DROP", "\"x'\\'; DROP\"", "E'x''\\\\''; DROP'"},
        {"\xc3\xbc", "\"\xc3\xbc\"", "'\xc3\xbc'"},
        {"", "\"\"", "''"},
    };
    for (const row &r : rows) {
        char ident[300], literal[300];
        sql_ident(ident, sizeof ident, r.name.c_str());
        sql_literal(literal, sizeof literal, r.name.c_str());
        EXPECT_EQ(ident, r.ident);
        EXPECT_EQ(literal, r.literal);
    }
    // The longest names the engine meets fit its buffers whole.
    std::string worst(127, '\\');
    // One quote and 126 backslashes, each doubled, make 254 bytes; the E and the enclosing quotes
    // bring the literal to 257.
    worst[0] = '\'';
    char literal[300], ident[260];
    sql_literal(literal, sizeof literal, worst.c_str());
    EXPECT_EQ(strlen(literal), 257u);
    // 127 doubled quotes and the enclosing pair make 256 bytes, which with the terminator fit in
    // 260.
    sql_ident(ident, sizeof ident, std::string(127, '"').c_str());
    EXPECT_EQ(strlen(ident), 256u);
}
