// The command-line host's own parsers, without a server: reading the library's answers, the
// configuration-string writer, the password file, connection strings, the command line with its
// precedence of connection string over flag over environment over default and the document it
// gives, the size and width formats, the progress display of dumps and restores, and the escaping
// of texts for the terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli.h"
#include "interface/interface_internal.h"

using namespace cli;

TEST(CliJson, AnswersReadWithDefaultsForMissingOrMistypedMembers) {
    json v;
    ASSERT_TRUE(json_parse(
        R"( {"ok":true,"tables":[{"name":"a\"b\u00e9","rows":12,"data_bytes":8192}],)"
        R"("n":-1.5e3,"big":18446744073709551615,"s":"7","nul":null} )",
        v));
    EXPECT_TRUE(bool_of(v, "ok"));
    const json *t = member_of(v, "tables");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ(str_of((*t)[0], "name"), "a\"b\xc3\xa9");
    EXPECT_EQ(int_of((*t)[0], "rows"), 12);
    EXPECT_EQ(int_of(v, "n"), -1500);
    EXPECT_EQ(int_of(v, "big"), INT64_MAX);
    // A member of another type, a missing one, or a value that is no object: the default.
    EXPECT_EQ(int_of(v, "s", 3), 3);
    EXPECT_EQ(str_of(v, "n", "d"), "d");
    EXPECT_FALSE(bool_of(v, "nul", false));
    EXPECT_EQ(int_of(v, "missing", 7), 7);
    EXPECT_EQ(member_of((*t)[0]["rows"], "x"), nullptr);

    // The library passes some texts through as raw bytes; each stray byte reads as U+FFFD.
    ASSERT_TRUE(json_parse("{\"out_path\":\"/tmp/\xff\xc3\xa9\xe2\x82.sql\"}", v));
    EXPECT_EQ(str_of(v, "out_path"), "/tmp/\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd.sql");

    for (const char *bad : {"", "{", "{\"a\":}", "[1,]", "{} x", "{a:1}"}) {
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

// An environment of the given variables, where the paths listed exist (a path ending in '/' as
// a directory, any other as a file) and the passwd file gives /pw/home.
environment fake_env(std::map<std::string, std::string> vars, std::set<std::string> paths = {}) {
    environment e;
    auto v = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
    auto p = std::make_shared<std::set<std::string>>(std::move(paths));
    e.getenv = [v](const char *name) -> const char * {
        auto it = v->find(name);
        return it == v->end() ? nullptr : it->second.c_str();
    };
    e.os_user = [] { return std::string("osuser"); };
    e.passwd_home = [] { return std::string("/pw/home"); };
    e.is_dir = [p](const std::string &path) { return p->count(path + "/") != 0; };
    e.is_file = [p](const std::string &path) { return p->count(path) != 0; };
    return e;
}

settings resolve_args(const std::vector<std::string> &args, const environment &env) {
    return resolve(parse_args(args), env);
}

// Every member of a configuration document as text (strings without their quotes).
std::map<std::string, std::string> members(const std::string &doc) {
    std::map<std::string, std::string> out;
    json v;
    EXPECT_TRUE(json_parse(doc, v)) << doc;
    for (const auto &[k, m] : v.items()) out[k] = m.is_string() ? m.get<std::string>() : m.dump();
    return out;
}

std::string joined(const std::vector<std::string> &args) {
    std::string j;
    for (const auto &a : args) j += "[" + a.substr(0, 40) + "]";
    return j;
}

}  // namespace

TEST(CliOptions, FlagsBeatEnvironmentBeatsDefaults) {
    const environment none = fake_env({});
    const environment env = fake_env(
        {{"PGHOST", "envhost"}, {"PGPORT", "6000"}, {"PGUSER", "envuser"}, {"PGDATABASE", "envdb"}});

    settings s = resolve_args({"tables"}, none);
    EXPECT_EQ(s.host, "localhost");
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
    json v;
    ASSERT_TRUE(json_parse(doc, v)) << doc;
    EXPECT_EQ(str_of(v, "password"), "pw\"x");
    EXPECT_EQ(str_of(v, "database"), "osuser");
    EXPECT_FALSE(bool_of(v, "include_schema", true));
    EXPECT_TRUE(bool_of(v, "include_drop"));
    EXPECT_EQ(int_of(v, "rows_per_insert"), 7);
    ASSERT_EQ(v["tables"].size(), 3u);
    ASSERT_EQ(v["schemas"].size(), 2u);
    EXPECT_EQ(v["schemas"][1], "x*");
    EXPECT_EQ(config_document(resolve_args({"dump", "-f", "x"}, none), "", true).find("schemas"),
              std::string::npos);
    EXPECT_EQ(config_document(resolve_args({"test"}, none), "", false),
              "{\"host\":\"localhost\",\"port\":5432,\"user\":\"osuser\"}");

    EXPECT_TRUE(parse_args({"dump", "--help"}).help);
    EXPECT_TRUE(parse_args({"-?"}).help);
    EXPECT_EQ(parse_args({"--rows=9", "dump", "-f", "x"}).rows_per_insert, "9");  // a prefix
    EXPECT_TRUE(parse_args({"--version"}).version);
    EXPECT_EQ(parse_args({"--", "tables"}).cmd, command::tables);
}

// Table and schema patterns reach the document as PostgreSQL's dump reads them: a plain -t name
// folds as a pattern would (the document keeps a plain name as it is), a pattern goes as given.
TEST(CliOptions, SelectionPatternsReachTheDocument) {
    const environment none = fake_env({});
    settings s = resolve_args({"dump", "-f", "x", "-t", "Orders", "-t", "cd.T*", "-t",
                               "\"MixedCase\"", "-T", "cd.Big", "--exclude-table=x?",
                               "-N", "Tmp", "--exclude-schema", "a*", "--exclude-table-data",
                               "logs"},
                              none);
    json v;
    std::string doc = config_document(s, "", true);
    ASSERT_TRUE(json_parse(doc, v)) << doc;
    const std::pair<const char *, std::vector<std::string>> lists[] = {
        {"tables", {"orders", "cd.T*", "\"MixedCase\""}},
        {"exclude_tables", {"cd.Big", "x?"}},
        {"exclude_schemas", {"Tmp", "a*"}},
        {"exclude_table_data", {"logs"}},
    };
    for (const auto &[key, want] : lists) {
        ASSERT_TRUE(v.contains(key)) << key << " in " << doc;
        std::vector<std::string> got;
        for (const json &e : v[key]) got.push_back(e.get<std::string>());
        EXPECT_EQ(got, want) << key;
    }
}

TEST(CliOptions, RestoreOptionsReachTheRestoreDocument) {
    struct row {
        std::vector<std::string> args;
        std::map<std::string, std::string> expected;  // members of the restore document
    } rows[] = {
        {{"restore", "-f", "s.sql"},
         {{"in_path", "s.sql"}, {"database", "osuser"}, {"single_transaction", "true"},
          {"create_database", "false"}}},
        {{"restore", "--file=s q\"l.gz", "-d", "shop", "--create", "--no-single"},
         {{"in_path", "s q\"l.gz"}, {"database", "shop"}, {"single_transaction", "false"},
          {"create_database", "true"}}},
        {{"restore", "-f", "s.sql", "--no-bulk-settings"}, {{"bulk_settings", "false"}}},
        // The default spelt out, as PostgreSQL's tools take it; the later flag wins.
        {{"restore", "-f", "s.sql", "-1", "--exit-on-error"}, {{"single_transaction", "true"}}},
        {{"restore", "-f", "s.sql", "--no-single-transaction", "--single-transaction"},
         {{"single_transaction", "true"}}},
        {{"restore", "-f", "s.sql", "-1", "--no-single-transaction", "--exit-on-error"},
         {{"single_transaction", "false"}}},
    };
    for (const auto &r : rows) {
        const settings s = resolve_args(r.args, fake_env({}));
        const std::string doc = restore_document(s, "pw");
        // Left to the library's default unless turned off.
        if (!r.expected.count("bulk_settings")) {
            EXPECT_EQ(doc.find("bulk_settings"), doc.npos) << doc;
        }
        auto m = members(doc);
        for (const auto &[k, v] : r.expected) EXPECT_EQ(m[k], v) << k << " in " << doc;
        EXPECT_EQ(m["password"], "pw");
        EXPECT_EQ(m.count("out_path") + m.count("rows_per_insert"), 0u) << doc;
    }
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
        auto member_of = [&none](const std::string &d, const std::string &key) {
            size_t at = d.find("\"" + key + "\":");
            if (at == std::string::npos) return none;
            at += key.size() + 3;
            return d.substr(at, d.find_first_of(",}", at) - at);
        };
        auto member = [&doc, &member_of](const std::string &key) { return member_of(doc, key); };
        EXPECT_EQ(member("connect_timeout"), r.connect_timeout) << doc;
        EXPECT_EQ(member("lock_timeout"), r.lock_timeout) << doc;
        EXPECT_EQ(member("sync"), r.sync) << doc;
        // The listings get the connect timeout and the lock timeout (which bounds their waits
        // for a table's lock), never the dump's own keys.
        const std::string sync_doc = config_document(s, "", false);
        const bool has_timeout = sync_doc.find("\"connect_timeout\":") != std::string::npos;
        EXPECT_EQ(has_timeout, r.connect_timeout != none) << sync_doc;
        EXPECT_EQ(member_of(sync_doc, "lock_timeout"), r.lock_timeout) << sync_doc;
        EXPECT_EQ(sync_doc.find("\"sync\""), std::string::npos) << sync_doc;
    }
    // Other commands take the timeout from the environment too.
    EXPECT_EQ(config_document(resolve_args({"test"}, fake_env({{"PGCONNECT_TIMEOUT", "3"}})), "",
                              false),
              "{\"host\":\"localhost\",\"port\":5432,\"user\":\"osuser\",\"connect_timeout\":3}");
}

TEST(CliOptions, CompressionComesFromTheFlagElseTheFileName) {
    const std::string none = "(absent)";
    struct row {
        std::vector<std::string> args;
        std::string compression;  // member text in the dump document
    } rows[] = {
        {{"-f", "x.sql"}, none},
        {{"-f", "x.sql.gz"}, "\"gzip\""},
        {{"-f", "dir.gz/x.zst"}, "\"zstd\""},
        {{"-f", "x.gzip"}, none},
        {{"-f", "x.sql.gz", "-Z", "none"}, "\"none\""},
        {{"-f", "x.sql", "-Z", "zstd:19"}, "\"zstd:19\""},
        {{"-f", "x.sql", "--compress=gzip:1"}, "\"gzip:1\""},
        {{"-f", "x.zst", "-Zgzip"}, "\"gzip\""},
        // A bare level, as PostgreSQL's dump reads it: gzip at that level, 0 for none.
        {{"-f", "x.sql", "-Z", "1"}, "\"gzip:1\""},
        {{"-f", "x.sql", "-Z9"}, "\"gzip:9\""},
        {{"-f", "x.zst", "--compress=5"}, "\"gzip:5\""},
        {{"-f", "x.sql.gz", "-Z", "0"}, "\"none\""},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = {"dump"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const settings s = resolve_args(args, fake_env({}));
        const std::string doc = config_document(s, "", true);
        size_t at = doc.find("\"compression\":");
        std::string member = none;
        if (at != std::string::npos) {
            at += 14;
            member = doc.substr(at, doc.find_first_of(",}", at) - at);
        }
        EXPECT_EQ(member, r.compression) << doc;
        EXPECT_EQ(config_document(s, "", false).find("compression"), std::string::npos);
    }
}

// Without -f, or with -f -, the dump's document names standard output by its descriptor.
TEST(CliOptions, NoFileOrADashMeansStandardOutput) {
    struct row {
        std::vector<std::string> args;
        std::string out_path, out_fd;  // members of the dump document
    } rows[] = {
        {{"dump"}, "(absent)", "1"},
        {{"dump", "-f", "-"}, "(absent)", "1"},
        {{"dump", "--file=-", "-Z", "zstd"}, "(absent)", "1"},
        {{"dump", "-f", "./-"}, "./-", "(absent)"},
        {{"dump", "-f", "x.sql"}, "x.sql", "(absent)"},
    };
    for (const auto &r : rows) {
        auto m = members(config_document(resolve_args(r.args, fake_env({})), "", true));
        EXPECT_EQ(m.count("out_path") ? m["out_path"] : "(absent)", r.out_path) << joined(r.args);
        EXPECT_EQ(m.count("out_fd") ? m["out_fd"] : "(absent)", r.out_fd) << joined(r.args);
    }
}

TEST(CliOptions, JobsReachTheDumpDocumentOnlyWhenGiven) {
    const std::string none = "(absent)";
    struct row {
        std::vector<std::string> args;
        std::string jobs;  // member text in the dump document
    } rows[] = {
        {{}, none},
        {{"-j", "1"}, "1"},
        {{"-j8"}, "8"},
        {{"--jobs=32"}, "32"},
        {{"--jobs", "4", "-Z", "zstd"}, "4"},
        {{"--jo=3"}, "3"},  // a prefix
        {{"-j", "2", "-j", "5"}, "5"},  // the last one wins
        {{"-aj", "6"}, "6"},  // bundled
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = {"dump", "-f", "x.sql"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const settings s = resolve_args(args, fake_env({}));
        auto m = members(config_document(s, "", true));
        EXPECT_EQ(m.count("jobs") ? m["jobs"] : none, r.jobs) << joined(args);
        // The listing that comes before the dump reads rows on no connection of its own.
        EXPECT_EQ(members(config_document(s, "", false)).count("jobs"), 0u) << joined(args);
    }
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
        {"tables", "-f", "x.sql"},
        {"test", "--clean"},
        {"dump", "-f", ""},
        {"dump", "-f", "x", "--schema-only", "--data-only"},
        {"dump", "-f", "x", "--rows-per-insert", "0"},
        {"dump", "-f", "x", "--rows-per-insert", "1001"},
        {"dump", "-f", "x", "--rows-per-insert", "ten"},
        {"dump", "-f", "x", "-t", ""},
        {"dump", "-f", "x", "-n", ""},
        {"dump", "-f", "x", "-T", ""},
        {"dump", "-f", "x", "-N", ""},
        {"dump", "-f", "x", "--exclude-table-data="},
        {"test", "-n", "cd"},
        {"tables", "-T", "cd"},
        {"databases", "-N", "cd"},
        {"restore", "-f", "x", "--exclude-table-data", "cd"},
        {"dump", "-f", "x", "--disable-triggers"},
        {"dump", "-f", "x", "-s", "--disable-triggers"},
        {"restore", "-f", "x", "--disable-triggers"},
        {"tables", "--disable-triggers"},
        {"dump", "-f", "x", "--lock-wait-timeout=-1"},
        {"dump", "-f", "x", "--lock-wait-timeout=1.5"},
        {"dump", "-f", "x", "--lock-wait-timeout=10s"},
        {"dump", "-f", "x", "--lock-wait-timeout="},
        {"dump", "-f", "x", "--lock-wait-timeout=2147483648"},
        {"dump", "-f", "x", "--no-sync=yes"},
        {"tables", "--lock-wait-timeout=5"},
        {"test", "--no-sync"},
        {"test", "--no-"},  // ambiguous: --no-password or --no-sync
        {"test", "-d"},
        {"dump", "-f", "x", "-Z", "gzip:0"},
        {"dump", "-f", "x", "-Z", "gzip:10"},
        {"dump", "-f", "x", "-Z", "zstd:20"},
        {"dump", "-f", "x", "-Z", "zstd:007"},
        {"dump", "-f", "x", "-Z", "gzip:"},
        {"dump", "-f", "x", "-Z", "none:1"},
        {"dump", "-f", "x", "-Z", "lz4"},
        {"dump", "-f", "x", "--compress="},
        {"dump", "-f", "x", "-Z", "10"},
        {"dump", "-f", "x", "-Z", "05"},
        {"dump", "-f", "x", "-Z", "-1"},
        {"dump", "-f", "x", "-Z", ":3"},
        {"test", "-Z", "gzip"},
        {"dump", "-f", "x", "-j", "0"},
        {"dump", "-f", "x", "-j", "33"},
        {"dump", "-f", "x", "-j", "-1"},
        {"dump", "-f", "x", "-j", "+4"},
        {"dump", "-f", "x", "-j", "2.5"},
        {"dump", "-f", "x", "-j", " 4"},
        {"dump", "-f", "x", "-j", "four"},
        {"dump", "-f", "x", "--jobs="},
        {"dump", "-f", "x", "--jobs=4294967304"},  // 8 past 2^32
        {"dump", "-f", "x", "-j"},
        {"restore", "-f", "x", "-j", "2"},
        {"dump", "-f", "x", "-1"},
        {"dump", "-f", "x", "--exit-on-error"},
        {"tables", "--single-transaction"},
        {"restore", "-f", "x", "--exit-on-error=yes"},
        {"tables", "--jobs=2"},
    };
    for (const auto &args : bad) EXPECT_THROW(resolve_args(args, none), usage_error) << joined(args);
    EXPECT_THROW(resolve_args({"test"}, fake_env({{"PGPORT", "none"}})), usage_error);
    for (const char *timeout : {"-1", "abc", "5s", " 5", "2147483648", "99999999999999999999"}) {
        const environment env = fake_env({{"PGCONNECT_TIMEOUT", timeout}});
        EXPECT_THROW(resolve_args({"test"}, env), usage_error) << timeout;
    }
    // Limits that just fit.
    EXPECT_NO_THROW(resolve_args({"dump", "-f", "x", "-t", std::string(127, 'n'),
                                  "--rows-per-insert", "1000"}, none));
    EXPECT_NO_THROW(resolve_args({"test", "-p", "65535"}, none));
    EXPECT_NO_THROW(resolve_args({"dump", "-f", "x", "-Z", "gzip:9"}, none));
}

TEST(CliOptions, GetoptErrorsNameTheOptionAsWritten) {
    struct row {
        std::vector<std::string> args;
        std::string message;
    } rows[] = {
        {{"test", "--bogus=1"}, "unrecognized option \"--bogus\""},
        {{"test", "-wq"}, "invalid option \"-q\""},
        {{"test", "--json=1"}, "option \"--json\" takes no value"},
        {{"test", "--password=x"}, "option \"--password\" takes no value"},
        {{"test", "-p"}, "option \"-p\" requires a value"},
        {{"test", "--port"}, "option \"--port\" requires a value"},
        {{"tables", "-f", "x"}, "option \"--file\" applies to the dump and restore commands only"},
        {{"tables", "-O"}, "option \"--no-owner\" applies to the dump and restore commands only"},
        {{"restore", "-f", "x", "-x"}, "option \"--no-privileges\" applies to the dump command only"},
        {{"dump", "-f", "x", "--create"}, "option \"--create\" applies to the restore command only"},
        {{"restore", "-f", "x", "--clean"}, "option \"--clean\" applies to the dump command only"},
        {{"test", "--", "-h"}, "too many arguments (first is \"-h\")"},
    };
    for (const auto &r : rows) {
        try {
            parse_args(r.args);
            ADD_FAILURE() << joined(r.args);
        } catch (const usage_error &e) {
            EXPECT_EQ(std::string(e.what()), r.message) << joined(r.args);
        }
    }
}

TEST(CliConnString, UrisAndKeywordStringsGiveTheirPairs) {
    struct row {
        std::string text;
        conn_params want;
    } rows[] = {
        {"postgresql://", {}},
        {"postgres://db.example.com", {{"host", "db.example.com"}}},
        {"postgresql://alice:s%3Acr%40t@db.example.com:6543/shop?sslmode=require&connect_timeout=10",
         {{"user", "alice"}, {"password", "s:cr@t"}, {"host", "db.example.com"}, {"port", "6543"},
          {"dbname", "shop"}, {"sslmode", "require"}, {"connect_timeout", "10"}}},
        {"postgresql://[::1]:5433/db", {{"host", "::1"}, {"port", "5433"}, {"dbname", "db"}}},
        {"postgresql://[fe80::1%25eth0]", {{"host", "fe80::1%eth0"}}},
        {"postgresql://%2Fvar%2Frun%2Fpostgresql/db", {{"host", "/var/run/postgresql"}, {"dbname", "db"}}},
        {"postgresql:///db?host=%2Ftmp%2Fs&port=5433",
         {{"dbname", "db"}, {"host", "/tmp/s"}, {"port", "5433"}}},
        {"postgresql://u:@/?sslrootcert=/etc/ca%20x.pem",
         {{"user", "u"}, {"password", ""}, {"sslrootcert", "/etc/ca x.pem"}}},
        {"postgresql://:5433/a+b%20c", {{"port", "5433"}, {"dbname", "a+b c"}}},
        {"host=db.example.com sslmode=verify-full",
         {{"host", "db.example.com"}, {"sslmode", "verify-full"}}},
        {"  host = h\tport=5433 ", {{"host", "h"}, {"port", "5433"}}},
        {"password='it\\'s a \\\\ p w' dbname=a\\ b",
         {{"password", "it's a \\ p w"}, {"dbname", "a b"}}},
        {"host='' user=x=y sslkey='/k/a b.key'", {{"host", ""}, {"user", "x=y"}, {"sslkey", "/k/a b.key"}}},
        {"host=a host=b channel_binding=require require_auth=!password",
         {{"host", "a"}, {"host", "b"}, {"channel_binding", "require"}, {"require_auth", "!password"}}},
    };
    for (const auto &r : rows) {
        conn_params got;
        EXPECT_TRUE(is_connection_string(r.text)) << r.text;
        EXPECT_NO_THROW(got = parse_connection_string(r.text)) << r.text;
        EXPECT_EQ(got, r.want) << r.text;
    }
    for (const char *name : {"shop", "", "postgresq://x", "my db"}) EXPECT_FALSE(is_connection_string(name)) << name;
}

TEST(CliConnString, MalformedStringsAreUsageErrorsThatKeepThePasswordOut) {
    struct row {
        std::string text, message;
    } rows[] = {
        {"postgresql://h1:5432,h2:5433/db", "a URI with several hosts is not supported"},
        {"postgresql://u:s3cret@[::1/db", "missing \"]\" after the IPv6 address in URI"},
        {"postgresql://[]/db", "empty IPv6 address in URI"},
        {"postgresql://[::1]x/db", "unexpected character \"x\" after the IPv6 address in URI (expected \":\" or \"/\")"},
        {"postgresql://h/db?sslmode", "missing \"=\" in URI query parameter \"sslmode\""},
        {"postgresql://h/db?sslmode=require&", "missing \"=\" in URI query parameter \"\""},
        {"postgresql://h/db?password=s3cret=x", "extra \"=\" in URI query parameter \"password\""},
        {"postgresql://h/db?options=-cx", "invalid URI query parameter \"options\""},
        {"postgresql://h/db?x%79=z", "invalid URI query parameter \"xy\""},
        {"postgresql://u:s3cret%zz@h", "invalid percent-encoding in the URI's password"},
        {"postgresql://u:s3cret%4@h", "invalid percent-encoding in the URI's password"},
        {"postgresql://h/d%00b", "forbidden %00 in the URI's database name"},
        {"postgresql://h/d?password=s3cret%g0", "invalid percent-encoding in the URI's value of \"password\""},
        {"port=5 host", "missing \"=\" after \"host\" in connection string"},
        {"host db=x", "missing \"=\" after \"host\" in connection string"},
        {"password='s3cret", "unterminated quoted string in connection string"},
        {"password='s3cret\\", "unterminated quoted string in connection string"},
        {"hostaddr=192.0.2.1", "invalid connection option \"hostaddr\""},
        {"=x", "invalid connection option \"\""},
    };
    for (const auto &r : rows) {
        EXPECT_TRUE(is_connection_string(r.text)) << r.text;
        try {
            parse_connection_string(r.text);
            ADD_FAILURE() << r.text;
        } catch (const usage_error &e) {
            EXPECT_EQ(std::string(e.what()), r.message) << r.text;
        }
    }
}

TEST(CliOptions, ConnectionStringBeatsFlagsBeatEnvironmentBeatsDefaults) {
    using doc = std::map<std::string, std::string>;
    const std::map<std::string, std::string> env_vars = {
        {"PGHOST", "envhost"}, {"PGPORT", "6000"}, {"PGUSER", "envuser"},
        {"PGDATABASE", "envdb"}, {"PGCONNECT_TIMEOUT", "7"}, {"PGSSLMODE", "require"},
        {"PGSSLROOTCERT", "/env/ca.crt"}, {"PGSSLCERT", "/env/c.crt"}, {"PGSSLKEY", "/env/c.key"},
        {"PGCHANNELBINDING", "require"}, {"PGREQUIREAUTH", "scram-sha-256"}};
    const std::string files = "/home/u/.postgresql/";
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::set<std::string> paths;
        doc want;  // every member of the test command's document
    } rows[] = {
        {"defaults without the socket directory", {}, {}, {},
         {{"host", "localhost"}, {"port", "5432"}, {"user", "osuser"}}},
        {"defaults with the socket directory", {}, {}, {"/var/run/postgresql/"},
         {{"host", "/var/run/postgresql"}, {"port", "5432"}, {"user", "osuser"}}},
        {"the environment", {}, env_vars, {"/var/run/postgresql/"},
         {{"host", "envhost"}, {"port", "6000"}, {"user", "envuser"}, {"database", "envdb"},
          {"connect_timeout", "7"}, {"sslmode", "require"}, {"sslrootcert", "/env/ca.crt"},
          {"sslcert", "/env/c.crt"}, {"sslkey", "/env/c.key"}, {"channel_binding", "require"},
          {"require_auth", "scram-sha-256"}}},
        {"flags over the environment", {"-h", "fh", "-p", "7000", "-U", "fu", "-d", "fdb"},
         {{"PGHOST", "envhost"}, {"PGPORT", "6000"}, {"PGUSER", "envuser"}, {"PGDATABASE", "envdb"}},
         {}, {{"host", "fh"}, {"port", "7000"}, {"user", "fu"}, {"database", "fdb"}}},
        {"a keyword string over flags and the environment",
         {"-h", "fh", "-p", "7000", "-U", "fu", "-d",
          "host=sh port=7100 user=su dbname=sdb connect_timeout=0 sslmode=verify-ca "
          "sslrootcert=/s/ca.crt channel_binding=disable require_auth=none"},
         env_vars, {},
         {{"host", "sh"}, {"port", "7100"}, {"user", "su"}, {"database", "sdb"},
          {"connect_timeout", "0"}, {"sslmode", "verify-ca"}, {"sslrootcert", "/s/ca.crt"},
          {"sslcert", "/env/c.crt"}, {"sslkey", "/env/c.key"}, {"channel_binding", "disable"},
          {"require_auth", "none"}}},
        {"a URI over flags, with its password",
         {"-h", "fh", "-U", "fu", "-d", "postgresql://uu:p%20w@[::1]:7200/udb?sslmode=disable"},
         {}, {}, {{"host", "::1"}, {"port", "7200"}, {"user", "uu"}, {"password", "p w"},
                  {"database", "udb"}, {"sslmode", "disable"}}},
        {"empty values in the string fall through to the flags",
         {"-h", "fh", "-d", "host='' dbname='' sslmode=''"}, {{"PGSSLMODE", "allow"}}, {},
         {{"host", "fh"}, {"port", "5432"}, {"user", "osuser"}, {"sslmode", "allow"}}},
        {"a later keyword wins", {"-d", "host=a host=b"}, {}, {},
         {{"host", "b"}, {"port", "5432"}, {"user", "osuser"}}},
        {"the default client files", {}, {{"HOME", "/home/u"}},
         {files + "root.crt", files + "postgresql.crt", files + "postgresql.key"},
         {{"host", "localhost"}, {"port", "5432"}, {"user", "osuser"},
          {"sslrootcert", files + "root.crt"}, {"sslcert", files + "postgresql.crt"},
          {"sslkey", files + "postgresql.key"}}},
        {"the passwd entry's home when HOME is unset", {}, {},
         {"/pw/home/.postgresql/root.crt"},
         {{"host", "localhost"}, {"port", "5432"}, {"user", "osuser"},
          {"sslrootcert", "/pw/home/.postgresql/root.crt"}}},
        {"a certificate without its key is not used", {}, {{"HOME", "/home/u"}},
         {files + "postgresql.crt"}, {{"host", "localhost"}, {"port", "5432"}, {"user", "osuser"}}},
        {"named files beat the default ones; a named certificate takes the default key",
         {"-d", "sslrootcert=system sslcert=/mine.crt"}, {{"HOME", "/home/u"}},
         {files + "root.crt", files + "postgresql.crt", files + "postgresql.key"},
         {{"host", "localhost"}, {"port", "5432"}, {"user", "osuser"}, {"sslrootcert", "system"},
          {"sslcert", "/mine.crt"}, {"sslkey", files + "postgresql.key"}}},
        {"no client files without TLS", {}, {{"HOME", "/home/u"}, {"PGSSLMODE", "disable"}},
         {files + "root.crt", files + "postgresql.crt", files + "postgresql.key"},
         {{"host", "localhost"}, {"port", "5432"}, {"user", "osuser"}, {"sslmode", "disable"}}},
        {"verify-full with the default root certificate", {"-d", "sslmode=verify-full"},
         {{"HOME", "/home/u"}}, {files + "root.crt"},
         {{"host", "localhost"}, {"port", "5432"}, {"user", "osuser"},
          {"sslmode", "verify-full"}, {"sslrootcert", files + "root.crt"}}},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = {"test"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const settings s = resolve_args(args, fake_env(r.env, r.paths));
        EXPECT_EQ(members(config_document(s, s.password.value_or(""), false)), r.want) << r.what;
        // The keywords of the TLS-reporting connection say the same.
        doc keywords;
        for (const auto &[k, v] : connect_params(s, s.password.value_or("")))
            keywords[k == "dbname" ? "database" : k] = v;
        doc want = r.want;
        if (!want.count("database")) want["database"] = "postgres";
        if (!want.count("application_name")) want["application_name"] = "relsnap";
        EXPECT_EQ(keywords, want) << r.what;
    }
    // A password file line for a socket directory names the local host.
    settings sock = resolve_args({"test", "-h", "/run/pg"}, fake_env({}));
    EXPECT_EQ(pgpass_host(sock), "localhost");
    EXPECT_EQ(pgpass_host(resolve_args({"test", "-h", "db"}, fake_env({}))), "db");
}

TEST(CliOptions, AServiceStandsBetweenTheFlagsAndTheVariables) {
    char dir[] = "/tmp/relsnap-svc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/services";
    std::ofstream(file) << "[shop]\nhost=svc-host\nport=5433\ndbname=svc-db\nuser=svc-user\n"
                           "password=svc-pw\n";
    using doc = std::map<std::string, std::string>;
    struct row {
        const char *what;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        doc want;
    } rows[] = {
        {"named in the string", {"-d", "service=shop port=6000"}, {{"PGHOST", "envhost"}},
         {{"host", "svc-host"}, {"port", "6000"}, {"user", "svc-user"}, {"password", "svc-pw"},
          {"database", "svc-db"}}},
        {"named by PGSERVICE, under the flags", {"-h", "fh", "-U", "fu"},
         {{"PGSERVICE", "shop"}, {"PGPORT", "7000"}},
         {{"host", "fh"}, {"port", "5433"}, {"user", "fu"}, {"password", "svc-pw"},
          {"database", "svc-db"}}},
    };
    for (const auto &r : rows) {
        auto env = r.env;
        env["PGSERVICEFILE"] = file;
        env["PGSYSCONFDIR"] = dir;
        std::vector<std::string> args = {"test"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const settings s = resolve_args(args, fake_env(env));
        EXPECT_EQ(members(config_document(s, s.password.value_or(""), false)), r.want) << r.what;
    }
    try {
        resolve_args({"test", "-d", "service=none"},
                     fake_env({{"PGSERVICEFILE", file}, {"PGSYSCONFDIR", dir}}));
        ADD_FAILURE() << "an unknown service";
    } catch (const usage_error &e) {
        EXPECT_STREQ("definition of service \"none\" not found", e.what());
    }
    unlink(file.c_str());
    rmdir(dir);
}

TEST(CliOptions, BadConnectionSettingsAreUsageErrors) {
    struct row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string message;
    } rows[] = {
        {{}, {{"PGSSLMODE", "on"}}, "invalid PGSSLMODE \"on\""},
        {{"-d", "sslmode=verify"}, {}, "invalid sslmode \"verify\""},
        {{}, {{"PGCHANNELBINDING", "maybe"}}, "invalid PGCHANNELBINDING \"maybe\""},
        {{"-d", "channel_binding=yes"}, {}, "invalid channel_binding \"yes\""},
        {{"-d", "connect_timeout=10s"}, {}, "invalid connect_timeout \"10s\""},
        {{"-d", "postgresql://h:0"}, {}, "invalid port \"0\""},
        {{"-d", "postgresql://h/db?bogus=1"}, {}, "invalid URI query parameter \"bogus\""},
        {{"-d", "sslmode=verify-full"}, {{"HOME", "/home/u"}},
         "sslmode verify-full needs a root certificate: give sslrootcert (a file, or system) or "
         "PGSSLROOTCERT, or put the file at /home/u/.postgresql/root.crt"},
        {{}, {{"PGSSLMODE", "verify-ca"}}, "sslmode verify-ca needs a root certificate"},
    };
    for (const auto &r : rows) {
        std::vector<std::string> args = {"test"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        try {
            resolve_args(args, fake_env(r.env));
            ADD_FAILURE() << joined(args);
        } catch (const usage_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << e.what();
        }
    }
}

// Texts go to the library whole, however long: it refuses one that does not fit its field, in
// its own words.
TEST(CliOptions, TextsReachTheLibraryWhole) {
    const std::string path(5000, 'f'), name(200, 'n'), secret(300, 's');
    const settings s = resolve_args(
        {"dump", "-f", path, "-t", name, "-n", name, "-U", name, "-d",
         "host=" + name + " dbname=" + name + " sslkey=" + path + " require_auth=" + name},
        fake_env({}));
    auto m = members(config_document(s, secret, true));
    for (const char *key : {"host", "user", "database"}) EXPECT_EQ(m[key], name) << key;
    EXPECT_EQ(m["out_path"], path);
    EXPECT_EQ(m["sslkey"], path);
    EXPECT_EQ(m["require_auth"], name);
    EXPECT_EQ(m["password"], secret);
    EXPECT_EQ(m["tables"], "[\"" + name + "\"]");
    EXPECT_EQ(m["schemas"], "[\"" + name + "\"]");
    EXPECT_EQ(members(restore_document(resolve_args({"restore", "-f", path}, fake_env({})), ""))
                  ["in_path"],
              path);
}

// application_name from the connection string (either form), else PGAPPNAME, else left to the
// library; in the document of every command.
TEST(CliOptions, ApplicationNameFromTheStringElseTheEnvironment) {
    const std::string absent = "(absent)";
    struct row {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string want;
    } rows[] = {
        {{"test"}, {}, absent},
        {{"test", "-d", "application_name=nightly"}, {}, "nightly"},
        {{"test", "-d", "application_name='night ly' dbname=x"}, {{"PGAPPNAME", "env"}},
         "night ly"},
        {{"test", "-d", "postgresql://h/db?application_name=a%20b"}, {}, "a b"},
        {{"test"}, {{"PGAPPNAME", "from-env"}}, "from-env"},
        {{"test", "-d", "application_name=''"}, {{"PGAPPNAME", "from-env"}}, "from-env"},
        {{"dump", "-f", "x"}, {{"PGAPPNAME", "d"}}, "d"},
        {{"restore", "-f", "x"}, {{"PGAPPNAME", "r"}}, "r"},
    };
    for (const auto &r : rows) {
        const settings s = resolve_args(r.args, fake_env(r.env));
        const std::string doc = r.args[0] == "restore" ? restore_document(s, "")
                                                       : config_document(s, "", r.args[0] == "dump");
        auto m = members(doc);
        EXPECT_EQ(m.count("application_name") ? m["application_name"] : absent, r.want)
            << joined(r.args);
    }
}

// A dump writes owners and privileges unless -O or -x leaves them out; a restore skips the
// script's owner statements only with -O.
TEST(CliOptions, OwnersAndPrivilegesOnUnlessLeftOut) {
    const environment none = fake_env({});
    struct row {
        std::vector<std::string> args;
        const char *owners, *privileges;
    } rows[] = {
        {{"dump", "-f", "x"}, "true", "true"},
        {{"dump", "-f", "x", "-O"}, "false", "true"},
        {{"dump", "-f", "x", "--no-privileges"}, "true", "false"},
        {{"dump", "-f", "x", "-Ox"}, "false", "false"},
        {{"dump", "-f", "x", "--no-owner", "-x"}, "false", "false"},
    };
    for (const row &r : rows) {
        auto m = members(config_document(resolve_args(r.args, none), "", true));
        EXPECT_EQ(m["owners"], r.owners) << joined(r.args);
        EXPECT_EQ(m["privileges"], r.privileges) << joined(r.args);
        EXPECT_EQ(m.count("skip_owners"), 0u) << joined(r.args);
    }
    EXPECT_EQ(members(restore_document(resolve_args({"restore", "-f", "s", "-O"}, none), ""))
                  ["skip_owners"],
              "true");
    const std::string kept = restore_document(resolve_args({"restore", "-f", "s"}, none), "");
    EXPECT_EQ(kept.find("skip_owners"), std::string::npos) << kept;
    EXPECT_EQ(config_document(resolve_args({"test"}, none), "", false).find("owners"),
              std::string::npos);
}

TEST(CliOptions, DisableTriggersGoesWithRowsOnly) {
    const environment none = fake_env({});
    auto m = members(
        config_document(resolve_args({"dump", "-f", "x", "-a", "--disable-triggers"}, none), "", true));
    EXPECT_EQ(m["disable_triggers"], "true");
    EXPECT_EQ(m["include_schema"], "false");
    EXPECT_EQ(config_document(resolve_args({"dump", "-f", "x", "-a"}, none), "", true)
                  .find("disable_triggers"),
              std::string::npos);
}

// The library reads every key of every document the command builds: none is listed unknown.
TEST(CliOptions, EveryDocumentKeyIsOneTheLibraryReads) {
    const environment env = fake_env(
        {{"PGCONNECT_TIMEOUT", "5"}, {"PGSSLMODE", "require"}, {"PGSSLROOTCERT", "/ca"},
         {"PGSSLCERT", "/c"}, {"PGSSLKEY", "/k"}, {"PGCHANNELBINDING", "prefer"},
         {"PGREQUIREAUTH", "scram-sha-256"}, {"PGAPPNAME", "app"}, {"PGDATABASE", "db"}});
    const std::vector<std::string> dump = {
        "dump", "-f", "x.sql", "-t", "a", "-n", "cd", "--clean", "-a", "--disable-triggers",
        "--rows-per-insert", "5", "--lock-wait-timeout", "100", "--no-sync", "-Z", "zstd:3",
        "-j", "4", "-T", "b", "-N", "x", "--exclude-table-data", "c"};
    const std::vector<std::string> to_stdout = {"dump", "-f", "-", "-Z", "3"};
    const std::vector<std::string> restore = {"restore", "-f", "x.sql", "--create",
                                              "--no-single-transaction", "--no-bulk-settings"};
    std::vector<std::string> docs = {
        config_document(resolve_args(dump, env), "pw", true),
        config_document(resolve_args({"dump", "-f", "x.sql", "-s"}, env), "pw", true),
        config_document(resolve_args(to_stdout, env), "pw", true),
        config_document(resolve_args({"test"}, env), "pw", false),
        restore_document(resolve_args(restore, env), "pw"),
    };
    for (const std::string &doc : docs) {
        dump_config cfg;
        char why[ERR_CAP] = "";
        ASSERT_EQ(0, parse_config(doc.c_str(), &cfg, why, sizeof why)) << why << "\n" << doc;
        EXPECT_STREQ("", cfg.unknown_keys) << doc;
        EXPECT_EQ(0, cfg.unknown_omitted) << doc;
        config_release(&cfg);
    }
}

TEST(CliFormat, SizesDurationsAndWidths) {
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
}

// The line that ends a dump names the connections that read rows only when there were several.
TEST(CliFormat, TheDumpSummaryLine) {
    struct row {
        const char *result;
        const char *line;
    } rows[] = {
        {R"({"ok":true,"tables":1,"rows":2,"bytes":100,"elapsed_ms":0})",
         "dumped 1 table, 2 rows, 100 B in 0.0 s (100 B/s) to out.sql\n"},
        {R"({"ok":true,"tables":3,"rows":3002,"bytes":2097152,"elapsed_ms":2000,"jobs":1})",
         "dumped 3 tables, 3002 rows, 2.0 MiB in 2.0 s (1.0 MiB/s) to out.sql\n"},
        {R"({"ok":true,"tables":3,"rows":3002,"bytes":2097152,"elapsed_ms":2000,"jobs":8})",
         "dumped 3 tables, 3002 rows on 8 connections, 2.0 MiB in 2.0 s (1.0 MiB/s) to out.sql\n"},
        {R"({"ok":true,"tables":2,"rows":9,"bytes":4096,"compressed_bytes":512,"elapsed_ms":)"
         R"(1000,"jobs":2})",
         "dumped 2 tables, 9 rows on 2 connections, 4.0 KiB in 1.0 s (4.0 KiB/s), compressed to "
         "512 B to out.sql\n"},
    };
    for (const auto &r : rows) {
        json v;
        ASSERT_TRUE(json_parse(r.result, v)) << r.result;
        EXPECT_EQ(dump_summary_line(v, "out.sql"), r.line) << r.result;
    }
}

TEST(CliProgress, PercentEtaAndRate) {
    struct percent_row {
        double fraction;
        bool done;
        int shown;
    } percents[] = {
        {0.0, false, 0},   {0.005, false, 0}, {0.25, false, 25},  {0.999, false, 99},
        {1.0, false, 99},  {1.7, false, 99},  {0.5, true, 100},   {-1, false, -1},
        {-1, true, 100},
    };
    for (const auto &r : percents)
        EXPECT_EQ(progress_percent(r.fraction, r.done), r.shown) << r.fraction << " " << r.done;

    struct eta_row {
        double fraction, pace_fraction;
        int64_t pace_ms;
        bool done;
        const char *shown;
    } etas[] = {
        {0.5, 0.5, 2000, false, "0:02"},
        {0.5, 0.25, 1000, false, "0:02"},        // the pace counts, not the share as a whole
        {0.75, 0.5, 60000, false, "0:30"},
        {0.25, 0.25, 1200000, false, "1:00:00"},
        {0.1, 0.1, 3600000, false, "9:00:00"},
        {0.4, 0.4, 85000, false, "2:08"},        // 127.5 s rounds up
        {0.5, 0.5, 999, false, "--:--"},         // less than a second of pace
        {0.5, 0.0, 5000, false, "--:--"},        // nothing gained yet
        {-1, 0.5, 5000, false, "--:--"},         // share unknown
        {0.0001, 0.0001, 60000, false, "--:--"}, // more than 99 hours
        {1.3, 0.5, 1000, false, "0:01"},         // past the estimate: held at 99%
        {0.2, 0.2, 5000, true, "0:00"},
    };
    for (const auto &r : etas)
        EXPECT_EQ(progress_eta(r.fraction, r.pace_fraction, r.pace_ms, r.done), r.shown)
            << r.fraction << " " << r.pace_fraction << " " << r.pace_ms;

    EXPECT_EQ(progress_rate(1536, 1000), "1.5 KiB/s");
    EXPECT_EQ(progress_rate(1048576, 500), "2.0 MiB/s");
    EXPECT_EQ(progress_rate(5000, 0), "0 B/s");
}

TEST(CliProgress, TheLiveLineOfDumpsAndRestores) {
    auto dump = [](double fraction, bool done) {
        progress_view p;
        p.tables_done = 1;
        p.tables_total = 4;
        p.table = "orders\nx";
        p.rows = 1234;
        p.bytes = 2048;
        p.elapsed_ms = 3000;
        p.fraction = fraction;
        p.done = done;
        p.pace_ms = 2000;
        p.pace_bytes = 2048;
        p.pace_fraction = fraction > 0 ? fraction : 0;
        return p;
    };
    progress_view restore;
    restore.restore = true;
    restore.bytes = 5 << 20;
    restore.bytes_total = 10 << 20;
    restore.rows = 1234;
    restore.elapsed_ms = 65000;
    restore.fraction = 0.5;
    restore.pace_ms = 60000;
    restore.pace_bytes = 4 << 20;
    restore.pace_fraction = 0.4;
    struct row {
        progress_view view;
        const char *line;
    } rows[] = {
        {dump(0.5, false),
         "[##########----------]  50%  1/4 tables  2.0 KiB  1.0 KiB/s  ETA 0:02  orders\\x0ax"},
        // An estimate that fell short: held below 100%, the bar one cell short of full.
        {dump(1.4, false),
         "[###################-]  99%  1/4 tables  2.0 KiB  1.0 KiB/s  ETA 0:01  orders\\x0ax"},
        {dump(1.0, true),
         "[####################] 100%  1/4 tables  2.0 KiB  1.0 KiB/s  ETA 0:00  orders\\x0ax"},
        {dump(-1, false),
         "[--------------------]  --%  1/4 tables  2.0 KiB  1.0 KiB/s  ETA --:--  orders\\x0ax"},
        {restore,
         "[##########----------]  50%  5.0 MiB of 10.0 MiB  68.3 KiB/s  ETA 1:15  1234 rows  1:05"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(progress_line(r.view, 120), r.line);
        // A narrow terminal loses whole parts from the end, and a cut table name.
        const std::string full = r.line;
        const std::string stem = full.substr(0, full.find("  orders"));
        for (size_t w = 10; w < full.size(); w += 7) {
            std::string narrow = progress_line(r.view, w);
            EXPECT_LE(display_width(narrow), w) << narrow;
            if (w < 27) continue;  // the bar itself cut
            if (narrow.size() <= stem.size()) {
                EXPECT_EQ(stem.substr(0, narrow.size()), narrow) << w;
            } else {
                EXPECT_NE(narrow.find("  or"), std::string::npos) << narrow;
            }
        }
    }
}

// The display's names lie end to end in one text: each comes back whole and alone, the empty one
// and those beside it included.
TEST(CliProgress, NamesKeptInOneTextComeBackOneByOne) {
    const std::string names[] = {"orders", "", "caf\xc3\xa9", "", std::string(255, 'n'), "a\"b",
                                 "x"};
    name_list kept;
    EXPECT_TRUE(kept.empty());
    for (const std::string &n : names) kept.push_back(n);
    ASSERT_EQ(kept.size(), std::size(names));
    for (size_t i = 0; i < std::size(names); i++) EXPECT_EQ(kept[i], names[i]) << i;
}

TEST(CliProgress, WithoutATerminalALinePerTableAndOneEveryTenSeconds) {
    struct step {
        int64_t ms;
        int32_t state;
        int tables_done, tables_total;
        const char *table;
        int64_t rows, bytes;
        std::string written;
        std::vector<finished_table> finished = {};
    };
    const step dump_steps[] = {
        {0, 1, 0, 0, "", 0, 0, ""},
        {9999, 1, 0, 0, "", 0, 0, ""},
        {10000, 1, 0, 0, "", 0, 0, "relsnap: the dump is starting (10.0 s)\n"},
        {15000, 2, 0, 2, "a", 100, 2048, ""},
        {20000, 2, 0, 2, "a", 200, 4096,
         "relsnap: table 1/2 under way: a (dump so far: 200 rows, 4.0 KiB; 0%, ETA --:--)\n"},
        // Two tables finished between answers: both named, with their own rows, as the answer
        // lists them.
        {22000, 3, 2, 2, "b", 300, 8192,
         "relsnap: table 1/2 done: a (299 rows; dump so far: 300 rows, 8.0 KiB)\n"
         "relsnap: table 2/2 done: s.b (1 row; dump so far: 300 rows, 8.0 KiB)\n",
         {{1, "a", 299}, {2, "s.b", 1}}},
        // A finished run says nothing more, though its answers still list the tables.
        {40000, 3, 2, 2, "b", 300, 8192, "", {{1, "a", 299}, {2, "s.b", 1}}},
    };
    progress_display d;
    for (const auto &st : dump_steps) {
        progress_sample s;
        s.state = st.state;
        s.tables_done = st.tables_done;
        s.tables_total = st.tables_total;
        s.table = st.table;
        s.rows = st.rows;
        s.bytes = st.bytes;
        s.elapsed_ms = st.ms;
        s.finished = st.finished;
        EXPECT_EQ(progress_update(d, s), st.written) << st.ms;
    }

    // A name of the longest kind, every byte shown as four: the line stays whole.
    progress_display wide;
    progress_sample done;
    done.state = 3;
    done.tables_done = done.tables_total = 1;
    done.finished = {{1, std::string(127, '\x1b'), 0}};
    std::string escaped;
    for (int i = 0; i < 127; ++i) escaped += "\\x1b";
    EXPECT_EQ(progress_update(wide, done),
              "relsnap: table 1/1 done: " + escaped + " (0 rows; dump so far: 0 rows, 0 B)\n");

    // Tables that finished and left the answer's list between two answers are counted.
    progress_display behind;
    progress_sample later;
    later.state = 2;
    later.tables_done = 7;
    later.tables_total = 9;
    later.rows = 40;
    later.finished = {{1, "a", 1}};
    progress_update(behind, later);
    later.finished = {{5, "e", 2}, {6, "f", 3}, {7, "g", 4}};
    EXPECT_EQ(progress_update(behind, later),
              "relsnap: 3 more tables done, not shown\n"
              "relsnap: table 5/9 done: e (2 rows; dump so far: 40 rows, 0 B)\n"
              "relsnap: table 6/9 done: f (3 rows; dump so far: 40 rows, 0 B)\n"
              "relsnap: table 7/9 done: g (4 rows; dump so far: 40 rows, 0 B)\n");

    const step restore_steps[] = {
        {0, 1, 0, 0, "", 0, 0, ""},
        {10000, 1, 0, 0, "", 0, 0, "relsnap: reading the script before applying it (10.0 s)\n"},
        {15000, 2, 0, 0, "", 7, 100, ""},
        {19999, 2, 0, 0, "", 7, 400, ""},
        {20000, 2, 0, 0, "", 9, 500,
         "relsnap: restored so far: 500 B of 1000 B, 9 rows, 80 B/s, 50%, ETA 0:07\n"},
        {29000, 2, 0, 0, "", 9, 900, ""},
        {30000, 3, 0, 0, "", 9, 1000, ""},
    };
    progress_display r;
    r.restore = true;
    for (const auto &st : restore_steps) {
        progress_sample s;
        s.state = st.state;
        s.rows = st.rows;
        s.bytes = st.bytes;
        s.bytes_total = 1000;
        s.elapsed_ms = st.ms;
        EXPECT_EQ(progress_update(r, s), st.written) << st.ms;
    }
}

TEST(CliProgress, OnATerminalTheBarFollowsTheEstimatedSize) {
    struct row {
        bool restore;
        int32_t state;
        int64_t bytes, bytes_total, bytes_estimate, rows, rows_estimate;
        int tables_done, tables_total;
        const char *percent;
    } rows[] = {
        {false, 2, 1024, 0, 4096, 10, 20, 0, 2, "  25%"},  // the dump's size estimate first
        {false, 2, 9000, 0, 4096, 0, -1, 1, 2, "  99%"},   // past the estimate, not yet done
        {false, 2, 1024, 0, -1, 10, 20, 0, 2, "  50%"},    // else its row estimate
        {false, 2, 1024, 0, -1, 10, -1, 1, 4, "  25%"},    // else the tables
        {false, 1, 0, 0, -1, 0, -1, 0, 0, "  --%"},
        {false, 3, 9000, 0, 4096, 0, -1, 2, 2, " 100%"},
        {true, 2, 300, 1200, -1, 0, -1, 0, 0, "  25%"},    // a restore's share of its script
        {true, 2, 1200, 1200, -1, 0, -1, 0, 0, "  99%"},   // all read, not yet committed
        {true, 3, 1200, 1200, -1, 0, -1, 0, 0, " 100%"},
    };
    for (const auto &c : rows) {
        progress_display d;
        d.restore = c.restore;
        d.terminal = true;
        d.width = 100;
        progress_sample s;
        s.state = c.state;
        s.bytes = c.bytes;
        s.bytes_total = c.bytes_total;
        s.bytes_estimate = c.bytes_estimate;
        s.rows = c.rows;
        s.rows_estimate = c.rows_estimate;
        s.tables_done = c.tables_done;
        s.tables_total = c.tables_total;
        s.elapsed_ms = 1000;
        const std::string out = progress_update(d, s);
        EXPECT_EQ(out.rfind("\r\033[K[", 0), 0u) << out;
        EXPECT_EQ(out.substr(4 + 22, 5), c.percent) << out;
        EXPECT_LE(display_width(out.substr(4)), 99u);
    }
    // The answer as the library gives it; estimates absent read as not given.
    json v;
    ASSERT_TRUE(json_parse("{\"state\":2,\"table\":\"t\",\"tables_done\":1,\"tables_total\":3,"
                           "\"rows_written\":5,\"bytes_written\":60,\"bytes_total\":0,"
                           "\"elapsed_ms\":7}", v));
    progress_sample s = sample_of(v, 99);
    EXPECT_EQ(s.table, "t");
    EXPECT_EQ(s.tables_done * 10 + s.tables_total, 13);
    EXPECT_EQ(s.rows + s.bytes, 65);
    EXPECT_EQ(s.bytes_estimate, -1);
    EXPECT_EQ(s.rows_estimate, -1);
    EXPECT_EQ(s.elapsed_ms, 99);  // the host's own clock
    v["bytes_estimate"] = 600;
    v["rows_estimate"] = 70;
    EXPECT_EQ(sample_of(v, 0).bytes_estimate, 600);
    EXPECT_EQ(sample_of(v, 0).rows_estimate, 70);
    EXPECT_TRUE(s.finished.empty());
    // The finished tables, named as the progress names them: public's by the table alone.
    ASSERT_TRUE(json_parse(R"({"state":2,"finished":[{"number":4,"schema":"public","table":"a",)"
                           R"("rows":9},{"number":5,"schema":"s p","table":"b","rows":0}]})", v));
    s = sample_of(v, 0);
    ASSERT_EQ(s.finished.size(), 2u);
    EXPECT_EQ(s.finished[0].number * 100 + s.finished[0].rows, 409);
    EXPECT_EQ(s.finished[0].name, "a");
    EXPECT_EQ(s.finished[1].number * 100 + s.finished[1].rows, 500);
    EXPECT_EQ(s.finished[1].name, "s p.b");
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
