// Whether a script is a dump, and whether that dump is whole: relsnap's scripts are told by their
// first line and PostgreSQL's by their header, and each kind ends with its completion line. The
// reader keeps the script's first and last bytes as they go by; a dump that does not end with its
// line, after its last statement, was cut short and is not run. Other SQL has no such line.
#include <cstring>

#include "common/script_lines.h"
#include "restore/restore_internal.h"

namespace {

const char k_incomplete[] = "script is incomplete: no completion line (cut short?)";

struct text_line {
    const uint8_t *p;
    size_t len;
};

bool blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

text_line trim(text_line l) {
    while (l.len > 0 && blank(l.p[0])) l.p++, l.len--;
    while (l.len > 0 && blank(l.p[l.len - 1])) l.len--;
    return l;
}

bool line_is(text_line l, const char *text) {
    return l.len == strlen(text) && memcmp(l.p, text, l.len) == 0;
}

bool line_starts(text_line l, const char *text) {
    size_t n = strlen(text);
    return l.len >= n && memcmp(l.p, text, n) == 0;
}

// Line `index` (0-based) of the bytes, its line feed and a carriage return before it dropped;
// false when the bytes end before it begins.
bool line_at(const uint8_t *p, size_t len, int index, text_line *out) {
    size_t at = 0;
    for (int i = 0; i < index; i++) {
        const void *nl = memchr(p + at, '\n', len - at);
        if (nl == nullptr) return false;
        at = size_t(static_cast<const uint8_t *>(nl) - p) + 1;
    }
    const void *nl = memchr(p + at, '\n', len - at);
    size_t end = nl != nullptr ? size_t(static_cast<const uint8_t *>(nl) - p) : len;
    *out = text_line{p + at, end - at};
    if (out->len > 0 && out->p[out->len - 1] == '\r') out->len--;
    return true;
}

// Reads lines back from the end, passing over blank ones: the last line not yet given.
struct lines_back {
    const uint8_t *p;
    size_t end;

    bool prev(text_line *out) {
        while (end > 0) {
            size_t start = end;
            while (start > 0 && p[start - 1] != '\n') start--;
            text_line l = trim(text_line{p + start, end - start});
            end = start > 0 ? start - 1 : 0;
            if (l.len > 0) {
                *out = l;
                return true;
            }
            if (start == 0) break;
        }
        return false;
    }
};

// PostgreSQL's dump ends with its line between two "--" lines, and may leave psql's restricted
// mode after it (\unrestrict).
bool postgresql_complete(lines_back back) {
    text_line l{};
    if (!back.prev(&l)) return false;
    if (line_starts(l, "\\unrestrict") && !back.prev(&l)) return false;
    if (!line_is(l, "--") || !back.prev(&l)) return false;
    return line_is(l, "-- PostgreSQL database dump complete") && back.prev(&l) && line_is(l, "--");
}

}  // namespace

void ends_take(script_ends *e, const uint8_t *data, size_t len) {
    if (e->head_len < SCRIPT_HEAD) {
        size_t n = len < SCRIPT_HEAD - e->head_len ? len : SCRIPT_HEAD - e->head_len;
        memcpy(e->head + e->head_len, data, n);
        e->head_len += uint32_t(n);
    }
    if (len >= SCRIPT_TAIL) {
        memcpy(e->tail, data + len - SCRIPT_TAIL, SCRIPT_TAIL);
        e->tail_len = SCRIPT_TAIL;
        return;
    }
    size_t keep = e->tail_len + len <= SCRIPT_TAIL ? e->tail_len : SCRIPT_TAIL - len;
    memmove(e->tail, e->tail + (e->tail_len - keep), keep);
    memcpy(e->tail + keep, data, len);
    e->tail_len = uint32_t(keep + len);
}

int script_kind(const script_ends *e) {
    text_line first{}, second{}, third{};
    if (!line_at(e->head, e->head_len, 0, &first)) return SCRIPT_OTHER;
    if (line_starts(first, SCRIPT_FIRST_LINE_START)) return SCRIPT_RELSNAP;
    if (line_is(first, "--") && line_at(e->head, e->head_len, 1, &second) &&
        line_is(second, "-- PostgreSQL database dump") &&
        line_at(e->head, e->head_len, 2, &third) && line_is(third, "--"))
        return SCRIPT_POSTGRESQL;
    return SCRIPT_OTHER;
}

bool script_complete(const script_ends *e) {
    lines_back back{e->tail, e->tail_len};
    text_line last{};
    switch (script_kind(e)) {
    case SCRIPT_RELSNAP: return back.prev(&last) && line_is(last, SCRIPT_COMPLETE_LINE);
    case SCRIPT_POSTGRESQL: return postgresql_complete(back);
    default: return true;
    }
}

int script_check_complete(restore_run *r) {
    // The line counts only where the lexer saw it as a comment after the last statement, not
    // inside a string or COPY rows the script was cut in.
    bool after_last = lex_between_statements(&r->lx) && !lex_in_block_comment(&r->lx);
    if (script_kind(&r->ends) == SCRIPT_OTHER || (after_last && script_complete(&r->ends)))
        return 0;
    return run_fail(r, k_incomplete);
}
