// Following a started job: its progress answers polled and shown (the live line or plain lines,
// or each new answer under --json), the first SIGINT or SIGTERM turned into one cancel, and the
// table listing whose row estimates a dump's share falls back on, read on a thread of its own
// meanwhile.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "program.h"
#include "relsnap.h"  // the session states

namespace cli {

volatile sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) { g_stop_signal = sig; }

namespace {

void sleep_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);  // a signal ends it early, which is what the loop wants
}

// Reads a table listing's answer as it is parsed, keeping only the tables' names and row
// counts: a document tree of a large catalog's listing would hold every entry several times over.
struct listing_reader : nlohmann::json_sax<json> {
    name_list names;
    std::vector<int64_t> rows;
    bool ok = false;
    // 1 inside the answer's object, 2 inside its "tables" array, 3 inside an entry of it.
    int depth = 0;
    bool in_tables = false;
    enum { NONE, OK, TABLES, NAME, SCHEMA, ROWS } at = NONE;  // the value after the last key
    std::string name, schema;  // the entry's so far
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
        if (at == SCHEMA) schema = std::move(v);
        return at = NONE, true;
    }
    bool binary(binary_t &) override { return at = NONE, true; }
    bool start_object(std::size_t) override {
        depth++;
        if (in_tables && depth == 3) name.clear(), schema.clear(), count = 0;
        return at = NONE, true;
    }
    bool key(string_t &k) override {
        at = NONE;
        if (depth == 1) at = k == "ok" ? OK : k == "tables" ? TABLES : NONE;
        if (in_tables && depth == 3)
            at = k == "name" ? NAME : k == "schema" ? SCHEMA : k == "rows" ? ROWS : NONE;
        return true;
    }
    bool end_object() override {
        if (in_tables && depth == 3) {
            names.push_back(listed_name(schema, name));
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

// The listing's names and estimates in the display, once it is done (or, with wait, when it is).
void take_listing(table_listing *listing, progress_display &d, bool wait) {
    if (!listing || !listing->thread.joinable()) return;
    if (!wait && !listing->ready.load(std::memory_order_acquire)) return;
    listing->thread.join();
    d.table_names = std::move(listing->names);
    d.table_rows = std::move(listing->rows);
}

// The server's notices that an answer shows and the command has not yet printed, each on a line
// of its own on stderr as psql prints them ("relsnap: line 12: NOTICE:  ..."); on a terminal the
// live line is cleared first and drawn again by the next update. Notices that came and went
// between two answers (the library keeps the last few) are counted instead. The errors a restore
// went on after are shown the same way, each as the one that stops a run is worded.
struct kept_texts {
    const char *count_key, *list_key, *what, *prefix;
};
constexpr kept_texts k_notices{"notices", "last_notices", "notices", ""};
constexpr kept_texts k_errors{"errors", "last_errors", "errors", "error: "};

void show_kept(const json &answer, const kept_texts &kind, int64_t &shown, bool terminal) {
    const int64_t count = int_of(answer, kind.count_key);
    const json *last = member_of(answer, kind.list_key);
    if (count <= shown || !last || !last->is_array()) return;
    const int64_t first = count - int64_t(last->size());
    std::string out = terminal ? "\r\033[K" : "";
    if (first > shown)
        out += "relsnap: " + std::to_string(first - shown) + " more " + kind.what + " not shown\n";
    for (int64_t i = first > shown ? first : shown; i < count; i++) {
        const json &text = (*last)[size_t(i - first)];
        out += std::string("relsnap: ") + kind.prefix +
               terminal_text(text.is_string() ? text.get<std::string>() : "") + "\n";
    }
    fputs(out.c_str(), stderr);
    fflush(stderr);
    shown = count;
}

}  // namespace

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

// Follows a started job to its end: under --json prints each new progress answer, else feeds
// the display; the first Ctrl-C or SIGTERM cancels the job. Reads the result and frees the slot.
job_end follow_job(const library &lib, int32_t slot, progress_display &display, bool as_json,
                   const char *what, table_listing *listing) {
    struct sigaction sa{}, old_int{}, old_term{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int);
    sigaction(SIGTERM, &sa, &old_term);

    const auto t0 = std::chrono::steady_clock::now();
    job_end end;
    std::string last_progress;
    int64_t notices_shown = 0, errors_shown = 0;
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
        // The listing's row estimates serve the share of a run whose catalog gave none.
        take_listing(listing, display, ended);
        const char *ptext = lib.progress(slot);
        std::string progress = ptext ? ptext : "";
        json p;
        if (as_json) {
            if (progress != last_progress) {
                printf("%s\n", progress.c_str());
                fflush(stdout);
                last_progress = progress;
            }
        } else if (json_parse(progress, p) && p.is_object()) {
            show_kept(p, k_notices, notices_shown, display.terminal);
            show_kept(p, k_errors, errors_shown, display.terminal);
        }
        if (!as_json && p.is_object()) {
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
        // is redrawn only every 200 ms. Without a terminal the answers are read as often, so
        // that the tables finished in between fit in the few that an answer lists.
        const int wait_ms = as_json || display.terminal ? 200 : 10;
        for (int waited = 0; waited < wait_ms && !g_stop_signal; waited += 10) {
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
    if (json r; !as_json && json_parse(end.result, r) && r.is_object())
    {
        show_kept(r, k_notices, notices_shown, false);
        show_kept(r, k_errors, errors_shown, false);
    }
    lib.free(slot);
    if (as_json) {
        printf("%s\n", end.result.c_str());
        fflush(stdout);
    }
    return end;
}

}  // namespace cli
