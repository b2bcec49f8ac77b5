// The relsnap command-line host run as a child process against the test server: each command's
// output and exit status, names and server texts with control bytes, where connection settings
// and passwords come from (connection strings, flags, environment, password file, prompt), TLS
// with its client files and Unix sockets, usage errors, the connect timeout, dumps with their
// options, on a terminal, to standard output, and Ctrl-C.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli.h"
#include "cli_process.h"
#include "relsnap_version.h"
#include "fake_server.h"
#include "test_server.h"

namespace fs = std::filesystem;
using cli_test::run;

namespace {

// Starts the built binary as a child process and judges it from outside, by exit status, stdout,
// stderr and what is left on the server or on disk. A test makes its databases and files, puts the
// arguments together with conn and cmd, and hands them to run, or works with a child directly when
// it needs a terminal, a signal or a time limit. Most tests loop over a table of rows that pair
// arguments with expected results. The database and temp_dir objects clean up when they leave
// scope, also after a failed ASSERT, which returns from the test early.
const std::string k_bin = RELSNAP_BINARY_DIR "/relsnap";

// A folder of its own for one test, removed with all it holds at the end of the scope. The path is
// empty when the folder could not be made.
struct temp_dir {
    std::string path;
    temp_dir() {
        char t[] = "/tmp/relsnap_cli_XXXXXX";
        path = mkdtemp(t) ? t : "";
    }
    ~temp_dir() {
        std::error_code ec;
        // The overload with an error code reports a failed removal through ec instead of throwing
        // out of the destructor.
        fs::remove_all(path, ec);
    }
};

std::string port_text() { return std::to_string(test_server().port); }

// The host is spelt out as a flag along with port and user, and more follows them. No password is
// added, so a role that needs one must get it from the environment, a file or a prompt.
std::vector<std::string> conn(const std::string &user, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-h", test_server().host, "-p", port_text(), "-U", user};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The command goes before its options: cmd("dump", {"-d", "x"}) gives dump -d x. rest is a copy,
// so the caller's vector stays as it was.
std::vector<std::string> cmd(const std::string &command, std::vector<std::string> rest) {
    rest.insert(rest.begin(), command);
    return rest;
}

// A file that cannot be opened reads as an empty text, so checks that look for content fail on a
// missing file too.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode) {
    // The temporary stream is destroyed at the end of this statement, so the text is written out
    // and the file closed before chmod. The mode is set explicitly because the one given at
    // creation depends on the umask and an existing file keeps its old one.
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// Lines come without their line feed, and a last line without one still counts. Output from a
// terminal keeps the carriage return at the end of each line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    // The search goes on one byte after each hit, so overlapping hits count as well: "aa" is found
    // twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// An ordered digest of every row of a table, to compare a restore with its source.
std::string table_digest(const std::string &db, const std::string &quoted_table) {
    // string_agg over no rows is null and would make the whole result null; coalesce turns that
    // into "0:" for an empty table. Sorting by the row's text makes the digest independent of the
    // order in which rows are stored. The table name goes in as SQL, so the caller has to quote
    // it.
    return test_psql_output(db, "SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, "
                                "E'\\n' ORDER BY t::text)), '') FROM " + quoted_table + " t");
}

// A database that lives as long as this object. Declared before a child or a lock holder, it is
// destroyed after them, and the drop ends sessions that are still connected.
struct database {
    std::string name;
    explicit database(std::string n) : name(std::move(n)) { test_create_database(name); }
    ~database() { test_drop_database(name); }
};

// A second session that holds a table of a database in ACCESS EXCLUSIVE mode from start (once
// the lock is granted) to finish.
struct table_holder {
    cli_test::child psql;
    std::string app;
    // Whether the lock is granted, or (granted false) asked for by another session and waiting.
    bool lock_is(const std::string &db, const std::string &table, bool granted) {
        // The answer must be exactly one matching lock entry, so two waiting sessions would not
        // count as true. pg_class belongs to one database, which is why the query runs in db
        // itself.
        return test_psql_output(db, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                                    "l.relation WHERE c.relname = " + sql_lit(table) + " AND " +
                                        (granted ? "" : "NOT ") + "l.granted") == "1\n";
    }
    // Returns only when the server shows the lock as granted, so a command started afterwards is
    // sure to meet it. The table name goes into the statement as it is.
    bool start(const std::string &db, const std::string &table, const std::string &name) {
        const auto &t = test_server();
        app = name;
        // The lock lasts as long as its transaction, which the long pg_sleep keeps open. PGAPPNAME
        // labels the session so that finish can find its backend by name; the child environment
        // drops inherited PG variables but keeps the ones given here.
        cli_test::spawn(psql, t.pgbin + "/psql",
                        {"-X", "-q", "-h", t.host, "-p", port_text(), "-U", t.superuser, "-d", db,
                         "-c", "BEGIN; LOCK TABLE " + table +
                                   " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);"},
                        {{"PGAPPNAME", app}});
        // Polls up to 1200 times with 50 ms between, about a minute, and the last query below
        // gives the verdict.
        for (int i = 0; i < 1200 && !lock_is(db, table, true); ++i) usleep(50000);
        return lock_is(db, table, true);
    }
    void finish() {
        // Ending the backend on the server releases the lock at once. It must come before
        // psql.finish, which reads until psql exits and would otherwise sit through the sleep.
        test_psql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE application_name = " + sql_lit(app));
        psql.finish();
    }
};

// relsnap dump of the database, as the superuser, into dir/file with the options more.
cli_test::result dump_into(const database &db, const temp_dir &dir, const std::string &file,
                           const std::vector<std::string> &more) {
    // The extra options come last, after the connection, database and file.
    auto args = conn(test_server().superuser, {"-d", db.name, "-f", dir.path + "/" + file});
    args.insert(args.end(), more.begin(), more.end());
    return run(k_bin, cmd("dump", args));
}

}  // namespace

// The table listing takes the dump's -n and -N and names each table outside public with its
// schema, as the dump's progress does.
TEST(CliCommands, TablesOfTheChosenSchemas) {
    // Three tables in three schemas, public among them, so that a schema wrongly kept or dropped
    // changes the list.
    database db("relsnap_cli_tables_n");
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE p (x int); CREATE SCHEMA cd; CREATE SCHEMA ce;"
                                 "CREATE TABLE cd.t (y int); CREATE TABLE ce.u (z int);"),
              0);
    const std::string su = test_server().superuser;
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> names;  // the first word of each line after the heading
    } rows[] = {
        {{}, {"p"}},
        {{"-n", "c*"}, {"cd.t", "ce.u"}},
        {{"-n", "*", "-N", "ce", "--exclude-schema=public"}, {"cd.t"}},
        {{"-N", "public"}, {"(no"}},
    };
    // Without options only public is listed, as plain p. The pattern c* brings cd and ce, and -n
    // '*' minus ce and public leaves cd.t. Leaving out public without choosing another schema
    // gives no tables at all, and "(no" is the first word of the message shown then.
    for (const row &c : rows) {
        std::vector<std::string> args = conn(su, {"-d", db.name});
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(k_bin, cmd("tables", args));
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> got;
        // The heading is skipped and each other line cut at its first space, which works because
        // none of these names has one.
        for (const std::string &l : lines_of(r.out))
            if (l.rfind("Table", 0) != 0) got.push_back(l.substr(0, l.find(' ')));
        EXPECT_EQ(got, c.names) << r.out;
    }
}

TEST(CliCommands, TestDatabasesAndTablesAgainstTheServer) {
    // The fixture has a table name with a space and double quotes to test the plain and the JSON
    // listing, and ANALYZE so that the server has statistics for its tables.
    database db("relsnap_cli_cmds");
    ASSERT_EQ(test_psql(db.name,
                        "CREATE TABLE small (id int PRIMARY KEY, t text);"
                        "INSERT INTO small SELECT g, 'row ' || g FROM generate_series(1, 3) g;"
                        "CREATE TABLE \"odd \"\"name\"\"\" (x int); ANALYZE;"),
              0);
    const std::string su = test_server().superuser;

    auto r = run(k_bin, cmd("test", conn(su)));
    EXPECT_EQ(r.status, 0) << r.err;
    // The line must start with this text, which ties the shown host, port, user and default
    // database to the ones passed; the server's version after it is left open.
    EXPECT_EQ(r.out.rfind("ok: " + test_server().host + ":" + port_text() + " as " + su +
                              ", database postgres: PostgreSQL ",
                          0),
              0u)
        << r.out;

    r = run(k_bin, cmd("test", conn(su, {"--json", "-d", db.name})));
    EXPECT_EQ(r.status, 0) << r.err;
    // One line exactly, so that a script can parse the answer without searching for it.
    ASSERT_EQ(lines_of(r.out).size(), 1u) << r.out;
    cli::json v;
    ASSERT_TRUE(cli::json_parse(r.out, v)) << r.out;
    EXPECT_TRUE(cli::bool_of(v, "ok"));
    EXPECT_FALSE(cli::str_of(v, "server_version").empty());

    r = run(k_bin, cmd("databases", conn(su)));
    EXPECT_EQ(r.status, 0) << r.err;
    auto names = lines_of(r.out);
    EXPECT_NE(std::find(names.begin(), names.end(), db.name), names.end()) << r.out;
    EXPECT_NE(std::find(names.begin(), names.end(), "postgres"), names.end()) << r.out;
    // template1 exists on the server but is a template, and the listing is expected to leave it
    // out.
    EXPECT_EQ(std::find(names.begin(), names.end(), "template1"), names.end()) << r.out;

    r = run(k_bin, cmd("databases", conn(su, {"--json"})));
    EXPECT_EQ(r.out.rfind("{\"ok\":true,\"databases\":[", 0), 0u) << r.out;

    r = run(k_bin, cmd("tables", conn(su, {"-d", db.name})));
    EXPECT_EQ(r.status, 0) << r.err;
    auto rows = lines_of(r.out);
    // A heading and two tables, with "odd" sorted before "small".
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_EQ(rows[0].rfind("Table", 0), 0u);
    // The two spaces after the name are the gap between columns, so the name is shown in full and
    // without SQL quoting.
    EXPECT_EQ(rows[1].rfind("odd \"name\"  ", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("small", 0), 0u) << rows[2];
    // The three rows of the fixture, with the column's spacing around the number so that a 3
    // inside another value does not match.
    EXPECT_NE(rows[2].find(" 3  "), std::string::npos) << rows[2];
    for (const auto &row : rows) {
        // The width is compared in terminal columns and not in bytes. Equal widths for all lines
        // mean that the columns line up, and apart from the heading each line must end in a size
        // unit such as B or KiB.
        EXPECT_EQ(cli::display_width(row), cli::display_width(rows[0])) << r.out;  // aligned
        EXPECT_TRUE(row.ends_with(" B") || row.ends_with("iB") || row == rows[0]) << row;
    }

    r = run(k_bin, cmd("tables", conn(su, {"-d", db.name, "--json"})));
    ASSERT_TRUE(cli::json_parse(r.out, v)) << r.out;
    // The array holds the two tables without a heading, and the parsed name has its plain quotes
    // back.
    ASSERT_EQ(v["tables"].size(), 2u);
    EXPECT_EQ(cli::str_of(v["tables"][0], "name"), "odd \"name\"");

    // A failing call: the library's text on stderr, exit 1; under --json the answer on stdout.
    r = run(k_bin, cmd("tables", conn(su, {"-d", "relsnap_cli_no_such_db"})));
    EXPECT_EQ(r.status, 1);
    // Nothing goes to stdout on a failure without --json, so a pipe that reads the listing sees no
    // error text as data.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("relsnap: error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("relsnap_cli_no_such_db"), std::string::npos) << r.err;
    // With --json the failure is an answer like any other and goes to stdout, but the exit status
    // still says that it failed.
    r = run(k_bin, cmd("test", conn(su, {"-d", "relsnap_cli_no_such_db", "--json"})));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("{\"ok\":false,\"error\":", 0), 0u) << r.out;
}

TEST(CliCommands, ControlBytesFromTheServerShowEscaped) {
    // ESC opens a terminal sequence, a line feed would split a listing's row, U+009B is the
    // one-character CSI; the backslash is doubled so that the shown name reads back to one name.
    const std::string name = "t\x1b[7m\nx\xc2\x9b\\", shown = "t\\x1b[7m\\x0ax\\xc2\\x9b\\\\";
    // The same idea for a database name: ESC followed by ] starts a terminal title sequence, and
    // the line feed would break the list in two.
    const std::string odd_db = "relsnap_cli_esc\x1b]0;\n";
    const std::string odd_db_shown = "relsnap_cli_esc\\x1b]0;\\x0a";
    database db("relsnap_cli_esc"), named(odd_db);
    // The name holds no double quote, so it can stand between quotes without further escaping.
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE \"" + name + "\" (v int); INSERT INTO \"" + name +
                                     "\" VALUES (1);"),
              0);
    const std::string su = test_server().superuser;
    temp_dir dir;
    const std::string out = dir.path + "/esc.sql";
    // Looks for the raw ESC byte and for the two UTF-8 bytes of U+009B. The raw line feed is
    // covered by the line count and the exact texts instead, since the output has line feeds of
    // its own.
    auto raw_free = [](const std::string &text) {
        return text.find('\x1b') == std::string::npos && text.find("\xc2\x9b") == std::string::npos;
    };

    auto r = run(k_bin, cmd("tables", conn(su, {"-d", db.name})));
    EXPECT_EQ(r.status, 0) << r.err;
    auto rows = lines_of(r.out);
    // A heading and one table. A line feed printed raw would make it three lines.
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[1].rfind(shown + "  ", 0), 0u) << rows[1];
    EXPECT_TRUE(raw_free(r.out)) << r.out;

    r = run(k_bin, cmd("databases", conn(su)));
    // With a line feed on both sides the escaped name must fill a line of its own.
    EXPECT_NE(r.out.find("\n" + odd_db_shown + "\n"), std::string::npos) << r.out;
    EXPECT_TRUE(raw_free(r.out)) << r.out;

    // A server's error text that repeats a name.
    r = run(k_bin, cmd("tables", conn(su, {"-d", "relsnap_cli_none\x1b[2J"})));
    EXPECT_EQ(r.status, 1);
    // The database does not exist, so the name comes back inside the server's own message; the
    // escaping has to cover that text and not just listings.
    EXPECT_NE(r.err.find("\"relsnap_cli_none\\x1b[2J\""), std::string::npos) << r.err;
    EXPECT_TRUE(raw_free(r.err)) << r.err;

    // Per-table lines without a terminal, the live line on one.
    r = run(k_bin, cmd("dump", conn(su, {"-d", db.name, "-f", out})));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("done: " + shown + " ("), std::string::npos) << r.err;
    EXPECT_TRUE(raw_free(r.err)) << r.err;
    cli_test::child c;
    cli_test::spawn_pty(c, k_bin, cmd("dump", conn(su, {"-d", db.name, "-f", out})), {});
    EXPECT_EQ(c.finish(), 0) << c.out;
    EXPECT_NE(c.out.find("  " + shown), std::string::npos) << c.out;
    // raw_free cannot be used on a terminal, because the live line itself is drawn with ESC
    // sequences. The full raw name is searched for instead.
    EXPECT_EQ(c.out.find(name), std::string::npos) << c.out;

    // --json passes the library's JSON on as it is: escaped as JSON, and so the name exactly.
    r = run(k_bin, cmd("tables", conn(su, {"-d", db.name, "--json"})));
    cli::json v;
    ASSERT_TRUE(cli::json_parse(r.out, v)) << r.out;
    // After parsing, the name equals the original byte for byte, so the terminal escaping was not
    // applied on top of the JSON escaping.
    EXPECT_EQ(cli::str_of(v["tables"].at(0), "name"), name) << r.out;
}

TEST(CliCommands, ConnectTimeoutFromTheEnvironmentEndsASilentServer) {
    // A server that takes the start-up packet and never answers, which a real one cannot be made
    // to do; the handler returns once the client has given up and closed.
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs, [](int fd) {
                  std::string body;
                  char c;
                  if (fake_read_startup(fd, &body)) fake_read_exact(fd, &c, 1);
              }),
              0);
    cli_test::child c;
    // The timeout reaches the command through the environment alone, with no flag that could set
    // it as well.
    cli_test::spawn(c, k_bin, {"test", "-h", "127.0.0.1", "-p", std::to_string(fs.port), "-U", "u"},
                    {{"PGCONNECT_TIMEOUT", "1"}});
    // A command that ignored the timeout would be killed after 30 seconds and give -1, so 1 shows
    // that it gave up by itself.
    EXPECT_EQ(c.finish_within(30000), 1) << c.err;
    EXPECT_NE(c.err.find("timeout expired"), std::string::npos) << c.err;
    fake_server_stop(&fs);
}

TEST(CliUsage, BadArgumentsExitTwoBeforeConnecting) {
    // 192.0.2.1 is a documentation address that nothing answers: a connection attempt would
    // fail with status 1 (or hang), so status 2 shows the host refused before connecting.
    struct row {
        // The whole argument list, command included, because some rows test a missing or unknown
        // command.
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        // A part of the expected message. It repeats the rejected value where there is one, such
        // as port 70000, which is past the highest TCP port, 65535.
        const char *message;
    } rows[] = {
        {{"test", "--bogus"}, {}, "unrecognized option \"--bogus\""},
        {{"--bogus"}, {}, "unrecognized option"},
        {{}, {}, "no command given"},
        {{"restore", "-h", "192.0.2.1"}, {}, "a script file is required"},
        {{"tables", "-h", "192.0.2.1", "--no-single-transaction"}, {},
         "applies to the restore command only"},
        {{"test", "-h", "192.0.2.1", "-p", "54x"}, {}, "invalid port \"54x\""},
        {{"test", "-h", "192.0.2.1", "-p", "70000"}, {}, "invalid port \"70000\""},
        {{"test", "-h", "192.0.2.1"}, {{"PGPORT", "abc"}}, "invalid port \"abc\""},
        {{"dump", "-h", "192.0.2.1", "-f", ""}, {}, "an empty output file name"},
        {{"dump", "-h", "192.0.2.1", "-f", "x.sql", "-s", "-a"}, {}, "cannot be used together"},
        {{"dump", "-h", "192.0.2.1", "-f", "x.sql", "--rows-per-insert", "0"}, {},
         "invalid rows per insert \"0\""},
        {{"tables", "-h", "192.0.2.1", "--clean"}, {}, "applies to the dump command only"},
        {{"tables", "-h", "192.0.2.1", "--no-sync"}, {}, "applies to the dump command only"},
        {{"dump", "-h", "192.0.2.1", "-f", "x.sql", "-j", "33"}, {}, "invalid jobs \"33\""},
        {{"restore", "-h", "192.0.2.1", "-f", "x.sql", "-j", "2"}, {},
         "option \"--jobs\" applies to the dump command only"},
        {{"dump", "-h", "192.0.2.1", "-f", "x.sql", "--lock-wait-timeout=soon"}, {},
         "invalid lock wait timeout \"soon\""},
        {{"test", "-h", "192.0.2.1"}, {{"PGCONNECT_TIMEOUT", "-5"}},
         "invalid PGCONNECT_TIMEOUT \"-5\""},
        {{"te\x1bst"}, {}, "unknown command \"te\\x1bst\""},
        {{"test", "-d", "postgresql://192.0.2.1:1,192.0.2.2:2/db"}, {},
         "a URI with several hosts is not supported"},
        {{"test", "-d", "host=192.0.2.1 hostaddr=192.0.2.1"}, {},
         "invalid connection option \"hostaddr\""},
        {{"test", "-d", "host=192.0.2.1 password='s3cret"}, {},
         "unterminated quoted string in connection string"},
        {{"test", "-h", "192.0.2.1"}, {{"PGSSLMODE", "verify-full"}, {"HOME", "/nonexistent"}},
         "sslmode verify-full needs a root certificate"},
    };
    for (const auto &c : rows) {
        // Rows with an environment check that values such as PGPORT and PGCONNECT_TIMEOUT are
        // validated like flags, before any connection.
        auto r = run(k_bin, c.args, c.env);
        EXPECT_EQ(r.status, 2) << c.message << "\n" << r.err;
        // Usage errors leave stdout empty; both the message and the usage text belong on stderr.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    }

    // Help that is asked for is a success and goes to stdout, unlike the usage text after a
    // mistake. It needs no server or other arguments.
    for (const char *c : {"test", "databases", "tables", "dump", "restore"}) {
        auto r = run(k_bin, {c, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("relsnap ") + c), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--port"), std::string::npos) << r.out;
    }
    auto r = run(k_bin, {"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Adjacent literals and the version macro join into one text, so the command and the library
    // must both report the version this test was built with. What follows the parenthesis is left
    // open.
    const char head[] = "relsnap " RELSNAP_VERSION "\nlibrary: vintrel-relsnap " RELSNAP_VERSION " (";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
}

TEST(CliConnect, TlsClientFilesSocketsAndConnectionStrings) {
    const auto &t = test_server();
    const std::string p = port_text(), su = t.superuser, tls = t.tls_dir;
    // A raw slash would end the host or password part of a URI, so it is written as %2F: "/tmp/pg"
    // becomes "%2Ftmp%2Fpg".
    auto encoded = [](const std::string &path) {
        std::string o;
        for (char c : path) o += c == '/' ? std::string("%2F") : std::string(1, c);
        return o;
    };
    // %2D is '-': the password is read percent-decoded.
    const std::string scram_uri = "postgresql://" + t.tls_scram_user + ":" +
                                  encoded(t.tls_scram_secret).replace(3, 1, "%2D") +
                                  "@127.0.0.1:" + p + "/postgres?sslmode=require";
    // The URI above replaces the character at index 3 of the encoded password with %2D. That
    // spells the same password only while a hyphen stands there, so the fixture's value is pinned.
    ASSERT_EQ(t.tls_scram_secret, "tls-secret");
    // The quoted sslrootcert value is left open on purpose: the rows append a file name and the
    // closing quote. The host is localhost because verify-full also compares the host name with
    // the certificate.
    const std::string verify_full = "host=localhost port=" + p + " user=" + su +
                                    " sslmode=verify-full sslrootcert='" + tls;
    const std::vector<std::string> tcp = {"-h", "127.0.0.1", "-p", p, "-U", su};
    // The default names in ~/.postgresql on the left, the files of the test's TLS folder on the
    // right.
    const std::vector<std::pair<std::string, std::string>> client_pair = {
        {"postgresql.crt", "client.crt"}, {"postgresql.key", "client.key"}};
    struct row {
        const char *what;
        // Some rows append a parameter that the URI already has. With sslmode=require followed by
        // sslmode=disable the later value counts, so the role that needs TLS is turned away.
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::vector<std::pair<std::string, std::string>> files;  // ~/.postgresql name, TLS file
        int status;
        // An empty text is found in any output, so a row that leaves one of these empty makes no
        // claim about that stream.
        std::string out_has, err_has;
        // Whether the plain output has the TLS line. It is false for the --json rows even over
        // TLS, as they carry the protocol in a member instead.
        bool tls_line;
    } rows[] = {
        {"a URI asking for TLS", {"-d", scram_uri}, {}, {}, 0, "as " + t.tls_scram_user, "", true},
        {"verify-full with the test CA", {"-d", verify_full + "/ca.crt'"}, {}, {}, 0, "ok: localhost:",
         "", true},
        {"verify-full with another CA", {"-d", verify_full + "/wrong-ca.crt'"}, {}, {}, 1, "",
         "relsnap: error: " + connection_failed("localhost", t.port, "certificate verify failed: "),
         false},
        {"the environment's mode and root certificate", {"-h", "localhost", "-p", p, "-U", su},
         {{"PGSSLMODE", "verify-full"}, {"PGSSLROOTCERT", tls + "/ca.crt"}}, {}, 0, "ok: ", "", true},
        {"the default root certificate", tcp, {{"PGSSLMODE", "verify-ca"}},
         {{"root.crt", "ca.crt"}}, 0, "ok: ", "", true},
        {"the default root certificate checks the chain under require", tcp,
         {{"PGSSLMODE", "require"}}, {{"root.crt", "wrong-ca.crt"}}, 1, "",
         "certificate verify failed", false},
        {"verify-ca without a root certificate", tcp, {{"PGSSLMODE", "verify-ca"}}, {}, 2, "",
         "sslmode verify-ca needs a root certificate", false},
        {"the default client certificate", {"-h", "127.0.0.1", "-p", p, "-U", t.cert_user}, {},
         client_pair, 0, "as " + t.cert_user, "", true},
        {"a client certificate named in the string",
         {"-d", "host=127.0.0.1 port=" + p + " user=" + t.cert_user + " sslcert=" + tls +
                    "/client.crt sslkey=" + tls + "/client.key"},
         {}, {}, 0, "as " + t.cert_user, "", true},
        {"no client certificate", {"-h", "127.0.0.1", "-p", p, "-U", t.cert_user}, {}, {}, 1, "",
         "relsnap: error: " + connection_failed("127.0.0.1", t.port, "FATAL: "), false},
        {"a role only TLS admits, without TLS", {"-d", scram_uri + "&sslmode=disable"}, {}, {}, 1,
         "", "relsnap: error: " + connection_failed("127.0.0.1", t.port, "FATAL: "), false},
        {"channel binding required", {"-d", scram_uri + "&channel_binding=require"}, {}, {}, 0,
         "ok: ", "", true},
        {"require_auth refusing SCRAM", {"-d", scram_uri + "&require_auth=password"}, {}, {}, 1, "",
         "require_auth", false},
        {"a socket directory as -h", {"-h", t.pgdir, "-p", p, "-U", su}, {}, {}, 0,
         "ok: " + t.pgdir + ":" + p + " as " + su, "", false},
        {"a socket directory percent-encoded in a URI",
         {"-d", "postgresql://" + su + "@" + encoded(t.pgdir) + ":" + p + "/postgres"}, {}, {}, 0,
         "ok: " + t.pgdir + ":", "", false},
        {"a socket directory as the URI's host parameter",
         {"-d", "postgresql://" + su + "@:" + p + "?host=" + t.pgdir}, {}, {}, 0,
         "ok: " + t.pgdir + ":", "", false},
        {"the string's values override -h, -p and -U",
         {"-h", "192.0.2.1", "-p", "1", "-U", "nobody", "-d",
          "host=127.0.0.1 port=" + p + " user=" + su + " sslmode=disable"},
         {}, {}, 0, "ok: 127.0.0.1:" + p + " as " + su, "", false},
        {"the answer names the protocol", {"--json", "-d", scram_uri}, {}, {}, 0,
         "\"tls\":\"TLSv1.", "", false},
        {"the answer says when there is none", {"--json", "-h", t.pgdir, "-p", p, "-U", su}, {}, {},
         0, "\"tls\":null", "", false},
        {"no TLS, no TLS line", tcp, {{"PGSSLMODE", "disable"}}, {}, 0, "ok: ", "", false},
    };
    for (const auto &r : rows) {
        // A new home for each row, so that a root or client certificate copied for one row cannot
        // be picked up by the next.
        temp_dir home;
        fs::create_directory(home.path + "/.postgresql");
        for (const auto &[name, source] : r.files) {
            fs::copy_file(tls + "/" + source, home.path + "/.postgresql/" + name);
            // The client library refuses a private key that others can read, and the copy takes
            // over the mode of its source, so the mode is set here.
            chmod((home.path + "/.postgresql/" + name).c_str(), 0600);
        }
        auto env = r.env;
        // HOME decides where the default certificate files are looked for; the machine user's own
        // ones stay out of the test.
        env["HOME"] = home.path;
        auto res = run(k_bin, cmd("test", r.args), env);
        EXPECT_EQ(res.status, r.status) << r.what << "\n" << res.out << res.err;
        EXPECT_NE(res.out.find(r.out_has), std::string::npos) << r.what << "\n" << res.out;
        EXPECT_NE(res.err.find(r.err_has), std::string::npos) << r.what << "\n" << res.err;
        // The line comes from the connection itself: its protocol and cipher suite.
        const bool tls_line = res.out.find("\nTLS: TLSv1.") != std::string::npos &&
                              res.out.find(", cipher ") != std::string::npos &&
                              res.out.find(", cipher unknown") == std::string::npos;
        // Compared in both directions: a TLS line that shows up on a socket or with TLS disabled
        // is as wrong as a missing one.
        EXPECT_EQ(tls_line, r.tls_line) << r.what << "\n" << res.out;
        // The password from the URI must not turn up in either stream, in failures as well as in
        // successes.
        EXPECT_EQ(res.out.find(t.tls_scram_secret), std::string::npos) << r.what;
        EXPECT_EQ(res.err.find(t.tls_scram_secret), std::string::npos) << r.what;
    }
}

TEST(CliConnect, EveryCommandTakesAConnectionString) {
    const auto &t = test_server();
    database db("relsnap_cli_conninfo");
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE a (v int); INSERT INTO a VALUES (1), (2);"), 0);
    temp_dir dir;
    const std::string p = port_text(), su = t.superuser;
    // The same database over two routes: TLS with full verification as a URI, and the Unix socket
    // as a key and value string. The rows then give one or the other to each command.
    const std::string over_tls = "postgresql://" + su + "@localhost:" + p + "/" + db.name +
                                 "?sslmode=verify-full&sslrootcert=" + t.tls_dir + "/ca.crt";
    const std::string over_socket = "host=" + t.pgdir + " port=" + p + " user=" + su +
                                    " dbname=" + db.name;
    // A path that is not valid UTF-8 comes back raw in the library's answer.
    const std::string odd_path = dir.path + "/\xff.sql";
    struct row {
        std::vector<std::string> args;
        // Starts with a line feed where the text must stand at the start of a line; "\na  "
        // matches the table a and its column gap, but not a word that ends in a.
        std::string out_has;
    } rows[] = {
        {{"databases", "-d", over_socket}, "\n" + db.name + "\n"},
        {{"tables", "-d", over_tls}, "\na  "},
        {{"tables", "-d", over_socket}, "\na  "},
        {{"dump", "-f", dir.path + "/tls.sql", "-d", over_tls}, "dumped 1 table, 2 rows"},
        {{"dump", "-f", dir.path + "/socket.sql", "-d", over_socket}, "dumped 1 table, 2 rows"},
        {{"dump", "-f", odd_path, "-d", over_socket}, " to " + dir.path + "/\\xff.sql\n"},
        // A service of the user's file, its database named beside it.
        {{"tables", "-d", "service=sock dbname=" + db.name}, "\na  "},
    };
    // PGSYSCONFDIR points away from the machine's own service file.
    std::ofstream(dir.path + "/.pg_service.conf")
        << "[sock]\nhost=" << t.pgdir << "\nport=" << p << "\nuser=" << su << "\n";
    for (const auto &r : rows) {
        // HOME makes the service file just written the user's own, so the row with service=sock
        // gets host, port and user from it.
        auto res = run(k_bin, r.args, {{"HOME", dir.path}, {"PGSYSCONFDIR", dir.path}});
        EXPECT_EQ(res.status, 0) << r.args[0] << "\n" << res.err;
        // The line feed put in front lets an expected text that begins with one match the first
        // line of the output too.
        EXPECT_NE(("\n" + res.out).find(r.out_has), std::string::npos) << r.args[0] << "\n"
                                                                          << res.out;
    }
    // The exit status alone would not show that a script was written, so each file is opened and
    // searched for the rows of a.
    for (const char *file : {"/tls.sql", "/socket.sql", "/\xff.sql"})
        EXPECT_NE(read_file(dir.path + file).find("INSERT INTO \"a\" VALUES"), std::string::npos)
            << file;
}

TEST(CliAuth, PasswordsComeFromPromptEnvironmentOrPasswordFile) {
    const auto &t = test_server();
    // Two folders, so that the file named by PGPASSFILE is not the one found through HOME.
    temp_dir home, other;
    const std::string pgpass = home.path + "/.pgpass", alt = other.path + "/alt";
    // The first two fields of a password file line, which reads host:port:database:user:password.
    const std::string hp = t.host + ":" + port_text() + ":";
    struct row {
        const char *what;
        std::string user;
        std::string pgpass_text;  // written to HOME/.pgpass with mode
        mode_t mode;
        std::map<std::string, std::string> env;
        // Whether the login succeeds. The rows with a wrong password in the losing source prove
        // which source was used, because the login would fail with the other one.
        bool ok;
    } rows[] = {
        {"file, exact line", t.md5_user, hp + "postgres:" + t.md5_user + ":" + t.md5_secret + "\n",
         0600, {}, true},
        {"file, wildcards after a comment and a line for another port",
         t.scram_user,
         "# *:*:*:*:nothing\n" + t.host + ":1:*:*:wrong\n*:*:*:" + t.scram_user + ":" +
             t.scram_secret + "\n",
         0600, {}, true},
        {"cleartext role from the file", t.password_user,
         "*:*:*:" + t.password_user + ":" + t.password_secret + "\n", 0600, {}, true},
        {"PGPASSWORD beats the file", t.scram_user, "*:*:*:*:wrong-file-pass\n", 0600,
         {{"PGPASSWORD", t.scram_secret}}, true},
        {"a wrong PGPASSWORD is not rescued by the file", t.scram_user,
         "*:*:*:*:" + t.scram_secret + "\n", 0600, {{"PGPASSWORD", "wrong-env-pass"}}, false},
        {"PGPASSFILE beats ~/.pgpass", t.md5_user, "*:*:*:*:wrong-file-pass\n", 0600,
         {{"PGPASSFILE", alt}}, true},
        {"a readable-by-others file is ignored", t.md5_user, "*:*:*:*:" + t.md5_secret + "\n",
         0644, {}, false},
        {"a line for another port does not match", t.md5_user,
         t.host + ":1:*:*:" + t.md5_secret + "\n", 0600, {}, false},
    };
    // Written once, as only the PGPASSFILE row points to it; the file in HOME is rewritten for
    // each row.
    write_file(alt, "*:*:*:" + t.md5_user + ":" + t.md5_secret + "\n", 0600);
    for (const auto &c : rows) {
        // The mode is set again each time, so the row with 0644 does not affect those after it.
        write_file(pgpass, c.pgpass_text, c.mode);
        auto env = c.env;
        env["HOME"] = home.path;
        auto r = run(k_bin, cmd("test", conn(c.user)), env);
        EXPECT_EQ(r.status, c.ok ? 0 : 1) << c.what << "\n" << r.out << r.err;
        if (c.ok) {
            EXPECT_NE(r.out.find("as " + c.user), std::string::npos) << c.what;
        }
        // True when group or others have any right: 0644 & 077 gives 044, while 0600 & 077 gives
        // 0. The ignored file must be explained by a warning and not just lead to a failed login.
        if (c.mode & 077) {
            EXPECT_NE(r.err.find("group or world access"), std::string::npos) << c.what << r.err;
        }
        // All three passwords are looked for in each row, whichever user logs in, so a message
        // that quotes a line of the password file is caught.
        for (const auto *secret : {&t.md5_secret, &t.scram_secret, &t.password_secret}) {
            EXPECT_EQ(r.out.find(*secret), std::string::npos) << c.what;
            EXPECT_EQ(r.err.find(*secret), std::string::npos) << c.what;
        }
        // The wrong passwords of the rows for PGPASSWORD and for the file start this way, so one
        // search covers both.
        EXPECT_EQ(r.err.find("wrong-"), std::string::npos) << c.what;
    }

    // Flags beat the environment, which beats the defaults.
    write_file(pgpass, "*:*:*:" + t.md5_user + ":" + t.md5_secret + "\n*:*:*:" + t.scram_user +
                           ":" + t.scram_secret + "\n",
               0600);
    // Host, port and user all come from the environment here. The password file has a line for
    // both users, so a change of user with -U still finds its password.
    std::map<std::string, std::string> env = {{"HOME", home.path},
                                              {"PGHOST", t.host},
                                              {"PGPORT", port_text()},
                                              {"PGUSER", t.scram_user}};
    auto r = run(k_bin, {"test"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(":" + port_text() + " as " + t.scram_user), std::string::npos) << r.out;
    // -U has to win over PGUSER, which names another user; the output shows who logged in.
    r = run(k_bin, {"test", "-U", t.md5_user}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("as " + t.md5_user), std::string::npos) << r.out;
    // PGPORT holds the right port, so the failure proves that -p was the one used.
    r = run(k_bin, {"test", "-p", "1"}, env);  // nothing listens on port 1
    EXPECT_EQ(r.status, 1) << r.out;

    // -W reads the password from the terminal without echoing it.
    cli_test::child c;
    // The password file also has this user's password, but -W must ask all the same, and the test
    // waits for the prompt.
    cli_test::spawn_pty(c, k_bin, cmd("test", conn(t.scram_user, {"-W"})), {{"HOME", home.path}});
    // Waiting for the prompt matters: a password sent while the terminal still echoes would appear
    // in the output and fail the last check.
    ASSERT_TRUE(c.wait_for("Password for user " + t.scram_user + ": ")) << c.out;
    c.send(t.scram_secret + "\n");
    EXPECT_EQ(c.finish(), 0) << c.out;
    EXPECT_NE(c.out.find("ok: "), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find(t.scram_secret), std::string::npos) << c.out;
}

// With no password from anywhere, a server that asks for one gets a prompt when standard input
// is a terminal (never under -w, never without a terminal); without one the command fails with
// the client's text, and no login with a wrong password is tried.
TEST(CliAuth, PromptsOnATerminalWhenTheServerAsks) {
    const auto &t = test_server();
    temp_dir home;  // no password file
    // libpq's own text for a server that wants a password when there is none. It shows that the
    // command gave up without trying a login.
    const std::string none = "fe_sendauth: no password supplied";
    struct row {
        const char *what;
        std::string command, user, secret;
        std::vector<std::string> more;
        // terminal picks a pseudo-terminal or pipes; prompted says whether a prompt must appear,
        // and so whether the test types a password.
        bool terminal, prompted;
        int status;
        std::string output_has;
    } rows[] = {
        {"test, SCRAM", "test", t.scram_user, t.scram_secret, {}, true, true, 0, "ok: "},
        {"databases, MD5", "databases", t.md5_user, t.md5_secret, {}, true, true, 0, "postgres"},
        {"-w on a terminal", "test", t.scram_user, "", {"-w"}, true, false, 1, none},
        {"-W then -w", "test", t.scram_user, "", {"-W", "-w"}, true, false, 1, none},
        {"a server that asks nothing", "test", t.trust_user, "", {}, true, false, 0, "ok: "},
        {"no terminal", "test", t.scram_user, "", {}, false, false, 1, none},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        cli_test::child c;
        const auto args = cmd(r.command, conn(r.user, r.more));
        if (r.terminal)
            cli_test::spawn_pty(c, k_bin, args, {{"HOME", home.path}});
        else
            cli_test::spawn(c, k_bin, args, {{"HOME", home.path}});
        if (r.prompted) {
            ASSERT_TRUE(c.wait_for("Password for user " + r.user + ": ")) << c.out;
            c.send(r.secret + "\n");
        }
        EXPECT_EQ(c.finish(), r.status) << c.out << c.err;
        // On a terminal everything arrives in out and err stays empty, so the two are joined and
        // one set of checks serves both cases.
        const std::string all = c.out + c.err;
        EXPECT_NE(all.find(r.output_has), std::string::npos) << all;
        // Fails on a missing prompt as well as on an unwanted one. The capital P matters: the
        // client's "no password supplied" is in lower case and does not count as a prompt.
        EXPECT_EQ(all.find("Password") != std::string::npos, r.prompted) << all;
        // An empty secret would be found in any text, so the check is made only where a password
        // was typed.
        if (!r.secret.empty()) {
            EXPECT_EQ(all.find(r.secret), std::string::npos) << all;
        }
    }
}

TEST(CliDump, JsonAnswersAndAScriptThatRestoresTheSameData) {
    database src("relsnap_cli_dump"), dst("relsnap_cli_dump_restored");
    // The values are picked for the quoting in the script: quotes, backslashes, a line feed, a
    // non-ASCII letter, binary data, JSON, arrays, nulls, a table without rows and a name that
    // needs quoting.
    ASSERT_EQ(test_psql(src.name, R"SQL(
        CREATE TABLE items (
          id serial PRIMARY KEY, name text NOT NULL, price numeric(10,2), data bytea,
          at timestamp, flag boolean, doc json, tags int[]);
        INSERT INTO items (name, price, data, at, flag, doc, tags)
          SELECT 'it''s "' || g || E'"\n\\ ü', g * 1.25, decode(md5(g::text), 'hex'),
                 '2024-01-01'::timestamp + g * interval '1 minute', g % 2 = 0,
                 json_build_object('g', g, 's', E'a"b\\'), ARRAY[g, -g]
          FROM generate_series(1, 3000) g;
        INSERT INTO items (name) VALUES ('nulls');
        CREATE TABLE empty_one (k int);
        CREATE TABLE "Odd ""Name"" é" (v text DEFAULT 'x');
        INSERT INTO "Odd ""Name"" é" VALUES (E'tab\there');
    )SQL"),
              0);
    temp_dir dir;
    const std::string out = dir.path + "/dump.sql";
    auto r = run(k_bin,
                 cmd("dump", conn(test_server().superuser, {"-d", src.name, "-f", out, "--json"})));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto lines = lines_of(r.out);
    // At least one progress line and the final answer.
    ASSERT_GE(lines.size(), 2u) << r.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        cli::json v;
        ASSERT_TRUE(cli::json_parse(lines[i], v)) << lines[i];
        // All lines but the last are progress, told by their state and rows_written members; the
        // last is the result. Each must parse by itself, one JSON document per line.
        if (i + 1 < lines.size()) {
            EXPECT_NE(cli::member_of(v, "state"), nullptr) << lines[i];
            EXPECT_NE(cli::member_of(v, "rows_written"), nullptr) << lines[i];
        } else {
            EXPECT_TRUE(cli::bool_of(v, "ok")) << lines[i];
            EXPECT_EQ(cli::int_of(v, "tables"), 3);
            // 3000 generated rows, one of nulls, none in empty_one and one in the oddly named
            // table make 3002.
            EXPECT_EQ(cli::int_of(v, "rows"), 3002);
            EXPECT_EQ(cli::str_of(v, "out_path"), out);
        }
    }

    // psql restores the script here and not the program's own restore command, so a mistake shared
    // by dump and restore cannot hide.
    ASSERT_EQ(test_psql_file(dst.name, out), 0) << read_file(out).substr(0, 2000);
    // The names are SQL text and carry their own quotes, as table_digest puts them into its query
    // unchanged.
    for (const char *table : {"items", "empty_one", "\"Odd \"\"Name\"\" é\""})
        EXPECT_EQ(table_digest(dst.name, table), table_digest(src.name, table)) << table;
    // The serial's sequence goes on where the source's stands.
    EXPECT_EQ(test_psql_output(dst.name, "SELECT nextval('items_id_seq')"),
              test_psql_output(src.name, "SELECT nextval('items_id_seq')"));
}

TEST(CliDump, OptionsShapeTheScriptAndTablesAreReportedAsTheyFinish) {
    database db("relsnap_cli_opts");
    // Names chosen so that every byte the configuration document must carry is present.
    const std::string odd = "q\"b\\s\nn\tt\x01 \xc3\xa9";
    // The form the name takes between double quotes in SQL: only the quote is doubled, while the
    // backslash, line feed, tab and control byte stay as they are.
    std::string odd_sql;
    for (char c : odd) odd_sql += c == '"' ? std::string("\"\"") : std::string(1, c);
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE a (id int PRIMARY KEY, v text);"
                                 "INSERT INTO a VALUES (1, 'one'), (2, 'two'), (3, 'three');"
                                 "GRANT SELECT ON a TO PUBLIC;"
                                 "CREATE TABLE b (x int); INSERT INTO b VALUES (10);"
                                 "CREATE TABLE \"" + odd_sql + "\" (z int); "
                                 "INSERT INTO \"" + odd_sql + "\" VALUES (7);"),
              0);
    temp_dir dir;
    const std::string out = dir.path + "/opts.sql";
    struct row {
        std::vector<std::string> args;
        // Texts that the script must hold and must not hold. The absent list is what shows that an
        // option took something away, such as no INSERT under --schema-only.
        std::vector<std::string> present, absent;
        int tables;
    } rows[] = {
        {{"-t", "b", "-t", "a"}, {"CREATE TABLE \"b\"", "INSERT INTO \"a\""}, {"DROP TABLE"}, 2},
        {{"--clean", "-t", "a"}, {"DROP TABLE IF EXISTS \"a\";", "INSERT INTO"}, {"CASCADE"}, 1},
        {{"--schema-only", "-t", "a"}, {"CREATE TABLE \"a\""}, {"INSERT INTO"}, 1},
        {{"--data-only", "-t", "a"}, {"INSERT INTO \"a\""}, {"CREATE TABLE"}, 1},
        {{"--no-sync", "--lock-wait-timeout=5000", "-t", "a"}, {"INSERT INTO \"a\""}, {}, 1},
        // A pattern: the name in double quotes, its quotes doubled.
        {{"-t", "\"" + odd_sql + "\""},
         {"CREATE TABLE \"" + odd_sql + "\"", "INSERT INTO \"" + odd_sql + "\""}, {}, 1},
        {{}, {"CREATE TABLE \"a\"", "CREATE TABLE \"b\"", "CREATE TABLE \"" + odd_sql}, {}, 3},
        // Owners and privileges unless left out.
        {{"-t", "a"}, {"ALTER TABLE \"a\" OWNER TO ", "GRANT SELECT ON TABLE \"a\" TO PUBLIC;"}, {}, 1},
        {{"-O", "-t", "a"}, {"GRANT SELECT ON TABLE \"a\" TO PUBLIC;"}, {" OWNER TO "}, 1},
        {{"-x", "-t", "a"}, {"ALTER TABLE \"a\" OWNER TO "}, {"GRANT "}, 1},
        {{"--no-owner", "--no-privileges", "-t", "a"}, {"INSERT INTO"}, {" OWNER TO ", "GRANT "}, 1},
    };
    for (const auto &c : rows) {
        // The rows all write to the same file, so each dump also has to replace the one before it
        // completely; a remainder could trip an absent check.
        std::vector<std::string> args = conn(test_server().superuser, {"-d", db.name, "-f", out});
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(k_bin, cmd("dump", args));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string sql = read_file(out);
        for (const auto &p : c.present) EXPECT_NE(sql.find(p), std::string::npos) << p << "\n" << sql;
        for (const auto &p : c.absent) EXPECT_EQ(sql.find(p), std::string::npos) << p << "\n" << sql;
        // Without a terminal: one line per finished table, no redrawn line, then the summary.
        EXPECT_EQ(r.err.find('\r'), std::string::npos);
        // One line per finished table, also under --schema-only, where no rows are written.
        EXPECT_EQ(count_of(r.err, " done: "), size_t(c.tables)) << r.err;
        // Stops before a plural s, so the same text fits "1 table" and "2 tables".
        EXPECT_EQ(r.out.rfind("dumped " + std::to_string(c.tables) + " table", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(" to " + out + "\n"), std::string::npos) << r.out;
    }
    // The tables are reported by name as each one finishes, in the order given, with their own
    // rows, on one connection or eight; the counts are those seen when the line is written, and
    // the last line has the totals.
    cli_test::result r;
    for (const std::vector<std::string> &more : {std::vector<std::string>{}, {"-j", "8"}}) {
        std::vector<std::string> args = {"-d", db.name, "-f", out, "-t", "b", "-t", "a"};
        args.insert(args.end(), more.begin(), more.end());
        r = run(k_bin, cmd("dump", conn(test_server().superuser, args)));
        // b was named first and has one row. When a finishes with its 3 rows, the running total is
        // 1 + 3 = 4.
        const size_t b_at = r.err.find("table 1/2 done: b (1 row; dump so far: ");
        const size_t a_at = r.err.find("table 2/2 done: a (3 rows; dump so far: 4 rows");
        EXPECT_NE(b_at, std::string::npos) << more.size() << r.err;
        EXPECT_NE(a_at, std::string::npos) << more.size() << r.err;
        // Eight connections could finish the tables in any order, but the report has to keep the
        // order given.
        EXPECT_LT(b_at, a_at) << r.err;
        EXPECT_EQ(count_of(r.err, " done: "), 2u) << r.err;
    }
    const std::string sql = read_file(out);
    // The file is the one from the last turn, with eight connections, so this checks the order in
    // the script for the parallel case.
    EXPECT_LT(sql.find("CREATE TABLE \"b\""), sql.find("CREATE TABLE \"a\""));

    r = run(k_bin, cmd("dump", conn(test_server().superuser,
                                     {"-d", db.name, "-f", out, "--rows-per-insert", "1"})));
    EXPECT_EQ(r.status, 0) << r.err;
    // Table a has 3 rows, so one row per statement gives three INSERTs.
    EXPECT_EQ(count_of(read_file(out), "INSERT INTO \"a\""), 3u);

    // A table that does not exist: the dump fails with the server's text.
    r = run(k_bin, cmd("dump", conn(test_server().superuser,
                                     {"-d", db.name, "-f", out, "-t", "relsnap_cli_missing"})));
    EXPECT_EQ(r.status, 1);
    // First and last position are the same when the prefix appears once, so the error is not
    // printed a second time by another layer.
    EXPECT_EQ(r.err.find("relsnap: error: "), r.err.rfind("relsnap: error: ")) << r.err;
    EXPECT_NE(r.err.find("relsnap_cli_missing"), std::string::npos) << r.err;
}

// Texts go to the library whole: one longer than its field is refused in the library's words
// (status 1, the password never repeated), and a path past the fields of old is used as it is.
TEST(CliDump, LongTextsReachTheLibraryWhole) {
    database db("relsnap_cli_long");
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE a (id int); INSERT INTO a VALUES (1);"), 0);
    temp_dir dir;
    // 300 bytes, over the limit of 255, and made of one repeated letter so that even a short piece
    // of it is easy to find.
    const std::string secret = "p" + std::string(299, 's');
    struct row {
        std::string file;
        std::vector<std::string> more;
        std::map<std::string, std::string> env;
        std::string error;
    } rows[] = {
        {"t.sql", {"-t", std::string(200, 'n')}, {},
         "\"tables\" holds a name that is longer than 127 bytes"},
        {"n.sql", {"-n", std::string(128, 'n')}, {},
         "\"schemas\" holds a name that is longer than 127 bytes"},
        {std::string(5000, 'f'), {}, {}, "\"out_path\" is longer than 4095 bytes"},
        {"p.sql", {}, {{"PGPASSWORD", secret}}, "\"password\" is longer than 255 bytes"},
    };
    for (const auto &c : rows) {
        auto args = conn(test_server().superuser, {"-d", db.name, "-f", dir.path + "/" + c.file});
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = run(k_bin, cmd("dump", args), c.env);
        EXPECT_EQ(r.status, 1) << r.err;
        // The whole of stderr is compared, so nothing may be added before or after the library's
        // sentence.
        EXPECT_EQ(r.err, "relsnap: error: invalid config json: " + c.error + "\n");
        // Three s in a row do not occur in the messages, so a hit would mean that part of the
        // password was printed.
        EXPECT_EQ(r.err.find("sss"), std::string::npos);
    }
    // The refused dumps must not leave an output file or a temporary one, not even for names that
    // the file system would have accepted.
    EXPECT_TRUE(fs::is_empty(dir.path));

    // A path of 1500 bytes, in folders of 250.
    std::string path = dir.path;
    // Each turn adds a slash and 250 letters. The temporary folder's path has 23 bytes, so five
    // turns lead to 1278, and a sixth would reach 1529 and is not made.
    while (path.size() + 251 < 1400) {
        path += "/" + std::string(250, 'd');
        ASSERT_TRUE(fs::create_directory(path)) << path.size();
    }
    // Fills up to exactly 1500 bytes: 1500 - 1278 - 1 leaves a file name of 221 letters, within
    // the usual limit of 255 for one name.
    path += "/" + std::string(1500 - path.size() - 1, 'f');
    auto args = conn(test_server().superuser, {"-d", db.name, "-f", path});
    auto r = run(k_bin, cmd("dump", args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(path).find("INSERT INTO \"a\""), std::string::npos);
}

// -n picks the schemas; the schemas with tables that a dump leaves out (but not those left out
// by -N) are named after the summary, with the patterns that would add them: run with them, the
// dump leaves nothing out.
TEST(CliDump, SchemasLeftOutAreNamedAfterTheSummary) {
    database db("relsnap_cli_schemas");
    // The schema named empty has no tables, so the note never mentions it, but --schema=* must
    // still create it in the script.
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE a (x int); CREATE SCHEMA cd; CREATE TABLE cd.b (y int);"
                                 "CREATE TABLE cd.c (z int); CREATE SCHEMA \"Mixed\";"
                                 "CREATE TABLE \"Mixed\".m (w int); CREATE SCHEMA empty;"),
              0);
    temp_dir dir;
    const std::string out = dir.path + "/schemas.sql";
    struct row {
        std::vector<std::string> args;
        // The advice starts with -n public where public was dumped only by default, since a chosen
        // schema replaces that default. After -n c? it leaves cd out, because the row's own option
        // already covers it.
        std::string note;  // empty: none
        std::string present;
    } rows[] = {
        {{}, "relsnap: note: not dumped: schemas Mixed (1 table), cd (2 tables); add -n public "
             "-n '\"Mixed\"' -n cd, or -n '*' for all\n", "CREATE TABLE \"a\""},
        {{"-N", "c?"}, "relsnap: note: not dumped: schema Mixed (1 table); add -n public "
                       "-n '\"Mixed\"', or -n '*' for all\n", "CREATE TABLE \"a\""},
        {{"-n", "c?"}, "relsnap: note: not dumped: schemas Mixed (1 table), public (1 table); add "
                       "-n '\"Mixed\"' -n public, or -n '*' for all\n", "CREATE TABLE \"cd\".\"b\""},
        {{"-n", "\"Mixed\"", "-n", "c*", "-n", "public"}, "", "CREATE TABLE \"Mixed\".\"m\""},
        {{"--schema=*"}, "", "CREATE SCHEMA IF NOT EXISTS \"empty\";"},
    };
    for (const auto &c : rows) {
        std::vector<std::string> args = conn(test_server().superuser, {"-d", db.name, "-f", out});
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run(k_bin, cmd("dump", args));
        ASSERT_EQ(r.status, 0) << r.err;
        // The note has to be the last thing on stderr: everything from its start to the end is
        // compared with the expected text, and a missing note compares as empty.
        const size_t at = r.err.find("relsnap: note: ");
        EXPECT_EQ(at == std::string::npos ? "" : r.err.substr(at), c.note) << r.err;
        EXPECT_NE(read_file(out).find(c.present), std::string::npos) << read_file(out);
        if (c.note.empty()) continue;
        // The advice as the shell would pass it: words, some in single quotes.
        const size_t from = c.note.find("; add ") + 6, to = c.note.find(", or -n '*'");
        // For the first row this is -n public -n '"Mixed"' -n cd, without the alternative that
        // follows it.
        const std::string advice = c.note.substr(from, to - from);
        std::string word;
        bool quoted = false, in_word = false;
        // Splits the advice as a shell would. Single quotes are dropped and protect spaces, while
        // double quotes stay, as they are part of the pattern: '"Mixed"' becomes "Mixed". The
        // space added at the end pushes out the last word.
        for (char ch : advice + " ") {
            if (ch == '\'') {
                quoted = !quoted;
                in_word = true;
            } else if (ch == ' ' && !quoted) {
                // The words go behind the row's own options, as a user would add them to the
                // command just run.
                if (in_word) args.push_back(word);
                word.clear();
                in_word = false;
            } else {
                word += ch;
                in_word = true;
            }
        }
        r = run(k_bin, cmd("dump", args));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("relsnap: note: "), std::string::npos) << advice << "\n" << r.err;
        // The text found in the first script must still be there, so following the advice adds
        // schemas and loses none.
        EXPECT_NE(read_file(out).find(c.present), std::string::npos) << read_file(out);
    }
    auto r = run(k_bin, cmd("dump", conn(test_server().superuser, {"-d", db.name, "-f", out, "-n", "nope"})));
    EXPECT_EQ(r.status, 1);
    // A pattern without a match is an error, not an empty dump.
    EXPECT_EQ(r.err, "relsnap: error: no schema matches \"nope\"\n");
}

// -Z, or a file name ending in .gz or .zst, compresses the script; what the file reads back to
// is the plain script, and the summary says how large the file is.
TEST(CliDump, CompressedFilesReadBackAsThePlainScript) {
    database db("relsnap_cli_compress");
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE a AS SELECT g AS id, md5(g::text) AS h FROM "
                                 "generate_series(1, 2000) g"),
              0);
    temp_dir dir;
    auto dump = [&](const std::string &file, const std::vector<std::string> &more) {
        return dump_into(db, dir, file, more);
    };
    auto r = dump("plain.sql", {});
    ASSERT_EQ(r.status, 0) << r.err;
    // The reference for the rows below: each file, once read back, must equal this text byte for
    // byte.
    const std::string script = read_file(dir.path + "/plain.sql");
    struct row {
        std::string file;
        std::vector<std::string> more;
        // Standard tools read the files, so the format is checked by something other than the
        // program under test. The last row uses cat, because --compress=none has to win over the
        // .gz ending.
        const char *reader;  // the command that reads the file back
    } rows[] = {
        {"d.sql.gz", {}, "gzip -dc"},
        {"d.sql.zst", {}, "zstd -dc"},
        {"d.out", {"-Z", "zstd:1"}, "zstd -dc"},
        {"e.sql.gz", {"--compress=none"}, "cat"},
    };
    for (const auto &c : rows) {
        r = dump(c.file, c.more);
        ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
        // The summary's note on the compressed size must appear with compression and be absent
        // without it.
        const bool compressed = std::string(c.reader) != "cat";
        EXPECT_EQ(r.out.find(", compressed to ") != std::string::npos, compressed) << r.out;
        auto back = run("/bin/sh", {"-c", std::string(c.reader) + " " + dir.path + "/" + c.file});
        EXPECT_EQ(back.status, 0) << back.err;
        // Compared inside EXPECT_TRUE so that a failure names the file and does not print two
        // whole scripts.
        EXPECT_TRUE(back.out == script) << c.file;
    }
}

// -j reaches the library: the rows are read on that many connections, which the summary names
// (one goes unsaid), and the script is the one a single connection writes.
TEST(CliDump, JobsReadTheRowsOnSeveralConnectionsIntoTheSameScript) {
    database db("relsnap_cli_jobs");
    std::string sql;
    for (const char *t : {"a", "b", "c", "d", "e", "f"})
        sql += std::string("CREATE TABLE ") + t + " AS SELECT g AS id, md5(g::text) AS h FROM "
               "generate_series(1, 3000) g;";
    // Six tables of 3000 rows, 18000 in all, so that several connections have something to share.
    ASSERT_EQ(test_psql(db.name, sql), 0);
    temp_dir dir;
    auto dump = [&](const std::string &file, const std::vector<std::string> &more) {
        return dump_into(db, dir, file, more);
    };
    auto r = dump("one.sql", {});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string script = read_file(dir.path + "/one.sql");
    struct row {
        std::vector<std::string> more;
        const char *connections;  // what the summary says after the rows; empty: nothing
    } rows[] = {
        {{"-j", "1"}, ""},
        {{"-j", "3"}, " on 3 connections"},
        {{"--jobs=2", "-t", "f", "-t", "a"}, " on 2 connections"},
    };
    for (const auto &c : rows) {
        r = dump("jobs.sql", c.more);
        ASSERT_EQ(r.status, 0) << r.err;
        // Rows with nothing but -j and a number have two words and dump all the tables; the row
        // with -t has more and takes just two of them.
        const bool whole = c.more.size() == 2;
        // The comma after the connections closes the text, so "-j 1" must give "18000 rows, " with
        // nothing in between, and three jobs "18000 rows on 3 connections, ".
        const std::string head =
            std::string(whole ? "dumped 6 tables, 18000 rows" : "dumped 2 tables, 6000 rows") +
            c.connections + ", ";
        EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        if (whole) {
            // The script must not depend on the number of connections. The row with chosen tables
            // is left out, as its script is a different one.
            EXPECT_TRUE(read_file(dir.path + "/jobs.sql") == script) << c.more[1];
        }
    }
    r = dump("json.sql", {"-j", "3", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    cli::json v;
    ASSERT_TRUE(cli::json_parse(lines.back(), v)) << lines.back();
    // The last line is the result, and it names the number of connections that was asked for.
    EXPECT_EQ(cli::int_of(v, "jobs"), 3) << lines.back();
}

TEST(CliDump, OnATerminalALiveLineIsDrawnThenTheSummary) {
    database db("relsnap_cli_pty");
    // Enough rows for a dump that takes a while, and ANALYZE gives the server statistics for the
    // table.
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE big (id int, pad text);"
                                 "INSERT INTO big SELECT g, repeat('x', 100) FROM "
                                 "generate_series(1, 50000) g; ANALYZE big;"),
              0);
    temp_dir dir;
    const std::string out = dir.path + "/pty.sql";
    cli_test::child c;
    cli_test::spawn_pty(c, k_bin, cmd("dump", conn(test_server().superuser,
                                                   {"-d", db.name, "-f", out})), {});
    EXPECT_EQ(c.finish(), 0) << c.out;
    EXPECT_NE(c.out.find("\r\033[K["), std::string::npos) << c.out;  // a drawn line with its bar
    EXPECT_NE(c.out.find(" tables  "), std::string::npos) << c.out;
    // Only the line drawn once the dump is done shows 100%.
    EXPECT_EQ(count_of(c.out, "] 100%  1/1 tables"), 1u) << c.out;
    // The search with the bar and the one without it must agree on a single hit, so 100% does not
    // show anywhere else either.
    EXPECT_EQ(count_of(c.out, " 100% "), 1u) << c.out;
    // The summary first returns to the start of the line and clears it, otherwise it would be
    // written over the remains of the live line.
    EXPECT_NE(c.out.find("\r\033[Kdumped 1 table, 50000 rows, "), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find(" done: "), std::string::npos) << c.out;  // no per-table lines here
}

TEST(CliDump, AScriptOnStandardOutputGetsNoSummaryMixedIn) {
    database db("relsnap_cli_stdout");
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE a (v int); INSERT INTO a VALUES (1), (2);"), 0);
    const auto args = conn(test_server().superuser, {"-d", db.name, "-f", "/dev/stdout"});
    auto r = run(k_bin, cmd("dump", args));
    EXPECT_EQ(r.status, 0) << r.err;
    // The script's first comment has to be the first thing on stdout, so no message comes before
    // it.
    EXPECT_EQ(r.out.rfind("-- vintrel-relsnap ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("INSERT INTO \"a\" VALUES\n(1),\n(2);\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("dumped"), std::string::npos) << r.out;
    // The summary is not lost when stdout carries the script; it moves to stderr.
    EXPECT_NE(r.err.find("dumped 1 table, 2 rows, "), std::string::npos) << r.err;

    auto args_json = args;
    args_json.push_back("--json");
    r = run(k_bin, cmd("dump", args_json));
    // JSON answers and the script would share one stream, so the combination is refused as a usage
    // error before anything is written.
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");

    // A reader that has gone away fails the dump; the host is not killed by SIGPIPE.
    cli_test::child c;
    cli_test::spawn(c, k_bin, cmd("dump", args), {});
    // Closes the only read end of the pipe, so the child's writes to stdout fail with a broken
    // pipe.
    close(c.out_fd);
    // Marks the stream as gone: the child object then neither polls the closed descriptor nor
    // closes it again.
    c.out_fd = -1;
    // Death by SIGPIPE would be reported as 128 + 13 = 141, so status 1 shows that the write error
    // was handled.
    EXPECT_EQ(c.finish_within(60000), 1) << c.err;
    EXPECT_NE(c.err.find("relsnap: error: could not write to output file: Broken pipe"),
              std::string::npos)
        << c.err;
}

// As PostgreSQL's dump: without -f, or with -f -, the script goes to standard output, whatever
// that is (a pipe, or a regular file written in place), byte for byte the script -f writes; no
// progress lines come with it without a terminal, and the summary goes to stderr.
TEST(CliDump, WithoutAFileTheScriptGoesToStandardOutput) {
    database db("relsnap_cli_nofile");
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE a (v int); INSERT INTO a VALUES (1), (2);"
                                 "CREATE TABLE b (w text); INSERT INTO b VALUES ('x');"),
              0);
    temp_dir dir;
    const std::string ref = dir.path + "/ref.sql", redirected = dir.path + "/out.sql";
    const auto base = conn(test_server().superuser, {"-d", db.name});
    // Works on a copy of base, so the options of one call do not pile up in the next.
    auto with = [&base](std::vector<std::string> more) {
        std::vector<std::string> args = base;
        args.insert(args.end(), more.begin(), more.end());
        return cmd("dump", args);
    };
    auto r = run(k_bin, with({"-f", ref}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string script = read_file(ref);
    struct row {
        std::vector<std::string> more;
        // The operator placed after the 1 in the shell command. An empty one means no shell at
        // all, with stdout on the test's pipe.
        const char *redirect;  // for the shell that runs the command; "" for the test's pipe
        int status;
        std::string err;  // a text that stderr holds
    } rows[] = {
        {{}, "", 0, " to standard output\n"},
        {{"-f", "-"}, "", 0, " to standard output\n"},
        {{"-j", "2"}, "", 0, " on 2 connections, "},
        {{}, ">", 0, " to standard output\n"},      // a regular file, written in place
        {{"-f", "-"}, ">>", 0, " to standard output\n"},  // appended to what is there
        {{}, "<", 1, "could not write to descriptor 1: Bad file descriptor"},  // read only
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(std::string("redirect \"") + c.redirect + "\", " + std::to_string(c.more.size()));
        // The file starts with known content, so that replacing it, appending to it and leaving it
        // alone end in three different texts.
        write_file(redirected, "before\n", 0644);
        const auto args = with(c.more);
        if (c.redirect[0]) {
            // The word after the -c text becomes $0, here the program, and those after it become
            // "$@". The arguments thus reach it without being parsed again, and exec lets its exit
            // status be the shell's own.
            std::vector<std::string> sh = {"-c", std::string("exec \"$0\" \"$@\" 1") + c.redirect +
                                                     " \"$RELSNAP_TEST_OUT\"",
                                           k_bin};
            sh.insert(sh.end(), args.begin(), args.end());
            // The path travels in a variable, so the shell command needs no quoting for it.
            r = run("/bin/sh", sh, {{"RELSNAP_TEST_OUT", redirected}});
        } else {
            r = run(k_bin, args);
        }
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(" done: "), std::string::npos) << r.err;  // quiet without a terminal
        const std::string got = c.redirect[0] ? read_file(redirected) : r.out;
        // A failed run leaves "before", >> keeps it in front of the script, and > or the pipe
        // gives the script alone. With < the file is open for reading only, so the first write
        // fails.
        const std::string expected = c.status != 0             ? std::string("before\n")
                                     : std::string(c.redirect) == ">>" ? "before\n" + script
                                                                      : script;
        EXPECT_EQ(got, expected) << c.redirect;
        if (c.redirect[0]) {
            // The shell sent stdout to the file, so nothing may reach the test's own pipe.
            EXPECT_EQ(r.out, "");
        }
    }
    // An empty name is no standard output.
    r = run(k_bin, with({"-f", ""}));
    EXPECT_EQ(r.status, 2) << r.err;
}

TEST(CliDump, InterruptOrLockTimeoutLeavesTheFileAsItWas) {
    database db("relsnap_cli_cancel");
    // Table a has many rows and comes before b in the arguments of both runs; b is the one that
    // will be locked.
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE a (id int, pad text);"
                                 "INSERT INTO a SELECT g, repeat('y', 50) FROM "
                                 "generate_series(1, 20000) g;"
                                 "CREATE TABLE b (id int); INSERT INTO b VALUES (1);"),
              0);
    const auto &t = test_server();
    // A second session holds b locked, so that the dump waits on the server for it.
    table_holder locker;
    ASSERT_TRUE(locker.start(db.name, "b", "relsnap_cli_locker"));
    // With true it asks for the holder's lock, with false for a request that still waits, which is
    // how the test knows that the dump has reached b.
    auto waiting_on_b = [&](bool granted) { return locker.lock_is(db.name, "b", granted); };

    struct row {
        const char *what;
        std::vector<std::string> more;
        bool interrupt;
        int status;
        std::string message;
    } rows[] = {
        {"Ctrl-C while the dump waits for the lock", {}, true, 130, "is left as it was"},
        {"the lock wait timeout passes", {"--lock-wait-timeout=200"}, false, 1, "lock timeout"},
    };
    temp_dir dir;
    const std::string out = dir.path + "/kept.sql", before = "-- the previous dump\n";
    for (const auto &r : rows) {
        // The old content is written before each run, so that each one is checked against a file
        // it could have damaged.
        write_file(out, before, 0644);
        auto args = conn(t.superuser, {"-d", db.name, "-f", out, "-t", "a", "-t", "b"});
        args.insert(args.end(), r.more.begin(), r.more.end());
        cli_test::child c;
        cli_test::spawn(c, k_bin, cmd("dump", args), {});
        if (r.interrupt) {
            // The signal is sent only after the server shows the waiting request; sent earlier, it
            // could hit the program while it is still connecting and test something else.
            bool waits = false;
            for (int i = 0; i < 1200 && !(waits = waiting_on_b(false)); ++i) usleep(50000);
            EXPECT_TRUE(waits) << r.what;
            kill(c.pid, SIGINT);
        }
        // The cancel ends a wait on the server at once; the bound only keeps a hang visible.
        EXPECT_EQ(c.finish_within(30000), r.status) << r.what << "\n" << c.err;
        EXPECT_NE(c.err.find(r.message), std::string::npos) << r.what << "\n" << c.err;
        EXPECT_EQ(c.out, "") << r.what;
        const std::string now = read_file(out);
        EXPECT_TRUE(now == before) << r.what << ": " << now.substr(0, 200);
        // Nothing of the failed run is left beside the file.
        size_t entries = 0;
        for (const auto &e : fs::directory_iterator(dir.path)) entries += e.exists() ? 1 : 0;
        // Only kept.sql itself may remain, so a temporary file of the stopped run would be counted
        // as a second entry.
        EXPECT_EQ(entries, 1u) << r.what;
    }
    locker.finish();
}

// With a table held by another session, --lock-wait-timeout bounds the whole command: the
// dump of the listed tables (one of which a view reads as well) and the table listing that the
// progress display reads beside it both give up within it, and the command fails with the
// server's text within the timeout and a second (more room under the sanitizers).
TEST(CliDump, LockWaitTimeoutBoundsTheWholeCommand) {
    database db("relsnap_cli_lock_bound");
    // The view reads b too, so the dump has more than one reason to touch the locked table.
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE a (id int); CREATE TABLE b (id int);"
                                 "CREATE VIEW v AS SELECT id FROM b"),
              0);
    const auto &t = test_server();
    table_holder locker;
    // The lock must be in place before the clock starts, otherwise the dump might pass b without
    // waiting and the time measured would mean nothing.
    ASSERT_TRUE(locker.start(db.name, "b", "relsnap_cli_bound_locker"));
    temp_dir dir;
    const int timeout_ms = 500;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const long bound_ms = timeout_ms + 3000;
#else
    // 500 ms for the wait and one second for all the rest. Two waits one after the other, or one
    // without a limit, have to fit in the same bound.
    const long bound_ms = timeout_ms + 1000;
#endif
    timespec start{}, end{};
    // The monotonic clock does not jump when the system time is set, so the measured span stays
    // right.
    clock_gettime(CLOCK_MONOTONIC, &start);
    cli_test::child c;
    cli_test::spawn(c, k_bin,
                    cmd("dump", conn(t.superuser, {"-d", db.name, "-f", dir.path + "/out.sql",
                                                   "--lock-wait-timeout=" +
                                                       std::to_string(timeout_ms)})),
                    {});
    // The limit only keeps a hang from holding up the suite.
    EXPECT_EQ(c.finish_within(30000), 1) << c.err;
    clock_gettime(CLOCK_MONOTONIC, &end);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 11.4 s gives 1000 -
    // 500 = 500 ms.
    const long spent = (end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    EXPECT_LE(spent, bound_ms) << c.err;
    EXPECT_NE(c.err.find("canceling statement due to lock timeout"), std::string::npos) << c.err;
    locker.finish();
}

namespace {

// Every table's rows of a database, in name order, to compare a restore with its source.
std::string database_digest(const std::string &db) {
    std::string out;
    const std::string names = test_psql_output(
        db, "SELECT string_agg(quote_ident(relname), ' ' ORDER BY relname) FROM pg_class "
            "WHERE relnamespace = 'public'::regnamespace AND relkind = 'r'");
    std::istringstream in(names);
    for (std::string t; in >> t;) out += t + " " + table_digest(db, t);
    return out;
}

}  // namespace

TEST(CliRestore, ScriptsPlainOrGzipRestoreTheSourceIntoAGivenOrCreatedDatabase) {
    database src("relsnap_cli_rsrc"), dst("relsnap_cli_rdst");
    const std::string created = "relsnap_cli_rnew \"q\"";
    // This database has no owning object here, since the command itself must create it with
    // --create. Dropping it first removes what a run that stopped early may have left.
    test_drop_database(created);
    ASSERT_EQ(test_psql(src.name, R"SQL(
        CREATE TABLE items (id serial PRIMARY KEY, name text, data bytea, at timestamptz);
        INSERT INTO items (name, data, at)
          SELECT 'it''s ' || g || E'\n\\', decode(md5(g::text), 'hex'),
                 '2024-01-01 00:00:00+00'::timestamptz + g * interval '1 hour'
          FROM generate_series(1, 20000) g;
        CREATE TABLE "Odd ""Name""" (v text);
        INSERT INTO "Odd ""Name""" VALUES (E'tab\there'), (NULL);
    )SQL"),
              0);
    const std::string source = database_digest(src.name);
    // Makes sure that the digest holds the 20000 rows of items, so that a later comparison cannot
    // succeed on two empty texts.
    ASSERT_NE(source.find("20000:"), std::string::npos) << source;
    temp_dir dir;
    const std::string plain = dir.path + "/src.sql", gz = dir.path + "/src.sql.gz";
    auto r = run(k_bin, cmd("dump", conn(test_server().superuser, {"-d", src.name, "-f", plain})));
    ASSERT_EQ(r.status, 0) << r.err;
    // The gzip tool makes the compressed file from the plain script, so reading it does not depend
    // on the program's own compression.
    ASSERT_EQ(system(("gzip -c " + plain + " > " + gz).c_str()), 0);
    const std::string failing = dir.path + "/failing.sql";
    write_file(failing, "CREATE TABLE a (x int);\nCREATE VIEW v AS SELECT x FROM a;\nDROP TABLE a;\n",
               0644);

    struct row {
        const char *what;
        std::string file, db;
        std::vector<std::string> more;
        bool on_terminal;
        int status;
        std::string message;  // in the output (stdout and stderr, or the terminal's)
    } rows[] = {
        {"plain into an empty database", plain, dst.name, {}, false, 0,
         "restored " + plain + " ("},
        {"gzip into a created database, on a terminal", gz, created, {"--create"}, true, 0,
         "\r\033[Krestored " + gz + " ("},
        {"--create when the database exists", plain, created, {"--create"}, false, 1,
         "already exists"},
        // The server's DETAIL and HINT on lines of their own, as psql shows them.
        {"a failing statement", failing, dst.name, {}, false, 1,
         "relsnap: error: line 3: ERROR: cannot drop table a because other objects depend on it\n"
         "DETAIL:  view v depends on table a\n"
         "HINT:  Use DROP ... CASCADE to drop the dependent objects too.\n"},
        {"a script that is not there", dir.path + "/none.sql", dst.name, {}, false, 1,
         "relsnap: error: could not open input file \"" + dir.path +
             "/none.sql\": No such file or directory"},
    };
    // The order of the rows matters: the one that expects "already exists" relies on the database
    // that the row before it created.
    for (const auto &c : rows) {
        auto args = conn(test_server().superuser, {"-d", c.db, "-f", c.file});
        args.insert(args.end(), c.more.begin(), c.more.end());
        cli_test::child ch;
        if (c.on_terminal)
            cli_test::spawn_pty(ch, k_bin, cmd("restore", args), {});
        else
            cli_test::spawn(ch, k_bin, cmd("restore", args), {});
        EXPECT_EQ(ch.finish(), c.status) << c.what << "\n" << ch.out << ch.err;
        // On a terminal all output is in out, with pipes it is split, and the joined text serves
        // both kinds of row.
        const std::string shown = ch.out + ch.err;
        EXPECT_NE(shown.find(c.message), std::string::npos) << c.what << "\n" << shown;
        if (c.on_terminal) {
            EXPECT_NE(shown.find("\r\033[K["), std::string::npos) << shown;  // the bar was drawn
            EXPECT_NE(shown.find(" of "), std::string::npos) << shown;
            // The bar may reach 100% just once, at the end, and not while statements are still
            // running.
            EXPECT_EQ(count_of(shown, "] 100% "), 1u) << shown;  // once done, not before
        }
        if (c.status == 0) {
            EXPECT_EQ(database_digest(c.db), source) << c.what;
        }
    }
    // The serial's sequence goes on where the source's stands.
    EXPECT_EQ(test_psql_output(created, "SELECT nextval('items_id_seq')"), "20001\n");

    // --json: the library's progress answers, then its result.
    test_drop_database(created);
    // Restores the compressed script again with --create, now with JSON answers on stdout and
    // after the earlier copy was dropped.
    r = run(k_bin, cmd("restore", conn(test_server().superuser,
                                        {"-d", created, "--create", "-f", gz, "--json"})));
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    cli::json last;
    ASSERT_TRUE(cli::json_parse(lines.back(), last)) << lines.back();
    EXPECT_TRUE(cli::bool_of(last, "ok")) << lines.back();
    // The 20000 rows of items and the two of the oddly named table.
    EXPECT_EQ(cli::int_of(last, "rows"), 20002);
    // The count is in bytes of the compressed file as it lies on disk, not of the script inside
    // it.
    EXPECT_EQ(cli::int_of(last, "bytes"), int64_t(fs::file_size(gz)));
    cli::json first;
    ASSERT_TRUE(cli::json_parse(lines.front(), first)) << lines.front();
    // The first line is a progress answer, told by its total size, so progress was reported and
    // not just the result.
    EXPECT_NE(cli::member_of(first, "bytes_total"), nullptr) << lines.front();
    EXPECT_EQ(database_digest(created), source);
    test_drop_database(created);
}

TEST(CliRestore, AFailingStatementNamesItsLineAndStopsTheRun) {
    database db("relsnap_cli_rfail");
    temp_dir dir;
    const std::string script = dir.path + "/fails.sql";
    write_file(script,
               "CREATE TABLE kept (v int);\n"
               "INSERT INTO kept VALUES (1), (2);\n"
               "\n"
               "INSERT INTO kept VALUES ('not a number');\n"
               "CREATE TABLE never (v int);\n",
               0644);
    struct row {
        std::vector<std::string> more;
        std::string kept;  // whether the table made before the failure is there
    } rows[] = {
        {{}, "f\n"},                           // one transaction: nothing stays
        {{"--no-single-transaction"}, "t\n"},  // what came before the failure stays
        // The default, spelt as PostgreSQL's tools take it; either way the first error stops.
        {{"-1", "--exit-on-error"}, "f\n"},
        {{"--single-transaction"}, "f\n"},
        {{"--no-single-transaction", "--exit-on-error"}, "t\n"},
    };
    for (const auto &c : rows) {
        test_psql(db.name, "DROP TABLE IF EXISTS kept, never");
        auto args = conn(test_server().superuser, {"-d", db.name, "-f", script});
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = run(k_bin, cmd("restore", args));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("relsnap: error: line 4: ERROR: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("not a number"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // The statement after the error must not run in any row, with or without the single
        // transaction.
        EXPECT_EQ(test_psql_output(db.name, "SELECT to_regclass('never') IS NULL"), "t\n");
        EXPECT_EQ(test_psql_output(db.name, "SELECT to_regclass('kept') IS NOT NULL"), c.kept);
        if (c.kept == "t\n") {
            EXPECT_EQ(test_psql_output(db.name, "SELECT count(*) FROM kept"), "2\n");
        }
    }
}

// --continue-on-error shows every error with its line, applies the rest and ends with their
// count and status 1; the later of it and --exit-on-error counts.
TEST(CliRestore, ContinueOnErrorShowsEveryErrorAndGoesOn) {
    database db("relsnap_cli_rgoon");
    temp_dir dir;
    const std::string script = dir.path + "/errors.sql";
    write_file(script,
               "CREATE TABLE kept (v int);\n"
               "INSERT INTO nope VALUES (1);\n"
               "INSERT INTO kept VALUES (1);\n"
               "INSERT INTO kept VALUES ('not a number');\n"
               "CREATE TABLE after (v int);\n",
               0644);
    struct row {
        std::vector<std::string> more;
        // Whether the restore carries on after an error. Rows with both options differ only in
        // their order, which shows that the last one decides.
        bool goes_on;
    } rows[] = {
        {{"--continue-on-error"}, true},
        {{"--exit-on-error", "--continue-on-error"}, true},
        {{"--continue-on-error", "--exit-on-error"}, false},
    };
    for (const auto &c : rows) {
        // A run that goes on keeps its tables, so they are removed before the next one.
        test_psql(db.name, "DROP TABLE IF EXISTS kept, after");
        auto args = conn(test_server().superuser, {"-d", db.name, "-f", script});
        args.insert(args.end(), c.more.begin(), c.more.end());
        auto r = run(k_bin, cmd("restore", args));
        // Status 1 in both modes: a restore that went on past errors must still not look like a
        // success.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("relsnap: error: line 2: ERROR: relation \"nope\" does not exist"),
                  std::string::npos)
            << r.err;
        const bool second = r.err.find("relsnap: error: line 4: ERROR: ") != std::string::npos;
        EXPECT_EQ(second, c.goes_on) << r.err;
        // The count covers both errors, and the line appears only when errors were passed over.
        EXPECT_EQ(r.err.find("errors ignored on restore: 2\n") != std::string::npos, c.goes_on)
            << r.err;
        EXPECT_EQ(r.out.find("restored ") != std::string::npos, c.goes_on) << r.out;
        // The last statement of the script made this table, so its presence proves that the run
        // got to the end.
        EXPECT_EQ(test_psql_output(db.name, "SELECT to_regclass('after') IS NOT NULL"),
                  c.goes_on ? "t\n" : "f\n");
    }
}

// The server's notices and warnings are printed as they come, each with its script line, on a
// terminal and off it.
TEST(CliRestore, NoticesArePrintedWithTheirLines) {
    database db("relsnap_cli_notices");
    temp_dir dir;
    const std::string script = dir.path + "/notices.sql";
    write_file(script,
               "DROP TABLE IF EXISTS gone;\n"
               "CREATE TABLE a (v int);\n"
               "DO $$BEGIN RAISE WARNING 'look at %', 'this'; END$$;\n",
               0644);
    const std::string expected = "relsnap: line 1: NOTICE:  table \"gone\" does not exist, skipping\n"
                                 "relsnap: line 3: WARNING:  look at this\n";
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipes");
        // The script creates a without a check, so the second run would fail on the table left by
        // the first.
        test_psql(db.name, "DROP TABLE IF EXISTS a");
        cli_test::child ch;
        const auto args = cmd("restore", conn(test_server().superuser, {"-d", db.name, "-f", script}));
        if (terminal)
            cli_test::spawn_pty(ch, k_bin, args, {});
        else
            cli_test::spawn(ch, k_bin, args, {});
        EXPECT_EQ(ch.finish(), 0) << ch.out << ch.err;
        // The sequence that clears the line is removed first and single carriage returns after it.
        // The other way round, the ESC part would be left in the text.
        std::string shown = terminal ? ch.out : ch.err;
        // On a terminal the live line is cleared before each notice, and lines end in CR LF.
        for (const std::string &drop : {std::string("\r\033[K"), std::string("\r")})
            for (size_t at; (at = shown.find(drop)) != std::string::npos;) shown.erase(at, drop.size());
        // Both messages are searched for as one text, so they must come in this order with nothing
        // between them.
        EXPECT_NE(shown.find(expected), std::string::npos) << shown;
        EXPECT_EQ(count_of(shown, "NOTICE:"), 1u) << shown;
    }
}

TEST(CliRestore, InterruptStopsTheRestoreAndTheTransactionKeepsTheDatabase) {
    database db("relsnap_cli_rcancel");
    const auto &t = test_server();
    temp_dir dir;
    const std::string script = dir.path + "/waits.sql";
    // The third line needs the table that another session will hold, so the restore stops there
    // with two statements already applied.
    write_file(script,
               "CREATE TABLE made (v int);\n"
               "INSERT INTO made VALUES (1);\n"
               "INSERT INTO held VALUES (2);\n",
               0644);
    struct row {
        std::vector<std::string> more;
        // The count of relations named made: 0 when the transaction was rolled back, 1 when each
        // statement was committed by itself.
        std::string made;  // whether the table the script made before the stop is there
        std::string message;
    } rows[] = {
        {{}, "0\n", "database relsnap_cli_rcancel is left as it was"},
        {{"--no-single-transaction"}, "1\n", "before the stop stays"},
    };
    for (const auto &c : rows) {
        // Both tables are made afresh, as the second row would otherwise depend on what the first
        // one left.
        ASSERT_EQ(test_psql(db.name, "DROP TABLE IF EXISTS made, held; CREATE TABLE held (v int);"
                                     "INSERT INTO held VALUES (1);"),
                  0);
        // A second session holds the table locked, so that the restore waits on the server.
        cli_test::child locker;
        cli_test::spawn(locker, t.pgbin + "/psql",
                        {"-X", "-q", "-h", t.host, "-p", port_text(), "-U", t.superuser, "-d",
                         db.name, "-c",
                         "BEGIN; LOCK TABLE held IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600);"},
                        {{"PGAPPNAME", "relsnap_cli_rlocker"}});
        // With true it looks for the lock holder, with false for the restore that waits behind it;
        // the answer must be exactly one entry.
        auto locks_on_held = [&](bool granted) {
            return test_psql_output(db.name, std::string("SELECT count(*) FROM pg_locks l JOIN "
                                                         "pg_class c ON c.oid = l.relation WHERE "
                                                         "c.relname = 'held' AND ") +
                                                 (granted ? "" : "NOT ") + "l.granted") == "1\n";
        };
        bool held = false;
        for (int i = 0; i < 1200 && !(held = locks_on_held(true)); ++i) usleep(50000);
        // Without the lock the restore would run through and there would be nothing to interrupt,
        // so the test ends here.
        ASSERT_TRUE(held);

        auto args = conn(t.superuser, {"-d", db.name, "-f", script});
        args.insert(args.end(), c.more.begin(), c.more.end());
        cli_test::child r;
        cli_test::spawn(r, k_bin, cmd("restore", args), {});
        bool waits = false;
        for (int i = 0; i < 1200 && !(waits = locks_on_held(false)); ++i) usleep(50000);
        EXPECT_TRUE(waits);
        // Sent only when the server shows the waiting request, so the two statements before it
        // have already run.
        kill(r.pid, SIGINT);
        // The cancel ends the wait on the server at once; the bound only keeps a hang visible.
        EXPECT_EQ(r.finish_within(30000), 130) << r.err;
        EXPECT_NE(r.err.find("relsnap: cancelling the restore..."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        // The lock has to go before the checks below, because the count on held would itself wait
        // behind the ACCESS EXCLUSIVE lock. Ending the backend also lets the psql process exit,
        // which finish waits for.
        test_psql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE application_name = 'relsnap_cli_rlocker'");
        locker.finish();
        EXPECT_EQ(test_psql_output(db.name, "SELECT count(*) FROM pg_class WHERE relname = 'made'"),
                  c.made);
        // Only the fixture's row: the interrupted INSERT is undone in both modes, since a
        // cancelled statement leaves nothing behind.
        EXPECT_EQ(test_psql_output(db.name, "SELECT count(*) FROM held"), "1\n");
    }
}

TEST(CliRestore, TheRestoreConnectsWithTheTlsSettingsGiven) {
    const auto &t = test_server();
    database db("relsnap_cli_rtls");
    // This role is not the owner of the database, so it is given the right to create a table in
    // the public schema.
    ASSERT_EQ(test_psql(db.name, "GRANT ALL ON SCHEMA public TO " + t.tls_scram_user), 0);
    temp_dir dir;
    const std::string script = dir.path + "/one.sql";
    write_file(script, "CREATE TABLE made (v int);\n", 0644);
    struct row {
        const char *what;
        std::string user;
        // The TLS settings and the password all come from the environment, so the rows show that
        // the restore takes them over for its connection as well.
        std::map<std::string, std::string> env;
        int status;
        std::string message;
    } rows[] = {
        {"verify-ca against another CA", t.superuser,
         {{"PGSSLMODE", "verify-ca"}, {"PGSSLROOTCERT", t.tls_dir + "/wrong-ca.crt"}}, 1,
         "certificate verify failed"},
        {"no TLS for a user admitted only over TLS", t.tls_scram_user,
         {{"PGSSLMODE", "disable"}, {"PGPASSWORD", t.tls_scram_secret}}, 1, "FATAL: "},
        {"verify-ca against the server's CA", t.tls_scram_user,
         {{"PGSSLMODE", "verify-ca"}, {"PGSSLROOTCERT", t.tls_dir + "/ca.crt"},
          {"PGPASSWORD", t.tls_scram_secret}},
         0, "restored "},
    };
    for (const auto &c : rows) {
        // Run as the superuser, so it removes the table whoever created it, and a table found
        // afterwards must come from this row.
        test_psql(db.name, "DROP TABLE IF EXISTS made");
        auto r = run(k_bin, cmd("restore", conn(c.user, {"-d", db.name, "-f", script})), c.env);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.err;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.what << "\n" << r.err;
        // The table may exist only after a success; a failed row that created it would have
        // connected with other settings than those given.
        EXPECT_EQ(test_psql_output(db.name, "SELECT to_regclass('made') IS NOT NULL"),
                  c.status == 0 ? "t\n" : "f\n")
            << c.what;
    }
}
