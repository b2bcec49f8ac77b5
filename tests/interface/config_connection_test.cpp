// A document's connection from its "dsn" and the environment: a table of URI and keyword strings
// read into the connection keys, the document's own keys overriding them, refusals that never
// repeat a password; the PG* variables, the password file and the service file in temporary
// files; and connection tests against the real server with the login in a dsn, the environment
// or a service.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "interface/conninfo.h"
#include "interface/interface_internal.h"
#include "relsnap.h"
#include "test_server.h"

namespace {

using fields = std::map<std::string, std::string>;

// The connection keys of a read document.
fields connection_of(const dump_config &c) {
    // The numbers are turned into text so that one map comparison covers all nine keys, and a
    // failed row prints the full connection.
    return {{"host", c.host},
            {"port", std::to_string(c.port)},
            {"user", c.user},
            {"password", c.password},
            {"database", c.database},
            {"connect_timeout", std::to_string(c.connect_timeout)},
            {"sslmode", c.sslmode},
            {"sslrootcert", c.sslrootcert},
            {"application_name", c.application_name}};
}

// The reader's defaults with the given keys changed.
fields defaults_with(const fields &changes) {
    // These must be the same nine keys that connection_of returns, with the reader's own defaults.
    // A key missing on either side, or a changed default, makes the comparison fail for rows that
    // have nothing to do with it.
    fields f = {{"host", "127.0.0.1"}, {"port", "5432"},         {"user", ""},
                {"password", ""},      {"database", ""},         {"connect_timeout", "30"},
                {"sslmode", ""},       {"sslrootcert", ""},      {"application_name", "relsnap"}};
    // A misspelt key in a row is not ignored: it adds a tenth entry, and the row then fails to
    // compare equal.
    for (const auto &[k, v] : changes) f[k] = v;
    return f;
}

// Each row lists only the keys that should differ from the defaults, yet all nine are compared, so
// a string that also disturbs a key it does not name fails too.
TEST(ConfigDsn, UriAndKeywordStringsFillTheConnectionKeysTheDocumentLeavesOut) {
    struct row {
        const char *doc;
        fields want;
    } rows[] = {
        {R"({"dsn":"postgresql://ann:pw@db.example:5433/shop?sslmode=require&connect_timeout=7"})",
         {{"host", "db.example"}, {"port", "5433"}, {"user", "ann"}, {"password", "pw"},
          {"database", "shop"}, {"connect_timeout", "7"}, {"sslmode", "require"}}},
        {R"({"dsn":"postgres://%61nn:p%40ss%3Aw@[::1]:6000/my%20db?application_name=a+b"})",
         {{"host", "::1"}, {"port", "6000"}, {"user", "ann"}, {"password", "p@ss:w"},
          {"database", "my db"}, {"application_name", "a+b"}}},
        {R"({"dsn":"postgresql:///db?host=%2Ftmp%2Fs&port=5433"})",
         {{"host", "/tmp/s"}, {"port", "5433"}, {"database", "db"}}},
        {R"({"dsn":"host=h port=5433 dbname='a b' password='it\\'s \\\\ x'"})",
         {{"host", "h"}, {"port", "5433"}, {"password", "it's \\ x"}, {"database", "a b"}}},
        {R"({"dsn":"  user = bob\tsslrootcert=/c/a\\ b.pem "})",
         {{"user", "bob"}, {"sslrootcert", "/c/a b.pem"}}},
        // A later keyword wins; an empty value is not given.
        {R"({"dsn":"host=a host=b port='' user=x=y"})", {{"host", "b"}, {"user", "x=y"}}},
        // The document's own keys win, wherever they stand.
        {R"({"port":7000,"dsn":"host=h port=5433 user=u","user":"v"})",
         {{"host", "h"}, {"port", "7000"}, {"user", "v"}}},
        {R"({"dsn":"postgresql://u:secret@h/d","password":"mine","database":"e"})",
         {{"host", "h"}, {"user", "u"}, {"password", "mine"}, {"database", "e"}}},
        {R"({"dsn":""})", {}},
    };
    for (const row &r : rows) {
        dump_config c;
        char why[ERR_CAP] = "";
        // An assertion rather than an expectation: after a refused document the fields compared
        // below would say nothing useful, so the test stops here and prints the reason.
        ASSERT_EQ(0, parse_config(r.doc, &c, why, sizeof why)) << r.doc << ": " << why;
        EXPECT_EQ(defaults_with(r.want), connection_of(c)) << r.doc;
        EXPECT_EQ(std::string(), c.dsn) << "the dsn is wiped once read: " << r.doc;
        config_release(&c);
    }
}

// The expected messages are compared in full, so their wording is part of what is tested. The
// marker s3cret is planted in three rows: an unterminated password, a URI password with a bad
// escape, and an sslmode value of 20 bytes against the limit of 15. The last shows that a rejected
// value is not echoed even when its key is not the password.
TEST(ConfigDsn, BadStringsAndValuesAreRefusedWithoutThePassword) {
    struct row {
        const char *doc, *why;
    } rows[] = {
        {R"({"dsn":"host=h hostaddr=1"})",
         "invalid config json: \"dsn\": invalid connection option \"hostaddr\""},
        {R"({"dsn":"postgresql://h/d?options=-cx"})",
         "invalid config json: \"dsn\": invalid URI query parameter \"options\""},
        {R"({"dsn":"password='s3cret"})",
         "invalid config json: \"dsn\": unterminated quoted string in connection string"},
        {R"({"dsn":"postgresql://u:s3cret%zz@h"})",
         "invalid config json: \"dsn\": invalid percent-encoding in the URI's password"},
        {R"({"dsn":"port=5 host"})",
         "invalid config json: \"dsn\": missing \"=\" after \"host\" in connection string"},
        {R"({"dsn":"port=http"})",
         "invalid config json: \"port\" from \"dsn\" must be an integer from 1 to 65535"},
        {R"({"dsn":"port=70000"})",
         "invalid config json: \"port\" from \"dsn\" must be an integer from 1 to 65535"},
        {R"({"dsn":"connect_timeout=-1"})",
         "invalid config json: \"connect_timeout\" from \"dsn\" must be an integer from 0 to "
         "2147483647"},
        {R"({"dsn":"sslmode=sometimes-ssl-s3cret"})",
         "invalid config json: \"sslmode\" from \"dsn\" is longer than 15 bytes"},
        {R"({"dsn":7})", "invalid config json: \"dsn\" must be a string"},
    };
    for (const row &r : rows) {
        dump_config c;
        char why[ERR_CAP] = "";
        ASSERT_EQ(-1, parse_config(r.doc, &c, why, sizeof why)) << r.doc;
        EXPECT_EQ(std::string(r.why), why) << r.doc;
        // Kept apart from the comparison above, so that a leak is still caught if someone updates
        // an expected message to match a new text that repeats the value.
        EXPECT_EQ(nullptr, strstr(why, "s3cret")) << why;
        // The structure is read after a refusal, so parse_config must leave both strings readable
        // and empty on failure as well, including in rows that fail after part of the string has
        // been taken in.
        EXPECT_EQ(std::string(), c.password) << r.doc;
        EXPECT_EQ(std::string(), c.dsn) << r.doc;
    }
    // A port the document gives wins before the string's is looked at.
    dump_config c;
    // The same port=http is refused in the table above. Here it passes because the document's port
    // 5 already fills the key, so the text from the string is not converted to a number.
    EXPECT_EQ(0, parse_config(R"({"port":5,"dsn":"port=http"})", &c));
    EXPECT_EQ(5, c.port);
}

// Needs the live test server. It goes through the public call, so the dsn is parsed, merged and
// used for a real login.
TEST(ConfigDsn, TheServerTakesTheLoginFromADsn) {
    const test_server_facts &s = test_server();
    // The parts are joined without percent-encoding, so the test user and password must not hold
    // characters that have a meaning in a URI, such as @, : or %.
    const std::string dsn = "postgresql://" + s.password_user + ":" + s.password_secret + "@" +
                            s.host + ":" + std::to_string(s.port) + "/postgres";
    // json_str supplies the surrounding quotes as well as the escapes, which is why none are
    // written around it here.
    std::string doc = "{\"dsn\":" + json_str(dsn) + "}";
    // Only the first 11 characters, up to the comma after true, are compared; the rest of the
    // answer is left open.
    EXPECT_EQ(0, strncmp(relsnap_test_connection(doc.c_str()), "{\"ok\":true,", 11)) << doc;
    // The same with the keyword form, its password overridden by a wrong one in the document:
    // the server refuses it, and the answer repeats neither password.
    doc = "{\"dsn\":" +
          json_str("host=" + s.host + " port=" + std::to_string(s.port) + " user=" +
                   s.password_user + " password='" + s.password_secret + "'") +
          ",\"password\":\"wrong-s3cret\"}";
    std::string answer = relsnap_test_connection(doc.c_str());
    // A position of 0 means the answer starts with the failure prefix; finding it further on would
    // not pass.
    EXPECT_EQ(0, answer.find("{\"ok\":false,")) << answer;
    EXPECT_EQ(std::string::npos, answer.find("wrong-s3cret")) << answer;
    EXPECT_EQ(std::string::npos, answer.find(s.password_secret)) << answer;
}

}  // namespace

namespace {

// Every variable the reader looks at, cleared for a test and put back after it; HOME points at
// an empty temporary folder, so that no real password or service file is read.
const char *const k_variables[] = {
    "PGHOST",      "PGPORT",      "PGUSER",          "PGPASSWORD",     "PGDATABASE",
    "PGCONNECT_TIMEOUT", "PGSSLMODE", "PGSSLROOTCERT", "PGSSLCERT",   "PGSSLKEY",
    "PGCHANNELBINDING",  "PGREQUIREAUTH", "PGAPPNAME", "PGPASSFILE",  "PGSERVICE",
    "PGSERVICEFILE", "PGSYSCONFDIR", "HOME"};

// Isolates a test from the caller's environment. Construct it before the first setenv of a test,
// since a variable set earlier is cleared and later restored with the test's value. Only names in
// k_variables are handled, so a variable the reader newly looks at must be added there, or it
// leaks in from outside and between tests.
class environment_guard {
  public:
    environment_guard() {
        char templ[] = "/tmp/relsnap-env-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        dir_ = mkdtemp(templ);
        for (const char *name : k_variables) {
            const char *v = getenv(name);
            // The value is copied before unsetenv, because the pointer from getenv need not stay
            // valid after the environment changes.
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(name);
        }
        // Must come after the loop, which saves the real HOME and then removes it.
        setenv("HOME", dir_.c_str(), 1);
    }
    ~environment_guard() {
        for (const auto &[name, v] : saved_)
            if (v)
                setenv(name.c_str(), v->c_str(), 1);
            else
                unsetenv(name.c_str());
        // Removes everything the test put in the folder, subfolders included, so tests need no
        // clean-up of their own.
        std::filesystem::remove_all(dir_);
    }
    // Writes a file in the folder with the given mode; returns its path.
    std::string file(const std::string &name, const std::string &text, mode_t mode = 0600) {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the mode is changed and before anything reads the file. A name with a
        // subfolder works only if that folder already exists.
        std::ofstream(path) << text;
        // Sets the exact mode whatever the umask is; the password file test depends on 0644 really
        // being readable by others.
        chmod(path.c_str(), mode);
        return path;
    }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    // An empty optional stands for a variable that was not set, which differs from one set to an
    // empty string; the destructor restores each case as it was.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The user expected when the environment is in use and neither the document nor a variable gives
// one. It follows the effective user id, not USER or LOGNAME, and is empty when that id has no
// password database entry.
std::string os_user() {
    const passwd *pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// The rows share one set of password files and differ in the variables and the document. Expected
// values again list only departures from the defaults, so a row without a password there also
// proves that none was picked up.
TEST(ConfigEnvironment, VariablesAndThePasswordFileFillOnlyWhatIsLeftOut) {
    struct row {
        const char *label;
        fields variables;  // PGPASSFILE names a file of the folder
        const char *doc;
        fields want;
    } rows[] = {
        {"not asked for", {{"PGHOST", "envhost"}, {"PGUSER", "envuser"}}, R"({"user":"u"})",
         {{"user", "u"}}},
        {"variables fill the left-out keys",
         {{"PGHOST", "envhost"}, {"PGPORT", "6001"}, {"PGUSER", "envuser"},
          {"PGPASSWORD", "envpw"}, {"PGDATABASE", "envdb"}, {"PGCONNECT_TIMEOUT", "9"},
          {"PGSSLMODE", "require"}, {"PGSSLROOTCERT", "/r.pem"}, {"PGAPPNAME", "app"}},
         R"({"use_environment":true})",
         {{"host", "envhost"}, {"port", "6001"}, {"user", "envuser"}, {"password", "envpw"},
          {"database", "envdb"}, {"connect_timeout", "9"}, {"sslmode", "require"},
          {"sslrootcert", "/r.pem"}, {"application_name", "app"}}},
        {"the document and its dsn win, an empty variable is not set",
         {{"PGHOST", "envhost"}, {"PGPORT", "6001"}, {"PGUSER", ""}, {"PGDATABASE", "envdb"}},
         R"({"use_environment":true,"host":"h","dsn":"port=7000 dbname=d"})",
         {{"host", "h"}, {"port", "7000"}, {"user", os_user()}, {"database", "d"}}},
        {"the password file, matched on host, port, database and user",
         {{"PGPASSFILE", "pass"}},
         R"({"use_environment":true,"host":"db","port":5433,"user":"ann","database":"shop"})",
         {{"host", "db"}, {"port", "5433"}, {"user", "ann"}, {"database", "shop"},
          {"password", "from-file"}}},
        {"a socket directory is localhost, no database is postgres", {{"PGPASSFILE", "pass"}},
         R"({"use_environment":true,"host":"/run/pg","user":"bob"})",
         {{"host", "/run/pg"}, {"user", "bob"}, {"password", "bob-pw"}}},
        {"PGPASSWORD beats the file", {{"PGPASSFILE", "pass"}, {"PGPASSWORD", "envpw"}},
         R"({"use_environment":true,"host":"db","port":5433,"user":"ann","database":"shop"})",
         {{"host", "db"}, {"port", "5433"}, {"user", "ann"}, {"database", "shop"},
          {"password", "envpw"}}},
        {"a file others may read is passed over", {{"PGPASSFILE", "open"}},
         R"({"use_environment":true,"user":"bob","host":"/run/pg"})",
         {{"host", "/run/pg"}, {"user", "bob"}}},
        {"~/.pgpass without PGPASSFILE", {},
         R"({"use_environment":true,"user":"carl","host":"x"})",
         {{"host", "x"}, {"user", "carl"}, {"password", "home-pw"}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        // Built anew for each row, so variables of one row cannot reach the next.
        environment_guard env;
        // For the socket row the host /run/pg is looked up as localhost, the port 5432 fits the
        // star, and the missing database is looked up as postgres, so bob's line matches. These
        // substitutes serve only the lookup: the host stays /run/pg and the database stays empty
        // in the result.
        const std::string lines = "# comment\n"
                                  "db:5433:shop:ann:from-file\n"
                                  "localhost:*:postgres:bob:bob-pw\n";
        env.file("pass", lines);
        // The same lines as in pass, so bob's entry would match; only the mode keeps his password
        // from being used.
        env.file("open", lines, 0644);
        // HOME is this folder, so this is the file found when PGPASSFILE is unset. It names only
        // carl, which keeps it from supplying a password to the ann and bob rows.
        env.file(".pgpass", "*:*:*:carl:home-pw\n");
        // The table can hold only a file name for PGPASSFILE, as the folder does not exist until
        // the guard is built; the full path is put together here.
        for (const auto &[name, value] : r.variables)
            setenv(name.c_str(), name == "PGPASSFILE" ? (env.dir() + "/" + value).c_str()
                                                      : value.c_str(), 1);
        dump_config c;
        char why[ERR_CAP] = "";
        ASSERT_EQ(0, parse_config(r.doc, &c, why, sizeof why)) << why;
        EXPECT_EQ(defaults_with(r.want), connection_of(c));
        config_release(&c);
    }
}

TEST(ConfigEnvironment, ABadVariableIsRefusedByName) {
    environment_guard env;
    setenv("PGPORT", "fifty", 1);
    dump_config c;
    char why[ERR_CAP] = "";
    // The message must name PGPORT rather than only the key, so that a user can tell which source
    // to correct.
    EXPECT_EQ(-1, parse_config(R"({"use_environment":true})", &c, why, sizeof why));
    EXPECT_STREQ("invalid config json: \"port\" from PGPORT must be an integer from 1 to 65535",
                 why);
    // Unused without use_environment, and where the document names the port.
    EXPECT_EQ(0, parse_config(R"({})", &c));
    // PGPORT still holds fifty here; it is not converted because the document has already filled
    // the port.
    EXPECT_EQ(0, parse_config(R"({"use_environment":true,"port":5})", &c));
}

TEST(ConfigEnvironment, TheServerTakesThePasswordFromTheFile) {
    const test_server_facts &s = test_server();
    environment_guard env;
    // The path is a temporary that lives until the end of this call, which is enough because
    // setenv copies it. The line leaves host and database as stars but fixes port and user, so
    // those two must reach the lookup correctly for the login to work.
    setenv("PGPASSFILE",
           env.file("pass", "*:" + std::to_string(s.port) + ":*:" + s.password_user + ":" +
                                s.password_secret + "\n")
               .c_str(),
           1);
    setenv("PGHOST", s.host.c_str(), 1);
    setenv("PGPORT", std::to_string(s.port).c_str(), 1);
    setenv("PGUSER", s.password_user.c_str(), 1);
    const char *doc = R"({"use_environment":true})";
    EXPECT_EQ(0, strncmp(relsnap_test_connection(doc), "{\"ok\":true,", 11))
        << relsnap_test_connection(doc);
    // Without it, the library's own defaults: no user.
    EXPECT_STREQ("{\"ok\":false,\"error\":\"user required\"}", relsnap_test_connection("{}"));
}

}  // namespace

namespace {

// Works on a stream, so no file is needed. The text checks that lines before the first section are
// skipped, that blanks around headers and values are trimmed, that dbname=a b=c splits at its
// first equals sign, and that reading stops at the next header. Of the two host lines in shop the
// first wins, the reverse of a dsn, where the later keyword wins.
TEST(ServiceFile, ASectionIsReadAsTheClientReadsIt) {
    const std::string file =
        "# settings of the services\n"
        "host=outside\n"
        "[other]\n"
        "host=other-host\n"
        "  [shop]  \n"
        "\thost=db.example  \n"
        "# a comment\n"
        "\n"
        "port=5433\n"
        "dbname=a b=c\n"
        "host=second\n"
        "[after]\n"
        "user=later\n";
    struct row {
        // The names sho and shop2 guard against matching a header by prefix in either direction.
        const char *service;
        int status;
        conninfo::params want;
    } rows[] = {
        {"shop", conninfo::SERVICE_FOUND,
         {{"host", "db.example"}, {"port", "5433"}, {"dbname", "a b=c"}}},
        {"other", conninfo::SERVICE_FOUND, {{"host", "other-host"}}},
        {"sho", conninfo::SERVICE_ABSENT, {}},
        {"shop2", conninfo::SERVICE_ABSENT, {}},
    };
    for (const row &r : rows) {
        // Reading uses up the stream, so each row needs a fresh one.
        std::istringstream in(file);
        conninfo::params got;
        std::string err;
        EXPECT_EQ(r.status, conninfo::service_read(in, "f.conf", r.service, got, err)) << r.service;
        EXPECT_EQ(r.want, got) << r.service;
    }
    // A keyword already given stays as it is.
    std::istringstream in(file);
    // With port preset to 1, the section's 5433 must be passed over while host and dbname are
    // still added. This is what lets a dsn take precedence over the service it names.
    conninfo::params got = {{"port", "1"}};
    std::string err;
    conninfo::service_read(in, "f.conf", "shop", got, err);
    EXPECT_EQ((conninfo::params{{"port", "1"}, {"host", "db.example"}, {"dbname", "a b=c"}}), got);
}

TEST(ServiceFile, FaultyLinesOfTheServiceNameTheFileAndLine) {
    struct row {
        const char *text, *err;
    } rows[] = {
        {"[s]\nhost=h\nport\n", "syntax error in service file \"f.conf\", line 3"},
        {"[s]\nhostaddr=1.2.3.4\n", "syntax error in service file \"f.conf\", line 2"},
        {"[s]\nservice=t\n",
         "nested service specifications not supported in service file \"f.conf\", line 2"},
    };
    for (const row &r : rows) {
        std::istringstream in(r.text);
        conninfo::params got;
        std::string err;
        EXPECT_EQ(conninfo::SERVICE_FAULT, conninfo::service_read(in, "f.conf", "s", got, err));
        EXPECT_EQ(r.err, err) << r.text;
    }
    // Lines of other services are not looked at.
    std::istringstream in("[t]\nbogus\n[s]\nhost=h\n");
    conninfo::params got;
    std::string err;
    EXPECT_EQ(conninfo::SERVICE_FOUND, conninfo::service_read(in, "f.conf", "s", got, err));
}

TEST(ServiceFile, TheUserFileIsSearchedFirstAndTheFirstThatHasTheServiceWins) {
    environment_guard env;
    const std::string user = env.file("user.conf", "[both]\nhost=user-host\n[mine]\nport=1\n");
    // Has to exist before the next line, since writing a file does not create its folder.
    std::filesystem::create_directory(env.dir() + "/etc");
    env.file("etc/pg_service.conf", "[both]\nhost=sys-host\nport=2\n[sys]\nuser=sys-user\n");
    env.file(".pg_service.conf", "[both]\nhost=home-host\n");
    const std::string sys = env.dir() + "/etc";
    struct row {
        const char *service_file;  // PGSERVICEFILE, or nullptr for ~/.pg_service.conf
        const char *service;
        conninfo::params want;
        const char *err;
    } rows[] = {
        {"user.conf", "both", {{"host", "user-host"}}, ""},
        {"user.conf", "mine", {{"port", "1"}}, ""},
        {"user.conf", "sys", {{"user", "sys-user"}}, ""},
        {nullptr, "both", {{"host", "home-host"}}, ""},
        {"missing.conf", "both", {{"host", "sys-host"}, {"port", "2"}}, ""},
        {"user.conf", "none", {}, "definition of service \"none\" not found"},
    };
    // A given service file replaces the one in the home folder instead of being added to it, and
    // the system file comes last.
    EXPECT_EQ((std::vector<std::string>{"/f", "/s/pg_service.conf"}),
              conninfo::service_files("/f", "/h", "/s"));
    // An empty system folder counts as not given and falls back to the built-in one.
    EXPECT_EQ((std::vector<std::string>{"/h/.pg_service.conf",
                                        std::string(conninfo::k_sysconfdir) + "/pg_service.conf"}),
              conninfo::service_files(nullptr, "/h", ""));
    for (const row &r : rows) {
        // Held in a variable of its own because the call below takes a pointer into it.
        const std::string file = r.service_file ? env.dir() + "/" + r.service_file : "";
        auto files = conninfo::service_files(r.service_file ? file.c_str() : nullptr, env.dir(),
                                             sys.c_str());
        conninfo::params got;
        std::string err;
        // An empty expected error means the lookup should succeed, so the result and the message
        // are checked against the same field.
        EXPECT_EQ(!*r.err, conninfo::service_lookup(r.service, files, got, err)) << r.service;
        // Files are not merged. For both in user.conf the result is only user-host, although the
        // system file also has port=2 for that service. When the user file is missing the search
        // moves on without an error and takes host and port from the system file.
        EXPECT_EQ(r.want, got) << r.service;
        EXPECT_EQ(r.err, err) << r.service;
    }
}

// The first row shows the full order: port 9000 and database d come from the dsn and the document,
// over 5433 and svc-db; the host comes from the service, over envhost; and the user comes from
// PGUSER, because the service has none.
TEST(ConfigEnvironment, AServiceFillsWhatTheDocumentAndItsDsnLeaveBeforeTheVariables) {
    struct row {
        const char *label;
        fields variables;
        const char *doc;
        fields want;
        const char *err;
    } rows[] = {
        {"named in the dsn", {{"PGHOST", "envhost"}, {"PGUSER", "envuser"}},
         R"({"use_environment":true,"dsn":"service=shop port=9000","database":"d"})",
         {{"host", "svc-host"}, {"port", "9000"}, {"user", "envuser"}, {"password", "svc-pw"},
          {"database", "d"}},
         ""},
        {"named by PGSERVICE", {{"PGSERVICE", "shop"}}, R"({"use_environment":true})",
         {{"host", "svc-host"}, {"port", "5433"}, {"user", os_user()}, {"password", "svc-pw"},
          {"database", "svc-db"}},
         ""},
        {"the dsn's service beats PGSERVICE", {{"PGSERVICE", "nowhere"}},
         R"({"use_environment":true,"dsn":"service=shop","user":"u"})",
         {{"host", "svc-host"}, {"port", "5433"}, {"user", "u"}, {"password", "svc-pw"},
          {"database", "svc-db"}},
         ""},
        {"an unknown service", {}, R"({"use_environment":true,"dsn":"service=nowhere"})", {},
         "invalid config json: definition of service \"nowhere\" not found"},
        {"a bad value in the service", {}, R"({"use_environment":true,"dsn":"service=bad"})", {},
         "invalid config json: \"port\" from service \"bad\" must be an integer from 1 to 65535"},
        {"not without use_environment", {}, R"({"dsn":"service=shop"})", {},
         "invalid config json: \"dsn\" names a service, which is read only with "
         "\"use_environment\": true"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        environment_guard env;
        setenv("PGSERVICEFILE",
               env.file("services",
                        "[shop]\nhost=svc-host\nport=5433\ndbname=svc-db\npassword=svc-pw\n"
                        "[bad]\nport=many\n")
                   .c_str(),
               1);
        // Points the system lookup at the temporary folder, which has no pg_service.conf, so a
        // service file installed on the machine cannot define nowhere or change a result.
        setenv("PGSYSCONFDIR", env.dir().c_str(), 1);
        for (const auto &[name, value] : r.variables) setenv(name.c_str(), value.c_str(), 1);
        dump_config c;
        char why[ERR_CAP] = "";
        int rc = parse_config(r.doc, &c, why, sizeof why);
        EXPECT_EQ(r.err, std::string(why));
        // Refused rows leave their expected keys empty, so comparing them would only test the
        // defaults.
        if (rc == 0) {
            EXPECT_EQ(defaults_with(r.want), connection_of(c));
        }
        // Checked apart from the message, so that a refusal without a reason, or a reason without
        // a refusal, fails.
        EXPECT_EQ(*r.err ? -1 : 0, rc);
        // Also runs for the refused rows, so config_release must accept what a failed parse_config
        // leaves behind.
        config_release(&c);
    }
}

// Host, port, user and password come only from the service and the database only from the dsn, so
// the login succeeds only if both sources are combined.
TEST(ConfigEnvironment, TheServerTakesTheLoginFromAService) {
    const test_server_facts &s = test_server();
    environment_guard env;
    setenv("PGSERVICEFILE",
           env.file("services", "[test]\nhost=" + s.host + "\nport=" + std::to_string(s.port) +
                                    "\nuser=" + s.password_user + "\npassword=" +
                                    s.password_secret + "\n")
               .c_str(),
           1);
    setenv("PGSYSCONFDIR", env.dir().c_str(), 1);
    const char *doc = R"({"use_environment":true,"dsn":"service=test dbname=postgres"})";
    EXPECT_EQ(0, strncmp(relsnap_test_connection(doc), "{\"ok\":true,", 11))
        << relsnap_test_connection(doc);
}

}  // namespace
