// The command-line host's own parsers, without a server: reading the library's answers, the
// configuration-string writer, the password file, connection strings, the command line with its
// precedence of connection string over flag over environment over default and the document it
// gives, the size and width formats, and the escaping of texts for the terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cli.h"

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
        {"test", "-Z", "gzip"},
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
        {{"test", "-wx"}, "invalid option \"-x\""},
        {{"test", "--json=1"}, "option \"--json\" takes no value"},
        {{"test", "--password=x"}, "option \"--password\" takes no value"},
        {{"test", "-p"}, "option \"-p\" requires a value"},
        {{"test", "--port"}, "option \"--port\" requires a value"},
        {{"tables", "-f", "x"}, "option \"--file\" applies to the dump command only"},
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
        {"postgresql://h/db?application_name=x", "invalid URI query parameter \"application_name\""},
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
        EXPECT_EQ(keywords, want) << r.what;
    }
    // A password file line for a socket directory names the local host.
    settings sock = resolve_args({"test", "-h", "/run/pg"}, fake_env({}));
    EXPECT_EQ(pgpass_host(sock), "localhost");
    EXPECT_EQ(pgpass_host(resolve_args({"test", "-h", "db"}, fake_env({}))), "db");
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
        {{"-d", "sslrootcert=" + std::string(1024, 'r')}, {}, "sslrootcert is too long"},
        {{"-d", "require_auth=" + std::string(128, 'a')}, {}, "require_auth is too long"},
        {{"-d", "postgresql://u:" + std::string(256, 'p') + "@h"}, {}, "password is too long"},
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
    // Just within the fields.
    EXPECT_NO_THROW(resolve_args({"test", "-d", "sslkey=" + std::string(1023, 'k')}, fake_env({})));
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
