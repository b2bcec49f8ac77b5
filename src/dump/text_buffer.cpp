// The growable heap text of statements whose size comes from the catalog, and the SQL quoting
// of names and literals into it. It doubles its room, keeps a NUL after the last byte, and leaves
// itself untouched when memory runs out, so that the caller's one release covers every path.
#include <cstdlib>

#include "common/quote.h"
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

int text_ident(dump_text *t, const char *name) {
    return quote_ident([t](const char *bytes, size_t len) { return text_append(t, bytes, len); },
                       name);
}

int text_literal(dump_text *t, const char *text) {
    return quote_literal([t](const char *bytes, size_t len) { return text_append(t, bytes, len); },
                         text);
}
