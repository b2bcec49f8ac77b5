// The shared helpers of src/common: the SQL quoting's two entry points give the same bytes over
// one rule, the bounded one cuts without splitting a doubled byte, and the big-endian helpers
// read what they write.
#include <gtest/gtest.h>

#include <string>

#include "common/big_endian.h"
#include "common/quote.h"

namespace {

// The appending entry point into a std::string; stops (as out of memory) after `room` bytes.
struct string_appender {
    std::string *out;
    size_t room;
    int operator()(const char *bytes, size_t len) {
        if (len > room - out->size()) return -1;
        out->append(bytes, len);
        return 0;
    }
};

TEST(Quote, BoundedAndAppendingFormsAgree) {
    struct row {
        std::string text, ident, literal, value;
    } rows[] = {
        {"items", "\"items\"", "'items'", "'items'"},
        {"O'Hara", "\"O'Hara\"", "'O''Hara'", "'O''Hara'"},
        {"we\"ird", "\"we\"\"ird\"", "'we\"ird'", "'we\"ird'"},
        // A literal with a backslash takes the E form; a value (standard strings on) does not.
        {"a\\b", "\"a\\b\"", "E'a\\\\b'", "'a\\b'"},
        {"x'\\'; DROP", "\"x'\\'; DROP\"", "E'x''\\\\''; DROP'", "'x''\\''; DROP'"},
        {"''", "\"''\"", "''''''", "''''''"},
        {"\"", "\"\"\"\"", "'\"'", "'\"'"},
        {"\xc3\xbc", "\"\xc3\xbc\"", "'\xc3\xbc'", "'\xc3\xbc'"},
        {"", "\"\"", "''", "''"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        char ident[64], literal[64];
        sql_ident(ident, sizeof ident, r.text.c_str());
        sql_literal(literal, sizeof literal, r.text.c_str());
        EXPECT_EQ(ident, r.ident);
        EXPECT_EQ(literal, r.literal);
        std::string a, b, c;
        EXPECT_EQ(quote_ident(string_appender{&a, 64}, r.text.c_str()), 0);
        EXPECT_EQ(quote_literal(string_appender{&b, 64}, r.text.c_str()), 0);
        EXPECT_EQ(quote_value(string_appender{&c, 64}, r.text.data(), r.text.size()), 0);
        EXPECT_EQ(a, r.ident);
        EXPECT_EQ(b, r.literal);
        EXPECT_EQ(c, r.value);
    }
}

TEST(Quote, ValueMayHoldNulBytesAndStopsWithItsAppender) {
    std::string out;
    EXPECT_EQ(quote_value(string_appender{&out, 64}, "a\0'b", 4), 0);
    EXPECT_EQ(out, std::string("'a\0''b'", 7));
    // An appender that refuses makes the quoting fail, at the opening mark or later.
    for (size_t room : {size_t(0), size_t(1), size_t(3), size_t(6)}) {
        std::string part;
        EXPECT_EQ(quote_literal(string_appender{&part, room}, "it's"), -1) << room;
    }
}

TEST(Quote, BoundedFormCutsWithinItsBuffer) {
    struct row {
        size_t cap;
        const char *text, *ident, *literal;
    } rows[] = {
        {0, "abc", nullptr, nullptr},
        {1, "abc", "", ""},
        {3, "abc", "\"\"", ""},
        {4, "abc", "\"\"", "''"},
        {5, "abc", "\"a\"", "'a'"},
        // A doubled byte goes whole or not at all.
        {6, "''x", "\"''\"", "''''"},
        {6, "a\\b", "\"a\\\"", "E'a'"},
        {7, "a\\b", "\"a\\b\"", "E'a\\\\'"},
        {8, "a\\b", "\"a\\b\"", "E'a\\\\'"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cap);
        char ident[16], literal[16];
        memset(ident, 'X', sizeof ident);
        memset(literal, 'X', sizeof literal);
        sql_ident(ident, r.cap, r.text);
        sql_literal(literal, r.cap, r.text);
        if (r.ident == nullptr) {
            EXPECT_EQ(ident[0], 'X');
            EXPECT_EQ(literal[0], 'X');
            continue;
        }
        EXPECT_STREQ(ident, r.ident);
        EXPECT_STREQ(literal, r.literal);
        EXPECT_LT(strlen(ident), r.cap);
        EXPECT_LT(strlen(literal), r.cap);
    }
}

TEST(BigEndian, ReadsWhatItWritesInNetworkOrder) {
    uint8_t b[6] = {0xff, 0, 0, 0, 0, 0xff};
    put_be32(b + 1, 0x01020304u);
    EXPECT_EQ(b[0], 0xff);
    EXPECT_EQ(b[1], 1);
    EXPECT_EQ(b[4], 4);
    EXPECT_EQ(b[5], 0xff);
    EXPECT_EQ(read_be32(b + 1), 0x01020304u);
    EXPECT_EQ(read_be16(b + 1), 0x0102u);
    put_be32(b, 0xfedcba98u);
    EXPECT_EQ(read_be32(b), 0xfedcba98u);
    EXPECT_EQ(read_be16(b + 2), 0xba98u);
}

} // namespace
