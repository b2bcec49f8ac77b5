// The pieces of the relsnap command-line host that need no library: reading the library's JSON
// answers and writing configuration strings, connection strings, the password file, the command
// line and its resolution against the environment, and the human-readable formats. main() in relsnap.cpp joins them to the
// library that library.cpp loads. Everything lives in namespace cli so that the test programs,
// which also link the library's internals, see no clash of names.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/conninfo.h"
#include "pg_client.h"

namespace cli {

// A command line or connection setting that cannot be used; the host exits with status 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- JSON (json.cpp) ----

using json = nlohmann::json;

// Parses one answer of the library. The library passes some texts through as raw bytes (a path,
// a message): each byte that is not part of valid UTF-8 is read as U+FFFD, where the strict
// reader would refuse the whole text. On failure returns false and, when error is given, says why.
bool json_parse(std::string_view text, json &out, std::string *error = nullptr);

// Members of an object answer; def when the value is not an object, lacks the member, or the
// member has another type. A number reads as a 64-bit integer (its integer part).
int64_t int_of(const json &v, std::string_view key, int64_t def = 0);
std::string str_of(const json &v, std::string_view key, const std::string &def = "");
bool bool_of(const json &v, std::string_view key, bool def = false);
// The member itself, or null when absent (or v is not an object).
const json *member_of(const json &v, std::string_view key);

// A quoted string member value for the library's configuration document, in strict JSON: " and
// \ escaped, control bytes as their short escapes or \u00XX, every other byte (UTF-8 included)
// as it is. The library decodes these back to the same bytes, valid UTF-8 or not.
std::string config_string(std::string_view bytes);

// ---- connection strings and the password file (the library's src/interface/conninfo.h) ----

using conn_params = conninfo::params;
using conninfo::is_connection_string;
using conninfo::pgpass_find;
using conninfo::pgpass_key;
using conninfo::pgpass_lookup;

// conninfo::parse, whose fault is a usage error.
inline conn_params parse_connection_string(std::string_view text) {
    conn_params out;
    std::string err;
    if (!conninfo::parse(text, out, err)) throw usage_error(err);
    return out;
}

// ---- command line (options.cpp) ----

enum class command { none, test, databases, tables, dump, restore };

struct options {
    command cmd = command::none;
    bool help = false, version = false, json = false;
    bool prompt = false;        // -W; -w clears it again, the last of the two wins
    bool never_prompt = false;  // -w: not even when the server asks and stdin is a terminal
    std::optional<std::string> host, port, user, dbname;
    // dump only
    std::optional<std::string> file, rows_per_insert, lock_wait_timeout, compress, jobs;
    std::vector<std::string> tables, schemas;
    std::vector<std::string> exclude_tables, exclude_schemas, exclude_table_data;
    bool clean = false, schema_only = false, data_only = false, no_sync = false;
    bool disable_triggers = false;
    bool no_owner = false;  // -O: a dump leaves owners out, a restore skips the script's
    bool no_privileges = false;
    // restore only (-f names the script)
    bool create = false, no_single_transaction = false, no_bulk_settings = false;
    bool continue_on_error = false;
};

// Parses argv with getopt_long, permuting: options may stand before or after the command; short
// options may be bundled; values as -pVALUE, -p VALUE, --port=VALUE or --port VALUE, and a long
// option by any unambiguous prefix; "--" ends the options. Throws usage_error.
options parse_args(const std::vector<std::string> &args);

// The settings of one run after the connection string, flags, environment and defaults.
struct settings {
    std::string host;  // a name, an address, or a socket directory (beginning with '/')
    int port = 5432;
    std::string user;
    std::optional<std::string> password;  // only when the connection string carries one
    std::string database;  // empty: let the library pick its default (postgres)
    std::optional<int> connect_timeout;  // seconds, 0 = no limit; unset: the library's default
    // Connection security with libpq's names and values; empty: the library's default.
    std::string sslmode, sslrootcert, sslcert, sslkey, channel_binding, require_auth;
    // What the server shows for the run's connections; empty: the library's "relsnap".
    std::string application_name;
    // dump only
    std::string out_path;  // empty: the script goes to standard output (no -f, or -f -)
    std::vector<std::string> tables, schemas;
    std::vector<std::string> exclude_tables, exclude_schemas, exclude_table_data;
    bool include_schema = true, include_data = true, include_drop = false;
    int rows_per_insert = 100;
    std::optional<int> lock_timeout;  // milliseconds, 0 = wait; unset: the library's default
    bool sync = true;
    std::string compression;  // METHOD[:LEVEL] as the library takes it; empty: none
    std::optional<int> jobs;  // connections that read rows, 1 to 32; unset: the library's 1
    bool disable_triggers = false;  // rows only: the script disables each table's triggers
    bool owners = true, privileges = true;  // the script sets owners, grants privileges
    // restore only
    std::string in_path;
    bool single_transaction = true, create_database = false, bulk_settings = true;
    bool skip_owners = false;  // the script's owner statements are not run
    bool continue_on_error = false;  // statement by statement, every error shown, none stops
};

// Where the resolver reads the environment, the OS user and the file system; replaced in the
// unit tests.
struct environment {
    std::function<const char *(const char *)> getenv;
    std::function<std::string()> os_user;
    std::function<std::string()> passwd_home;  // the user's home in the passwd file
    std::function<bool(const std::string &)> is_dir, is_file;
};
environment process_environment();

// Debian's socket directory: the default host when it exists, else localhost.
inline constexpr const char *k_socket_dir = "/var/run/postgresql";

// Applies connection string > flag > service (pg_service.conf) > environment > default, adds the
// default client files
// (~/.postgresql/root.crt, postgresql.crt and postgresql.key) that exist, and checks every
// value the library would otherwise take wrongly (port text and range, rows per insert, jobs,
// timeouts, TLS modes, exclusive options). Texts are kept whole: the library refuses one that
// does not fit its field. Throws usage_error.
settings resolve(const options &opt, const environment &env);

// HOME, else the passwd entry's home; empty when neither is known.
std::string home_dir(const environment &env);

// The password file's path: PGPASSFILE, else ~/.pgpass.
std::string pgpass_path(const environment &env);

// The host name a password file line is matched against: localhost for a socket directory.
std::string pgpass_host(const settings &s);

// The configuration document for the settings; password is left out when empty.
std::string config_document(const settings &s, const std::string &password, bool for_dump);

// The configuration document of a restore job: the connection's members and in_path,
// single_transaction and create_database, and bulk_settings when it is off.
std::string restore_document(const settings &s, const std::string &password);

// The same connection as pg_connect_params keywords and values (dbname postgres when none).
conn_params connect_params(const settings &s, const std::string &password);

// ---- formats (format.cpp) ----

std::string human_bytes(int64_t bytes);     // 512 B, 1.5 KiB, 12.0 MiB
std::string human_duration(int64_t ms);     // 0.4 s, 12.3 s, 2:05, 1:02:05
// A listed table as the progress names it: shop.orders, and orders alone in public.
std::string listed_name(const std::string &schema, const std::string &name);
// The text made safe for a terminal: each control byte (0x00-0x1f, 0x7f), each byte of a C1
// control (U+0080-U+009F in UTF-8) and each byte that is not part of valid UTF-8 as \xHH with
// lower-case hex digits, a backslash as \\, everything else as it is.
std::string terminal_text(std::string_view s);
// The length of the valid UTF-8 sequence at s[i] (shortest form, no surrogates, at most
// U+10FFFF), or 0 when the bytes there are not one.
size_t utf8_sequence(std::string_view s, size_t i);
// Display width of a UTF-8 text: one column per code point (continuation bytes count nothing).
size_t display_width(std::string_view s);
// The text cut to at most width columns, with "..." at its end when cut.
std::string fit_width(std::string_view s, size_t width);
// The line that ends a successful dump, from its result answer: tables, rows (and the
// connections that read them, when more than one), bytes, time, rate, the compressed size and
// the file; with its line end.
std::string dump_summary_line(const json &result, const std::string &out_path);

// ---- progress display (progress.cpp) ----

// One progress answer as the display reads it.
// A table that a dump finished: its number in the order they finished (from 1), its name as the
// progress shows names (schema.table, the table alone in public) and its own rows.
struct finished_table {
    int64_t number = 0;
    std::string name;
    int64_t rows = 0;
};
struct progress_sample {
    int32_t state = 0;
    std::string table;
    int tables_done = 0, tables_total = 0;
    int64_t rows = 0, bytes = 0;
    int64_t bytes_total = 0;      // a restore's script size, in the units of bytes
    // A dump's estimates of its whole script and of its rows; -1 when not given.
    int64_t bytes_estimate = -1, rows_estimate = -1;
    int64_t elapsed_ms = 0;       // by the host's clock
    std::vector<finished_table> finished;  // the last few tables finished, oldest first
};
progress_sample sample_of(const json &answer, int64_t elapsed_ms);

// What the live line shows.
struct progress_view {
    bool restore = false;
    bool done = false;  // the run succeeded: only then may the line show 100%
    int tables_done = 0, tables_total = 0;  // a dump's
    std::string table;                      // a dump's current table
    int64_t rows = 0, bytes = 0, elapsed_ms = 0;
    int64_t bytes_total = 0;                // a restore's script size
    double fraction = -1;                   // share done by estimated size; below 0: unknown
    // The pace, measured from the first answer that showed bytes moving (connecting, locking and
    // a restore's reading of its script come before): the time since then, and the bytes and
    // share gained since then.
    int64_t pace_ms = 0, pace_bytes = 0;
    double pace_fraction = 0;
};
// The share shown as a whole percent: at most 99 until done, 100 once done; -1 when unknown.
int progress_percent(double fraction, bool done);
// The time left ("0:07", "1:02:05") when the share still missing of fraction goes at the pace of
// pace_fraction in pace_ms; "--:--" while it cannot be told (less than a second of pace, no share
// gained, or more than 99 hours).
std::string progress_eta(double fraction, double pace_fraction, int64_t pace_ms, bool done);
// The rate of bytes in ms ("3.5 MiB/s").
std::string progress_rate(int64_t bytes, int64_t ms);
// The live line, at most width columns, without \r or a line end: a bar with percent; for a
// dump tables done, bytes, rate, ETA and the current table; for a restore bytes of the script,
// rate, ETA, rows and elapsed time. The parts that do not fit are left off from the end.
std::string progress_line(const progress_view &p, size_t width);

// Without a terminal, a line is written at least this often while a run goes on.
inline constexpr int64_t k_quiet_line_ms = 10000;

// Names by position, as one text and the end of each in it: ten thousand table names as strings
// of their own would take 32 bytes each besides their bytes. The text stays below 4 GiB (a
// listing answer is at most 64 MiB).
struct name_list {
    std::string text;
    std::vector<uint32_t> ends;

    size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view operator[](size_t i) const;
    void push_back(std::string_view name);
};

// The display of one dump or restore and what it keeps between answers.
struct progress_display {
    bool restore = false, terminal = false;
    size_t width = 80;
    // A dump's tables by position (given with -t or listed beforehand), with their row estimates
    // when listed, for the share when the catalog gave no estimate; used only when the dump's
    // table count agrees.
    name_list table_names;
    std::vector<int64_t> table_rows;

    bool quiet = false;  // no plain lines at all (the live line is drawn still)
    int seen_done = 0;
    int64_t finished_shown = 0;  // the number of the last finished table written
    int64_t rows_at_table_start = 0;
    bool pace_started = false;
    int64_t pace_start_ms = 0, pace_start_bytes = 0;
    double pace_start_fraction = 0;
    int64_t last_line_ms = 0;
};
// What to write to stderr for one answer: on a terminal the line redrawn ("\r\033[K" and the
// line); otherwise a line for each table finished since the last answer, and a line on the run
// when none was written for k_quiet_line_ms.
std::string progress_update(progress_display &d, const progress_sample &s);

// ---- the library (library.cpp) ----

// The C interface and the client calls, reached through dlopen and dlsym as any host would.
struct library {
    std::string path;  // the file that was loaded
    const char *(*version)();
    const char *(*last_error)();
    const char *(*test_connection)(const char *);
    const char *(*list_databases)(const char *);
    const char *(*list_tables)(const char *);
    void (*release_answer)();
    int32_t (*start)(const char *);
    int32_t (*status)(int32_t);
    const char *(*progress)(int32_t);
    const char *(*result)(int32_t);
    void (*cancel)(int32_t);
    void (*free)(int32_t);
    int (*connect_params)(pg_conn *, const char *const *, const char *const *);
    const char *(*ssl_attribute)(const pg_conn *, const char *);
    void (*close)(pg_conn *);
};

// Loads vintrel-relsnap.so: beside the executable, then in ../lib (and ../LIBDIR) relative to it,
// then the file named by RELSNAP_LIBRARY, then the plain name through the loader's search path.
// The library stays loaded until the process ends. On failure returns false with *error set.
bool load_library(library &lib, std::string *error);

}  // namespace cli
