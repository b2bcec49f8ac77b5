// The configuration document: jsmn tokens walked into a dump_config of fixed texts. Only a
// document that does not tokenise, or is not an object, is rejected; every value is cut to its
// field, and unescaping never makes a value longer than the raw bytes it was taken from.
#define JSMN_STATIC
#include <jsmn.h>

#include <climits>
#include <cstdlib>
#include <cstring>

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
// is one character; a lone surrogate, and U+0000 (which would end the C text early and so
// silently change a name or a path), become U+FFFD.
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
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    return put_utf8(dst, (unsigned long)cp);
}

struct key_entry {
    const char *name;
    int kind;  // 0 text, 1 integer, 2 flag
    size_t offset;
    size_t cap_or_default;
};

enum { KIND_TEXT, KIND_INT, KIND_FLAG };

const key_entry k_keys[] = {
    {"host", KIND_TEXT, offsetof(dump_config, host), sizeof(dump_config::host)},
    {"port", KIND_INT, offsetof(dump_config, port), 5432},
    {"user", KIND_TEXT, offsetof(dump_config, user), sizeof(dump_config::user)},
    {"password", KIND_TEXT, offsetof(dump_config, password), sizeof(dump_config::password)},
    {"database", KIND_TEXT, offsetof(dump_config, database), sizeof(dump_config::database)},
    {"out_path", KIND_TEXT, offsetof(dump_config, out_path), sizeof(dump_config::out_path)},
    {"include_schema", KIND_FLAG, offsetof(dump_config, include_schema), 1},
    {"include_data", KIND_FLAG, offsetof(dump_config, include_data), 1},
    {"include_drop", KIND_FLAG, offsetof(dump_config, include_drop), 0},
    {"rows_per_insert", KIND_INT, offsetof(dump_config, rows_per_insert), 100},
    {"connect_timeout", KIND_INT, offsetof(dump_config, connect_timeout), 30},
    {"lock_timeout", KIND_INT, offsetof(dump_config, lock_timeout), 0},
    {"sync", KIND_FLAG, offsetof(dump_config, sync), 1},
    {"in_path", KIND_TEXT, offsetof(dump_config, in_path), sizeof(dump_config::in_path)},
    {"single_transaction", KIND_FLAG, offsetof(dump_config, single_transaction), 1},
    {"create_database", KIND_FLAG, offsetof(dump_config, create_database), 0},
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
}

// Stores the value token of a known key; false when the key is not in the table.
bool store_known(const char *text, const jsmntok_t *key, const jsmntok_t *value,
                 dump_config *cfg) {
    auto *base = reinterpret_cast<char *>(cfg);
    for (const key_entry &k : k_keys) {
        if (!tok_eq(text, key, k.name)) continue;
        auto *field = base + k.offset;
        if (k.kind == KIND_TEXT) {
            tok_copy(text, value, field, k.cap_or_default);
        } else {
            int def = int(k.cap_or_default);
            int32_t v = k.kind == KIND_INT ? tok_int(text, value, def) : tok_bool(text, value, def);
            memcpy(field, &v, sizeof v);
        }
        return true;
    }
    return false;
}

// The "tables" array whose token is at a: stores its string elements, returns the index of the
// first token after the array.
int store_tables(const char *text, const jsmntok_t *toks, int n, int a, dump_config *cfg) {
    int j = a + 1;
    for (int e = 0; e < toks[a].size && j < n; e++) {
        if (toks[j].type == JSMN_STRING) {
            char name[CONFIG_NAME_CAP];
            tok_copy(text, &toks[j], name, sizeof name);
            config_add_table(cfg, name, strlen(name));
        }
        j = tok_skip(toks, n, j);
    }
    return j;
}

}  // namespace

void config_release(dump_config *cfg) {
    free(cfg->tables);
    cfg->tables = nullptr;
    cfg->table_count = 0;
}

int config_add_table(dump_config *cfg, const char *name, size_t len) {
    int32_t n = cfg->table_count;
    // Grown in powers of two from 16, so the capacity follows from the count alone.
    if (n >= 16 && (n & (n - 1)) == 0) {
        void *grown = realloc(cfg->tables, size_t(n) * 2 * CONFIG_NAME_CAP);
        if (!grown) return -1;
        cfg->tables = static_cast<char(*)[CONFIG_NAME_CAP]>(grown);
    } else if (n == 0) {
        cfg->tables = static_cast<char(*)[CONFIG_NAME_CAP]>(malloc(16 * CONFIG_NAME_CAP));
        if (!cfg->tables) return -1;
    }
    if (len > CONFIG_NAME_CAP - 1) len = CONFIG_NAME_CAP - 1;
    memcpy(cfg->tables[n], name, len);
    cfg->tables[n][len] = '\0';
    cfg->table_count = n + 1;
    return 0;
}

int tok_eq(const char *text, const jsmntok_t *tok, const char *name) {
    if (tok->type != JSMN_STRING) return 0;
    size_t len = size_t(tok->end - tok->start);
    return strlen(name) == len && memcmp(text + tok->start, name, len) == 0;
}

void tok_copy(const char *text, const jsmntok_t *tok, char *dst, size_t cap) {
    if (cap == 0) return;
    const auto *s = reinterpret_cast<const uint8_t *>(text + tok->start);
    size_t span = size_t(tok->end - tok->start);
    size_t end = span < cap - 1 ? span : cap - 1;
    size_t o = 0;
    for (size_t i = 0; i < end; i++) {
        if (s[i] != '\\' || i + 1 == end) {
            dst[o++] = char(s[i]);
            continue;
        }
        i++;
        switch (s[i]) {
        case 'n': dst[o++] = '\n'; break;
        case 'r': dst[o++] = '\r'; break;
        case 't': dst[o++] = '\t'; break;
        case 'b': dst[o++] = '\b'; break;
        case 'f': dst[o++] = '\f'; break;
        case 'u': {
            // An escape cut by the capacity is kept as the letter and its digits.
            size_t w = decode_u(s, &i, end, dst + o);
            if (w)
                o += w;
            else
                dst[o++] = 'u';
            break;
        }
        default: dst[o++] = char(s[i]); break;
        }
    }
    dst[o] = '\0';
}

int tok_int(const char *text, const jsmntok_t *tok, int def) {
    size_t span = size_t(tok->end - tok->start);
    if (span >= 32) return def;
    const char *p = text + tok->start;
    const char *e = p + span;
    while (p < e && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
    bool neg = false;
    if (p < e && (*p == '+' || *p == '-')) neg = *p++ == '-';
    // Out-of-range numbers saturate at the limits of int instead of overflowing.
    long long v = 0;
    for (; p < e && *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
    }
    if (neg) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    return int(v);
}

int tok_bool(const char *text, const jsmntok_t *tok, int def) {
    size_t span = size_t(tok->end - tok->start);
    const char *p = text + tok->start;
    if (span == 4 && memcmp(p, "true", 4) == 0) return 1;
    if (span == 5 && memcmp(p, "false", 5) == 0) return 0;
    return def;
}

int tok_skip(const jsmntok_t *toks, int n, int j) {
    if (j >= n) return n;
    int end = toks[j].end;
    int k = j + 1;
    while (k < n && toks[k].start < end && toks[k].end <= end) k++;
    return k;
}

int parse_config(const char *text, dump_config *cfg) {
    set_defaults(cfg);
    jsmn_parser parser;
    jsmntok_t toks[CONFIG_TOKENS];
    jsmn_init(&parser);
    int n = jsmn_parse(&parser, text, strlen(text), toks, CONFIG_TOKENS);
    if (n <= 0 || toks[0].type != JSMN_OBJECT) return -1;
    int i = 1;
    while (i < n) {
        if (toks[i].type != JSMN_STRING) {
            i++;
            continue;
        }
        if (i + 1 == n) break;
        if (store_known(text, &toks[i], &toks[i + 1], cfg)) {
            i += 2;
        } else if (tok_eq(text, &toks[i], "tables")) {
            i = toks[i + 1].type == JSMN_ARRAY ? store_tables(text, toks, n, i + 1, cfg) : i + 2;
        } else {
            i = tok_skip(toks, n, i + 1);
        }
    }
    if (cfg->rows_per_insert < 1) cfg->rows_per_insert = 1;
    if (cfg->rows_per_insert > 1000) cfg->rows_per_insert = 1000;
    return 0;
}
