// The commands: test, databases and tables answer from one synchronous call each; dump and
// restore start a job and follow it to its end, then print its summary, or say what a cancel
// left behind. Every text from the server or the library is printed through terminal_text.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "program.h"

namespace cli {

namespace {

// Runs one synchronous call; prints the answer under --json, reports a failure answer.
// A failure answer: its error line, then the server's DETAIL and HINT on lines of their own, as
// psql shows them.
int answer_failed(const json &answer, const char *fallback) {
    const int rc = failure(str_of(answer, "error", fallback));
    for (const auto &[key, label] : {std::pair{"detail", "DETAIL"}, std::pair{"hint", "HINT"}}) {
        const std::string text = str_of(answer, key);
        if (!text.empty()) fprintf(stderr, "%s:  %s\n", label, terminal_text(text).c_str());
    }
    return rc;
}

int sync_call(const char *answer, bool as_json, json &v) {
    if (as_json && answer) {
        printf("%s\n", answer);
        fflush(stdout);
    }
    std::string error;
    if (!read_answer(answer, v, &error)) return failure(error);
    if (!bool_of(v, "ok")) return answer_failed(v, "the library reported a failure");
    return exit_ok;
}

// Where the script goes, for messages.
std::string output_name(const settings &s) {
    return s.out_path.empty() ? "standard output" : s.out_path;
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
    if (path.empty()) return {true, true};  // standard output itself
    struct stat file{}, out{};
    if (stat(path.c_str(), &file) != 0) return t;
    t.direct = !S_ISREG(file.st_mode);
    t.is_stdout = fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == file.st_dev &&
                  out.st_ino == file.st_ino;
    return t;
}

// The schemas with tables that the dump left out, and how to have them, after the summary: "note:
// not dumped: schema cd (3 tables); add -n public -n cd, or -n '*' for all". Without -n the dump
// took public, which the first -n would leave out: the advice names it too.
void print_not_dumped(const json &result, bool schemas_given) {
    auto left = result.find("not_dumped");
    if (left == result.end() || !left->is_array() || left->empty()) return;
    std::string what, add = schemas_given ? "" : " -n public";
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

void dump_summary(FILE *summary, const settings &s, const json &r) {
    fputs(dump_summary_line(r, output_name(s)).c_str(), summary);
    print_not_dumped(r, !s.schemas.empty());
    if (int64_t n = int_of(r, "subscriptions_not_dumped"))
        fprintf(stderr, "relsnap: note: %lld subscription%s not dumped: only a superuser can read "
                        "their connection strings\n",
                (long long)n, n == 1 ? "" : "s");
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

}  // namespace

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
            rows.push_back({terminal_text(listed_name(str_of(t, "schema"), str_of(t, "name"))),
                            std::to_string(int_of(t, "rows")),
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
    const bool only_public = doc.find("\"schemas\":") == std::string::npos &&
                             doc.find("\"exclude_schemas\":") == std::string::npos;
    if (rows.size() == 1)
        printf("(no tables in %s)\n", only_public ? "schema public" : "the chosen schemas");
    return exit_ok;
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
    // Given names are the dump's tables in its order; what patterns match, the progress names.
    const bool names_given = std::none_of(s.tables.begin(), s.tables.end(), [](const std::string &t) {
        return t.find_first_of("\".*?") != std::string::npos;
    });
    if (!as_json && names_given)
        for (const std::string &t : s.tables) display.table_names.push_back(t);
    // As PostgreSQL's dump: a script on standard output comes with no lines about it, unless
    // standard error is a terminal.
    display.quiet = s.out_path.empty() && !display.terminal;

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
                    terminal_text(output_name(s)).c_str());
        else
            fprintf(stderr, "relsnap: cancelled; %s is left as it was\n",
                    terminal_text(output_name(s)).c_str());
        return exit_cancelled;
    }
    return answer_failed(r, "the dump failed");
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
        // A restore that went on after errors has shown each of them as it came.
        if (const int64_t errors = int_of(r, "errors"); errors > 0) {
            if (!as_json)
                fprintf(stderr, "relsnap: errors ignored on restore: %lld\n", (long long)errors);
            return exit_failed;
        }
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
    return answer_failed(r, "the restore failed");
}
}  // namespace cli
