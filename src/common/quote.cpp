// The bounded entry points of the SQL quoting (common/quote.h): the same rule as the appending
// ones, written byte by byte into a caller's buffer, each doubled byte whole or not at all.
#include "common/quote.h"

namespace {

// mark, the text with its doubled bytes, mark, NUL; cut where a byte (doubled or not), the
// closing mark and the NUL would no longer fit. cap is at least 4 (3 for a name).
void quote_bounded(char *out, size_t cap, const char *text, char mark, bool e_form) {
    size_t o = 0;
    if (e_form) out[o++] = 'E';
    out[o++] = mark;
    for (const char *c = text; *c && o + 3 < cap; c++) {
        if (quote_doubles(*c, mark, e_form)) out[o++] = *c;
        out[o++] = *c;
    }
    out[o++] = mark;
    out[o] = '\0';
}

} // namespace

void sql_ident(char *out, size_t cap, const char *name) {
    if (cap < 3) {
        if (cap) out[0] = '\0';
        return;
    }
    quote_bounded(out, cap, name, '"', false);
}

void sql_literal(char *out, size_t cap, const char *text) {
    if (cap < 4) {
        if (cap) out[0] = '\0';
        return;
    }
    quote_bounded(out, cap, text, '\'', quote_e_form(text));
}
