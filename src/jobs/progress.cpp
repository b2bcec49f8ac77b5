// The progress record's failure report: the first failure of a run keeps its text and ends the
// run, whichever of its threads it comes from.
#include "jobs/progress.h"

#include <cstring>

// The text first, then the state with release order: a reader that sees SESSION_FAILED finds the
// whole text. A run that the host cancelled ends cancelled, wherever the cancel stopped it (in
// the connect, or a read that the cancel flag failed "cancelled"): the host asked for the end.
void job_fail(job_progress *p, const char *text) {
    if (std::atomic_ref<int32_t>(p->fail_claimed).exchange(1, std::memory_order_relaxed) != 0)
        return;
    shared_text_store(p->error_text, sizeof p->error_text, text, strlen(text));
    state_store(p, job_cancel_asked(p) ? SESSION_CANCELLED : SESSION_FAILED);
}
