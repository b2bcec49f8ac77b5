// The configuration document, read strictly: exactly one JSON object in RFC 8259 syntax, whose
// top-level members are stored into a dump_config by the kind of their key. The whole text is
// checked before any value is taken, so a syntax fault wins over a value's; a refused document
// leaves no table list and no password behind. Keys and texts are decoded whole first: a value
// is stored as it is meant, or refused when it does not fit its field or holds a NUL.
#include <openssl/crypto.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

size_t put_utf8(char *dst, unsigned long cp) {
    auto *d = reinterpret_cast<uint8_t *>(dst);
    if (cp < 0x80) {
        d[0] = uint8_t(cp);
        return 1;
    }
    if (cp < 0x800) {
        d[0] = uint8_t(0xC0 | (cp >> 6));
        d[1] = uint8_t(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        d[0] = uint8_t(0xE0 | (cp >> 12));
        d[1] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
        d[2] = uint8_t(0x80 | (cp & 0x3F));
        return 3;
    }
    d[0] = uint8_t(0xF0 | (cp >> 18));
    d[1] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
    d[2] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
    d[3] = uint8_t(0x80 | (cp & 0x3F));
    return 4;
}

// A \u escape whose 'u' is at s[*i] (end bounds the bytes taken): writes the character and
// moves *i onto the escape's last byte; 0 when the escape is not whole there. A surrogate pair
// is one character; a lone surrogate becomes U+FFFD. U+0000 is written as the NUL byte, which
// the caller refuses: it would end the C text early and so name another path.
size_t decode_u(const uint8_t *s, size_t *i, size_t end, char *dst) {
    long cp = hex4(s, *i, end);
    if (cp < 0) return 0;
    *i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && end - *i >= 3 && s[*i + 1] == '\\' && s[*i + 2] == 'u') {
        long lo = hex4(s, *i + 2, end);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
            *i += 6;
            return put_utf8(dst, 0x10000 + ((unsigned long)(cp - 0xD800) << 10) +
                                     (unsigned long)(lo - 0xDC00));
        }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    return put_utf8(dst, (unsigned long)cp);
}

enum { TEXT_FITS, TEXT_TOO_LONG, TEXT_HOLDS_NUL };

// Decodes the raw bytes of a string between its quotes (checked valid, so every escape is
// whole) into dst, NUL-terminated: TEXT_FITS or TEXT_HOLDS_NUL with *len the decoded length, or
// TEXT_TOO_LONG when the text and its NUL need more than cap bytes (dst is then a prefix).
int decode_text(const uint8_t *s, size_t span, char *dst, size_t cap, size_t *len) {
    size_t o = 0;
    bool nul = false;
    for (size_t i = 0; i < span; i++) {
        char unit[4] = {char(s[i])};
        size_t n = 1;
        if (s[i] == '\\') {
            switch (s[++i]) {
            case 'n': unit[0] = '\n'; break;
            case 'r': unit[0] = '\r'; break;
            case 't': unit[0] = '\t'; break;
            case 'b': unit[0] = '\b'; break;
            case 'f': unit[0] = '\f'; break;
            case 'u': n = decode_u(s, &i, span, unit); break;
            default: unit[0] = char(s[i]); break;
            }
        }
        assert(n > 0);
        if (o + n >= cap) {
            dst[o] = '\0';
            return TEXT_TOO_LONG;
        }
        nul = nul || (n == 1 && unit[0] == '\0');
        memcpy(dst + o, unit, n);
        o += n;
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
    {"create_database", KIND_FLAG, offsetof(dump_config, create_database), 0},
    {"bulk_settings", KIND_FLAG, offsetof(dump_config, bulk_settings), 0},
    {"jobs", KIND_JOBS, offsetof(dump_config, jobs), 0},
    {"chunk_pages", KIND_PAGES, offsetof(dump_config, chunk_pages), 0},
    {"application_name", KIND_TEXT, offsetof(dump_config, application_name),
     sizeof(dump_config::application_name)},
    {"disable_triggers", KIND_FLAG, offsetof(dump_config, disable_triggers), 0},
};

// What each kind of key requires of its value, as the refusal says it.
const char *const k_kind_rule[] = {
    "must be a string",
    "must be an integer from 1 to 65535",
    "must be an integer",
    "must be an integer from 0 to 2147483647",
    "must be true or false",
    "must be an array of strings",
    "must be an array of strings",
    "must be an integer from 1 to 32",
    "must be an integer from 1 to 1048576",
};

constexpr size_t NO_OFFSET = SIZE_MAX;
// Nesting deeper than this (the object itself is the first level) is refused rather than
// tracked.
constexpr size_t DEPTH_MAX = 4096;

// The first fault found; what stays NULL while there is none.
struct fault {
    const char *what;
    const key_entry *key;  // the key whose value breaks its rule
    size_t at;             // offset of a syntax fault, or NO_OFFSET
    bool no_memory;
    char text[64];         // what, when it names a limit
};

// Always 0, the result of a scan that failed.
size_t fail(fault *f, const char *what, size_t at) {
    f->what = what;
    f->at = at;
    return 0;
}

// A fault at i: the text ended early, or the byte at i does not belong there.
size_t syntax(fault *f, size_t i, size_t len) {
    return i >= len ? fail(f, "the document ends early", NO_OFFSET) : fail(f, "syntax error", i);
}

size_t skip_ws(const uint8_t *s, size_t len, size_t i) {
    while (i < len && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
    return i;
}

// The offset just past the string whose opening quote is at i; 0 on a fault.
size_t string_end(const uint8_t *s, size_t len, size_t i, fault *f) {
    for (size_t j = i + 1; j < len; j++) {
        if (s[j] == '"') return j + 1;
        if (s[j] < 0x20) return fail(f, "control character in a string", j);
        if (s[j] != '\\') continue;
        if (j + 1 < len && s[j + 1] && strchr("\"\\/bfnrt", s[j + 1])) {
            j++;
        } else if (j + 1 < len && s[j + 1] == 'u' && hex4(s, j + 1, len) >= 0) {
            j += 5;
        } else {
            return fail(f, "bad escape", j);
        }
    }
    return syntax(f, len, len);
}

size_t digits_end(const uint8_t *s, size_t len, size_t i) {
    while (i < len && s[i] >= '0' && s[i] <= '9') i++;
    return i;
}

// The offset just past the number that starts at i; 0 on a fault.
size_t number_end(const uint8_t *s, size_t len, size_t i, fault *f) {
    size_t j = i < len && s[i] == '-' ? i + 1 : i;
    if (j < len && s[j] == '0') {
        j++;
    } else if (j < len && s[j] >= '1' && s[j] <= '9') {
        j = digits_end(s, len, j);
    } else {
        return fail(f, "bad number", i);
    }
    if (j < len && s[j] == '.') {
        size_t k = digits_end(s, len, j + 1);
        if (k == j + 1) return fail(f, "bad number", i);
        j = k;
    }
    if (j < len && (s[j] == 'e' || s[j] == 'E')) {
        j++;
        if (j < len && (s[j] == '+' || s[j] == '-')) j++;
        size_t k = digits_end(s, len, j);
        if (k == j) return fail(f, "bad number", i);
        j = k;
    }
    return j;
}

size_t scalar_end(const uint8_t *s, size_t len, size_t i, fault *f) {
    if (s[i] == '"') return string_end(s, len, i, f);
    if (s[i] == '-' || (s[i] >= '0' && s[i] <= '9')) return number_end(s, len, i, f);
    for (const char *word : {"true", "false", "null"}) {
        size_t n = strlen(word);
        if (len - i >= n && memcmp(s + i, word, n) == 0) return i + n;
    }
    return syntax(f, i, len);
}

// A member's key at i and its colon: the offset after the colon, the key's span in *key_end
// (its closing quote); 0 on a fault.
size_t key_end(const uint8_t *s, size_t len, size_t i, size_t *key_close, fault *f) {
    if (i >= len || s[i] != '"') return syntax(f, i, len);
    size_t j = string_end(s, len, i, f);
    if (j == 0) return 0;
    *key_close = j - 1;
    j = skip_ws(s, len, j);
    if (j >= len || s[j] != ':') return syntax(f, j, len);
    return j + 1;
}

// The offset just past the value that starts at i (after white space), nested values checked
// too, without recursion; 0 on a fault.
size_t value_end(const uint8_t *s, size_t len, size_t i, fault *f) {
    uint64_t is_object[DEPTH_MAX / 64] = {};  // bit d: the container open at depth d is an object
    size_t depth = 0, key_close;
    for (;;) {
        i = skip_ws(s, len, i);
        if (i >= len) return syntax(f, i, len);
        uint8_t c = s[i];
        if (c == '{' || c == '[') {
            if (depth == DEPTH_MAX) return fail(f, "nested too deep", i);
            uint64_t bit = uint64_t(1) << (depth % 64);
            is_object[depth / 64] = c == '{' ? is_object[depth / 64] | bit
                                             : is_object[depth / 64] & ~bit;
            depth++;
            i = skip_ws(s, len, i + 1);
            if (i < len && s[i] == (c == '{' ? '}' : ']')) {
                depth--;
                i++;
            } else {
                if (c == '{' && (i = key_end(s, len, i, &key_close, f)) == 0) return 0;
                continue;
            }
        } else if ((i = scalar_end(s, len, i, f)) == 0) {
            return 0;
        }
        // A whole value ends before i: close what it ends, or step to the next element.
        for (;;) {
            if (depth == 0) return i;
            bool object = (is_object[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1;
            i = skip_ws(s, len, i);
            if (i < len && s[i] == (object ? '}' : ']')) {
                depth--;
                i++;
                continue;
            }
            if (i >= len || s[i] != ',') return syntax(f, i, len);
            i = skip_ws(s, len, i + 1);
            if (object && (i = key_end(s, len, i, &key_close, f)) == 0) return 0;
            break;
        }
    }
}

// The integer of a number span [i, end) without fraction or exponent, saturated far beyond
// every range that a key allows; false for any other number.
bool integer_value(const uint8_t *s, size_t i, size_t end, int64_t *v) {
    bool negative = s[i] == '-';
    int64_t n = 0;
    for (size_t k = negative ? i + 1 : i; k < end; k++) {
        if (s[k] < '0' || s[k] > '9') return false;
        if (n < 1000000000000LL) n = n * 10 + (s[k] - '0');
    }
    *v = negative ? -n : n;
    return true;
}

// The port: a JSON integer, or a string of digits alone.
bool port_value(const uint8_t *s, size_t i, size_t end, int64_t *v) {
    bool quoted = s[i] == '"';
    if (quoted && (end - i < 3 || s[i + 1] == '-')) return false;
    return integer_value(s, quoted ? i + 1 : i, quoted ? end - 1 : end, v) && *v >= 1 &&
           *v <= 65535;
}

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

enum { NAMES_STORED, NAMES_NOT_STRINGS, NAMES_NO_MEMORY, NAMES_REFUSED };

// The "tables" or "schemas" array at i, checked valid, replaces its list with its names; a name
// that does not fit, or holds a NUL, is refused (NAMES_REFUSED, with the fault set).
int store_names(const uint8_t *s, size_t len, size_t i, dump_config *cfg, const key_entry *k,
                fault *f) {
    const bool schemas = k->kind == KIND_SCHEMAS;
    if (schemas) {
        free(cfg->schemas);
        cfg->schemas = nullptr;
        cfg->schema_count = 0;
    } else {
        free(cfg->tables);
        cfg->tables = nullptr;
        cfg->table_count = 0;
    }
    for (i = skip_ws(s, len, i + 1); s[i] != ']'; i = skip_ws(s, len, i + 1)) {
        if (s[i] != '"') return NAMES_NOT_STRINGS;
        size_t e = string_end(s, len, i, f), n = 0;
        char name[CONFIG_NAME_CAP];
        int text = decode_text(s + i + 1, e - i - 2, name, sizeof name, &n);
        if (text != TEXT_FITS) {
            text_refused(f, k, text, "a name", sizeof name);
            return NAMES_REFUSED;
        }
        if ((schemas ? config_add_schema(cfg, name, n) : config_add_table(cfg, name, n)) != 0)
            return NAMES_NO_MEMORY;
        // On the comma or the closing bracket.
        i = skip_ws(s, len, e);
        if (s[i] == ']') break;
    }
    return NAMES_STORED;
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

// Stores the value [i, end) of a member whose key is the span [kb, ke), compared decoded;
// unknown keys are listed and passed over. false (with the fault) when the value breaks its
// key's rule.
bool store_member(const uint8_t *s, size_t len, size_t kb, size_t ke, size_t i, size_t end,
                  dump_config *cfg, fault *f) {
    char key[CONFIG_UNKNOWN_CAP];
    size_t key_len = 0;
    int key_text = decode_text(s + kb, ke - kb, key, sizeof key, &key_len);
    const key_entry *k = nullptr;
    for (const key_entry &e : k_keys)
        if (key_text != TEXT_TOO_LONG && strlen(e.name) == key_len &&
            memcmp(key, e.name, key_len) == 0)
            k = &e;
    if (!k) {
        note_unknown(cfg, key, key_len, key_text);
        return true;
    }
    auto *field = reinterpret_cast<char *>(cfg) + k->offset;
    int64_t v = 0;
    bool ok = true;
    switch (k->kind) {
    case KIND_TEXT: {
        ok = s[i] == '"';
        size_t n = 0;
        int text = ok ? decode_text(s + i + 1, end - i - 2, field, k->cap, &n) : TEXT_FITS;
        if (text != TEXT_FITS) {
            text_refused(f, k, text, "", k->cap);
            return false;
        }
        break;
    }
    case KIND_PORT: ok = port_value(s, i, end, &v); break;
    case KIND_COUNT:
        ok = s[i] != '"' && integer_value(s, i, end, &v);
        v = v < 1 ? 1 : v > 1000 ? 1000 : v;
        break;
    case KIND_TIMEOUT:
        ok = s[i] != '"' && integer_value(s, i, end, &v) && v >= 0 && v <= INT32_MAX;
        break;
    case KIND_JOBS:
    case KIND_PAGES:
        ok = s[i] != '"' && integer_value(s, i, end, &v) && v >= 1 &&
             v <= (k->kind == KIND_JOBS ? JOBS_MAX : CHUNK_PAGES_MAX);
        break;
    case KIND_FLAG:
        ok = (end - i == 4 && memcmp(s + i, "true", 4) == 0) ||
             (end - i == 5 && memcmp(s + i, "false", 5) == 0);
        v = s[i] == 't';
        break;
    case KIND_TABLES:
    case KIND_SCHEMAS: {
        int r = s[i] == '[' ? store_names(s, len, i, cfg, k, f) : NAMES_NOT_STRINGS;
        if (r == NAMES_NO_MEMORY) {
            f->no_memory = true;
            f->what = "out of memory";
            return false;
        }
        if (r == NAMES_REFUSED) return false;
        ok = r == NAMES_STORED;
        break;
    }
    }
    if (!ok) {
        f->key = k;
        f->what = k_kind_rule[k->kind];
        f->at = NO_OFFSET;
        return false;
    }
    if (k->kind != KIND_TEXT && k->kind != KIND_TABLES && k->kind != KIND_SCHEMAS) {
        auto v32 = int32_t(v);
        memcpy(field, &v32, sizeof v32);
    }
    return true;
}

// Stores the members of the object, already checked valid, whose brace is at i; false on a
// fault.
bool read_object(const uint8_t *s, size_t len, size_t i, dump_config *cfg, fault *f) {
    // Past the brace or a member's comma, and in the end past the closing brace, where only
    // white space and the terminating NUL follow.
    for (i = skip_ws(s, len, i + 1); s[i] == '"'; i = skip_ws(s, len, i + 1)) {
        size_t key_close = 0;
        size_t value = skip_ws(s, len, key_end(s, len, i, &key_close, f));
        size_t end = value_end(s, len, value, f);
        if (!store_member(s, len, i + 1, key_close, value, end, cfg, f)) return false;
        i = skip_ws(s, len, end);
    }
    return true;
}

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
        size_t len = strlen(text);
        size_t i = skip_ws(s, len, 0);
        if (i == len)
            f.what = "empty document";
        else if (s[i] != '{')
            f.what = "not a JSON object";
        else if (size_t end = value_end(s, len, i, &f); end != 0 && skip_ws(s, len, end) != len)
            fail(&f, "text after the object", skip_ws(s, len, end));
        // Syntax first, so that a value's fault is never reported for a broken document.
        if (!f.what) read_object(s, len, i, cfg, &f);
    }
    if (!f.what) return 0;
    config_release(cfg);
    OPENSSL_cleanse(cfg->password, sizeof cfg->password);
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
