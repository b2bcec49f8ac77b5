// relsnap, the command-line host of vintrel-relsnap.so: tests a connection, lists databases and
// tables, and runs a dump or a restore with its progress shown, cancelling it on Ctrl-C. It
// reaches the library only through the C interface it loads with dlopen, never shows or passes on
// a password except inside the configuration document it hands to the library, and prints every
// text that comes from the server or the library through terminal_text (--json output is JSON
// already).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "cli.h"
#include "relsnap.h"  // the session states; the calls themselves are reached through dlsym
#include "relsnap_version.h"

using namespace cli;

namespace {

enum { exit_ok = 0, exit_failed = 1, exit_usage = 2, exit_cancelled = 130 };

volatile sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

const char k_synopsis[] =
    "Usage:\n"
    "  relsnap test      [CONNECTION-OPTION]...\n"
    "  relsnap databases [CONNECTION-OPTION]...\n"
    "  relsnap tables    [CONNECTION-OPTION]...\n"
    "  relsnap dump -f FILE [DUMP-OPTION]... [CONNECTION-OPTION]...\n"
    "  relsnap restore -f FILE [RESTORE-OPTION]... [CONNECTION-OPTION]...\n"
    "  relsnap --version | --help | COMMAND --help\n";

const char k_connection_help[] =
    "Connection options:\n"
    "  -h, --host=HOST          server host name, address or socket directory\n"
    "                           (PGHOST, else /var/run/postgresql if it exists,\n"
    "                           else localhost)\n"
    "  -p, --port=PORT          server port (PGPORT, else 5432)\n"
    "  -U, --username=USER      user name (PGUSER, else the operating system user)\n"
    "  -d, --dbname=DBNAME      database (PGDATABASE; else for tables, dump and\n"
    "                           restore the user name, for test and databases\n"
    "                           postgres), or a connection string, whose values\n"
    "                           override -h, -p, -U:\n"
    "                           postgresql://USER:PASSWORD@HOST:PORT/DB?KEY=VALUE&...\n"
    "                           or \"KEY=VALUE ...\" (KEY='a b' quoted, \\ escapes)\n"
    "  -W, --password           prompt for the password on the terminal\n"
    "  -w, --no-password        never prompt (the default)\n"
    "      --json               print the library's answer documents, one per line\n"
    "Connection string keys: host port user password dbname connect_timeout\n"
    "sslmode sslrootcert sslcert sslkey channel_binding require_auth\n"
    "application_name. Those not given come from PGCONNECT_TIMEOUT (seconds, 0 for\n"
    "no limit; default 30), PGSSLMODE (disable, allow, prefer (default), require,\n"
    "verify-ca, verify-full), PGSSLROOTCERT, PGSSLCERT, PGSSLKEY, PGCHANNELBINDING,\n"
    "PGREQUIREAUTH and PGAPPNAME (what the server shows for the connections; default\n"
    "relsnap); the files ~/.postgresql/root.crt, postgresql.crt and postgresql.key\n"
    "serve when they exist and none are named.\n"
    "The password comes from the connection string, else the -W prompt, else\n"
    "PGPASSWORD, else the password file (PGPASSFILE, else ~/.pgpass; lines\n"
    "host:port:database:user:password, mode 0600).\n"
    "Names and messages from the server show control bytes as \\xHH and \\ as \\\\.\n";

const char k_dump_help[] =
    "Dump options:\n"
    "  -f, --file=FILE          write the SQL script to FILE (required)\n"
    "  -n, --schema=PATTERN     dump the schemas that match (repeatable; * and ? match any\n"
    "                           characters and one); default: public\n"
    "  -t, --table=NAME         dump this table of schema public (repeatable, dumped in the\n"
    "                           order given); default: every table of the schemas\n"
    "      --clean              begin the script by dropping (IF EXISTS, no CASCADE) each\n"
    "                           object it creates, schemas and extensions kept; a restore\n"
    "                           fails when something outside the dump depends on one\n"
    "  -s, --schema-only        table definitions only\n"
    "  -a, --data-only          rows only\n"
    "      --disable-triggers   with -a: the script disables each table's triggers\n"
    "                           while it restores the table's rows\n"
    "      --rows-per-insert=N  rows per INSERT statement, 1 to 1000 (default 100)\n"
    "  -j, --jobs=N             read the rows on N connections at once, 1 to 32\n"
    "                           (default 1); one more connection holds the locks and\n"
    "                           writes the script, the same as with one job\n"
    "      --lock-wait-timeout=MS\n"
    "                           fail when a table's lock is not granted within MS\n"
    "                           milliseconds (default 0: wait for it)\n"
    "      --no-sync            do not wait for the script to reach the disk\n"
    "  -Z, --compress=METHOD[:LEVEL]\n"
    "                           compress the script: none, gzip (levels 1 to 9, default 6)\n"
    "                           or zstd (1 to 19, default 1); without -Z a FILE ending in\n"
    "                           .gz or .zst picks gzip or zstd\n"
    "The script replaces FILE only when the dump succeeds; a pipe or device is written\n"
    "directly. Ctrl-C stops a running dump and leaves FILE as it was.\n";

const char k_restore_help[] =
    "Restore options:\n"
    "  -f, --file=FILE          the SQL script to apply (required): plain, gzip or zstd\n"
    "      --create             create the database first (it must not exist yet)\n"
    "      --no-single-transaction\n"
    "                           apply the statements one by one; a failure stops there\n"
    "                           and what came before it stays\n"
    "      --no-bulk-settings   keep the server's own maintenance_work_mem and\n"
    "                           max_parallel_maintenance_workers for the index builds\n"
    "By default the whole script is one transaction: a failure or Ctrl-C leaves the\n"
    "database as it was (and with --create, removes it again).\n";

void print_help(command c) {
    switch (c) {
    case command::none:
        printf("relsnap tests PostgreSQL connections, lists databases and tables, and dumps the\n"
               "tables of a database's public schema into a plain SQL script.\n\n%s\n"
               "Commands:\n"
               "  test        connect and show the server's version (and TLS in use)\n"
               "  databases   list the databases that are not templates\n"
               "  tables      list the tables of public with estimated rows and size\n"
               "  dump        write the tables of public into a SQL script\n"
               "  restore     apply a SQL script to a database\n\n%s\n%s\n%s",
               k_synopsis, k_connection_help, k_dump_help, k_restore_help);
        break;
    case command::test:
        printf("relsnap test: connect to the server and show its version, and the TLS\n"
               "protocol and cipher when the connection uses TLS.\n\n"
               "Usage:\n  relsnap test [CONNECTION-OPTION]...\n\n%s", k_connection_help);
        break;
    case command::databases:
        printf("relsnap databases: list the server's databases that are not templates.\n\n"
               "Usage:\n  relsnap databases [CONNECTION-OPTION]...\n\n%s", k_connection_help);
        break;
    case command::tables:
        printf("relsnap tables: list the tables of a database's public schema with the server's\n"
               "row estimate and total size of each.\n\n"
               "Usage:\n  relsnap tables [CONNECTION-OPTION]...\n\n%s", k_connection_help);
        break;
    case command::dump:
        printf("relsnap dump: write the tables of a database's public schema into a plain SQL\n"
               "script that relsnap restore (or psql) applies.\n\n"
               "Usage:\n  relsnap dump -f FILE [DUMP-OPTION]... [CONNECTION-OPTION]...\n\n%s\n%s",
               k_dump_help, k_connection_help);
        break;
    case command::restore:
        printf("relsnap restore: apply a SQL script (relsnap's own, PostgreSQL's plain dumps, or\n"
               "any script without psql commands) to a database.\n\n"
               "Usage:\n"
               "  relsnap restore -f FILE [RESTORE-OPTION]... [CONNECTION-OPTION]...\n\n%s\n%s",
               k_restore_help, k_connection_help);
        break;
    }
}

int usage_failure(const std::string &message) {
    fprintf(stderr, "relsnap: error: %s\n%sTry \"relsnap --help\" for more information.\n",
            terminal_text(message).c_str(), k_synopsis);
    return exit_usage;
}

int failure(const std::string &message) {
    fprintf(stderr, "relsnap: error: %s\n", terminal_text(message).c_str());
    return exit_failed;
}

// Reads a password from the controlling terminal with echo off; the terminal's settings come
// back on every way out, a Ctrl-C during the prompt included.
bool prompt_password(std::string &out, std::string *error) {
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot prompt for a password: /dev/tty: ") + strerror(errno);
        return false;
    }
    termios saved{}, quiet{};
    bool have_termios = tcgetattr(fd, &saved) == 0;
    if (have_termios) {
        quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    struct sigaction sa{}, old_int{}, old_term{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);

    const char ask[] = "Password: ";
    ssize_t w = write(fd, ask, sizeof ask - 1);
    (void)w;
    bool ok = true;
    out.clear();
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r == 1) {
            if (c == '\n') break;
            out += c;
            continue;
        }
        if (r < 0 && errno == EINTR && !g_stop_signal) continue;
        if (r == 0 && !out.empty()) break;
        ok = false;
        *error = g_stop_signal ? "password prompt interrupted" : "no password entered";
        break;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (have_termios) tcsetattr(fd, TCSAFLUSH, &saved);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    close(fd);
    return ok;
}

// Clears a secret's bytes before its memory is given back.
void wipe(std::string &s) {
    volatile char *p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// Parses one answer of the library; a text that is not JSON is a failure of its own.
bool read_answer(const char *text, json &v, std::string *error) {
    if (!text) {
        *error = "the library gave no answer";
        return false;
    }
    std::string why;
    if (!json_parse(text, v, &why) || !v.is_object()) {
        *error = "unreadable answer from the library (" + why + "): " + text;
        return false;
    }
    return true;
}

// Runs one synchronous call; prints the answer under --json, reports a failure answer.
int sync_call(const char *answer, bool as_json, json &v) {
    if (as_json && answer) {
        printf("%s\n", answer);
        fflush(stdout);
    }
    std::string error;
    if (!read_answer(answer, v, &error)) return failure(error);
    if (!bool_of(v, "ok")) return failure(str_of(v, "error", "the library reported a failure"));
    return exit_ok;
}

// Under --json the library's answer; otherwise one connection through the client calls, so that
// the TLS line says what this very connection uses.
int run_test(const library &lib, const settings &s, const std::string &password, bool as_json) {
    if (as_json) {
        std::string doc = config_document(s, password, false);
        json v;
        int rc = sync_call(lib.test_connection(doc.c_str()), true, v);
        wipe(doc);
        return rc;
    }
    conn_params params = connect_params(s, password);
    std::vector<const char *> keywords, values;
    for (const auto &[k, v] : params) {
        keywords.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    pg_conn conn{};
    int rc = lib.connect_params(&conn, keywords.data(), values.data());
    for (auto &[k, v] : params)
        if (k == "password") wipe(v);
    if (rc != 0) return failure(conn.error);
    printf("ok: %s:%d as %s, database %s: PostgreSQL %s\n", terminal_text(s.host).c_str(),
           s.port, terminal_text(s.user).c_str(),
           terminal_text(s.database.empty() ? "postgres" : s.database).c_str(),
           terminal_text(conn.server_version).c_str());
    if (const char *protocol = lib.ssl_attribute(&conn, "protocol")) {
        const char *cipher = lib.ssl_attribute(&conn, "cipher");
        printf("TLS: %s, cipher %s\n", terminal_text(protocol).c_str(),
               terminal_text(cipher ? cipher : "unknown").c_str());
    }
    lib.close(&conn);
    return exit_ok;
}

int run_databases(const library &lib, const std::string &doc, bool as_json) {
    json v;
    int rc = sync_call(lib.list_databases(doc.c_str()), as_json, v);
    if (rc != exit_ok || as_json) return rc;
    if (const json *list = member_of(v, "databases"); list && list->is_array())
        for (const auto &d : *list)
            if (d.is_string()) printf("%s\n", terminal_text(d.get<std::string>()).c_str());
    return exit_ok;
}

int run_tables(const library &lib, const std::string &doc, bool as_json) {
    json v;
    int rc = sync_call(lib.list_tables(doc.c_str()), as_json, v);
    if (rc != exit_ok || as_json) return rc;
    struct row {
        std::string name, rows, size;
    };
    std::vector<row> rows;
    rows.push_back({"Table", "Rows (est.)", "Size"});
    if (const json *list = member_of(v, "tables"); list && list->is_array())
        for (const auto &t : *list)
            rows.push_back({terminal_text(str_of(t, "name")), std::to_string(int_of(t, "rows")),
                            human_bytes(int_of(t, "data_bytes"))});
    size_t w0 = 0, w1 = 0, w2 = 0;
    for (const auto &r : rows) {
        w0 = std::max(w0, display_width(r.name));
        w1 = std::max(w1, display_width(r.rows));
        w2 = std::max(w2, display_width(r.size));
    }
    for (const auto &r : rows) {
        std::string line = r.name + std::string(w0 - display_width(r.name), ' ') + "  " +
                           std::string(w1 - display_width(r.rows), ' ') + r.rows + "  " +
                           std::string(w2 - display_width(r.size), ' ') + r.size;
        printf("%s\n", line.c_str());
    }
    if (rows.size() == 1) printf("(no tables in schema public)\n");
    return exit_ok;
}

size_t terminal_width() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) return ws.ws_col;
    return 80;
}

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early, which is what the loop wants
}

// The names of a dump's tables by position and their row estimates, from the table listing,
// for naming finished tables. The listing of a large catalog takes seconds of its own, so it
// runs on a thread of its own while the dump does; the lines of finished tables wait for it.
struct table_listing {
    std::thread thread;
    std::atomic<bool> ready{false};
    name_list names;
    std::vector<int64_t> rows;
};

// Reads a table listing's answer as it is parsed, keeping only the tables' names and row
// counts: a document tree of a large catalog's listing would hold every entry several times over.
struct listing_reader : nlohmann::json_sax<json> {
    name_list names;
    std::vector<int64_t> rows;
    bool ok = false;
    // 1 inside the answer's object, 2 inside its "tables" array, 3 inside an entry of it.
    int depth = 0;
    bool in_tables = false;
    enum { NONE, OK, TABLES, NAME, ROWS } at = NONE;  // what the value after the last key is
    std::string name;  // the entry's so far
    int64_t count = 0;

    // A number: an entry's row count when the key before it was "rows".
    void number(int64_t v) {
        if (at == ROWS) count = v;
        at = NONE;
    }
    bool null() override { return at = NONE, true; }
    bool boolean(bool v) override {
        if (at == OK) ok = v;
        return at = NONE, true;
    }
    bool number_integer(number_integer_t v) override { return number(v), true; }
    bool number_unsigned(number_unsigned_t v) override {
        return number(v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v)), true;
    }
    bool number_float(number_float_t v, const string_t &) override {
        if (std::isfinite(v) && std::fabs(v) < 9.2e18) number(int64_t(v));
        return at = NONE, true;
    }
    bool string(string_t &v) override {
        if (at == NAME) name = std::move(v);
        return at = NONE, true;
    }
    bool binary(binary_t &) override { return at = NONE, true; }
    bool start_object(std::size_t) override {
        depth++;
        if (in_tables && depth == 3) name.clear(), count = 0;
        return at = NONE, true;
    }
    bool key(string_t &k) override {
        at = NONE;
        if (depth == 1) at = k == "ok" ? OK : k == "tables" ? TABLES : NONE;
        if (in_tables && depth == 3) at = k == "name" ? NAME : k == "rows" ? ROWS : NONE;
        return true;
    }
    bool end_object() override {
        if (in_tables && depth == 3) {
            names.push_back(name);
            rows.push_back(count);
        }
        depth--;
        return true;
    }
    bool start_array(std::size_t) override {
        if (at == TABLES && depth == 1) in_tables = true;
        depth++;
        return at = NONE, true;
    }
    bool end_array() override {
        depth--;
        if (depth == 1) in_tables = false;
        return true;
    }
    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &) override {
        return false;
    }
};

void list_tables_into(const library *lib, std::string doc, table_listing *out) {
    // The signals that stop the job are the main thread's to take.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // The worker lists the same tables with the same ordering; the display uses the names only
    // when the dump's table count agrees with them.
    const char *answer = lib->list_tables(doc.c_str());
    listing_reader r;
    // Room for every entry at once (a bound: each has one "name"), so that neither list is
    // copied as it grows.
    size_t entries = 0;
    for (const char *at = answer; at && (at = strstr(at, "\"name\"")); at++) entries++;
    r.names.ends.reserve(entries);
    r.rows.reserve(entries);
    const bool read = answer && json::sax_parse(answer, &r);
    if (read && r.ok) {
        out->names = std::move(r.names);
        out->rows = std::move(r.rows);
    } else if (answer && !read) {
        // Text the reader above takes as malformed (bytes that are not UTF-8, say): the host's
        // own lenient reading of an answer decides.
        json v;
        std::string error;
        if (read_answer(answer, v, &error) && bool_of(v, "ok"))
            if (const json *list = member_of(v, "tables"); list && list->is_array())
                for (const auto &t : *list) {
                    out->names.push_back(str_of(t, "name"));
                    out->rows.push_back(int_of(t, "rows"));
                }
    }
    // Read: a large catalog's dump would otherwise hold it to its end.
    lib->release_answer();
    wipe(doc);
    out->ready.store(true, std::memory_order_release);
}

// The listing's names in the display, once it is done (or, with wait, when it is).
bool take_listing(table_listing *listing, progress_display &d, bool wait) {
    if (!listing || !listing->thread.joinable()) return true;
    if (!wait && !listing->ready.load(std::memory_order_acquire)) return false;
    listing->thread.join();
    d.table_names = std::move(listing->names);
    d.table_rows = std::move(listing->rows);
    return true;
}

// How the library will write out_path: a path that exists and is not a regular file (a pipe, a
// device, /dev/stdout) is written directly, anything else through a file renamed over it at the
// end. The host must know when the script goes to its own standard output.
struct output_target {
    bool direct = false;
    bool is_stdout = false;
};

output_target target_of(const std::string &path) {
    output_target t;
    struct stat file{}, out{};
    if (stat(path.c_str(), &file) != 0) return t;
    t.direct = !S_ISREG(file.st_mode);
    t.is_stdout = fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == file.st_dev &&
                  out.st_ino == file.st_ino;
    return t;
}

// The schemas with tables that the dump left out, and how to have them, after the summary: "note:
// not dumped: schema cd (3 tables); add -n cd, or -n '*' for all".
void print_not_dumped(const json &result) {
    auto left = result.find("not_dumped");
    if (left == result.end() || !left->is_array() || left->empty()) return;
    std::string what, add;
    for (const json &e : *left) {
        std::string name = str_of(e, "schema");
        int64_t n = int_of(e, "tables");
        what += (what.empty() ? "" : ", ") + terminal_text(name) + " (" + std::to_string(n) +
                (n == 1 ? " table)" : " tables)");
        // A pattern folds letters to lower case unless they are quoted.
        const char *folded = "abcdefghijklmnopqrstuvwxyz0123456789_";
        bool plain = !name.empty() && name.find_first_not_of(folded) == std::string::npos;
        // Quoted, with its double quotes doubled, inside shell quotes.
        std::string quoted;
        for (char c : terminal_text(name)) {
            if (c == '"') quoted += '"';
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        add += " -n " + (plain ? name : "'\"" + quoted + "\"'");
    }
    fprintf(stderr, "relsnap: note: not dumped: schema%s %s; add%s, or -n '*' for all\n",
            left->size() == 1 ? "" : "s", what.c_str(), add.c_str());
}

// How a followed job ended: its result answer, and whether this host asked it to stop.
struct job_end {
    std::string result;
    bool cancel_sent = false;
};

// Follows a started job to its end: under --json prints each new progress answer, else feeds
// the display; the first Ctrl-C or SIGTERM cancels the job. Reads the result and frees the slot.
job_end follow_job(const library &lib, int32_t slot, progress_display &display, bool as_json,
                   const char *what, table_listing *listing = nullptr) {
    struct sigaction sa{}, old_int{}, old_term{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);

    const auto t0 = std::chrono::steady_clock::now();
    job_end end;
    std::string last_progress;
    for (;;) {
        if (g_stop_signal && !end.cancel_sent) {
            // The handlers stay: the cancel ends the job within a second whatever it waits on,
            // and a second Ctrl-C that killed the program would leave a dump's temporary file
            // behind.
            lib.cancel(slot);
            end.cancel_sent = true;
            if (display.terminal) fputs("\r\033[K", stderr);
            fprintf(stderr, "relsnap: cancelling the %s...\n", what);
            fflush(stderr);
        }
        int32_t state = lib.status(slot);
        const bool ended = state < 0 || state >= SESSION_DONE;
        // Without a terminal the finished tables are named, so their lines wait for the names.
        const bool named = take_listing(listing, display, ended);
        const char *ptext = lib.progress(slot);
        std::string progress = ptext ? ptext : "";
        json p;
        if (as_json) {
            if (progress != last_progress) {
                printf("%s\n", progress.c_str());
                fflush(stdout);
                last_progress = progress;
            }
        } else if ((named || display.terminal) && json_parse(progress, p) && p.is_object()) {
            int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - t0)
                             .count();
            std::string text = progress_update(display, sample_of(p, ms));
            if (!text.empty()) {
                fputs(text.c_str(), stderr);
                fflush(stderr);
            }
        }
        if (ended) break;
        // The state is looked at often, so that the end of the job is seen at once; the line
        // is redrawn only every 200 ms.
        for (int waited = 0; waited < 200 && !g_stop_signal; waited += 10) {
            sleep_ms(10);
            int32_t now_state = lib.status(slot);
            if (now_state < 0 || now_state >= SESSION_DONE) break;
        }
    }
    if (display.terminal) fputs("\r\033[K", stderr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);

    const char *rtext = lib.result(slot);
    end.result = rtext ? rtext : "";
    lib.free(slot);
    if (as_json) {
        printf("%s\n", end.result.c_str());
        fflush(stdout);
    }
    return end;
}

void dump_summary(FILE *summary, const settings &s, const json &r) {
    fputs(dump_summary_line(r, s.out_path).c_str(), summary);
    print_not_dumped(r);
}

int run_dump(const library &lib, const settings &s, const std::string &password, bool as_json) {
    const output_target target = target_of(s.out_path);
    if (as_json && target.is_stdout)
        return usage_failure("--json cannot be used when the script goes to standard output");
    // The summary must not land inside the script.
    FILE *summary = target.is_stdout ? stderr : stdout;
    progress_display display;
    display.terminal = !as_json && isatty(STDERR_FILENO);
    display.width = terminal_width();
    if (!as_json)
        for (const std::string &t : s.tables) display.table_names.push_back(t);

    std::string doc = config_document(s, password, true);
    int32_t slot = lib.start(doc.c_str());
    wipe(doc);
    if (slot < 0) {
        const char *e = lib.last_error();
        return failure(e && *e ? e : "the dump could not be started");
    }
    // Started after the job, whose start may leave its error for last_error: the listing's
    // call runs meanwhile.
    table_listing listing;
    if (!as_json && s.tables.empty())
        listing.thread = std::thread(list_tables_into, &lib, config_document(s, password, false),
                                     &listing);
    const job_end end = follow_job(lib, slot, display, as_json, "dump", &listing);
    json r;
    std::string error;
    if (!read_answer(end.result.c_str(), r, &error)) return failure(error);
    if (bool_of(r, "ok")) {
        if (!as_json) dump_summary(summary, s, r);
        return exit_ok;
    }
    if (end.cancel_sent) {
        if (target.direct)
            fprintf(stderr, "relsnap: cancelled; what was written to %s before the stop stays\n",
                    terminal_text(s.out_path).c_str());
        else
            fprintf(stderr, "relsnap: cancelled; %s is left as it was\n",
                    terminal_text(s.out_path).c_str());
        return exit_cancelled;
    }
    return failure(str_of(r, "error", "the dump failed"));
}

void restore_summary(const settings &s, const json &r) {
    int64_t ms = int_of(r, "elapsed_ms"), bytes = int_of(r, "bytes");
    int64_t statements = int_of(r, "statements");
    printf("restored %s (%s) into %s: %lld statement%s, %lld rows in %s (%s)\n",
           terminal_text(s.in_path).c_str(), human_bytes(bytes).c_str(),
           terminal_text(s.database).c_str(), (long long)statements, statements == 1 ? "" : "s",
           (long long)int_of(r, "rows"), human_duration(ms).c_str(),
           progress_rate(bytes, ms).c_str());
}

int run_restore(const library &lib, const settings &s, const std::string &password, bool as_json) {
    progress_display display;
    display.restore = true;
    display.terminal = !as_json && isatty(STDERR_FILENO);
    display.width = terminal_width();
    std::string doc = restore_document(s, password);
    int32_t slot = lib.start(doc.c_str());
    wipe(doc);
    if (slot < 0) {
        const char *e = lib.last_error();
        return failure(e && *e ? e : "the restore could not be started");
    }
    const job_end end = follow_job(lib, slot, display, as_json, "restore");
    json r;
    std::string error;
    if (!read_answer(end.result.c_str(), r, &error)) return failure(error);
    if (bool_of(r, "ok")) {
        if (!as_json) restore_summary(s, r);
        return exit_ok;
    }
    if (end.cancel_sent) {
        const std::string db = terminal_text(s.database);
        if (!s.single_transaction)
            fprintf(stderr, "relsnap: cancelled; what was applied to %s before the stop stays\n",
                    db.c_str());
        else if (s.create_database)
            fprintf(stderr, "relsnap: cancelled; database %s was not created\n", db.c_str());
        else
            fprintf(stderr, "relsnap: cancelled; database %s is left as it was\n", db.c_str());
        return exit_cancelled;
    }
    return failure(str_of(r, "error", "the restore failed"));
}

int run(const std::vector<std::string> &args) {
    options opt;
    try {
        opt = parse_args(args);
    } catch (const usage_error &e) {
        return usage_failure(e.what());
    }
    if (opt.help) {
        print_help(opt.cmd);
        return exit_ok;
    }
    library lib{};
    std::string load_error;
    if (opt.version) {
        printf("relsnap %s\n", RELSNAP_VERSION);
        if (!load_library(lib, &load_error)) return failure(load_error);
        printf("library: %s (%s)\n", lib.version(), lib.path.c_str());
        return exit_ok;
    }

    const environment env = process_environment();
    settings s;
    try {
        s = resolve(opt, env);
    } catch (const usage_error &e) {
        return usage_failure(e.what());
    }

    // A password in the connection string wins, as in libpq, and makes a prompt needless.
    std::string password;
    if (s.password) {
        password = *s.password;
        wipe(*s.password);
    } else if (opt.prompt) {
        std::string error;
        if (!prompt_password(password, &error)) return failure(error);
    } else if (const char *p = env.getenv("PGPASSWORD"); p && *p) {
        password = p;
    } else {
        std::string warning;
        pgpass_key key{pgpass_host(s), std::to_string(s.port),
                       s.database.empty() ? "postgres" : s.database, s.user};
        if (auto found = pgpass_lookup(pgpass_path(env), key, &warning)) password = *found;
        if (!warning.empty())
            fprintf(stderr, "relsnap: warning: %s\n", terminal_text(warning).c_str());
    }
    int rc = exit_failed;
    if (!load_library(lib, &load_error)) {
        rc = failure(load_error);
    } else if (opt.cmd == command::dump) {
        rc = run_dump(lib, s, password, opt.json);
    } else if (opt.cmd == command::restore) {
        rc = run_restore(lib, s, password, opt.json);
    } else if (opt.cmd == command::test) {
        rc = run_test(lib, s, password, opt.json);
    } else {
        std::string doc = config_document(s, password, false);
        if (opt.cmd == command::databases) rc = run_databases(lib, doc, opt.json);
        else rc = run_tables(lib, doc, opt.json);
        wipe(doc);
    }
    wipe(password);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    // Blocks of 128 KiB and more come from the system and go back to it when freed. glibc would
    // otherwise raise that bound to the largest block freed so far, after which a large
    // catalog's arrays grow by copying on the heap and what they leave stays resident.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const std::exception &e) {
        return failure(e.what());
    }
}
