// The configuration document walk (rejections, limits, defaults, value rules, cuts, escapes) as
// one table of documents checked field by field, and the cut rules of json_escape.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "interface/interface_internal.h"
#include "json_check.h"

namespace {

dump_config defaults() {
    dump_config c;
    memset(&c, 0, sizeof c);
    strcpy(c.host, "127.0.0.1");
    c.port = 5432;
    c.include_schema = 1;
    c.include_data = 1;
    c.rows_per_insert = 100;
    c.connect_timeout = 30;
    c.sync = 1;
    return c;
}

void expect_same(const dump_config &want, const dump_config &got, const char *label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(std::string(want.host), std::string(got.host));
    EXPECT_EQ(want.port, got.port);
    EXPECT_EQ(std::string(want.user), std::string(got.user));
    EXPECT_EQ(std::string(want.password), std::string(got.password));
    EXPECT_EQ(std::string(want.database), std::string(got.database));
    EXPECT_EQ(std::string(want.out_path), std::string(got.out_path));
    EXPECT_EQ(want.include_schema, got.include_schema);
    EXPECT_EQ(want.include_data, got.include_data);
    EXPECT_EQ(want.include_drop, got.include_drop);
    EXPECT_EQ(want.rows_per_insert, got.rows_per_insert);
    ASSERT_EQ(want.table_count, got.table_count);
    for (int i = 0; i < want.table_count; i++)
        EXPECT_EQ(std::string(want.tables[i]), std::string(got.tables[i])) << "table " << i;
}

std::string names_array(int count, const std::string &prefix = "t") {
    std::string s = "[";
    for (int i = 0; i < count; i++) s += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
    return s + "]";
}

void add_table(dump_config &c, const std::string &name) {
    config_add_table(&c, name.c_str(), name.size());
}

void set_tables(dump_config &c, int count, const std::string &prefix = "t") {
    for (int i = 0; i < count; i++) add_table(c, prefix + std::to_string(i));
}

struct config_case {
    const char *label;
    std::string doc;
    int rc;
    std::function<void(dump_config &)> expect;  // applied to the defaults; unused on rejection
};

const std::string a122(122, 'a');

// 300 raw bytes whose first 255 hold ten two-byte escapes: 245 bytes once unescaped.
std::string escaped_password() {
    std::string s;
    for (int i = 0; i < 10; i++) s += "\\\"";
    return s + std::string(300 - s.size(), 'p');
}

std::vector<config_case> cases() {
    return {
        // Rejections.
        {"empty text", "", -1, nullptr},
        {"white space", " \t\n ", -1, nullptr},
        {"array", "[]", -1, nullptr},
        {"lone string", "\"host\"", -1, nullptr},
        {"lone number", "42", -1, nullptr},
        {"unquoted UTF-8 word", "{\"host\":h\xc3\xa9te}", -1, nullptr},
        {"control byte in a bare value", "{\"host\":a\x01}", -1, nullptr},
        {"unterminated string", "{\"host\":\"abc", -1, nullptr},
        {"unclosed object", "{\"host\":\"abc\"", -1, nullptr},
        {"wrong closing bracket", "{\"host\":\"abc\"]", -1, nullptr},
        {"unknown escape", R"({"host":"a\qb"})", -1, nullptr},
        {"short \\u escape", R"({"host":"a\u12"})", -1, nullptr},
        {"1600 names are over 1600 tokens", "{\"tables\":" + names_array(1600) + "}", -1, nullptr},

        // Defaults, limits and what is tokenised around the object.
        {"empty object", "{}", 0, [](dump_config &) {}},
        {"1597 names make exactly 1600 tokens", "{\"tables\":" + names_array(1597) + "}", 0,
         [](dump_config &c) { set_tables(c, 1597); }},
        {"quoted UTF-8 kept", "{\"host\":\"h\xc3\xa9te\"}", 0,
         [](dump_config &c) { strcpy(c.host, "h\xc3\xa9te"); }},
        {"words after the closing brace", R"({"port":1} user bob "host" "evil")", 0,
         [](dump_config &c) {
             c.port = 1;
             strcpy(c.host, "evil");
         }},
        {"key with no value", R"({"host"})", 0, [](dump_config &) {}},

        // Integers.
        {"port as string", R"({"port":"5433"})", 0, [](dump_config &c) { c.port = 5433; }},
        {"port with fraction", R"({"port":5433.9})", 0, [](dump_config &c) { c.port = 5433; }},
        {"port abc", R"({"port":"abc"})", 0, [](dump_config &c) { c.port = 0; }},
        {"port true", R"({"port":true})", 0, [](dump_config &c) { c.port = 0; }},
        {"port of 32 digits", "{\"port\":\"" + std::string(32, '9') + "\"}", 0,
         [](dump_config &c) { c.port = 5432; }},
        {"port of 31 digits saturates", "{\"port\":" + std::string(31, '9') + "}", 0,
         [](dump_config &c) { c.port = 2147483647; }},
        {"port negative beyond int", "{\"port\":-99999999999}", 0,
         [](dump_config &c) { c.port = -2147483647 - 1; }},
        {"port with white space and sign", R"({"port":"  +77x"})", 0,
         [](dump_config &c) { c.port = 77; }},
        {"rows_per_insert 0", R"({"rows_per_insert":0})", 0,
         [](dump_config &c) { c.rows_per_insert = 1; }},
        {"rows_per_insert -5", R"({"rows_per_insert":-5})", 0,
         [](dump_config &c) { c.rows_per_insert = 1; }},
        {"rows_per_insert 5000", R"({"rows_per_insert":5000})", 0,
         [](dump_config &c) { c.rows_per_insert = 1000; }},
        {"rows_per_insert abc", R"({"rows_per_insert":"abc"})", 0,
         [](dump_config &c) { c.rows_per_insert = 1; }},
        {"rows_per_insert of 40 bytes", "{\"rows_per_insert\":\"" + std::string(40, '7') + "\"}",
         0, [](dump_config &c) { c.rows_per_insert = 100; }},

        // Flags.
        {"flags false and \"false\"", R"({"include_schema":false,"include_data":"false"})", 0,
         [](dump_config &c) {
             c.include_schema = 0;
             c.include_data = 0;
         }},
        {"flag 0 keeps the default", R"({"include_schema":false,"include_schema":0})", 0,
         [](dump_config &) {}},
        {"include_drop 1 stays 0, True too", R"({"include_drop":1,"include_data":True})", 0,
         [](dump_config &) {}},
        {"include_drop true", R"({"include_drop":"true"})", 0,
         [](dump_config &c) { c.include_drop = 1; }},

        // Texts from other kinds, and cuts at capacity.
        {"null and number as text", R"({"password":null,"host":10})", 0,
         [](dump_config &c) {
             strcpy(c.password, "null");
             strcpy(c.host, "10");
         }},
        {"host of 300 bytes", "{\"host\":\"" + std::string(300, 'h') + "\"}", 0,
         [](dump_config &c) { strcpy(c.host, std::string(255, 'h').c_str()); }},
        {"capacity counts raw bytes", "{\"password\":\"" + escaped_password() + "\"}", 0,
         [](dump_config &c) {
             strcpy(c.password, (std::string(10, '"') + std::string(235, 'p')).c_str());
         }},
        {"cut \\u escape keeps its letters", "{\"user\":\"" + a122 + "\\u00e9\"}", 0,
         [](dump_config &c) { strcpy(c.user, (a122 + "u00e").c_str()); }},
        {"backslash as last byte taken", "{\"user\":\"" + std::string(126, 'a') + "\\n\"}", 0,
         [](dump_config &c) { strcpy(c.user, (std::string(126, 'a') + "\\").c_str()); }},
        {"surrogate pair cut in its second half",
         "{\"user\":\"" + std::string(116, 'a') + "\\ud83d\\ude00\"}", 0,
         [](dump_config &c) {
             strcpy(c.user, (std::string(116, 'a') + "\xef\xbf\xbdude0").c_str());
         }},

        // Escapes.
        {"JSON escapes decoded", R"({"password":"\n\r\t\"\\\/\b\f"})", 0,
         [](dump_config &c) { strcpy(c.password, "\n\r\t\"\\/\b\f"); }},
        {"\\u escapes to UTF-8",
         R"({"password":"\u0041\u00e9\u20ac\ud83d\ude00\uD83D\uDE00","user":"\ud800x\udc00"})", 0,
         [](dump_config &c) {
             strcpy(c.password, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
             strcpy(c.user, "\xef\xbf\xbdx\xef\xbf\xbd");
         }},
        {"\\u0000 becomes U+FFFD", R"({"out_path":"/tmp/a\u0000/b"})", 0,
         [](dump_config &c) { strcpy(c.out_path, "/tmp/a\xef\xbf\xbd/b"); }},
        {"backslash in a bare word", R"({"host":a\u12\x})", 0,
         [](dump_config &c) { strcpy(c.host, "au12x"); }},
        {"keys compared raw", R"({"hos\u0074":"x","Host":"y"})", 0, [](dump_config &) {}},

        // Tables.
        {"600 names all kept",
         "{\"tables\":" + names_array(600).insert(1, "\"host\",\"evil\",") + "}", 0,
         [](dump_config &c) {
             add_table(c, "host");
             add_table(c, "evil");
             set_tables(c, 600);
         }},
        {"non-strings skipped, empty name kept",
         R"({"tables":["a",1,{"host":"x"},["b","c"],null,"","d"],"port":9})", 0,
         [](dump_config &c) {
             add_table(c, "a");
             add_table(c, "");
             add_table(c, "d");
             c.port = 9;
         }},
        {"tables not an array", R"({"tables":"a","tables":{"b":1}})", 0, [](dump_config &) {}},
        {"name cut at 127 bytes", "{\"tables\":[\"" + std::string(200, 'n') + "\"]}", 0,
         [](dump_config &c) {
             add_table(c, std::string(127, 'n').c_str());
         }},

        // Repeated keys and skipped values.
        {"repeated keys", R"({"host":"a","tables":["x"],"host":"b","tables":["y"]})", 0,
         [](dump_config &c) {
             strcpy(c.host, "b");
             add_table(c, "x");
             add_table(c, "y");
         }},
        {"unknown key's object skipped whole", R"({"extra":{"host":"x","user":["u"]},"port":3})",
         0, [](dump_config &c) { c.port = 3; }},
        {"known key with an object value", R"({"host":{"port":7}})", 0,
         [](dump_config &c) {
             strcpy(c.host, "{\"port\":7}");
             c.port = 7;
         }},
    };
}

TEST(ParseConfig, CasesFieldByField) {
    static dump_config got, want;
    for (auto &tc : cases()) {
        int rc = parse_config(tc.doc.c_str(), &got);
        EXPECT_EQ(tc.rc, rc) << tc.label;
        if (rc != 0 || tc.rc != 0) continue;
        want = defaults();
        tc.expect(want);
        expect_same(want, got, tc.label);
        config_release(&want);
        config_release(&got);
    }
}

TEST(ParseConfig, WritesTheWholeRecordEachTime) {
    static dump_config c;
    ASSERT_EQ(0, parse_config(R"({"host":"x","tables":["a","b"],"include_drop":true})", &c));
    config_release(&c);
    ASSERT_EQ(0, parse_config("{}", &c));
    static dump_config want = defaults();
    expect_same(want, c, "second parse");
}

struct escape_case {
    const char *label;
    std::string in;
    size_t cap;
    std::string out;
};

TEST(JsonEscape, CutsAndEscapes) {
    const escape_case cases[] = {
        {"200 plain bytes, capacity 128", std::string(200, 'a'), 128, std::string(122, 'a')},
        {"capacity 7 leaves room for one byte", "abc", 7, "a"},
        {"capacity 1", "abc", 1, ""},
        {"control bytes not split", std::string(30, '\x01'), 20, "\\u0001\\u0001\\u0001"},
        {"escapes", "a\"b\\c\nd\re\tf\x1b/\x7f\xff", 64,
         "a\\\"b\\\\c\\nd\\re\\tf\\u001b/\x7f\xff"},
        {"a cut never splits a UTF-8 character", "abc\xc3\xa9z", 10, "abc"},
        {"a whole UTF-8 character before the cut stays", "ab\xe2\x82\xac" "cdef", 11,
         "ab\xe2\x82\xac"},
    };
    for (const auto &tc : cases) {
        std::vector<char> out(tc.cap + 8, '#');
        json_escape(tc.in.c_str(), out.data(), tc.cap);
        EXPECT_EQ(tc.out, std::string(out.data())) << tc.label;
        EXPECT_EQ('#', out[tc.cap]) << tc.label << ": wrote past the capacity";
    }
}

TEST(JsonEscape, EveryByteGivesAValidString) {
    std::string all;
    for (int b = 1; b < 128; b++) all += char(b);
    all += "\xc3\xa9\xf0\x9f\x98\x80";
    for (size_t cap = 1; cap < 700; cap += 7) {
        std::vector<char> out(cap);
        json_escape(all.c_str(), out.data(), cap);
        EXPECT_TRUE(json_valid("\"" + std::string(out.data()) + "\"")) << "capacity " << cap;
    }
}

TEST(JsonCheck, StrictChecker) {
    for (const char *ok : {"{}", "[]", "0", "-1.5e+3", "\"a\\u00e9\\n\"", "{\"a\":[1,true,null]}",
                           " {\"a\" : \"\xc3\xa9\"} "})
        EXPECT_TRUE(json_valid(ok)) << ok;
    for (const char *bad : {"", "{", "{}}", "{} x", "[1,]", "01", "\"\x01\"", "\"\\x\"", "\"\\u12\"",
                            "\"\xc3\"", "\"\xed\xa0\x80\"", "{a:1}", "'a'", "[1 2]", "\"abc"})
        EXPECT_FALSE(json_valid(bad)) << bad;
}

}  // namespace
