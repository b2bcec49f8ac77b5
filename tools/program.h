// The relsnap program's own parts beside main() and its dispatch (relsnap.cpp): the commands
// (commands.cpp), following a started job with its progress and the stop signals (follow.cpp),
// and what the command asks of the terminal (terminal.cpp). They reach the library only through
// the calls that library.cpp loaded.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"

namespace cli {

enum { exit_ok = 0, exit_failed = 1, exit_usage = 2, exit_cancelled = 130 };

// --- relsnap.cpp ---
// The error line on stderr, with the synopsis for a usage error; the exit status to return.
int usage_failure(const std::string &message);
int failure(const std::string &message);

// --- commands.cpp ---
// Parses one answer of the library; a text that is not JSON is a failure of its own.
bool read_answer(const char *text, json &v, std::string *error);
// Each command to its exit status.
int run_test(const library &lib, const settings &s, const std::string &password, bool as_json);
int run_databases(const library &lib, const std::string &doc, bool as_json);
int run_tables(const library &lib, const std::string &doc, bool as_json);
int run_dump(const library &lib, const settings &s, const std::string &password, bool as_json);
int run_restore(const library &lib, const settings &s, const std::string &password, bool as_json);

// --- follow.cpp ---
// The stop signal (SIGINT or SIGTERM) taken last, 0 before any; set by on_stop_signal.
extern volatile sig_atomic_t g_stop_signal;
extern "C" void on_stop_signal(int sig);

// The names of a dump's tables by position and their row estimates, from the table listing, for
// the share of a run whose catalog gave no estimate (the progress names the finished tables
// itself). The listing of a large catalog takes seconds of its own, so it runs on a thread of
// its own while the dump does.
struct table_listing {
    std::thread thread;
    std::atomic<bool> ready{false};
    name_list names;
    std::vector<int64_t> rows;
};
// Lists the tables of doc's database into out (run on out's thread); wipes its copy of doc.
void list_tables_into(const library *lib, std::string doc, table_listing *out);

// How a followed job ended: its result answer, and whether this host asked it to stop.
struct job_end {
    std::string result;
    bool cancel_sent = false;
};

// Follows a started job to its end: under --json prints each new progress answer, else feeds
// the display; the first Ctrl-C or SIGTERM cancels the job. Reads the result and frees the slot.
job_end follow_job(const library &lib, int32_t slot, progress_display &display, bool as_json,
                   const char *what, table_listing *listing = nullptr);

// --- terminal.cpp ---
// Reads a password from the controlling terminal with echo off, after "Password for user X: ".
bool prompt_password(const std::string &user, std::string &out, std::string *error);
// Clears a secret's bytes before its memory is given back.
void wipe(std::string &s);
// The width of the terminal on stderr, 80 when it says none.
size_t terminal_width();

}  // namespace cli
