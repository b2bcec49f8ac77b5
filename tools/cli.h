// The pieces of the relsnap command-line host that need no library: the JSON reader and the
// configuration-string writer, the password file, the command line and its resolution against
// the environment, and the human-readable formats. main() in relsnap.cpp joins them to the
// library that library.cpp loads. Everything lives in namespace cli so that the test programs,
// which also link the library's internals, see no clash of names.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// ---- JSON (json.cpp) ----

struct json_value {
    enum kind_t { null_v, bool_v, number_v, string_v, array_v, object_v };
    kind_t kind = null_v;
    bool boolean = false;
    std::string text;  // a string's bytes after unescaping, or a number's literal text
    std::vector<json_value> items;
    std::vector<std::pair<std::string, json_value>> members;

    // The member named key of an object, or null when absent or not an object.
    const json_value *get(std::string_view key) const;
    // A number member as a 64-bit integer (its integer part), def when absent or not a number.
    int64_t int_of(std::string_view key, int64_t def = 0) const;
    // A string member's bytes, def when absent or not a string.
    std::string str_of(std::string_view key, const std::string &def = "") const;
    bool bool_of(std::string_view key, bool def = false) const;
};

// Parses one complete JSON text (white space around it allowed). On failure returns false and,
// when error is given, says where.
bool json_parse(std::string_view text, json_value &out, std::string *error = nullptr);

// A quoted string member value for the library's configuration document, in strict JSON: " and
// \ escaped, control bytes as their short escapes or \u00XX, every other byte (UTF-8 included)
// as it is. The library decodes these back to the same bytes.
std::string config_string(std::string_view bytes);

// ---- password file (pgpass.cpp) ----

struct pgpass_key {
    std::string host, port, database, user;
};

// The password of the first line of a password file that matches the key (fields
// hostname:port:database:username:password, * matching anything, \: and \\ escapes, # comments).
std::optional<std::string> pgpass_find(std::istream &in, const pgpass_key &key);

// Reads the file at path. A missing file gives nothing silently; a file that is not a plain file
// or that is readable by group or others is ignored with a warning in *warning.
std::optional<std::string> pgpass_lookup(const std::string &path, const pgpass_key &key,
                                         std::string *warning);

// ---- command line (options.cpp) ----

struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class command { none, test, databases, tables, dump };

struct options {
    command cmd = command::none;
    bool help = false, version = false, json = false;
    bool prompt = false;  // -W; -w clears it again, the last of the two wins
    std::optional<std::string> host, port, user, dbname;
    // dump only
    std::optional<std::string> file, rows_per_insert, lock_wait_timeout;
    std::vector<std::string> tables, schemas;
    bool clean = false, schema_only = false, data_only = false, no_sync = false;
};

// Parses argv in the manner of getopt_long with permutation: options may stand before or after
// the command; short options may be bundled; values as -pVALUE, -p VALUE, --port=VALUE or
// --port VALUE; "--" ends the options. Throws usage_error.
options parse_args(const std::vector<std::string> &args);

// The settings of one run after flags, environment and defaults have been applied.
struct settings {
    std::string host;
    int port = 5432;
    std::string user;
    std::string database;  // empty: let the library pick its default (postgres)
    std::optional<int> connect_timeout;  // seconds, 0 = no limit; unset: the library's default
    // dump only
    std::string out_path;
    std::vector<std::string> tables, schemas;
    bool include_schema = true, include_data = true, include_drop = false;
    int rows_per_insert = 100;
    std::optional<int> lock_timeout;  // milliseconds, 0 = wait; unset: the library's default
    bool sync = true;
};

// Where the resolver reads the environment and the OS user name; replaced in the unit tests.
struct environment {
    std::function<const char *(const char *)> getenv;
    std::function<std::string()> os_user;
};
environment process_environment();

// Applies flag > environment > default and checks every value the library would otherwise
// take wrongly or refuse (port text and range, rows per insert, timeouts, exclusive options,
// lengths). Throws usage_error.
settings resolve(const options &opt, const environment &env);

// Throws usage_error when value, written into the configuration document, would not fit the
// library's field of field_capacity bytes (NUL included).
void check_length(const std::string &what, const std::string &value, size_t field_capacity);

// The password file's path: PGPASSFILE, else ~/.pgpass (HOME, else the passwd entry).
std::string pgpass_path(const environment &env);

// The configuration document for the settings; password is left out when empty.
std::string config_document(const settings &s, const std::string &password, bool for_dump);

// ---- formats (format.cpp) ----

std::string human_bytes(int64_t bytes);     // 512 B, 1.5 KiB, 12.0 MiB
std::string human_duration(int64_t ms);     // 0.4 s, 12.3 s, 2:05, 1:02:05
// The text made safe for a terminal: each control byte (0x00-0x1f, 0x7f), each byte of a C1
// control (U+0080-U+009F in UTF-8) and each byte that is not part of valid UTF-8 as \xHH with
// lower-case hex digits, a backslash as \\, everything else as it is.
std::string terminal_text(std::string_view s);
// Display width of a UTF-8 text: one column per code point (continuation bytes count nothing).
size_t display_width(std::string_view s);
// The text cut to at most width columns, with "..." at its end when cut.
std::string fit_width(std::string_view s, size_t width);

struct progress_view {
    int tables_done = 0, tables_total = 0;
    std::string table;
    int64_t rows = 0, bytes = 0, elapsed_ms = 0;
    double fraction = 0;  // 0..1, for the bar
};
// The live progress line, at most width columns, without \r or a line end.
std::string progress_line(const progress_view &p, size_t width);

// ---- the library (library.cpp) ----

// The C interface, reached through dlopen and dlsym as any host would reach it.
struct library {
    std::string path;  // the file that was loaded
    const char *(*version)();
    const char *(*last_error)();
    const char *(*test_connection)(const char *);
    const char *(*list_databases)(const char *);
    const char *(*list_tables)(const char *);
    int32_t (*start)(const char *);
    int32_t (*status)(int32_t);
    const char *(*progress)(int32_t);
    const char *(*result)(int32_t);
    void (*cancel)(int32_t);
    void (*free)(int32_t);
};

// Loads vintrel-relsnap.so: beside the executable, then in ../lib (and ../LIBDIR) relative to it,
// then the file named by RELSNAP_LIBRARY, then the plain name through the loader's search path.
// The library stays loaded until the process ends. On failure returns false with *error set.
bool load_library(library &lib, std::string *error);

}  // namespace cli
