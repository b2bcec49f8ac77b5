// The session record's own helpers: the failure report and the byte-wise copies of its text
// fields. A text field always keeps a NUL in its last byte, and its bytes are touched only as
// relaxed atomics, so a reader on the host's thread never races or runs past the field, though it
// may see a mix of an old and a new name.
#include "dump/dump_internal.h"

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

// The text first, then the state with release order: a reader that sees SESSION_FAILED finds the
// whole text. A run that the host cancelled ends cancelled, wherever the cancel stopped it (in
// the connect, or a read that the cancel flag failed "cancelled"): the host asked for the end.
void worker_fail(dump_session *s, const char *text) {
    if (std::atomic_ref<int32_t>(s->fail_claimed).exchange(1, std::memory_order_relaxed) != 0)
        return;
    shared_text_store(s->error_text, sizeof s->error_text, text, strlen(text));
    state_store(s, load_relaxed(s->cancel_requested) != 0 ? SESSION_CANCELLED : SESSION_FAILED);
}
