// The byte-wise copies of shared text fields. A text field always keeps a NUL in its last byte,
// and its bytes are touched only as relaxed atomics, so a reader on another thread never races
// or runs past the field, though it may see a mix of an old and a new text.
#include "common/shared.h"

void shared_text_store(char *field, size_t cap, const char *text, size_t len) {
    if (cap == 0) return;
    if (len > cap - 1) len = cap - 1;
    for (size_t i = 0; i < len; i++) store_relaxed(field[i], text[i]);
    store_relaxed(field[len], '\0');
}

void shared_text_load(const char *field, size_t cap, char *out) {
    if (cap == 0) return;
    size_t i = 0;
    for (; i < cap - 1; i++) {
        // atomic_ref needs a non-const object; the field is only read here.
        char c = load_relaxed(const_cast<char &>(field[i]));
        if (c == '\0') break;
        out[i] = c;
    }
    out[i] = '\0';
}
