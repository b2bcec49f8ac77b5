// The progress record's failure report: the first failure of a run keeps its text and ends the
// run, whichever of its threads it comes from.
#include "jobs/progress.h"

#include <cstring>

#include "client/client.h"

void job_keep_failure(job_progress *p, const char *text) {
    shared_text_store(p->error_text, sizeof p->error_text, text, strlen(text));
    if (const pg_error_fields *f = server_error_fields(text)) {
        shared_text_store(p->sqlstate, sizeof p->sqlstate, f->sqlstate, strlen(f->sqlstate));
        shared_text_store(p->detail, sizeof p->detail, f->detail, strlen(f->detail));
        shared_text_store(p->hint, sizeof p->hint, f->hint, strlen(f->hint));
    }
}

// The text first, then the state with release order: a reader that sees SESSION_FAILED finds the
// whole text. A run that the host cancelled ends cancelled, wherever the cancel stopped it (in
// the connect, or a read that the cancel flag failed "cancelled"): the host asked for the end.
void job_fail(job_progress *p, const char *text) {
    if (std::atomic_ref<int32_t>(p->fail_claimed).exchange(1, std::memory_order_relaxed) != 0)
        return;
    job_keep_failure(p, text);
    state_store(p, job_cancel_asked(p) ? SESSION_CANCELLED : SESSION_FAILED);
}
