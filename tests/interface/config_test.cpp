// The configuration document reader (refusals with their reasons, limits, defaults, value rules,
// escapes, unknown keys) as one table of documents checked field by field, and every text key
// at its limit; json_escape's cuts and its replacement of bytes that are not UTF-8; cuts at
// character boundaries.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "interface/interface_internal.h"
#include "json_check.h"

namespace {

// Builds the configuration expected for an empty document. Each taken case starts from a fresh
// copy and changes just the fields its document sets, so a wrong default in parse_config shows up
// in all of those cases at once.
dump_config defaults() {
    dump_config c;
    // The zero bytes are themselves expected values: empty texts, no lists with a count of 0,
    // include_drop and sync's neighbour lock_timeout at 0. Only the fields whose default is not
    // zero are set below.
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

// Texts are compared as strings, so bytes behind the terminator do not count. The table of cases
// checks a field only if it is listed here; a new field needs a line of its own.
void expect_same(const dump_config &want, const dump_config &got, const char *label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(std::string(want.host), std::string(got.host));
    EXPECT_EQ(want.port, got.port);
    EXPECT_EQ(std::string(want.user), std::string(got.user));
    EXPECT_EQ(std::string(want.password), std::string(got.password));
    EXPECT_EQ(std::string(want.database), std::string(got.database));
    EXPECT_EQ(std::string(want.out_path), std::string(got.out_path));
    EXPECT_EQ(std::string(want.in_path), std::string(got.in_path));
    EXPECT_EQ(std::string(want.unknown_keys), std::string(got.unknown_keys));
    EXPECT_EQ(want.unknown_omitted, got.unknown_omitted);
    EXPECT_EQ(want.include_schema, got.include_schema);
    EXPECT_EQ(want.include_data, got.include_data);
    EXPECT_EQ(want.include_drop, got.include_drop);
    EXPECT_EQ(want.rows_per_insert, got.rows_per_insert);
    EXPECT_EQ(want.connect_timeout, got.connect_timeout);
    EXPECT_EQ(want.lock_timeout, got.lock_timeout);
    EXPECT_EQ(want.sync, got.sync);
    // The counts must agree before the loop indexes both lists, or a shorter list in got would be
    // read past its end. A failed ASSERT returns from this function only, so the caller still
    // releases both configurations.
    ASSERT_EQ(want.table_count, got.table_count);
    for (int i = 0; i < want.table_count; i++)
        EXPECT_EQ(std::string(want.tables[i]), std::string(got.tables[i])) << "table " << i;
    ASSERT_EQ(want.schema_count, got.schema_count);
    for (int i = 0; i < want.schema_count; i++)
        EXPECT_EQ(std::string(want.schemas[i]), std::string(got.schemas[i])) << "schema " << i;
    // The three pattern lists share one type with at and count, so pointers to members let one
    // loop check them. As with the tables, a different count ends the comparison before an entry
    // is read.
    for (auto list : {&dump_config::exclude_tables, &dump_config::exclude_schemas,
                      &dump_config::exclude_table_data}) {
        ASSERT_EQ((want.*list).count, (got.*list).count);
        for (int i = 0; i < (want.*list).count; i++)
            EXPECT_EQ(std::string((want.*list).at[i]), std::string((got.*list).at[i]))
                << "pattern " << i;
    }
}

// Expected names go in through the program's own config_add_table, so that config_release can free
// want the same way it frees got. The length is passed along, and an empty name is an entry too.
void add_table(dump_config &c, const std::string &name) {
    config_add_table(&c, name.c_str(), name.size());
}

void add_schema(dump_config &c, const std::string &name) {
    config_add_schema(&c, name.c_str(), name.size());
}

// One document with its outcome. If why is set, the test stops before it would call expect, which
// is why refused cases carry nullptr there. A taken case needs a callable expect even when nothing
// changes, since calling an empty std::function throws.
struct config_case {
    const char *label;
    std::string doc;
    std::string why;                            // the refusal; empty when the document is taken
    std::function<void(dump_config &)> expect;  // applied to the defaults when it is taken
};

// For documents that are taken and leave the defaults as they are, such as {} or an empty tables
// array.
const auto keep = [](dump_config &) {};

// The whole refusal text is built here, because the test compares the reason in full and not just
// a part of it.
std::string refused(const std::string &what) { return "invalid config json: " + what; }
// The form of a refusal that is about one key's value. rule("user", "must be a string") gives:
// invalid config json: "user" must be a string.
std::string rule(const std::string &key, const std::string &what) {
    return refused("\"" + key + "\" " + what);
}
// One text serves a wrong type, a fraction, an exponent and a number out of range alike, so the
// cases for port do not tell these apart by their reason.
const std::string k_port_rule = "must be an integer from 1 to 65535";
// Shared by connect_timeout and lock_timeout. Unlike for a port, 0 is within the range; the upper
// end is the largest 32-bit signed integer.
const std::string k_timeout_rule = "must be an integer from 0 to 2147483647";

// 300 raw bytes of which ten are two-byte escapes: 290 bytes once unescaped.
std::string escaped_password() {
    std::string s;
    for (int i = 0; i < 10; i++) s += "\\\"";
    // The loop leaves 20 bytes in s, so 280 letters fill it up to 300. Decoded, the ten pairs
    // shrink to ten quotes and 290 bytes remain, still beyond the 255 that the refusal names.
    return s + std::string(300 - s.size(), 'p');
}

// A document of n unknown keys of ten bytes each.
std::string unknown_keys_doc(int n) {
    std::string d = "{";
    for (int i = 0; i < n; i++) {
        std::string k = std::to_string(i);
        // Padding in front of the number keeps the length fixed while the names differ: 0 becomes
        // nine k and "0", 199 becomes seven k and "199". In the list each name then takes 12 bytes
        // with its quotes, plus a comma.
        d += (i ? ",\"" : "\"") + std::string(10 - k.size(), 'k') + k + "\":1";
    }
    return d + "}";
}

// The name of table i of the big document: 60 bytes.
std::string long_name(int i) {
    // The number makes each name unique, so a lost or swapped entry is noticed. Padding follows
    // the prefix: "t0_" gets 57 x and "t4999_" gets 54.
    std::string n = "t" + std::to_string(i) + "_";
    return n + std::string(60 - n.size(), 'x');
}

// The object is a level too, so the depth is levels + 1. The text before the first bracket is 9
// bytes long, which puts bracket number n at offset 8 + n: with 4096 brackets the last opens at
// 4104, the offset in the refusal, while 4095 brackets are still taken.
std::string nested(int levels) {
    return "{\"extra\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Offsets in the reasons count bytes from 0 and point at where the fault begins. In {"port":05432}
// the value starts at 8, but the fault is at 9: the 0 is a complete number, and the 5 stands where
// a comma or brace belongs. For a bad escape the offset is that of its backslash, not of the
// letter after it.
std::vector<config_case> cases() {
    // The user key stands behind the long array to show that reading goes on correctly after 5000
    // names, about 315000 bytes into the document.
    std::string big = "{\"tables\":[";
    for (int i = 0; i < 5000; i++) big += (i ? ",\"" : "\"") + long_name(i) + "\"";
    big += "],\"user\":\"u\"}";
    return {
        // Not one JSON object.
        {"empty text", "", refused("empty document"), nullptr},
        {"white space", " \t\n ", refused("empty document"), nullptr},
        {"array", "[]", refused("not a JSON object"), nullptr},
        {"lone string", "\"host\"", refused("not a JSON object"), nullptr},
        {"lone number", "42", refused("not a JSON object"), nullptr},
        {"keys after the closing brace", R"({"port":1} user bob "host" "evil")",
         refused("text after the object at offset 11"), nullptr},
        {"a second object", "{} {}", refused("text after the object at offset 3"), nullptr},
        {"a comma after the object", "{},", refused("text after the object at offset 2"),
         nullptr},

        // Syntax, in the object and in values nested anywhere.
        {"unquoted UTF-8 word", "{\"host\":h\xc3\xa9te}", refused("syntax error at offset 8"),
         nullptr},
        {"control byte in a bare value", "{\"host\":a\x01}", refused("syntax error at offset 8"),
         nullptr},
        {"raw tab in a string", "{\"host\":\"a\tb\"}",
         refused("control character in a string at offset 10"), nullptr},
        {"unterminated string", "{\"host\":\"abc", refused("the document ends early"), nullptr},
        {"unclosed object", "{\"host\":\"abc\"", refused("the document ends early"), nullptr},
        {"wrong closing bracket", "{\"host\":\"abc\"]", refused("syntax error at offset 13"),
         nullptr},
        {"unknown escape", R"({"host":"a\qb"})", refused("bad escape at offset 10"), nullptr},
        {"short \\u escape", R"({"host":"a\u12"})", refused("bad escape at offset 10"), nullptr},
        {"key with no value", R"({"host"})", refused("syntax error at offset 7"), nullptr},
        {"missing colon", R"({"host" "a"})", refused("syntax error at offset 8"), nullptr},
        {"missing comma", R"({"host":"a" "port":1})", refused("syntax error at offset 12"),
         nullptr},
        {"trailing comma", R"({"host":"a",})", refused("syntax error at offset 12"), nullptr},
        {"bare key", R"({host:"a"})", refused("syntax error at offset 1"), nullptr},
        {"leading zero", R"({"port":05432})", refused("syntax error at offset 9"), nullptr},
        {"lone minus", R"({"x":-})", refused("bad number at offset 5"), nullptr},
        {"fraction without digits", R"({"x":1.})", refused("bad number at offset 5"), nullptr},
        {"exponent without digits", R"({"x":1e+})", refused("bad number at offset 5"), nullptr},
        {"cut literal", R"({"x":tru})", refused("syntax error at offset 5"), nullptr},
        {"capitalised literal", R"({"include_data":True})", refused("syntax error at offset 16"),
         nullptr},
        {"broken array in an unknown key", R"({"extra":{"a":[1,,2]}})",
         refused("syntax error at offset 17"), nullptr},
        {"broken object in an unknown key", R"({"extra":[{"a" 1}]})",
         refused("syntax error at offset 15"), nullptr},
        {"4097 levels with the object", nested(4096), refused("nested too deep at offset 4104"),
         nullptr},

        // Values of the wrong type or range; a key nested in another's value is no key.
        {"key inside a known key's value", R"({"user":{"out_path":"/elsewhere.sql"}})",
         rule("user", "must be a string"), nullptr},
        {"text as an array", R"({"user":["x"]})", rule("user", "must be a string"), nullptr},
        {"text as a number", R"({"host":10})", rule("host", "must be a string"), nullptr},
        {"text as null", R"({"password":null})", rule("password", "must be a string"), nullptr},
        {"port past 65535", R"({"port":121578})", rule("port", k_port_rule), nullptr},
        {"port with an exponent", R"({"port":5.6042e4})", rule("port", k_port_rule), nullptr},
        {"port with a fraction", R"({"port":5433.0})", rule("port", k_port_rule), nullptr},
        {"port 0", R"({"port":0})", rule("port", k_port_rule), nullptr},
        {"port -1", R"({"port":-1})", rule("port", k_port_rule), nullptr},
        {"port 65536 as a string", R"({"port":"65536"})", rule("port", k_port_rule), nullptr},
        {"port of 40 digits", "{\"port\":" + std::string(40, '9') + "}", rule("port", k_port_rule),
         nullptr},
        {"port as a word", R"({"port":"abc"})", rule("port", k_port_rule), nullptr},
        {"port with a sign and blanks", R"({"port":"  +77"})", rule("port", k_port_rule), nullptr},
        {"port as an empty string", R"({"port":""})", rule("port", k_port_rule), nullptr},
        {"port as a flag", R"({"port":true})", rule("port", k_port_rule), nullptr},
        {"port as null", R"({"port":null})", rule("port", k_port_rule), nullptr},
        {"rows_per_insert as a string", R"({"rows_per_insert":"100"})",
         rule("rows_per_insert", "must be an integer"), nullptr},
        {"rows_per_insert with a fraction", R"({"rows_per_insert":5.5})",
         rule("rows_per_insert", "must be an integer"), nullptr},
        {"rows_per_insert with an exponent", R"({"rows_per_insert":1e3})",
         rule("rows_per_insert", "must be an integer"), nullptr},
        {"connect_timeout -1", R"({"connect_timeout":-1})", rule("connect_timeout", k_timeout_rule),
         nullptr},
        {"connect_timeout past int32", R"({"connect_timeout":2147483648})",
         rule("connect_timeout", k_timeout_rule), nullptr},
        {"connect_timeout as a string", R"({"connect_timeout":"30"})",
         rule("connect_timeout", k_timeout_rule), nullptr},
        {"lock_timeout -1", R"({"lock_timeout":-1})", rule("lock_timeout", k_timeout_rule),
         nullptr},
        {"flag as a string", R"({"include_schema":"false"})",
         rule("include_schema", "must be true or false"), nullptr},
        {"flag as 1", R"({"include_drop":1})", rule("include_drop", "must be true or false"),
         nullptr},
        {"flag as null", R"({"sync":null})", rule("sync", "must be true or false"), nullptr},
        {"restore flag as a string", R"({"single_transaction":"no"})",
         rule("single_transaction", "must be true or false"), nullptr},
        {"restore path as a number", R"({"in_path":7})", rule("in_path", "must be a string"),
         nullptr},
        {"security setting as a flag", R"({"sslmode":true})", rule("sslmode", "must be a string"),
         nullptr},
        {"tables as a string", R"({"tables":"a"})", rule("tables", "must be an array of strings"),
         nullptr},
        {"tables as an object", R"({"tables":{"b":1}})",
         rule("tables", "must be an array of strings"), nullptr},
        {"a number among the tables", R"({"tables":["a",1]})",
         rule("tables", "must be an array of strings"), nullptr},
        {"null among the tables", R"({"tables":["a",null]})",
         rule("tables", "must be an array of strings"), nullptr},
        {"an array among the tables", R"({"tables":[["b"]]})",
         rule("tables", "must be an array of strings"), nullptr},
        {"schemas as a string", R"({"schemas":"public"})",
         rule("schemas", "must be an array of strings"), nullptr},
        {"a number among the schemas", R"({"schemas":["cd",2]})",
         rule("schemas", "must be an array of strings"), nullptr},
        {"schemas before a fault", R"({"schemas":["cd"],"port":0})", rule("port", k_port_rule),
         nullptr},
        {"excluded tables as a string", R"({"exclude_tables":"a"})",
         rule("exclude_tables", "must be an array of strings"), nullptr},
        {"a number among the excluded schemas", R"({"exclude_schemas":["cd",2]})",
         rule("exclude_schemas", "must be an array of strings"), nullptr},
        {"an excluded pattern of 128 bytes",
         "{\"exclude_table_data\":[\"" + std::string(128, 'n') + "\"]}",
         refused("\"exclude_table_data\" holds a name that is longer than 127 bytes"), nullptr},
        {"patterns before a fault", R"({"exclude_tables":["a"],"port":0})",
         rule("port", k_port_rule), nullptr},
        {"a repeated key breaks its rule", R"({"port":1,"port":"x"})", rule("port", k_port_rule),
         nullptr},
        {"the first fault counts", R"({"password":"secret","tables":["a"],"host":1,"port":0})",
         rule("host", "must be a string"), nullptr},
        {"syntax before values", R"({"port":0,"x":})", refused("syntax error at offset 14"),
         nullptr},

        // Taken: defaults, white space, limits.
        {"empty object", "{}", "", keep},
        {"white space everywhere", " \r\n\t{ \"port\" : 7 ,\n\"host\" : \"h\" } \n", "",
         [](dump_config &c) {
             // Blanks, tabs and line ends may stand between any two tokens here, also between a
             // number and the comma after it, and none of them ends up in a value.
             c.port = 7;
             strcpy(c.host, "h");
         }},
        {"4096 levels with the object", nested(4095), "",
         [](dump_config &c) { strcpy(c.unknown_keys, R"(["extra"])"); }},
        {"5000 tables of 60 bytes", big, "",
         [](dump_config &c) {
             // Added in the order of the document, since expect_same compares the lists entry by
             // entry.
             for (int i = 0; i < 5000; i++) add_table(c, long_name(i));
             strcpy(c.user, "u");
         }},
        {"patterns of what is left out, the last array of a key counting",
         R"({"exclude_tables":["x"],"exclude_tables":["cd.*","\"T\""],"exclude_schemas":["s?"],)"
         R"("exclude_table_data":["logs"]})",
         "",
         [](dump_config &c) {
             // The "x" of the first exclude_tables array must be gone: a repeated key replaces the
             // list and does not add to it. The quotes around T are part of the pattern and are
             // stored with it, three bytes in all.
             for (const char *t : {"cd.*", "\"T\""})
                 config_add_pattern(&c.exclude_tables, t, strlen(t));
             // The last argument is the length in bytes without the terminator, and has to be
             // changed together with the text.
             config_add_pattern(&c.exclude_schemas, "s?", 2);
             config_add_pattern(&c.exclude_table_data, "logs", 4);
         }},
        {"quoted UTF-8 kept", "{\"host\":\"h\xc3\xa9te\"}", "",
         [](dump_config &c) { strcpy(c.host, "h\xc3\xa9te"); }},

        // Integers and flags.
        {"port as a string of digits", R"({"port":"05433"})", "",
         [](dump_config &c) { c.port = 5433; }},
        {"port 1 and 65535", R"({"port":1,"port":65535})", "",
         [](dump_config &c) { c.port = 65535; }},
        {"rows_per_insert 0", R"({"rows_per_insert":0})", "",
         [](dump_config &c) { c.rows_per_insert = 1; }},
        {"rows_per_insert -5", R"({"rows_per_insert":-5})", "",
         [](dump_config &c) { c.rows_per_insert = 1; }},
        {"rows_per_insert 5000", R"({"rows_per_insert":5000})", "",
         [](dump_config &c) { c.rows_per_insert = 1000; }},
        {"rows_per_insert of 40 digits", "{\"rows_per_insert\":" + std::string(40, '9') + "}", "",
         [](dump_config &c) { c.rows_per_insert = 1000; }},
        {"rows_per_insert of 40 digits below 0",
         "{\"rows_per_insert\":-" + std::string(40, '9') + "}", "",
         [](dump_config &c) { c.rows_per_insert = 1; }},
        {"timeouts at their limits", R"({"connect_timeout":0,"lock_timeout":2147483647})", "",
         [](dump_config &c) {
             // Both ends of the permitted range. The cases with -1 and 2147483648 above are
             // refused, so a limit that moves by one is noticed on either side.
             c.connect_timeout = 0;
             c.lock_timeout = 2147483647;
         }},
        {"timeouts of -0 and the largest", R"({"connect_timeout":2147483647,"lock_timeout":-0})",
         "", [](dump_config &c) { c.connect_timeout = 2147483647; }},
        {"flags",
         R"({"include_schema":false,"include_data":false,"include_drop":true,"sync":false})", "",
         [](dump_config &c) {
             // Each flag is given the opposite of its default, so a flag that is read but not
             // stored fails the comparison.
             c.include_schema = 0;
             c.include_data = 0;
             c.include_drop = 1;
             c.sync = 0;
         }},

        // Texts: decoded whole, refused when they do not fit (every key at its limit below).
        {"a 300-byte password escaped beyond its field",
         "{\"password\":\"" + escaped_password() + "\"}",
         rule("password", "is longer than 255 bytes"), nullptr},
        {"a name escaped beyond its field, whole when decoded",
         "{\"user\":\"" + std::string(100, 'a') + std::string(54, '\\') + "\"}", "",
         [](dump_config &c) {
             // The limit applies to the decoded text: the 54 backslashes are 27 escape pairs, so
             // 154 bytes in the document become 127 in the field.
             strcpy(c.user, (std::string(100, 'a') + std::string(27, '\\')).c_str());
         }},
        // Escapes.
        {"JSON escapes decoded", R"({"password":"\n\r\t\"\\\/\b\f"})", "",
         [](dump_config &c) { strcpy(c.password, "\n\r\t\"\\/\b\f"); }},
        {"\\u escapes to UTF-8",
         R"({"password":"\u0041\u00e9\u20ac\ud83d\ude00\uD83D\uDE00","user":"\ud800x\udc00"})", "",
         [](dump_config &c) {
             // The four lengths of UTF-8 in turn: one byte for U+0041, two for U+00E9, three for
             // U+20AC and four for the surrogate pair of U+1F600. The pair comes twice because its
             // hex digits may be in either case.
             strcpy(c.password, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf0\x9f\x98\x80");
             // A surrogate without its partner stands for no character; each one is stored as
             // U+FFFD, the bytes EF BF BD, and the document is not refused for it.
             strcpy(c.user, "\xef\xbf\xbdx\xef\xbf\xbd");
         }},
        {"\\u0000 in a path", R"({"out_path":"/tmp/a\u0000/b"})",
         rule("out_path", "holds a NUL byte"), nullptr},
        {"\\u0000 in a password", R"({"password":"se\u0000cret"})",
         rule("password", "holds a NUL byte"), nullptr},
        {"310 control bytes escaped in a file name",
         [] {
             std::string d = "{\"out_path\":\"/tmp/";
             // Six bytes in the document for one in the path: 1860 bytes of escapes decode to 310,
             // and with "/tmp/" the path has 315 bytes.
             for (int i = 0; i < 310; i++) d += "\\u0001";
             return d + "\"}";
         }(),
         "", [](dump_config &c) {
             // Control bytes other than NUL are accepted in a path when they are escaped; strcpy
             // copies them whole since only a zero byte would end it.
             strcpy(c.out_path, ("/tmp/" + std::string(310, '\x01')).c_str());
         }},

        // Keys: decoded before they are compared; the unknown ones listed.
        {"keys compared decoded", R"({"hos\u0074":"x","Host":"y"})", "",
         [](dump_config &c) {
             strcpy(c.host, "x");
             strcpy(c.unknown_keys, R"(["Host"])");
         }},
        {"unknown keys listed in their order", R"({"schema":["cd"],"compress":"zstd","jbos":8})",
         "", [](dump_config &c) { strcpy(c.unknown_keys, R"(["schema","compress","jbos"])"); }},
        {"unknown keys listed decoded and escaped",
         R"({"jb\u006fs":1,"a\"b":2,"n\u0000ul":3,"\u00e9\t":4})", "",
         [](dump_config &c) {
             strcpy(c.unknown_keys, "[\"jbos\",\"a\\\"b\",\"n\\u0000ul\",\"\xc3\xa9\\t\"]");
         }},
        {"a key too long for the list is counted", "{\"" + std::string(2000, 'k') + "\":1}", "",
         [](dump_config &c) { c.unknown_omitted = 1; }},
        {"a refused document lists nothing", R"({"jbos":1,"port":0})", rule("port", k_port_rule),
         nullptr},


        // Bytes and escapes that a strict UTF-8 reading would refuse or change, kept as they
        // are written; faults placed where they begin.
        {"bytes that are not UTF-8 kept in texts, keys and names",
         "{\"out_path\":\"/tmp/\xff\xc3\xa9\xe2\x82.sql\",\"k\xfe\":1,"
         "\"tables\":[\"\x80\xbf\xc0\"]}",
         "", [](dump_config &c) {
             // Texts and table names keep their bytes even when these are not UTF-8, such as the
             // character cut after E2 82. The list of unknown keys has to be valid JSON, so there
             // the FE is replaced by U+FFFD.
             strcpy(c.out_path, "/tmp/\xff\xc3\xa9\xe2\x82.sql");
             strcpy(c.unknown_keys, "[\"k\xef\xbf\xbd\"]");
             add_table(c, "\x80\xbf\xc0");
         }},
        {"the last code points, raw and escaped",
         "{\"user\":\"\xf4\x8f\xbe\x80\\udbff\\udfff\\uDBFF\\uDF80\xf4\x8f\xbf\xbf\"}", "",
         [](dump_config &c) {
             // Raw and escaped forms must give the same bytes. The pair DBFF DF80 works out as
             // 10000 + 3FF * 400 + 380 = 10FF80 in hex, which is F4 8F BE 80 in UTF-8; DBFF DFFF
             // gives 10FFFF, the last code point there is.
             strcpy(c.user, "\xf4\x8f\xbe\x80\xf4\x8f\xbf\xbf\xf4\x8f\xbe\x80\xf4\x8f\xbf\xbf");
         }},
        {"lone surrogates around a pair", R"({"user":"\ud800\ud800\udc00\udc00\udbff"})", "",
         [](dump_config &c) {
             // A high surrogate pairs only with a low one directly after it. The first D800 is
             // followed by another D800 and is replaced alone; the second joins the DC00 to form
             // U+10000, F0 90 80 80; the DC00 and DBFF that are left over are replaced one by one.
             strcpy(c.user, "\xef\xbf\xbd\xf0\x90\x80\x80\xef\xbf\xbd\xef\xbf\xbd");
         }},
        {"an escaped backslash before u", R"({"user":"\\ud800"})", "",
         [](dump_config &c) { strcpy(c.user, "\\ud800"); }},
        {"the last code point counted as four bytes",
         "{\"tables\":[\"" + std::string(124, 'n') + "\\udbff\\udfff\"]}",
         rule("tables", "holds a name that is longer than 127 bytes"), nullptr},
        {"a byte from 0x80 as a bare value", "{\"x\":\xff}", refused("syntax error at offset 5"),
         nullptr},
        {"a byte from 0x80 escaped", "{\"x\":\"\\\xff\"}", refused("bad escape at offset 6"),
         nullptr},
        {"a byte from 0x80 after the object", "{} \xff",
         refused("text after the object at offset 3"), nullptr},
        {"a broken string after the object", R"({} "a\q)", refused("text after the object at offset 3"),
         nullptr},
        {"a port escaped", R"({"port":"\u0035432"})", rule("port", k_port_rule), nullptr},
        {"a port of digits beyond 64 bits below 0", "{\"port\":-" + std::string(25, '9') + "}",
         rule("port", k_port_rule), nullptr},
        {"a number where a key belongs", R"({"port":1, -2:3})", refused("syntax error at offset 11"),
         nullptr},
        {"a number where a comma belongs", R"({"x":1 -})", refused("syntax error at offset 7"),
         nullptr},
        {"a broken string where a comma belongs", R"({"a":1 "x\q"})",
         refused("syntax error at offset 7"), nullptr},
        {"an open string where a colon belongs", R"({"a" "x)", refused("syntax error at offset 5"),
         nullptr},
        {"a control byte where a comma belongs", "{\"a\":[1 \"\x01\"]}",
         refused("syntax error at offset 8"), nullptr},
        {"a control byte in a key", "{\"a\x01\":1}",
         refused("control character in a string at offset 3"), nullptr},
        {"a bad escape in a key", R"({"a\x":1})", refused("bad escape at offset 3"), nullptr},
        {"an open key", R"({"a)", refused("the document ends early"), nullptr},
        {"a cut escape at the end", R"({"a":"\u12)", refused("bad escape at offset 6"), nullptr},
        {"a number beyond a double in an unknown key", R"({"x":[0,1e999]})",
         refused("number out of range at offset 8"), nullptr},
        {"a number beyond a double in a known key", "{\"rows_per_insert\":" + std::string(400, '9') + "}",
         refused("number out of range at offset 19"), nullptr},
        {"a syntax fault after a number beyond a double", R"({"x":1e999,})",
         refused("number out of range at offset 5"), nullptr},

        // Tables.
        {"empty name kept, a name of 127 bytes whole",
         "{\"tables\":[\"a\",\"\",\"" + std::string(127, 'n') + "\"]}", "",
         [](dump_config &c) {
             // The empty name counts as an entry, so three are expected. 127 bytes is the longest
             // name taken; the cases after this one go one byte over, once with a plain letter and
             // once with an escape that decodes to two bytes.
             add_table(c, "a");
             add_table(c, "");
             add_table(c, std::string(127, 'n'));
         }},
        {"a table name of 128 bytes", "{\"tables\":[\"a\",\"" + std::string(128, 'n') + "\"]}",
         rule("tables", "holds a name that is longer than 127 bytes"), nullptr},
        {"a table name of 126 bytes and a two-byte escape",
         "{\"tables\":[\"" + std::string(126, 'n') + "\\u00e9\"]}",
         rule("tables", "holds a name that is longer than 127 bytes"), nullptr},
        {"a schema name with a NUL", R"({"schemas":["cd","c\u0000d"]})",
         rule("schemas", "holds a name with a NUL byte"), nullptr},
        {"the last tables array counts", R"({"tables":["x"],"tables":["y","z"]})", "",
         [](dump_config &c) {
             // The "x" of the first array must not remain in front of these.
             add_table(c, "y");
             add_table(c, "z");
         }},
        {"an empty last tables array clears", R"({"tables":["x"],"tables":[ ]})", "", keep},

        // Schemas: names and patterns as they are, beside the tables.
        {"schemas in their order", R"({"schemas":["cd","pg_*","\"Mixed\""],"tables":["t"]})", "",
         [](dump_config &c) {
             // The star and the quotes are stored as written: reading the document neither matches
             // a pattern nor strips quotes. The tables of the same document go to their own list.
             add_schema(c, "cd");
             add_schema(c, "pg_*");
             add_schema(c, "\"Mixed\"");
             add_table(c, "t");
         }},
        {"an empty schemas array is the default", R"({"schemas":[]})", "", keep},

        // Repeated and unknown keys.
        {"repeated keys: the last counts", R"({"host":"a","port":1,"host":"b"})", "",
         [](dump_config &c) {
             // A repeated key replaces just its own field; the port given between the two hosts
             // stays.
             strcpy(c.host, "b");
             c.port = 1;
         }},
        {"unknown keys of every kind skipped whole",
         R"({"extra":{"host":"x","port":7,"user":["u"]},"n":null,"a":[1,{"b":[]},"c"],)"
         R"("f":-1.5e-3,"t":true,"s":"\u0041","port":3})",
         "", [](dump_config &c) {
             // Only the port of the outer object counts, not the 7 inside "extra", and the list
             // likewise names just the keys of the outer object.
             c.port = 3;
             strcpy(c.unknown_keys, R"(["extra","n","a","f","t","s"])");
         }},
    };
}

// Every case, checked field by field; a refused document leaves no list and no password.
TEST(ParseConfig, CasesFieldByField) {
    // Both are used again for each case, so what the previous one left has to be overwritten: got
    // by the filling below, want by defaults().
    static dump_config got, want;
    for (auto &tc : cases()) {
        SCOPED_TRACE(tc.label);
        // A filling that is not zero shows any field that parse_config leaves unset. With zeroes,
        // a forgotten field whose default is 0 would pass unnoticed.
        memset(&got, 0x55, sizeof got);
        // Tables and schemas start as null, but the pattern lists keep the filling in their
        // pointers. parse_config therefore has to set those itself and must not take the old
        // values for lists to free.
        got.tables = nullptr;
        got.schemas = nullptr;
        char why[ERR_CAP];
        // If a refusal gave no reason, this word would show up in the comparison below.
        strcpy(why, "untouched");
        int rc = parse_config(tc.doc.c_str(), &got, why, sizeof why);
        if (!tc.why.empty()) {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(tc.why, why);
            // Some refused documents hold valid lists before their fault, for example "schemas
            // before a fault". Those lists have to be dropped again by parse_config, as the case
            // ends here without config_release.
            EXPECT_EQ(nullptr, got.tables);
            EXPECT_EQ(0, got.table_count);
            EXPECT_EQ(nullptr, got.schemas);
            EXPECT_EQ(0, got.schema_count);
            EXPECT_EQ(nullptr, got.exclude_tables.at);
            EXPECT_EQ(nullptr, got.exclude_table_data.at);
            // The field is compared over its full size and not just up to the terminator, so a
            // password that was read before the fault may not leave a byte behind, nor may the
            // 0x55 filling.
            EXPECT_EQ(std::string(sizeof got.password, '\0'),
                      std::string(got.password, sizeof got.password));
            continue;
        }
        // Without a taken document there is nothing sensible to compare or release, so a failure
        // here ends the test and the cases after it do not run.
        ASSERT_EQ(0, rc) << why;
        want = defaults();
        tc.expect(want);
        expect_same(want, got, tc.label);
        // Both own their lists by now. They have to be released before the next round overwrites
        // the pointers.
        config_release(&want);
        config_release(&got);
    }
}

// Every text key at its field's limit: the longest value fits whole, one byte more is refused
// (also when an escape would cross the limit), a NUL is refused, and no refusal repeats the
// value.
TEST(ParseConfig, EveryTextKeyWholeOrRefused) {
    // Offset and size describe a field without naming it, which lets one loop run the same checks
    // on fields of different lengths.
    struct text_key {
        const char *name;
        size_t offset, cap;
    };
// Works only where the JSON key is spelled like the field and the field is a char array: #k
// becomes the key, and sizeof gives the capacity. For a pointer it would give the size of the
// pointer.
#define TEXT_KEY(k) {#k, offsetof(dump_config, k), sizeof(dump_config::k)}
    const text_key keys[] = {
        TEXT_KEY(host),        TEXT_KEY(user),         TEXT_KEY(password),
        TEXT_KEY(database),    TEXT_KEY(out_path),     TEXT_KEY(in_path),
        TEXT_KEY(sslrootcert), TEXT_KEY(sslcert),      TEXT_KEY(sslkey),
        TEXT_KEY(compression), TEXT_KEY(sslmode),      TEXT_KEY(channel_binding),
        TEXT_KEY(require_auth), TEXT_KEY(application_name),
    };
#undef TEXT_KEY
    static dump_config got;
    for (const text_key &k : keys) {
        SCOPED_TRACE(k.name);
        // One byte of the field belongs to the terminator, so cap - 1 bytes is the longest text.
        // For the password's 256 bytes that is 253 letters and a two-byte character. The
        // subtraction is unsigned and needs a capacity of at least 3.
        const std::string longest = std::string(k.cap - 3, 'v') + "\xc3\xa9";
        const std::string too_long =
            rule(k.name, "is longer than " + std::to_string(k.cap - 1) + " bytes");
        const struct {
            std::string value, why, stored;
        } cases[] = {
            {std::string(k.cap - 1, 'v'), "", std::string(k.cap - 1, 'v')},
            {std::string(k.cap - 3, 'v') + "\\u00e9", "", longest},
            {std::string(k.cap - 3, 'v') + "\\\"\\n", "", std::string(k.cap - 3, 'v') + "\"\n"},
            {std::string(k.cap, 'v'), too_long, ""},
            {std::string(k.cap - 2, 'v') + "\\u00e9", too_long, ""},
            {std::string(k.cap - 2, 'v') + "\\ud83d\\ude00", too_long, ""},
            {"v\\u0000v", rule(k.name, "holds a NUL byte"), ""},
        };
        for (const auto &tc : cases) {
            const std::string doc = "{\"" + std::string(k.name) + "\":\"" + tc.value + "\"}";
            char why[ERR_CAP] = "";
            int rc = parse_config(doc.c_str(), &got, why, sizeof why);
            if (tc.why.empty()) {
                ASSERT_EQ(0, rc) << why;
                // Compared as text up to the terminator, so a value stored without one, or cut
                // short, fails.
                EXPECT_EQ(tc.stored, reinterpret_cast<const char *>(&got) + k.offset);
                config_release(&got);
                continue;
            }
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(tc.why, why);
            // The long values are runs of v and no key or reason holds two in a row, so finding
            // "vv" would mean that the value was repeated in the message.
            EXPECT_EQ(nullptr, strstr(why, "vv"));
        }
    }
}

// A list of more unknown keys than its room holds: those that fit, whole, and the count of the
// rest.
TEST(ParseConfig, UnknownKeysBeyondTheListAreCounted) {
    static dump_config got;
    // The list of 200 names would take 2601 bytes: 200 times 12, 199 commas and two brackets. The
    // checks below rely on this being more than the field holds. The reason is left out, so
    // parse_config uses its default arguments.
    ASSERT_EQ(0, parse_config(unknown_keys_doc(200).c_str(), &got));
    const std::string list = got.unknown_keys;
    EXPECT_TRUE(json_valid(list)) << list;
    size_t listed = 0;
    // The names contain no comma, so commas separate entries only and there is one entry more than
    // there are commas.
    for (char c : list) listed += c == ',';
    listed++;
    EXPECT_GT(got.unknown_omitted, 0);
    // Each key is either listed or counted, so none may get lost at the point where the room runs
    // out.
    EXPECT_EQ(200u, listed + size_t(got.unknown_omitted));
    EXPECT_EQ(0u, list.find("[\"kkkkkkkkk0\",\"kkkkkkkkk1\","));
    char members[UNKNOWN_MEMBERS_CAP];
    unknown_keys_members(&got, members, sizeof members);
    // The text starts with a comma because it is meant to follow another member of a JSON object,
    // as the check after it does with "ok".
    EXPECT_EQ(",\"unknown_keys\":" + list + ",\"unknown_keys_omitted\":" +
                  std::to_string(got.unknown_omitted),
              members);
    EXPECT_TRUE(json_valid("{\"ok\":true" + std::string(members) + "}"));
    // The same configuration is read into again: the list and the count of the first document must
    // not survive, and without unknown keys nothing is written, not even the comma.
    ASSERT_EQ(0, parse_config("{}", &got));
    unknown_keys_members(&got, members, sizeof members);
    EXPECT_STREQ("", members);
}

TEST(ParseConfig, NoDocumentAndNoReasonWanted) {
    static dump_config c;
    char why[ERR_CAP];
    // A null pointer is refused with a reason of its own, different from the one for an empty
    // text.
    EXPECT_EQ(-1, parse_config(nullptr, &c, why, sizeof why));
    EXPECT_STREQ("invalid config json: no document", why);
    // A caller that wants no reason may leave out its area; the refusal and the dropping of the
    // tables already read work as before.
    EXPECT_EQ(-1, parse_config(R"({"tables":["a"],"port":0})", &c));
    EXPECT_EQ(nullptr, c.tables);
    // The reason is cut to its area.
    EXPECT_EQ(-1, parse_config("[]", &c, why, 8));
    // Eight bytes hold seven characters and the terminator, which is exactly the first word of the
    // message.
    EXPECT_STREQ("invalid", why);
}

// cap is the full size of the output area with the terminator, not the number of characters
// wanted.
struct escape_case {
    const char *label;
    std::string in;
    size_t cap;
    std::string out;
};

TEST(JsonEscape, CutsAndEscapes) {
    // Bytes that start a character correctly but break off count as one fault: E2 82 at the end
    // gives one replacement. Bytes that can't belong together are replaced singly, so the
    // surrogate ED A0 80 gives three.
    const std::string fffd = "\xef\xbf\xbd";
    // The cuts follow one rule: a further character is written only while six bytes, the longest
    // escape, and the terminator still fit, however short the character is. Capacity 128 thus ends
    // at 122 bytes and capacity 7 at one. The literals are split after \xac where a hex digit
    // follows, since a hex escape would take in the c of "cdef".
    const escape_case cases[] = {
        {"200 plain bytes, capacity 128", std::string(200, 'a'), 128, std::string(122, 'a')},
        {"capacity 7 leaves room for one byte", "abc", 7, "a"},
        {"capacity 1", "abc", 1, ""},
        {"control bytes not split", std::string(30, '\x01'), 20, "\\u0001\\u0001\\u0001"},
        {"escapes", "a\"b\\c\nd\re\tf\x1b/\x7f", 64, "a\\\"b\\\\c\\nd\\re\\tf\\u001b/\x7f"},
        {"a character is written whole or not at all", "abc\xe2\x82\xac" "z", 9, "abc"},
        {"a whole character before the cut stays", "ab\xe2\x82\xac" "cdef", 11, "ab\xe2\x82\xac"},
        {"a replacement is written whole or not at all", "ab\xff", 8, "ab"},
        {"a replacement before the cut stays", "ab\xff", 9, "ab" + fffd},
        {"valid characters of every length", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         64, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
        {"lone continuation byte", "a\x80z", 64, "a" + fffd + "z"},
        {"bytes that never start a character", "\xc0\xc1\xf5\xff", 64, fffd + fffd + fffd + fffd},
        {"overlong form", "\xc0\xaf\xe0\x80\xaf", 64, fffd + fffd + fffd + fffd + fffd},
        {"surrogate", "\xed\xa0\x80", 64, fffd + fffd + fffd},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 64, fffd + fffd + fffd + fffd},
        {"character cut by the end", "a\xe2\x82", 64, "a" + fffd},
        {"character cut by other bytes", "\xf0\x9f\x98!\xe2\x82\xc3\xa9", 64,
         fffd + "!" + fffd + "\xc3\xa9"},
    };
    for (const auto &tc : cases) {
        // Eight marker bytes lie behind the capacity that json_escape is told. The first of them
        // is checked below and changes if the terminator lands one byte too far.
        std::vector<char> out(tc.cap + 8, '#');
        json_escape(tc.in.c_str(), out.data(), tc.cap);
        EXPECT_EQ(tc.out, std::string(out.data())) << tc.label;
        EXPECT_EQ('#', out[tc.cap]) << tc.label << ": wrote past the capacity";
    }
}

// Every byte value, in every position a cut can fall: the output is a valid JSON string.
TEST(JsonEscape, EveryByteGivesAValidString) {
    std::string all;
    // Zero is left out because it would end the string that json_escape reads.
    for (int b = 1; b < 256; b++) all += char(b);
    // Two whole characters of two and four bytes, then one that breaks off, so that a cut can also
    // fall next to a valid character and the input ends inside one.
    all += "\xc3\xa9\xf0\x9f\x98\x80\xe2\x82";
    // Escaped in full the text takes less than 700 bytes, so the capacities pass through each
    // possible cut and go on to where nothing is cut.
    for (size_t cap = 1; cap < 1200; cap++) {
        std::vector<char> out(cap);
        json_escape(all.c_str(), out.data(), cap);
        // json_escape writes only the inside of a string, hence the quotes. ASSERT stops at the
        // first capacity that fails, which is the one worth looking at.
        ASSERT_TRUE(json_valid("\"" + std::string(out.data()) + "\"")) << "capacity " << cap;
    }
}

// utf8_cut returns how many bytes to keep, at most max. With "a" and a three-byte character, a
// limit of 3 gives 1, since the character would need 4. The result can be 0 when the first
// character does not fit.
TEST(Utf8Cut, NeverEndsInsideACharacter) {
    const struct {
        std::string in;
        size_t max, want;
    } cases[] = {
        {"abc", 5, 3},
        {"abcdef", 3, 3},
        {"ab\xc3\xa9", 3, 2},
        {"ab\xc3\xa9", 4, 4},
        {"a\xe2\x82\xac", 2, 1},
        {"a\xe2\x82\xac", 3, 1},
        {"a\xe2\x82\xacz", 4, 4},
        {"\xf0\x9f\x98\x80x", 3, 0},
        {"a\x80\x80", 2, 2},          // stray continuation bytes are no character to keep whole
        {"\x80\x80\x80\x80\x80", 4, 4},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(tc.want, utf8_cut(tc.in.data(), tc.in.size(), tc.max)) << tc.in << " " << tc.max;
    // 512 bytes in all. The last character begins at byte 510 and does not fit whole, so both of
    // its bytes are dropped and the first does not stay behind alone. The text remains in the
    // global g_err after this test.
    set_g_err((std::string(510, 'a') + "\xc3\xa9").c_str());
    EXPECT_EQ(std::string(510, 'a'), g_err);
}

// The tests above use json_valid as their judge, so it is tested itself: a checker that accepted
// too much would make them pass for nothing.
TEST(JsonCheck, StrictChecker) {
    for (const char *ok : {"{}", "[]", "0", "-1.5e+3", "\"a\\u00e9\\n\"", "{\"a\":[1,true,null]}",
                           " {\"a\" : \"\xc3\xa9\"} "})
        EXPECT_TRUE(json_valid(ok)) << ok;
    // Besides broken syntax these hold a raw control byte, a cut character and an encoded
    // surrogate. Because they are refused, a valid result for json_escape's output also vouches
    // for its UTF-8.
    for (const char *bad : {"", "{", "{}}", "{} x", "[1,]", "01", "\"\x01\"", "\"\\x\"", "\"\\u12\"",
                            "\"\xc3\"", "\"\xed\xa0\x80\"", "{a:1}", "'a'", "[1 2]", "\"abc"})
        EXPECT_FALSE(json_valid(bad)) << bad;
}

}  // namespace
