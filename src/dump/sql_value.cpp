// SQL literals: one column value of a result row as a literal of the script, chosen by the
// column's type OID. Values are written straight from the received message; the script runs with
// standard_conforming_strings on, so inside a quoted value only single quotes are doubled.
// Nothing here allocates.
#include "common/quote.h"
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

static int put_quoted_text(dump_writer *w, const char *p, uint64_t n) {
    return quote_value([w](const char *bytes, size_t len) { return dw_append(w, bytes, len); }, p,
                       size_t(n));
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
