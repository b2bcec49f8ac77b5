// The session record's failure report: the first failure of a run keeps its text and ends the
// run, whichever of its threads it comes from.
#include "dump/dump_internal.h"

// The text first, then the state with release order: a reader that sees SESSION_FAILED finds the
// whole text. A run that the host cancelled ends cancelled, wherever the cancel stopped it (in
// the connect, or a read that the cancel flag failed "cancelled"): the host asked for the end.
void worker_fail(dump_session *s, const char *text) {
    if (std::atomic_ref<int32_t>(s->fail_claimed).exchange(1, std::memory_order_relaxed) != 0)
        return;
    shared_text_store(s->error_text, sizeof s->error_text, text, strlen(text));
    state_store(s, load_relaxed(s->cancel_requested) != 0 ? SESSION_CANCELLED : SESSION_FAILED);
}
