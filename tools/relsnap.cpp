// relsnap, the command-line host of vintrel-relsnap.so: tests a connection, lists databases and
// tables, and runs a dump with a live progress line, cancelling it on Ctrl-C. It reaches the
// library only through the C interface it loads with dlopen, never shows or passes on a password
// except inside the configuration document it hands to the library, and prints every text that
// comes from the server or the library through terminal_text (--json output is JSON already).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cli.h"
#include "relsnap.h"  // the session states; the calls themselves are reached through dlsym

#ifndef RELSNAP_TOOL_VERSION
#define RELSNAP_TOOL_VERSION "0"
#endif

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
    "  relsnap --version | --help | COMMAND --help\n";

const char k_connection_help[] =
    "Connection options:\n"
    "  -h, --host=HOST          server host name or address (PGHOST, else 127.0.0.1)\n"
    "  -p, --port=PORT          server port (PGPORT, else 5432)\n"
    "  -U, --username=USER      user name (PGUSER, else the operating system user)\n"
    "  -d, --dbname=DBNAME      database (PGDATABASE; else for tables and dump the user name,\n"
    "                           for test and databases the server's postgres database)\n"
    "  -W, --password           prompt for the password on the terminal\n"
    "  -w, --no-password        never prompt (the default)\n"
    "      --json               print the library's answer documents, one per line\n"
    "The password comes from the -W prompt, else PGPASSWORD, else the password file\n"
    "(PGPASSFILE, else ~/.pgpass; lines host:port:database:user:password, mode 0600).\n"
    "PGCONNECT_TIMEOUT bounds connecting, in seconds (0 for no limit; default 30).\n"
    "Names and messages from the server show control bytes as \\xHH and \\ as \\\\.\n";

const char k_dump_help[] =
    "Dump options:\n"
    "  -f, --file=FILE          write the SQL script to FILE (required)\n"
    "  -n, --schema=PATTERN     dump the schemas that match (repeatable; * and ? match any\n"
    "                           characters and one); default: public\n"
    "  -t, --table=NAME         dump this table of schema public (repeatable, dumped in the\n"
    "                           order given); default: every table of the schemas\n"
    "      --clean              write DROP TABLE IF EXISTS ... CASCADE before each table\n"
    "  -s, --schema-only        table definitions only\n"
    "  -a, --data-only          rows only\n"
    "      --rows-per-insert=N  rows per INSERT statement, 1 to 1000 (default 100)\n"
    "      --lock-wait-timeout=MS\n"
    "                           fail when a table's lock is not granted within MS\n"
    "                           milliseconds (default 0: wait for it)\n"
    "      --no-sync            do not wait for the script to reach the disk\n"
    "The script replaces FILE only when the dump succeeds; a pipe or device is written\n"
    "directly. Ctrl-C stops a running dump and leaves FILE as it was.\n";

void print_help(command c) {
    switch (c) {
    case command::none:
        printf("relsnap tests PostgreSQL connections, lists databases and tables, and dumps the\n"
               "tables of a database's public schema into a plain SQL script.\n\n%s\n"
               "Commands:\n"
               "  test        connect and show the server's version\n"
               "  databases   list the databases that are not templates\n"
               "  tables      list the tables of public with estimated rows and size\n"
               "  dump        write the tables of public into a SQL script\n\n%s\n%s",
               k_synopsis, k_connection_help, k_dump_help);
        break;
    case command::test:
        printf("relsnap test: connect to the server and show its version.\n\n"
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
               "script that psql restores.\n\n"
               "Usage:\n  relsnap dump -f FILE [DUMP-OPTION]... [CONNECTION-OPTION]...\n\n%s\n%s",
               k_dump_help, k_connection_help);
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
bool read_answer(const char *text, json_value &v, std::string *error) {
    if (!text) {
        *error = "the library gave no answer";
        return false;
    }
    std::string why;
    if (!json_parse(text, v, &why) || v.kind != json_value::object_v) {
        *error = "unreadable answer from the library (" + why + "): " + text;
        return false;
    }
    return true;
}

// Runs one synchronous call; prints the answer under --json, reports a failure answer.
int sync_call(const char *answer, bool json, json_value &v) {
    if (json && answer) {
        printf("%s\n", answer);
        fflush(stdout);
    }
    std::string error;
    if (!read_answer(answer, v, &error)) return failure(error);
    if (!v.bool_of("ok")) return failure(v.str_of("error", "the library reported a failure"));
    return exit_ok;
}

int run_test(const library &lib, const settings &s, const std::string &doc, bool json) {
    json_value v;
    int rc = sync_call(lib.test_connection(doc.c_str()), json, v);
    if (rc != exit_ok || json) return rc;
    printf("ok: %s:%d as %s, database %s: PostgreSQL %s\n", terminal_text(s.host).c_str(),
           s.port, terminal_text(s.user).c_str(),
           terminal_text(s.database.empty() ? "postgres" : s.database).c_str(),
           terminal_text(v.str_of("server_version")).c_str());
    return exit_ok;
}

int run_databases(const library &lib, const std::string &doc, bool json) {
    json_value v;
    int rc = sync_call(lib.list_databases(doc.c_str()), json, v);
    if (rc != exit_ok || json) return rc;
    if (const json_value *list = v.get("databases"))
        for (const auto &d : list->items)
            if (d.kind == json_value::string_v) printf("%s\n", terminal_text(d.text).c_str());
    return exit_ok;
}

int run_tables(const library &lib, const std::string &doc, bool json) {
    json_value v;
    int rc = sync_call(lib.list_tables(doc.c_str()), json, v);
    if (rc != exit_ok || json) return rc;
    struct row {
        std::string name, rows, size;
    };
    std::vector<row> rows;
    rows.push_back({"Table", "Rows (est.)", "Size"});
    if (const json_value *list = v.get("tables"))
        for (const auto &t : list->items)
            rows.push_back({terminal_text(t.str_of("name")), std::to_string(t.int_of("rows")),
                            human_bytes(t.int_of("data_bytes"))});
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

// What the dump loop knows of the table list: the names by position (given with -t, or read
// beforehand with the table listing) and their row estimates, for naming finished tables and
// for the bar.
struct table_plan {
    std::vector<std::string> names;
    std::vector<int64_t> estimates;  // empty when unknown
};

table_plan plan_tables(const library &lib, const settings &s, const std::string &sync_doc) {
    table_plan plan;
    if (!s.tables.empty()) {
        plan.names = s.tables;
        return plan;
    }
    // The worker lists the same tables with the same ordering; the plan is used only when the
    // dump's table count agrees with it.
    json_value v;
    std::string error;
    if (!read_answer(lib.list_tables(sync_doc.c_str()), v, &error) || !v.bool_of("ok"))
        return plan;
    if (const json_value *list = v.get("tables"))
        for (const auto &t : list->items) {
            plan.names.push_back(t.str_of("name"));
            plan.estimates.push_back(t.int_of("rows"));
        }
    return plan;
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
void print_not_dumped(const json_value &result) {
    const json_value *left = result.get("not_dumped");
    if (!left || left->kind != json_value::array_v || left->items.empty()) return;
    std::string what, add;
    for (const json_value &e : left->items) {
        std::string name = e.str_of("schema");
        int64_t n = e.int_of("tables");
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
            left->items.size() == 1 ? "" : "s", what.c_str(), add.c_str());
}

int run_dump(const library &lib, const settings &s, const std::string &password, bool json) {
    const bool tty = !json && isatty(STDERR_FILENO);
    const output_target target = target_of(s.out_path);
    if (json && target.is_stdout)
        return usage_failure("--json cannot be used when the script goes to standard output");
    // The summary must not land inside the script.
    FILE *summary = target.is_stdout ? stderr : stdout;
    table_plan plan;
    if (!json) {
        std::string sync_doc = config_document(s, password, false);
        plan = plan_tables(lib, s, sync_doc);
        wipe(sync_doc);
    }

    std::string doc = config_document(s, password, true);
    int32_t slot = lib.start(doc.c_str());
    wipe(doc);
    if (slot < 0) {
        const char *e = lib.last_error();
        return failure(e && *e ? e : "the dump could not be started");
    }

    struct sigaction sa{}, old_int{}, old_term{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);

    const auto t0 = std::chrono::steady_clock::now();
    bool cancel_sent = false;
    std::string last_progress;
    int seen_done = 0;
    int64_t rows_at_table_start = 0;
    std::string previous_table;
    int32_t state = 0;
    for (;;) {
        if (g_stop_signal && !cancel_sent) {
            // The handlers stay: the cancel ends the dump within a second whatever it waits on,
            // and a second Ctrl-C that killed the program would leave the library's temporary
            // file behind.
            lib.cancel(slot);
            cancel_sent = true;
            if (tty) fputs("\r\033[K", stderr);
            fputs("relsnap: cancelling the dump...\n", stderr);
            fflush(stderr);
        }
        state = lib.status(slot);
        const char *ptext = lib.progress(slot);
        std::string progress = ptext ? ptext : "";
        json_value p;
        bool readable = json_parse(progress, p) && p.kind == json_value::object_v;
        if (json) {
            if (progress != last_progress) {
                printf("%s\n", progress.c_str());
                fflush(stdout);
                last_progress = progress;
            }
        } else if (readable) {
            progress_view view;
            view.tables_done = int(p.int_of("tables_done"));
            view.tables_total = int(p.int_of("tables_total"));
            view.table = p.str_of("table");
            view.rows = p.int_of("rows_written");
            view.bytes = p.int_of("bytes_written");
            view.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
            const bool plan_fits =
                view.tables_total > 0 && size_t(view.tables_total) == plan.names.size();
            if (view.tables_done > seen_done) {
                for (int i = seen_done; i < view.tables_done; ++i) {
                    std::string name = plan_fits ? plan.names[size_t(i)]
                                       : view.tables_done - seen_done == 1 ? previous_table
                                                                           : "";
                    if (!tty)
                        fprintf(stderr, "relsnap: table %d/%d done: %s (dump so far: %lld rows, %s)\n",
                                i + 1, view.tables_total, terminal_text(name).c_str(),
                                (long long)view.rows, human_bytes(view.bytes).c_str());
                }
                seen_done = view.tables_done;
                rows_at_table_start = view.rows;
            }
            previous_table = view.table;
            if (tty) {
                double cur = 0;
                if (plan_fits && !plan.estimates.empty() && seen_done < view.tables_total) {
                    int64_t est = plan.estimates[size_t(seen_done)];
                    if (est > 0)
                        cur = std::min(0.99, double(view.rows - rows_at_table_start) / double(est));
                }
                view.fraction =
                    view.tables_total > 0 ? (view.tables_done + cur) / view.tables_total : 0;
                if (state == SESSION_DONE) view.fraction = 1;
                fprintf(stderr, "\r\033[K%s", progress_line(view, terminal_width() - 1).c_str());
                fflush(stderr);
            }
        }
        if (state < 0 || state >= SESSION_DONE) break;
        // The state is looked at often, so that the end of the dump is seen at once; the line
        // is redrawn only every 200 ms.
        for (int waited = 0; waited < 200 && !g_stop_signal; waited += 10) {
            sleep_ms(10);
            int32_t now_state = lib.status(slot);
            if (now_state < 0 || now_state >= SESSION_DONE) break;
        }
    }
    if (tty) fputs("\r\033[K", stderr);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);

    const char *rtext = lib.result(slot);
    std::string result = rtext ? rtext : "";
    lib.free(slot);
    if (json) {
        printf("%s\n", result.c_str());
        fflush(stdout);
    }
    json_value r;
    std::string error;
    if (!read_answer(result.c_str(), r, &error)) return failure(error);
    if (r.bool_of("ok")) {
        if (!json) {
            int64_t ms = r.int_of("elapsed_ms"), bytes = r.int_of("bytes"), rows = r.int_of("rows");
            int64_t per_s = ms > 0 ? bytes * 1000 / ms : bytes;
            int64_t tables = r.int_of("tables");
            fprintf(summary, "dumped %lld table%s, %lld rows, %s in %s (%s/s) to %s\n",
                    (long long)tables, tables == 1 ? "" : "s", (long long)rows,
                    human_bytes(bytes).c_str(), human_duration(ms).c_str(),
                    human_bytes(per_s).c_str(),
                    terminal_text(r.str_of("out_path", s.out_path)).c_str());
            print_not_dumped(r);
        }
        return exit_ok;
    }
    if (cancel_sent) {
        if (target.direct)
            fprintf(stderr, "relsnap: cancelled; what was written to %s before the stop stays\n",
                    terminal_text(s.out_path).c_str());
        else
            fprintf(stderr, "relsnap: cancelled; %s is left as it was\n",
                    terminal_text(s.out_path).c_str());
        return exit_cancelled;
    }
    return failure(r.str_of("error", "the dump failed"));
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
        printf("relsnap %s\n", RELSNAP_TOOL_VERSION);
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

    std::string password;
    if (opt.prompt) {
        std::string error;
        if (!prompt_password(password, &error)) return failure(error);
    } else if (const char *p = env.getenv("PGPASSWORD"); p && *p) {
        password = p;
    } else {
        std::string warning;
        pgpass_key key{s.host, std::to_string(s.port),
                       s.database.empty() ? "postgres" : s.database, s.user};
        if (auto found = pgpass_lookup(pgpass_path(env), key, &warning)) password = *found;
        if (!warning.empty())
            fprintf(stderr, "relsnap: warning: %s\n", terminal_text(warning).c_str());
    }
    try {
        check_length("password", password, 256);
    } catch (const usage_error &e) {
        wipe(password);
        return usage_failure(e.what());
    }

    int rc = exit_failed;
    if (!load_library(lib, &load_error)) {
        rc = failure(load_error);
    } else if (opt.cmd == command::dump) {
        rc = run_dump(lib, s, password, opt.json);
    } else {
        std::string doc = config_document(s, password, false);
        if (opt.cmd == command::test) rc = run_test(lib, s, doc, opt.json);
        else if (opt.cmd == command::databases) rc = run_databases(lib, doc, opt.json);
        else rc = run_tables(lib, doc, opt.json);
        wipe(doc);
    }
    wipe(password);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const std::exception &e) {
        return failure(e.what());
    }
}
