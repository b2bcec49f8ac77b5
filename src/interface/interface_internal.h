// The configuration document and the answer conventions shared by the synchronous calls and the
// job calls: the parsed record and its strict reader, the JSON escaper, the last-error text, and
// the answer storage of the synchronous calls (a small static buffer, and a heap buffer for
// listings that lives until the next synchronous call).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/client.h"
#include "pg_client.h"

enum {
    CONFIG_NAME_CAP = 128,
    // A path holds as many bytes as the system takes in one (PATH_MAX with its NUL).
    CONFIG_PATH_CAP = PATH_MAX,
    // The unknown keys of a document, as the JSON array that a run's result shows.
    CONFIG_UNKNOWN_CAP = 1024,
    CONFIG_DSN_CAP = 4096,
    ERR_CAP = 512,
    // The members a failure answer takes from the server's error: its SQLSTATE, DETAIL and
    // HINT, escaped whole, with their keys.
    SERVER_MEMBERS_CAP = 6 * (sizeof(pg_error_fields) - 3) + 64,
    // The short answers: a failure answer holds an error text of at most 511 bytes escaped
    // whole (6 bytes per byte at worst) and the server's members, the connection test a version
    // of at most 63.
    SYNC_BUF_CAP = 4096 + SERVER_MEMBERS_CAP
};

// A listing answer, with its terminating NUL, is at most this long; and a listing reads at most
// this many bytes of rows, so that an endless row stream ends too.
constexpr size_t LIST_ANSWER_MAX = size_t(64) << 20;

// Names or patterns on the heap (malloc'ed; NULL when none).
struct pattern_list {
    char (*at)[CONFIG_NAME_CAP];
    int32_t count;
};

// One parsed configuration document: fixed-size texts and owned heap lists, of table names
// and of schema and table patterns. A copy shares the lists: exactly one holder calls
// config_release.
// Every text holds its value whole: the reader refuses a value that does not fit its field.
struct dump_config {
    char host[256];
    int32_t port;
    char user[128];
    char password[256];
    char database[128];
    char out_path[CONFIG_PATH_CAP];
    char (*tables)[CONFIG_NAME_CAP];  // table_count names, malloc'ed; NULL when none
    int32_t table_count;
    char (*schemas)[CONFIG_NAME_CAP];  // schema_count names or patterns, malloc'ed; NULL when none
    int32_t schema_count;
    // Patterns of what a dump leaves out: whole tables, whole schemas, the rows of tables.
    pattern_list exclude_tables, exclude_schemas, exclude_table_data;
    int32_t include_schema;
    int32_t include_data;
    int32_t include_drop;
    int32_t rows_per_insert;
    int32_t connect_timeout;  // seconds for the TCP connect and start-up (and each later wait of
                              // the synchronous calls); 0 = no limit
    int32_t lock_timeout;     // milliseconds for the dump's table locks; 0 = wait
    int32_t sync;             // flush the dump file to disk before it replaces out_path
    char compression[16];     // "none", "gzip[:LEVEL]" or "zstd[:LEVEL]"; empty means none
    // Connection security, with libpq's names and values; empty means the default.
    char sslmode[16];
    char sslrootcert[CONFIG_PATH_CAP];
    char sslcert[CONFIG_PATH_CAP];
    char sslkey[CONFIG_PATH_CAP];
    char channel_binding[16];
    char require_auth[128];
    // A restore: the script to apply to database (when no out_path is given).
    char in_path[CONFIG_PATH_CAP];
    int32_t single_transaction;  // the whole script in one transaction
    int32_t continue_on_error;   // statement by statement, going on after each error
    int32_t create_database;     // create database first; it must not exist
    int32_t bulk_settings;       // larger maintenance settings for the run, where left unset
    // A dump: how many connections read the rows (1: the session's own; more are opened beside
    // it), and the pages of one range of a large table that one of them reads at a time.
    int32_t jobs;
    int32_t chunk_pages;
    // What the server shows for every connection of the run (pg_stat_activity).
    char application_name[64];
    // A rows-only dump: each table's triggers are disabled around its rows in the script.
    int32_t disable_triggers;
    // A dump: each object's owner line, and its privileges (GRANT and REVOKE, default privileges).
    int32_t owners;
    int32_t privileges;
    // A restore: the statements that set an owner (ALTER ... OWNER TO, SET SESSION
    // AUTHORIZATION) are skipped, so that the restoring role owns everything.
    int32_t skip_owners;
    // A connection string (URI or keywords) whose settings fill the connection keys that the
    // document leaves out; wiped once read, since it may hold a password.
    char dsn[CONFIG_DSN_CAP];
    // The PG* variables, the password file and the service file fill what is still left out.
    int32_t use_environment;
    // A dump's script to an open descriptor of the host's instead of out_path, when the key
    // out_fd is given (config_given): written directly, never closed by the library.
    int32_t out_fd;
    // Which keys have their value from the document, a connection string or the environment
    // (bit i for the reader's key i), so that each source fills only what the ones before left.
    uint64_t given;
    // The top-level keys that the reader does not know, decoded and escaped, as a JSON array
    // ("" when there are none), and how many more did not fit it.
    char unknown_keys[CONFIG_UNKNOWN_CAP];
    int32_t unknown_omitted;
};

extern char g_err[ERR_CAP];
// The short answers of the synchronous calls (failures, the connection test).
extern char g_sync_buf[SYNC_BUF_CAP];

// A growing answer on the heap. Static storage of it is zero at load.
struct answer_text {
    char *data;  // NUL-terminated once anything is appended; malloc'ed
    size_t len;
    size_t cap;
};
// The latest listing answer; released when the next synchronous call begins, or by
// relsnap_release_answer.
extern answer_text g_sync_list;

// Stores text into g_err, cut to 511 bytes at a character boundary.
void set_g_err(const char *text);

// Reads a configuration document: exactly one JSON object, of which only the top-level keys
// count. 0 with the record filled. -1 when it is refused (text may be NULL): the table list is
// released, the password wiped, and why (when given) holds the reason, cut to why_cap - 1
// bytes: "invalid config json: " and what is wrong, or "out of memory". A text value that does
// not fit its field whole once decoded, or that holds a NUL, is refused, never cut.
int parse_config(const char *text, dump_config *cfg, char *why = nullptr, size_t why_cap = 0);
// Whether the document (or a source after it) gave the key a value.
bool config_given(const dump_config *cfg, const char *name);
// Stores text as the value of the document's key name unless that key already has one (from the
// document or an earlier source): 0, or -1 with "invalid config json: \"name\" from SOURCE
// must ..." in why.
// The message never repeats the text, which may be a password.
int config_fill(dump_config *cfg, const char *name, const std::string &text, const char *source,
                char *why, size_t why_cap);
// Fills the connection keys that the document left out from its dsn and, with use_environment,
// from the service file, the PG* variables and the password file, as PostgreSQL's client does.
// 0, or -1 with "invalid config json: ..." in why. The dsn is wiped either way.
int config_resolve_connection(dump_config *cfg, char *why, size_t why_cap);
// Frees every list; the record is left with no names and no patterns. Harmless when called
// again.
void config_release(dump_config *cfg);
// Appends one name (cut to CONFIG_NAME_CAP - 1 bytes: the reader refuses a longer one before);
// 0, or -1 when memory runs out.
int config_add_table(dump_config *cfg, const char *name, size_t len);
int config_add_schema(dump_config *cfg, const char *name, size_t len);
int config_add_pattern(pattern_list *list, const char *name, size_t len);
// Opens the connection of a synchronous call; releases the previous listing answer first, since
// every synchronous call begins here. 0 with the connection open; -1 with g_err set and nothing
// left open. The password in cfg is wiped either way, and its lists are released unless
// keep_lists is set and the connection is open (the caller then releases them).
int sync_connect(const char *text, pg_conn *conn, dump_config *cfg, bool keep_lists = false);
// The connection options a document asks for (time limits, security and the application name;
// not the cancel flag or keepalives, which depend on the caller). 0, or -1 with
// "invalid config json: ..." in err.
int config_connect_options(const dump_config *cfg, pg_connect_options *opts, char *err,
                           size_t cap);

// Escapes a text for a JSON string member, writing at most cap bytes with the NUL. Bytes that
// are not valid UTF-8 become U+FFFD. Stops before an escape or a character once fewer than
// seven bytes of room remain, so the output is always valid UTF-8 JSON string content.
void json_escape(const char *in, char *out, size_t cap);
// The members that a run's result gains from its document: ,"unknown_keys":[...] (and
// ,"unknown_keys_omitted":N) when it had keys the reader does not know; "" otherwise. At most
// UNKNOWN_MEMBERS_CAP bytes with the NUL.
enum { UNKNOWN_MEMBERS_CAP = CONFIG_UNKNOWN_CAP + 64 };
void unknown_keys_members(const dump_config *cfg, char *out, size_t cap);
// The members a failure answer gains from the server's error, each only when it has one:
// ,"sqlstate":"42P01","detail":"...","hint":"..."; "" for none (f NULL, or all empty). At most
// SERVER_MEMBERS_CAP bytes with the NUL.
void server_error_members(const pg_error_fields *f, char *out, size_t cap);
// The longest prefix of s[0..len) of at most max bytes that does not end inside a UTF-8
// character.
size_t utf8_cut(const char *s, size_t len, size_t max);

// Writes the failure answer {"ok":false,"error":...} with the escaped text into g_sync_buf and
// returns g_sync_buf; the server's SQLSTATE, DETAIL and HINT follow when the text is (or ends
// with) a server error this thread read.
const char *answer_failure(const char *text);
// Appends n bytes to a growing answer, keeping it NUL-terminated; 0, -1 when memory runs out,
// -2 when the answer and its NUL would pass LIST_ANSWER_MAX.
int answer_append(answer_text *a, const char *s, size_t n);
void answer_release(answer_text *a);
