// The growable heap text of statements whose size comes from the catalog, and the quoting of
// names and literals into it. It doubles its room, keeps a NUL after the last byte, and leaves
// itself untouched when memory runs out, so that the caller's one release covers every path.
#include <cstdlib>

#include "dump/dump_internal.h"

int text_append(dump_text *t, const char *bytes, size_t len) {
    if (len + 1 > t->cap - t->len) {
        size_t room = t->cap ? t->cap : 256;
        while (room - t->len < len + 1) room *= 2;
        char *grown = static_cast<char *>(realloc(t->data, room));
        if (!grown) return -1;
        t->data = grown;
        t->cap = room;
    }
    if (len) memcpy(t->data + t->len, bytes, len);
    t->len += len;
    t->data[t->len] = '\0';
    return 0;
}

int text_puts(dump_text *t, const char *text) { return text_append(t, text, strlen(text)); }

void text_release(dump_text *t) {
    free(t->data);
    *t = dump_text{};
}

// Runs between the quotes that need doubling are copied whole; each doubled quote is the run's
// last byte written twice.
static int append_doubled(dump_text *t, const char *text, char quote, bool backslashes) {
    const char *run = text;
    for (const char *p = text; *p; p++) {
        if (*p != quote && !(backslashes && *p == '\\')) continue;
        if (text_append(t, run, size_t(p - run) + 1)) return -1;
        run = p;
    }
    return text_puts(t, run);
}

int text_ident(dump_text *t, const char *name) {
    if (text_puts(t, "\"") || append_doubled(t, name, '"', false)) return -1;
    return text_puts(t, "\"");
}

int text_literal(dump_text *t, const char *text) {
    bool e_form = strchr(text, '\\') != nullptr;
    if (text_puts(t, e_form ? "E'" : "'") || append_doubled(t, text, '\'', e_form)) return -1;
    return text_puts(t, "'");
}
