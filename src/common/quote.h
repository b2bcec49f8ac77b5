// The one quoting of names and literals in SQL text, for queries and scripts alike. A name goes
// between double quotes with each double quote doubled. A literal goes between single quotes
// with each single quote doubled; one that holds a backslash takes the E'' form with backslashes
// doubled too, so that it reads the same whatever standard_conforming_strings is. A value of a
// script that sets standard_conforming_strings on doubles its single quotes only.
// Two entry points over the one rule: into a bounded char buffer, and through an appender.
#pragma once

#include <stddef.h>
#include <string.h>

// --- into a bounded buffer ---
// NUL-terminated into out and cut to cap - 1 bytes (the engine's buffers hold any name it can
// meet whole).
void sql_ident(char *out, size_t cap, const char *name);
void sql_literal(char *out, size_t cap, const char *text);

// --- through an appender ---
// append(const char *bytes, size_t len) returns 0, or non-zero to stop; the quoting then returns
// -1 (else 0). Runs between the bytes that are doubled go to append whole.

// Whether the quoting writes c twice between the marks `mark`.
inline bool quote_doubles(char c, char mark, bool backslashes) {
    return c == mark || (backslashes && c == '\\');
}

// Whether a literal takes the E'' form.
inline bool quote_e_form(const char *text) { return strchr(text, '\\') != nullptr; }

// The first byte of [p, end) that quote_doubles, or end.
inline const char *quote_next_doubled(const char *p, const char *end, char mark, bool backslashes) {
    if (!backslashes) {
        const void *q = memchr(p, mark, size_t(end - p));
        return q ? static_cast<const char *>(q) : end;
    }
    while (p < end && !quote_doubles(*p, mark, backslashes)) p++;
    return p;
}

// open, then p[0..n) with its doubled bytes, then mark. Each run after a doubled byte starts
// with that byte again, which writes it twice.
template <class Append>
int quote_between(Append &append, const char *open, const char *p, size_t n, char mark,
                  bool backslashes) {
    const char *end = p + n, *q;
    if (append(open, strlen(open))) return -1;
    for (const char *scan = p; (q = quote_next_doubled(scan, end, mark, backslashes)) != end;
         scan = q + 1) {
        if (append(p, size_t(q + 1 - p))) return -1;
        p = q;
    }
    if (append(p, size_t(end - p)) || append(&mark, 1)) return -1;
    return 0;
}

template <class Append>
int quote_ident(Append &&append, const char *name) {
    return quote_between(append, "\"", name, strlen(name), '"', false);
}

template <class Append>
int quote_literal(Append &&append, const char *text) {
    bool e_form = quote_e_form(text);
    return quote_between(append, e_form ? "E'" : "'", text, strlen(text), '\'', e_form);
}

// A value of n bytes (not NUL-terminated) for a script with standard_conforming_strings on.
template <class Append>
int quote_value(Append &&append, const char *p, size_t n) {
    return quote_between(append, "'", p, n, '\'', false);
}
