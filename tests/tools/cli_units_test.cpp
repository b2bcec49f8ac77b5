// The command-line host's own parsers, without a server: the JSON reader of the library's
// answers, the configuration-string writer, the password file, the command line with its
// precedence of flag over environment over default and the document it gives, the size and width
// formats, and the escaping of texts for the terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "cli.h"

using namespace cli;

TEST(CliJson, ReadsTheAnswerShapesWithEveryEscape) {
    json_value v;
    ASSERT_TRUE(json_parse(
        R"( {"ok":true,"tables":[{"name":"a\"b\\c\/d\u0001\u00e9\ud83d\ude00","rows":12,"data_bytes":8192}],)"
        R"("n":-1.5e3,"z":0,"nul":null,"f":false} )",
        v));
    ASSERT_EQ(v.kind, json_value::object_v);
    EXPECT_TRUE(v.bool_of("ok"));
    const json_value *t = v.get("tables");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->items.size(), 1u);
    EXPECT_EQ(t->items[0].str_of("name"), "a\"b\\c/d\x01\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(t->items[0].int_of("rows"), 12);
    EXPECT_EQ(t->items[0].int_of("data_bytes"), 8192);
    EXPECT_EQ(v.int_of("n"), -1500);
    EXPECT_EQ(v.get("nul")->kind, json_value::null_v);
    EXPECT_FALSE(v.bool_of("f", true));
    EXPECT_EQ(v.int_of("missing", 7), 7);

    // The library passes name bytes through raw, valid UTF-8 or not.
    ASSERT_TRUE(json_parse("{\"table\":\"\xff\xfe x\"}", v));
    EXPECT_EQ(v.str_of("table"), "\xff\xfe x");
    // A lone surrogate becomes U+FFFD rather than an invalid sequence.
    ASSERT_TRUE(json_parse(R"(["\udc00x"])", v));
    EXPECT_EQ(v.items[0].text, "\xef\xbf\xbdx");
}

TEST(CliJson, RejectsMalformedTexts) {
    for (const char *bad : {"", "{", "{\"a\":}", "{\"a\" 1}", "[1,]", "{\"a\":1,}", "01", "1.",
                            "-", "\"abc", "\"\\x\"", "\"\\u12g4\"", "\"a\nb\"", "tru", "{} x",
                            "{\"a\":1}}", "[\"a\"", "{a:1}"}) {
        json_value v;
        std::string error;
        EXPECT_FALSE(json_parse(bad, v, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(CliJson, ConfigStringsKeepEveryByteForTheLibrary) {
    // The library undoes exactly these escapes; every other byte must reach it as it is.
    EXPECT_EQ(config_string("plain"), "\"plain\"");
    EXPECT_EQ(config_string("q\"b\\n\nr\rt\t"), "\"q\\\"b\\\\n\\nr\\rt\\t\"");
    EXPECT_EQ(config_string(std::string("\x01\x1f\b\f\x7f\xc3\xa9", 7)),
              "\"\\u0001\\u001f\\b\\f\x7f\xc3\xa9\"");
    EXPECT_EQ(config_string("\\u00e9"), "\"\\\\u00e9\"");
}

TEST(CliPgpass, MatchesFieldsWildcardsAndEscapes) {
    const std::string file =
        "# comment line:*:*:*:no\n"
        "\n"
        "short:5432:db\n"
        "db.example:5432:*:alice:first\n"
        "*:5433:sales:*:any-user-5433\n"
        "h\\:x:5432:d\\\\b:u:escaped\\:pass\\\\word:ignored\n"
        "\\*:5432:*:bob:literal-star-host\r\n"
        "*:*:*:bob:bob-anywhere\n";
    struct row {
        pgpass_key key;
        const char *want;  // nullptr: no line matches
    } rows[] = {
        {{"db.example", "5432", "postgres", "alice"}, "first"},
        {{"db.example", "5433", "sales", "alice"}, "any-user-5433"},
        {{"db.example", "5433", "other", "alice"}, nullptr},
        {{"h:x", "5432", "d\\b", "u"}, "escaped:pass\\word"},
        {{"*", "5432", "x", "bob"}, "literal-star-host"},
        {{"elsewhere", "1", "x", "bob"}, "bob-anywhere"},
        {{"short", "5432", "db", "carol"}, nullptr},
        {{"comment line", "1", "x", "y"}, nullptr},
    };
    for (const auto &r : rows) {
        std::istringstream in(file);
        auto got = pgpass_find(in, r.key);
        if (r.want) {
            ASSERT_TRUE(got.has_value()) << r.key.host << " " << r.key.user;
            EXPECT_EQ(*got, r.want);
        } else {
            EXPECT_FALSE(got.has_value()) << r.key.host << " " << r.key.user << " got " << *got;
        }
    }
}

TEST(CliPgpass, RefusesAFileOthersMayRead) {
    char dir[] = "/tmp/relsnap_cli_pgpass_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/pgpass";
    std::ofstream(path) << "*:*:*:*:s3cret\n";
    const pgpass_key key{"h", "5432", "d", "u"};
    std::string warning;

    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(pgpass_lookup(path, key, &warning).value_or(""), "s3cret");
    EXPECT_EQ(warning, "");

    for (mode_t mode : {0640, 0604}) {
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        warning.clear();
        EXPECT_FALSE(pgpass_lookup(path, key, &warning).has_value());
        EXPECT_NE(warning.find("group or world access"), std::string::npos) << warning;
        EXPECT_EQ(warning.find("s3cret"), std::string::npos);
    }
    warning.clear();
    EXPECT_FALSE(pgpass_lookup(std::string(dir) + "/missing", key, &warning).has_value());
    EXPECT_EQ(warning, "");
    EXPECT_FALSE(pgpass_lookup(dir, key, &warning).has_value());
    EXPECT_NE(warning.find("not a plain file"), std::string::npos);
    unlink(path.c_str());
    rmdir(dir);
}

namespace {

environment fake_env(std::map<std::string, std::string> vars) {
    environment e;
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    e.getenv = [shared](const char *name) -> const char * {
        auto it = shared->find(name);
        return it == shared->end() ? nullptr : it->second.c_str();
    };
    e.os_user = [] { return std::string("osuser"); };
    return e;
}

settings resolve_args(const std::vector<std::string> &args, const environment &env) {
    return resolve(parse_args(args), env);
}

}  // namespace

TEST(CliOptions, FlagsBeatEnvironmentBeatsDefaults) {
    const environment none = fake_env({});
    const environment env = fake_env(
        {{"PGHOST", "envhost"}, {"PGPORT", "6000"}, {"PGUSER", "envuser"}, {"PGDATABASE", "envdb"}});

    settings s = resolve_args({"tables"}, none);
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 5432);
    EXPECT_EQ(s.user, "osuser");
    EXPECT_EQ(s.database, "osuser");  // a listing or dump defaults to the user's database

    s = resolve_args({"test"}, none);
    EXPECT_EQ(s.database, "");  // the library's own default, postgres

    s = resolve_args({"tables"}, env);
    EXPECT_EQ(s.host, "envhost");
    EXPECT_EQ(s.port, 6000);
    EXPECT_EQ(s.user, "envuser");
    EXPECT_EQ(s.database, "envdb");

    s = resolve_args({"-h", "flaghost", "tables", "-p7000", "--username=flaguser", "-d", "flagdb"}, env);
    EXPECT_EQ(s.host, "flaghost");
    EXPECT_EQ(s.port, 7000);
    EXPECT_EQ(s.user, "flaguser");
    EXPECT_EQ(s.database, "flagdb");

    s = resolve_args({"tables", "-U", "u2"}, none);
    EXPECT_EQ(s.database, "u2");  // the default database follows the chosen user
}

TEST(CliOptions, DumpOptionsAndBundledShortFlags) {
    const environment none = fake_env({});
    options o = parse_args({"dump", "-wWf", "out.sql", "-t", "b", "--table=a", "-t", "b",
                            "--clean", "-a", "--rows-per-insert", "7", "--json", "-n", "cd",
                            "--schema=x*"});
    EXPECT_TRUE(o.prompt);
    EXPECT_TRUE(o.json);
    settings s = resolve(o, none);
    EXPECT_EQ(s.out_path, "out.sql");
    EXPECT_EQ(s.tables, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(s.include_drop);
    EXPECT_FALSE(s.include_schema);
    EXPECT_TRUE(s.include_data);
    EXPECT_EQ(s.rows_per_insert, 7);
    EXPECT_FALSE(parse_args({"test", "-W", "-w"}).prompt);  // the last of -W and -w wins

    std::string doc = config_document(s, "pw\"x", true);
    json_value v;
    ASSERT_TRUE(json_parse(doc, v)) << doc;
    EXPECT_EQ(v.str_of("password"), "pw\"x");
    EXPECT_EQ(v.str_of("database"), "osuser");
    EXPECT_FALSE(v.bool_of("include_schema", true));
    EXPECT_TRUE(v.bool_of("include_drop"));
    EXPECT_EQ(v.int_of("rows_per_insert"), 7);
    ASSERT_EQ(v.get("tables")->items.size(), 3u);
    ASSERT_EQ(v.get("schemas")->items.size(), 2u);
    EXPECT_EQ(v.get("schemas")->items[1].text, "x*");
    EXPECT_EQ(config_document(resolve_args({"dump", "-f", "x"}, none), "", true).find("schemas"),
              std::string::npos);
    EXPECT_EQ(config_document(resolve_args({"test"}, none), "", false),
              "{\"host\":\"127.0.0.1\",\"port\":5432,\"user\":\"osuser\"}");

    EXPECT_TRUE(parse_args({"dump", "--help"}).help);
    EXPECT_TRUE(parse_args({"--version"}).version);
    EXPECT_EQ(parse_args({"--", "tables"}).cmd, command::tables);
}

TEST(CliOptions, TimeoutsAndSyncReachTheDocumentOnlyWhenGiven) {
    const std::string none = "(absent)";
    struct row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string connect_timeout, lock_timeout, sync;  // member text in the dump document
    } rows[] = {
        {{}, {}, none, none, none},
        {{}, {{"PGCONNECT_TIMEOUT", "7"}}, "7", none, none},
        {{}, {{"PGCONNECT_TIMEOUT", "0"}}, "0", none, none},
        {{}, {{"PGCONNECT_TIMEOUT", ""}}, none, none, none},  // empty counts as unset
        {{"--lock-wait-timeout=250"}, {}, none, "250", none},
        {{"--lock-wait-timeout", "0"}, {}, none, "0", none},
        {{"--lock-wait-timeout=2147483647"}, {}, none, "2147483647", none},
        {{"--no-sync"}, {{"PGCONNECT_TIMEOUT", "2147483647"}}, "2147483647", none, "false"},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = {"dump", "-f", "x.sql"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const settings s = resolve_args(args, fake_env(r.env));
        const std::string doc = config_document(s, "", true);
        auto member = [&doc, &none](const std::string &key) {
            size_t at = doc.find("\"" + key + "\":");
            if (at == std::string::npos) return none;
            at += key.size() + 3;
            return doc.substr(at, doc.find_first_of(",}", at) - at);
        };
        EXPECT_EQ(member("connect_timeout"), r.connect_timeout) << doc;
        EXPECT_EQ(member("lock_timeout"), r.lock_timeout) << doc;
        EXPECT_EQ(member("sync"), r.sync) << doc;
        // The listings get the connect timeout, never the dump's own keys.
        const std::string sync_doc = config_document(s, "", false);
        const bool has_timeout = sync_doc.find("\"connect_timeout\":") != std::string::npos;
        EXPECT_EQ(has_timeout, r.connect_timeout != none) << sync_doc;
        EXPECT_EQ(sync_doc.find("lock_timeout"), std::string::npos) << sync_doc;
        EXPECT_EQ(sync_doc.find("\"sync\""), std::string::npos) << sync_doc;
    }
    // Other commands take the timeout from the environment too.
    EXPECT_EQ(config_document(resolve_args({"test"}, fake_env({{"PGCONNECT_TIMEOUT", "3"}})), "",
                              false),
              "{\"host\":\"127.0.0.1\",\"port\":5432,\"user\":\"osuser\",\"connect_timeout\":3}");
}

TEST(CliOptions, BadValuesAreUsageErrors) {
    const environment none = fake_env({});
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"test", "--bogus"},
        {"test", "-x"},
        {"test", "--json=1"},
        {"test", "-p"},
        {"test", "extra"},
        {"test", "-p", "abc"},
        {"test", "-p", "0"},
        {"test", "-p", "65536"},
        {"test", "-p", "-1"},
        {"test", "-p", " 5432"},
        {"test", "-p", "5432x"},
        {"test", "-h", ""},
        {"test", "-h", "/var/run/postgresql"},
        {"tables", "-f", "x.sql"},
        {"test", "--clean"},
        {"dump"},
        {"dump", "-f", ""},
        {"dump", "-f", "x", "--schema-only", "--data-only"},
        {"dump", "-f", "x", "--rows-per-insert", "0"},
        {"dump", "-f", "x", "--rows-per-insert", "1001"},
        {"dump", "-f", "x", "--rows-per-insert", "ten"},
        {"dump", "-f", "x", "-t", ""},
        {"dump", "-f", "x", "-t", std::string(128, 'n')},
        {"dump", "-f", "x", "-t", std::string(64, '"')},
        {"dump", "-f", "x", "-n", ""},
        {"dump", "-f", "x", "-n", std::string(128, 'n')},
        {"tables", "-n", "cd"},
        {"test", "-U", std::string(128, 'u')},
        {"dump", "-f", "x", "--lock-wait-timeout=-1"},
        {"dump", "-f", "x", "--lock-wait-timeout=1.5"},
        {"dump", "-f", "x", "--lock-wait-timeout=10s"},
        {"dump", "-f", "x", "--lock-wait-timeout="},
        {"dump", "-f", "x", "--lock-wait-timeout=2147483648"},
        {"dump", "-f", "x", "--no-sync=yes"},
        {"tables", "--lock-wait-timeout=5"},
        {"test", "--no-sync"},
    };
    for (const auto &args : bad) {
        std::string joined;
        for (const auto &a : args) joined += "[" + a.substr(0, 20) + "]";
        EXPECT_THROW(resolve_args(args, none), usage_error) << joined;
    }
    EXPECT_THROW(resolve_args({"test"}, fake_env({{"PGPORT", "none"}})), usage_error);
    for (const char *timeout : {"-1", "abc", "5s", " 5", "2147483648", "99999999999999999999"}) {
        const environment env = fake_env({{"PGCONNECT_TIMEOUT", timeout}});
        EXPECT_THROW(resolve_args({"test"}, env), usage_error) << timeout;
    }
    // Limits that just fit.
    EXPECT_NO_THROW(resolve_args({"dump", "-f", "x", "-t", std::string(127, 'n'),
                                  "--rows-per-insert", "1000"}, none));
    EXPECT_NO_THROW(resolve_args({"test", "-p", "65535"}, none));
}

TEST(CliFormat, SizesDurationsAndTheProgressLine) {
    EXPECT_EQ(human_bytes(0), "0 B");
    EXPECT_EQ(human_bytes(1023), "1023 B");
    EXPECT_EQ(human_bytes(1024), "1.0 KiB");
    EXPECT_EQ(human_bytes(1536), "1.5 KiB");
    EXPECT_EQ(human_bytes(1048575), "1.0 MiB");
    EXPECT_EQ(human_bytes(int64_t(5) << 30), "5.0 GiB");
    EXPECT_EQ(human_duration(0), "0.0 s");
    EXPECT_EQ(human_duration(12345), "12.3 s");
    EXPECT_EQ(human_duration(125000), "2:05");
    EXPECT_EQ(human_duration(3725000), "1:02:05");

    EXPECT_EQ(display_width("h\xc3\xa9llo"), 5u);
    EXPECT_EQ(fit_width("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 4), "\xc3\xa9...");

    progress_view p;
    p.tables_done = 1;
    p.tables_total = 4;
    p.table = "orders\nx";
    p.rows = 1234;
    p.bytes = 2048;
    p.elapsed_ms = 1500;
    p.fraction = 0.5;
    std::string line = progress_line(p, 100);
    EXPECT_EQ(line, "[##########----------] 1/4 tables  1234 rows  2.0 KiB  1.5 s  orders\\x0ax");
    for (size_t w : {20u, 40u, 60u}) {
        std::string narrow = progress_line(p, w);
        EXPECT_LE(display_width(narrow), w) << narrow;
        EXPECT_EQ(narrow.find('\n'), std::string::npos);
    }
}

TEST(CliFormat, TerminalTextEscapesEveryControlAndNothingElse) {
    struct row {
        std::string in, shown;
    } rows[] = {
        {"plain \xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0", "plain \xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0"},
        {"a\x1b[31mb", "a\\x1b[31mb"},
        {"l1\nl2\r\t", "l1\\x0al2\\x0d\\x09"},
        {std::string("\0x\x1f\x7f", 4), "\\x00x\\x1f\\x7f"},
        // C1 controls as UTF-8, both ends of the range; U+00A0 above it passes (first row).
        {"\xc2\x9b" "2J \xc2\x80\xc2\x9f", "\\xc2\\x9b" "2J \\xc2\\x80\\xc2\\x9f"},
        // Bytes outside valid UTF-8: lone, truncated, overlong, surrogate, past U+10FFFF.
        {"\x9b|\xff\xfe|\xe2\x82", "\\x9b|\\xff\\xfe|\\xe2\\x82"},
        {"\xc0\x9b|\xed\xa0\x80|\xf4\x90\x80\x80",
         "\\xc0\\x9b|\\xed\\xa0\\x80|\\xf4\\x90\\x80\\x80"},
        // The escape character itself is doubled, so a shown text names one thing only.
        {"a\\x1b\\", "a\\\\x1b\\\\"},
    };
    for (const auto &r : rows) EXPECT_EQ(terminal_text(r.in), r.shown) << r.shown;
}
