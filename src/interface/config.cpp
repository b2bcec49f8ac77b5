// The configuration document, read strictly by nlohmann-json's SAX parser: exactly one JSON
// object, whose top-level members are stored into a dump_config by the kind of their key. The
// whole text is checked before the result counts, so a syntax fault wins over a value's; a
// refused document leaves no table list and no password behind. A value is stored as it is meant,
// or refused when it does not fit its field or holds a NUL; texts keep bytes that are not UTF-8.
#include <openssl/crypto.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

// Built without exceptions and RTTI, the parser's inline code must never merge with a copy built
// with them (the command's, linked into one test program with this code): it gets a namespace of
// its own.
#define NLOHMANN_JSON_NAMESPACE nlohmann::relsnap_nothrow
#define NLOHMANN_JSON_NAMESPACE_BEGIN \
    namespace nlohmann {              \
    inline namespace relsnap_nothrow {
#define NLOHMANN_JSON_NAMESPACE_END \
    }                               \
    }
#include <nlohmann/json.hpp>

#include "interface/interface_internal.h"

namespace {

int hex_digit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a \u escape whose 'u' is at s[i]; -1 unless all four lie before end.
long hex4(const uint8_t *s, size_t i, size_t end) {
    if (end - i < 5) return -1;
    long v = 0;
    for (size_t k = 1; k <= 4; k++) {
        int d = hex_digit(s[i + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The parser takes only valid UTF-8 and whole surrogate pairs, where the document may hold any
// byte in a text (a path that is not UTF-8 reaches us raw) and a lone surrogate escape stands
// for U+FFFD. So the parser reads the document through this feed, which hands it every byte
// from 0x80 up as a stand-in character of the last 128 code points (U+10FF80 + byte - 0x80),
// an escaped one of those as the stand-ins of its four UTF-8 bytes, and a lone surrogate
// escape as \ufffd; texts are turned back byte for byte (restore_text). The feed also says how
// far the parser has read in the document itself, which places tokens and faults.
struct feed {
    const uint8_t *s;
    size_t len;
    size_t next = 0;      // the document's next byte to translate
    size_t consumed = 0;  // offset just past the document byte of the last byte handed out
    bool ended = false;   // the parser asked past the end
    bool escaped = false; // the byte at next follows a backslash that escapes it
    uint8_t out[16] = {};
    size_t from[16] = {};  // the document offset behind each byte of out
    size_t out_len = 0, out_pos = 0;

    void put(uint8_t b, size_t at) {
        out[out_len] = b;
        from[out_len++] = at;
    }
    // The stand-in for the byte b (from 0x80 up), all four of its bytes placed at at.
    void put_stand_in(uint8_t b, size_t at) {
        put(0xF4, at);
        put(0x8F, at);
        put(b >= 0xC0 ? 0xBF : 0xBE, at);
        put(uint8_t(0x80 | (b & 0x3F)), at);
    }
    // A \u escape at next that is whole: a surrogate pair as one, a lone surrogate as \ufffd.
    void translate_escape(long cp) {
        size_t at = next, span = 6;
        if (cp >= 0xD800 && cp <= 0xDBFF && len - next >= 12 && s[next + 6] == '\\' &&
            s[next + 7] == 'u') {
            long lo = hex4(s, next + 7, len);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                span = 12;
                unsigned long c = 0x10000 + ((unsigned long)(cp - 0xD800) << 10) +
                                  (unsigned long)(lo - 0xDC00);
                if (c >= 0x10FF80) {
                    // Its UTF-8 would read as a stand-in: handed out as the stand-ins of its bytes.
                    put_stand_in(0xF4, at);
                    put_stand_in(0x8F, at);
                    put_stand_in(uint8_t(0x80 | ((c >> 6) & 0x3F)), at);
                    put_stand_in(uint8_t(0x80 | (c & 0x3F)), at);
                    next += span;
                    return;
                }
            }
        }
        const bool lone = span == 6 && cp >= 0xD800 && cp <= 0xDFFF;
        for (size_t k = 0; k < span; k++)
            put(lone && k >= 2 ? uint8_t("\\ufffd"[k]) : s[next + k], next + k);
        next += span;
    }
    void fill() {
        out_len = out_pos = 0;
        uint8_t c = s[next];
        long cp = -1;
        if (!escaped && c == '\\' && next + 1 < len && s[next + 1] == 'u')
            cp = hex4(s, next + 1, len);
        if (cp >= 0) {
            translate_escape(cp);
            return;
        }
        // Outside a text a backslash is a syntax fault at once, so pairing backslashes without
        // knowing where texts begin is exact up to the first fault.
        escaped = !escaped && c == '\\';
        if (c >= 0x80)
            put_stand_in(c, next);
        else
            put(c, next);
        next++;
    }
    bool more() {
        if (out_pos < out_len || next < len) return true;
        ended = true;
        return false;
    }
    uint8_t peek() {
        if (out_pos == out_len) fill();
        return out[out_pos];
    }
    void advance() {
        peek();
        consumed = from[out_pos++] + 1;
    }
};

// The parser's input iterator over a feed; every copy reads the one feed, and the parser only
// ever compares it with the end.
struct feed_iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = char;
    feed *f;
    char operator*() const { return char(f->peek()); }
    feed_iterator &operator++() {
        f->advance();
        return *this;
    }
    bool operator!=(const feed_iterator &) const { return f->more(); }
    bool operator==(const feed_iterator &) const { return !f->more(); }
};

enum { TEXT_FITS, TEXT_TOO_LONG, TEXT_HOLDS_NUL };

// A text as the parser decoded it, with the document's own bytes put back in place of their
// stand-ins, into dst NUL-terminated: TEXT_FITS or TEXT_HOLDS_NUL with *len its length, or
// TEXT_TOO_LONG when it and its NUL need more than cap bytes.
int restore_text(const std::string &v, char *dst, size_t cap, size_t *len) {
    const auto *p = reinterpret_cast<const uint8_t *>(v.data());
    size_t o = 0;
    bool nul = false;
    for (size_t i = 0; i < v.size(); i++) {
        uint8_t b = p[i];
        if (b == 0xF4 && v.size() - i >= 4 && p[i + 1] == 0x8F && (p[i + 2] & 0xFE) == 0xBE) {
            b = uint8_t((p[i + 2] == 0xBF ? 0xC0 : 0x80) | (p[i + 3] & 0x3F));
            i += 3;
        }
        if (o + 1 >= cap) {
            dst[o] = '\0';
            return TEXT_TOO_LONG;
        }
        nul = nul || b == 0;
        dst[o++] = char(b);
    }
    dst[o] = '\0';
    *len = o;
    return nul ? TEXT_HOLDS_NUL : TEXT_FITS;
}

enum {
    KIND_TEXT,
    KIND_PORT,
    KIND_COUNT,
    KIND_TIMEOUT,
    KIND_FLAG,
    KIND_TABLES,
    KIND_SCHEMAS,
    KIND_PATTERNS,
    KIND_JOBS,
    KIND_PAGES
};

// The connections a dump may read rows on, and the pages of one range of a large table.
constexpr int64_t JOBS_MAX = 32, CHUNK_PAGES_MAX = 1048576;

struct key_entry {
    const char *name;
    int kind;
    size_t offset;
    size_t cap;  // texts only
};

const key_entry k_keys[] = {
    {"host", KIND_TEXT, offsetof(dump_config, host), sizeof(dump_config::host)},
    {"port", KIND_PORT, offsetof(dump_config, port), 0},
    {"user", KIND_TEXT, offsetof(dump_config, user), sizeof(dump_config::user)},
    {"password", KIND_TEXT, offsetof(dump_config, password), sizeof(dump_config::password)},
    {"database", KIND_TEXT, offsetof(dump_config, database), sizeof(dump_config::database)},
    {"out_path", KIND_TEXT, offsetof(dump_config, out_path), sizeof(dump_config::out_path)},
    {"tables", KIND_TABLES, 0, 0},
    {"schemas", KIND_SCHEMAS, 0, 0},
    {"exclude_tables", KIND_PATTERNS, offsetof(dump_config, exclude_tables), 0},
    {"exclude_schemas", KIND_PATTERNS, offsetof(dump_config, exclude_schemas), 0},
    {"exclude_table_data", KIND_PATTERNS, offsetof(dump_config, exclude_table_data), 0},
    {"include_schema", KIND_FLAG, offsetof(dump_config, include_schema), 0},
    {"include_data", KIND_FLAG, offsetof(dump_config, include_data), 0},
    {"include_drop", KIND_FLAG, offsetof(dump_config, include_drop), 0},
    {"rows_per_insert", KIND_COUNT, offsetof(dump_config, rows_per_insert), 0},
    {"connect_timeout", KIND_TIMEOUT, offsetof(dump_config, connect_timeout), 0},
    {"lock_timeout", KIND_TIMEOUT, offsetof(dump_config, lock_timeout), 0},
    {"sync", KIND_FLAG, offsetof(dump_config, sync), 0},
    {"compression", KIND_TEXT, offsetof(dump_config, compression),
     sizeof(dump_config::compression)},
    {"sslmode", KIND_TEXT, offsetof(dump_config, sslmode), sizeof(dump_config::sslmode)},
    {"sslrootcert", KIND_TEXT, offsetof(dump_config, sslrootcert),
     sizeof(dump_config::sslrootcert)},
    {"sslcert", KIND_TEXT, offsetof(dump_config, sslcert), sizeof(dump_config::sslcert)},
    {"sslkey", KIND_TEXT, offsetof(dump_config, sslkey), sizeof(dump_config::sslkey)},
    {"channel_binding", KIND_TEXT, offsetof(dump_config, channel_binding),
     sizeof(dump_config::channel_binding)},
    {"require_auth", KIND_TEXT, offsetof(dump_config, require_auth),
     sizeof(dump_config::require_auth)},
    {"in_path", KIND_TEXT, offsetof(dump_config, in_path), sizeof(dump_config::in_path)},
    {"single_transaction", KIND_FLAG, offsetof(dump_config, single_transaction), 0},
    {"continue_on_error", KIND_FLAG, offsetof(dump_config, continue_on_error), 0},
    {"create_database", KIND_FLAG, offsetof(dump_config, create_database), 0},
    {"bulk_settings", KIND_FLAG, offsetof(dump_config, bulk_settings), 0},
    {"jobs", KIND_JOBS, offsetof(dump_config, jobs), 0},
    {"chunk_pages", KIND_PAGES, offsetof(dump_config, chunk_pages), 0},
    {"application_name", KIND_TEXT, offsetof(dump_config, application_name),
     sizeof(dump_config::application_name)},
    {"disable_triggers", KIND_FLAG, offsetof(dump_config, disable_triggers), 0},
    {"owners", KIND_FLAG, offsetof(dump_config, owners), 0},
    {"privileges", KIND_FLAG, offsetof(dump_config, privileges), 0},
    {"skip_owners", KIND_FLAG, offsetof(dump_config, skip_owners), 0},
    {"dsn", KIND_TEXT, offsetof(dump_config, dsn), sizeof(dump_config::dsn)},
    {"use_environment", KIND_FLAG, offsetof(dump_config, use_environment), 0},
    {"out_fd", KIND_TIMEOUT, offsetof(dump_config, out_fd), 0},
};
static_assert(std::size(k_keys) <= 64, "dump_config::given has a bit per key");

bool is_secret(const key_entry *k) {
    return strcmp(k->name, "password") == 0 || strcmp(k->name, "dsn") == 0;
}

// What each kind of key requires of its value, as the refusal says it.
const char *const k_kind_rule[] = {
    "must be a string",
    "must be an integer from 1 to 65535",
    "must be an integer",
    "must be an integer from 0 to 2147483647",
    "must be true or false",
    "must be an array of strings",
    "must be an array of strings",
    "must be an array of strings",
    "must be an integer from 1 to 32",
    "must be an integer from 1 to 1048576",
};

constexpr size_t NO_OFFSET = SIZE_MAX;
// Nesting deeper than this (the object itself is the first level) is refused rather than
// tracked.
constexpr size_t DEPTH_MAX = 4096;
// Integers are held saturated far beyond every range that a key allows.
constexpr int64_t INTEGER_MAX = 1000000000000LL;

// The first fault found; what stays NULL while there is none.
struct fault {
    const char *what;
    const key_entry *key;  // the key whose value breaks its rule
    size_t at;             // offset of a syntax fault, or NO_OFFSET
    bool no_memory;
    char text[64];         // what, when it names a limit
};

// The refusal of a decoded text that is not stored: what names the value ("" for the value
// itself, else "a name"). The text never repeats the value, which may be a password.
void text_refused(fault *f, const key_entry *k, int text, const char *what, size_t cap) {
    f->key = k;
    f->at = NO_OFFSET;
    if (text == TEXT_HOLDS_NUL)
        snprintf(f->text, sizeof f->text, "holds %s%sa NUL byte", what, what[0] ? " with " : "");
    else
        snprintf(f->text, sizeof f->text, "%s%s%sis longer than %zu bytes", what[0] ? "holds " : "",
                 what, what[0] ? " that " : "", cap - 1);
    f->what = f->text;
}

// Adds a key that the reader does not know to the document's list, escaped as an answer shows
// it (a NUL as \u0000); a key that does not fit the list whole is counted instead.
void note_unknown(dump_config *cfg, const char *key, size_t len, int text) {
    char esc[6 * CONFIG_UNKNOWN_CAP + 8];
    size_t o = 0;
    for (size_t p = 0; text != TEXT_TOO_LONG;) {
        json_escape(key + p, esc + o, sizeof esc - o);
        o += strlen(esc + o);
        p += strlen(key + p);
        if (p >= len) break;
        memcpy(esc + o, "\\u0000", 6);
        o += 6;
        p++;
    }
    // The list ends in its closing bracket, which the new entry moves.
    size_t used = strlen(cfg->unknown_keys);
    size_t at = used ? used - 1 : 0;
    if (text == TEXT_TOO_LONG || at + o + 5 > sizeof cfg->unknown_keys) {
        cfg->unknown_omitted++;
        return;
    }
    snprintf(cfg->unknown_keys + at, sizeof cfg->unknown_keys - at, "%c\"%s\"]", used ? ',' : '[',
             esc);
}

// One value of a member as the parser gives it: its JSON type, and for numbers whether it is an
// integer (no fraction, no exponent) and its value, saturated at INTEGER_MAX.
enum value_type { V_NULL, V_BOOL, V_INTEGER, V_FLOAT, V_STRING, V_ARRAY, V_OBJECT };
struct value {
    value_type type;
    int64_t n;
    const std::string *text;
    bool plain;  // a string written without escapes
};

// The parser's events, kept in step with the document through the feed: the top-level members
// are stored in their order, the first value fault is kept while the rest of the text is still
// checked, and a syntax fault ends the reading. Offsets name the document's own bytes.
struct reader {
    using json = nlohmann::json;
    feed *in;
    dump_config *cfg;
    fault value_fault{nullptr, nullptr, NO_OFFSET, false, ""};
    fault syntax_fault{nullptr, nullptr, NO_OFFSET, false, ""};
    size_t depth = 0;
    size_t last_end = 0;              // offset just past the last token that had an event
    bool object_closed = false;       // the top-level object is whole
    const key_entry *member = nullptr;  // the known key whose value comes next, at depth 1
    const key_entry *names = nullptr;   // the "tables" or "schemas" array being read

    bool storing() const { return !value_fault.what; }

    // Called on each event: a number's token ends before the byte that the parser read to see
    // its end, unless the document ended there.
    void token_done(bool number = false) {
        last_end = number && !in->ended ? in->consumed - 1 : in->consumed;
    }

    void break_rule(const key_entry *k) {
        value_fault.key = k;
        value_fault.what = k_kind_rule[k->kind];
        value_fault.at = NO_OFFSET;
    }

    void store(const key_entry *k, const value &v) {
        auto *field = reinterpret_cast<char *>(cfg) + k->offset;
        int64_t n = v.n;
        bool ok = true;
        switch (k->kind) {
        case KIND_TEXT: {
            size_t len = 0;
            int text = v.type == V_STRING ? restore_text(*v.text, field, k->cap, &len) : TEXT_FITS;
            if (text != TEXT_FITS) {
                text_refused(&value_fault, k, text, "", k->cap);
                return;
            }
            ok = v.type == V_STRING;
            break;
        }
        case KIND_PORT:
            // A number, or a string of digits alone as the document writes it.
            if (v.type == V_STRING) {
                const std::string &t = *v.text;
                ok = v.plain && !t.empty();
                n = 0;
                for (size_t i = 0; ok && i < t.size(); i++) {
                    ok = t[i] >= '0' && t[i] <= '9';
                    if (n < INTEGER_MAX) n = n * 10 + (t[i] - '0');
                }
            } else {
                ok = v.type == V_INTEGER;
            }
            ok = ok && n >= 1 && n <= 65535;
            break;
        case KIND_COUNT:
            ok = v.type == V_INTEGER;
            n = n < 1 ? 1 : n > 1000 ? 1000 : n;
            break;
        case KIND_TIMEOUT: ok = v.type == V_INTEGER && n >= 0 && n <= INT32_MAX; break;
        case KIND_JOBS:
        case KIND_PAGES:
            ok = v.type == V_INTEGER && n >= 1 &&
                 n <= (k->kind == KIND_JOBS ? JOBS_MAX : CHUNK_PAGES_MAX);
            break;
        case KIND_FLAG: ok = v.type == V_BOOL; break;
        case KIND_TABLES:
        case KIND_SCHEMAS:
        case KIND_PATTERNS:
            ok = v.type == V_ARRAY;
            if (ok) {
                clear_names(k);
                names = k;
            }
            break;
        }
        if (!ok) {
            break_rule(k);
            return;
        }
        if (k->kind != KIND_TEXT && k->kind != KIND_TABLES && k->kind != KIND_SCHEMAS &&
            k->kind != KIND_PATTERNS) {
            auto v32 = int32_t(n);
            memcpy(field, &v32, sizeof v32);
        }
        cfg->given |= uint64_t(1) << (k - k_keys);
    }

    pattern_list *patterns(const key_entry *k) {
        return reinterpret_cast<pattern_list *>(reinterpret_cast<char *>(cfg) + k->offset);
    }

    void clear_names(const key_entry *k) {
        if (k->kind == KIND_PATTERNS) {
            pattern_list *l = patterns(k);
            free(l->at);
            *l = pattern_list{nullptr, 0};
        } else if (k->kind == KIND_SCHEMAS) {
            free(cfg->schemas);
            cfg->schemas = nullptr;
            cfg->schema_count = 0;
        } else {
            free(cfg->tables);
            cfg->tables = nullptr;
            cfg->table_count = 0;
        }
    }

    // One element of the names array: a string that fits, or the array's refusal.
    void add_name(const value &v) {
        const key_entry *k = names;
        if (v.type != V_STRING) {
            names = nullptr;
            break_rule(k);
            return;
        }
        char name[CONFIG_NAME_CAP];
        size_t n = 0;
        int text = restore_text(*v.text, name, sizeof name, &n);
        if (text != TEXT_FITS) {
            names = nullptr;
            text_refused(&value_fault, k, text, "a name", sizeof name);
            return;
        }
        int rc = k->kind == KIND_PATTERNS  ? config_add_pattern(patterns(k), name, n)
                 : k->kind == KIND_SCHEMAS ? config_add_schema(cfg, name, n)
                                           : config_add_table(cfg, name, n);
        if (rc != 0) {
            names = nullptr;
            value_fault.no_memory = true;
            value_fault.what = "out of memory";
        }
    }

    // A value at the current depth: a member's value at depth 1, a name at depth 2 of a names
    // array; anything deeper only nests.
    void on_value(const value &v) {
        if (!storing()) return;
        if (depth == 1 && member) {
            const key_entry *k = member;
            member = nullptr;
            store(k, v);
        } else if (depth == 2 && names) {
            add_name(v);
        }
    }

    bool scalar(value v, bool number = false) {
        token_done(number);
        on_value(v);
        return true;
    }

    bool open(value_type type) {
        if (depth == DEPTH_MAX) {
            syntax_fault.what = "nested too deep";
            syntax_fault.at = in->consumed - 1;
            return false;
        }
        token_done();
        if (depth > 0) on_value({type, 0, nullptr, false});
        depth++;
        return true;
    }

    bool close() {
        token_done();
        depth--;
        if (depth == 1) names = nullptr;
        object_closed = depth == 0;
        return true;
    }

    // The parser's interface.
    bool null() { return scalar({V_NULL, 0, nullptr, false}); }
    bool boolean(bool b) { return scalar({V_BOOL, b ? 1 : 0, nullptr, false}); }
    bool number_integer(json::number_integer_t n) {
        return scalar({V_INTEGER, n < -INTEGER_MAX ? -INTEGER_MAX : n, nullptr, false}, true);
    }
    bool number_unsigned(json::number_unsigned_t n) {
        return scalar({V_INTEGER, n > uint64_t(INTEGER_MAX) ? INTEGER_MAX : int64_t(n), nullptr,
                       false},
                      true);
    }
    // An integer beyond 64 bits comes as a float: its text tells it apart.
    bool number_float(json::number_float_t, const std::string &t) {
        bool integer = t.find_first_of(".eE") == std::string::npos;
        int64_t n = t[0] == '-' ? -INTEGER_MAX : INTEGER_MAX;
        return scalar({integer ? V_INTEGER : V_FLOAT, n, nullptr, false}, true);
    }
    bool string(std::string &t) {
        token_done();
        // The closing quote is the last byte read; without escapes the text fills the span
        // before it, opened by a quote.
        size_t close_quote = in->consumed - 1;
        bool plain = close_quote > t.size() && in->s[close_quote - t.size() - 1] == '"';
        bool secret = depth == 1 && member && is_secret(member);
        on_value({V_STRING, 0, &t, plain});
        if (secret) OPENSSL_cleanse(t.data(), t.size());
        return true;
    }
    bool binary(json::binary_t &) { return true; }
    bool start_object(size_t) { return open(V_OBJECT); }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(V_ARRAY); }
    bool end_array() { return close(); }
    bool key(std::string &t) {
        token_done();
        if (depth != 1 || !storing()) return true;
        char name[CONFIG_UNKNOWN_CAP];
        size_t n = 0;
        int text = restore_text(t, name, sizeof name, &n);
        member = nullptr;
        for (const key_entry &e : k_keys)
            if (text != TEXT_TOO_LONG && strlen(e.name) == n && memcmp(name, e.name, n) == 0)
                member = &e;
        if (!member) note_unknown(cfg, name, n, text);
        return true;
    }
    bool parse_error(size_t, const std::string &, const nlohmann::json::exception &e) {
        syntax(e);
        return false;
    }

    // The offset of the token that the parser stopped on: the first byte after the last token
    // with an event, past the colon or comma that may lie between.
    size_t token_start() const {
        size_t i = skip_ws(last_end);
        if (i < in->len && (in->s[i] == ':' || in->s[i] == ',') && in->consumed != i + 1)
            i = skip_ws(i + 1);
        return i;
    }
    size_t skip_ws(size_t i) const {
        while (i < in->len && (in->s[i] == ' ' || in->s[i] == '\t' || in->s[i] == '\n' ||
                               in->s[i] == '\r'))
            i++;
        return i;
    }

    // The parser's fault, as this reader words it. Its message reads "syntax error while
    // parsing <what it expected> - " and then either the scanner's own text or "unexpected" and
    // the token: only those parts are looked at, since what follows may quote the document. The
    // scanner's text counts where a value may begin, or a key's string; anywhere else the token
    // that begins there is out of place whatever it holds.
    void syntax(const nlohmann::json::exception &e) {
        fault &f = syntax_fault;
        // The offset of the byte the scanner stopped on (the end, when it ran out).
        size_t stop = in->ended ? in->len : in->consumed - 1;
        if (object_closed) {
            f.what = "text after the object";
            f.at = skip_ws(last_end);
            return;
        }
        const char *m = strstr(e.what(), " - ");
        const char *why = m ? m + 3 : "";
        auto is = [why](const char *text) { return strncmp(why, text, strlen(text)) == 0; };
        const char *context = strstr(e.what(), "while parsing ");
        auto in_context = [context](const char *text) {
            return context && strncmp(context + 14, text, strlen(text)) == 0;
        };
        f.at = token_start();
        bool scanned = in_context("value - ") ||
                       (in_context("object key - ") && f.at < in->len && in->s[f.at] == '"');
        if (f.at >= in->len || is("unexpected end of input") ||
            (scanned && is("invalid string: missing closing quote"))) {
            f.what = "the document ends early";
            f.at = NO_OFFSET;
        } else if (e.id == 406) {
            f.what = "number out of range";
        } else if (!scanned) {
            f.what = "syntax error";
        } else if (is("invalid number")) {
            f.what = "bad number";
        } else if (is("invalid string: control character")) {
            f.what = "control character in a string";
            f.at = stop;
        } else if (is("invalid string: forbidden character after backslash") ||
                   is("invalid string: '\\u' must be followed") || is("invalid string: surrogate")) {
            // An escape that is not one: at its backslash, the last before the byte at fault.
            f.what = "bad escape";
            f.at = stop;
            while (f.at > 0 && in->s[--f.at] != '\\') {}
        } else if (is("invalid string:")) {
            f.what = "syntax error";
            f.at = stop;
        } else {
            f.what = "syntax error";
        }
    }
};

void set_defaults(dump_config *cfg) {
    memset(cfg, 0, sizeof *cfg);
    memcpy(cfg->host, "127.0.0.1", sizeof "127.0.0.1");
    cfg->port = 5432;
    cfg->include_schema = 1;
    cfg->include_data = 1;
    cfg->include_drop = 0;
    cfg->rows_per_insert = 100;
    cfg->connect_timeout = 30;
    cfg->lock_timeout = 0;
    cfg->sync = 1;
    cfg->single_transaction = 1;
    cfg->create_database = 0;
    cfg->bulk_settings = 1;
    cfg->jobs = 1;
    cfg->chunk_pages = 1024;
    memcpy(cfg->application_name, "relsnap", sizeof "relsnap");
}

}  // namespace

void config_release(dump_config *cfg) {
    free(cfg->tables);
    cfg->tables = nullptr;
    cfg->table_count = 0;
    free(cfg->schemas);
    cfg->schemas = nullptr;
    cfg->schema_count = 0;
    for (pattern_list *l : {&cfg->exclude_tables, &cfg->exclude_schemas, &cfg->exclude_table_data}) {
        free(l->at);
        *l = pattern_list{nullptr, 0};
    }
}

namespace {

// Grown in powers of two from 16, so the capacity follows from the count alone.
int add_name(char (**list)[CONFIG_NAME_CAP], int32_t *count, const char *name, size_t len) {
    int32_t n = *count;
    if (n >= 16 && (n & (n - 1)) == 0) {
        void *grown = realloc(*list, size_t(n) * 2 * CONFIG_NAME_CAP);
        if (!grown) return -1;
        *list = static_cast<char(*)[CONFIG_NAME_CAP]>(grown);
    } else if (n == 0) {
        *list = static_cast<char(*)[CONFIG_NAME_CAP]>(malloc(16 * CONFIG_NAME_CAP));
        if (!*list) return -1;
    }
    if (len > CONFIG_NAME_CAP - 1) len = CONFIG_NAME_CAP - 1;
    memcpy((*list)[n], name, len);
    (*list)[n][len] = '\0';
    *count = n + 1;
    return 0;
}

}  // namespace

int config_add_table(dump_config *cfg, const char *name, size_t len) {
    return add_name(&cfg->tables, &cfg->table_count, name, len);
}

int config_add_schema(dump_config *cfg, const char *name, size_t len) {
    return add_name(&cfg->schemas, &cfg->schema_count, name, len);
}

bool config_given(const dump_config *cfg, const char *name) {
    size_t i = 0;
    while (i < std::size(k_keys) && strcmp(k_keys[i].name, name) != 0) i++;
    assert(i < std::size(k_keys));
    return (cfg->given & (uint64_t(1) << i)) != 0;
}

int config_fill(dump_config *cfg, const char *name, const std::string &text, const char *source,
                char *why, size_t why_cap) {
    size_t i = 0;
    while (i < std::size(k_keys) && strcmp(k_keys[i].name, name) != 0) i++;
    assert(i < std::size(k_keys));
    const key_entry *k = &k_keys[i];
    if (cfg->given & (uint64_t(1) << i)) return 0;
    auto *field = reinterpret_cast<char *>(cfg) + k->offset;
    const char *rule = nullptr;
    char limit[64];
    if (k->kind == KIND_TEXT) {
        if (text.size() >= k->cap) {
            snprintf(limit, sizeof limit, "is longer than %zu bytes", k->cap - 1);
            rule = limit;
        } else if (text.find('\0') != std::string::npos) {
            rule = "holds a NUL byte";
        } else {
            memcpy(field, text.c_str(), text.size() + 1);
        }
    } else {
        // A port or a number of seconds, written in digits alone.
        assert(k->kind == KIND_PORT || k->kind == KIND_TIMEOUT);
        int64_t n = 0;
        bool ok = !text.empty();
        for (char c : text) {
            ok = ok && c >= '0' && c <= '9';
            if (ok && n < INTEGER_MAX) n = n * 10 + (c - '0');
        }
        ok = ok && (k->kind == KIND_PORT ? n >= 1 && n <= 65535 : n <= INT32_MAX);
        if (ok) {
            auto v32 = int32_t(n);
            memcpy(field, &v32, sizeof v32);
        } else {
            rule = k_kind_rule[k->kind];
        }
    }
    if (rule) {
        if (why && why_cap > 0)
            snprintf(why, why_cap, "invalid config json: \"%s\" from %s %s", name, source, rule);
        return -1;
    }
    cfg->given |= uint64_t(1) << i;
    return 0;
}

int config_add_pattern(pattern_list *list, const char *name, size_t len) {
    return add_name(&list->at, &list->count, name, len);
}

void unknown_keys_members(const dump_config *cfg, char *out, size_t cap) {
    out[0] = '\0';
    if (!cfg->unknown_keys[0] && cfg->unknown_omitted == 0) return;
    int n = snprintf(out, cap, ",\"unknown_keys\":%s",
                     cfg->unknown_keys[0] ? cfg->unknown_keys : "[]");
    if (cfg->unknown_omitted > 0 && n > 0 && size_t(n) < cap)
        snprintf(out + n, cap - size_t(n), ",\"unknown_keys_omitted\":%d",
                 int(cfg->unknown_omitted));
}

int parse_config(const char *text, dump_config *cfg, char *why, size_t why_cap) {
    set_defaults(cfg);
    fault f = {nullptr, nullptr, NO_OFFSET, false, ""};
    if (!text) {
        f.what = "no document";
    } else {
        const auto *s = reinterpret_cast<const uint8_t *>(text);
        size_t len = strlen(text), i = 0;
        while (i < len && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
        if (i == len) {
            f.what = "empty document";
        } else if (s[i] != '{') {
            f.what = "not a JSON object";
        } else {
            feed in{s, len};
            reader r{&in, cfg};
            feed_iterator it{&in};
            bool parsed = nlohmann::json::sax_parse(it, it, &r);
            // Syntax first, so that a value's fault is never reported for a broken document.
            if (r.syntax_fault.what)
                f = r.syntax_fault;
            else if (!parsed)
                f = {"syntax error", nullptr, in.consumed, false, ""};
            else if (r.value_fault.what)
                f = r.value_fault;
            // A worded fault names its own text: the copy's, once the reader is gone.
            if (f.what == r.value_fault.text || f.what == r.syntax_fault.text) f.what = f.text;
        }
    }
    if (!f.what && config_resolve_connection(cfg, why, why_cap) == 0) return 0;
    config_release(cfg);
    OPENSSL_cleanse(cfg->password, sizeof cfg->password);
    OPENSSL_cleanse(cfg->dsn, sizeof cfg->dsn);
    if (!f.what) return -1;
    if (why && why_cap > 0) {
        if (f.no_memory)
            snprintf(why, why_cap, "out of memory");
        else if (f.key)
            snprintf(why, why_cap, "invalid config json: \"%s\" %s", f.key->name, f.what);
        else if (f.at != NO_OFFSET)
            snprintf(why, why_cap, "invalid config json: %s at offset %zu", f.what, f.at);
        else
            snprintf(why, why_cap, "invalid config json: %s", f.what);
    }
    return -1;
}
