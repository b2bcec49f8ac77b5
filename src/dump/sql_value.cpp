// SQL literals: one column value of a result row as a literal of the script, chosen by the
// column's type OID, and the quoting of names for query and script text. Values are written
// straight from the received message; the script runs with standard_conforming_strings on, so
// inside a quoted value only single quotes are doubled. Nothing here allocates.
#include "dump/dump_internal.h"

int oid_numeric(uint32_t oid) {
    return oid == 20 || oid == 21 || oid == 23 || oid == 26 || oid == 700 || oid == 701 ||
           oid == 1700;
}
int oid_bool(uint32_t oid) { return oid == 16; }
int oid_bytea(uint32_t oid) { return oid == 17; }

// NaN, Infinity and -Infinity of the float and numeric types: unquoted they would read as names.
// A float's -0 too: unquoted it reads as the integer 0 negated, which loses the sign.
static bool is_special_number(const char *p, uint64_t n) {
    return p[0] == 'N' || p[0] == 'I' || (p[0] == '-' && n > 1 && p[1] == 'I') ||
           (n == 2 && p[0] == '-' && p[1] == '0');
}

static int put_quoted_raw(dump_writer *w, const char *p, uint64_t n) {
    if (dw_append(w, "'", 1) || dw_append(w, p, n)) return -1;
    return dw_append(w, "'", 1);
}

// Copies runs between quotes in bulk; each run after a quote starts with that quote again, which
// doubles it.
static int put_quoted_text(dump_writer *w, const char *p, uint64_t n) {
    const char *end = p + n, *scan = p, *q;
    if (dw_append(w, "'", 1)) return -1;
    while ((q = static_cast<const char *>(memchr(scan, '\'', size_t(end - scan)))) != nullptr) {
        if (dw_append(w, p, size_t(q + 1 - p))) return -1;
        p = q;
        scan = q + 1;
    }
    if (dw_append(w, p, size_t(end - p))) return -1;
    return dw_append(w, "'", 1);
}

int dw_sql_value(dump_writer *w, const pg_value *value, uint32_t oid) {
    const char *p = value->data;
    uint64_t n = value->len;
    if (!p) return dw_append(w, "NULL", 4);
    if (oid_numeric(oid)) {
        if (n == 0) return dw_append(w, "NULL", 4);
        if (is_special_number(p, n)) return put_quoted_raw(w, p, n);
        return dw_append(w, p, n);
    }
    if (oid_bool(oid)) return n > 0 && p[0] == 't' ? dw_append(w, "true", 4) : dw_append(w, "false", 5);
    if (oid_bytea(oid)) return put_quoted_raw(w, p, n);
    return put_quoted_text(w, p, n);
}

void sql_ident(char *out, size_t cap, const char *name) {
    size_t o = 0;
    if (cap < 3) {
        if (cap) out[0] = '\0';
        return;
    }
    out[o++] = '"';
    for (const char *c = name; *c && o + 3 < cap; c++) {
        if (*c == '"') out[o++] = '"';
        out[o++] = *c;
    }
    out[o++] = '"';
    out[o] = '\0';
}

void sql_literal(char *out, size_t cap, const char *text) {
    size_t o = 0;
    if (cap < 4) {
        if (cap) out[0] = '\0';
        return;
    }
    bool e_form = strchr(text, '\\') != nullptr;
    if (e_form) out[o++] = 'E';
    out[o++] = '\'';
    for (const char *c = text; *c && o + 3 < cap; c++) {
        if (*c == '\'' || (e_form && *c == '\\')) out[o++] = *c;
        out[o++] = *c;
    }
    out[o++] = '\'';
    out[o] = '\0';
}
