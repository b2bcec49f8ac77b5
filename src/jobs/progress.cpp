// The progress record's failure report (the first failure of a run keeps its text and ends the
// run, whichever of its threads it comes from), the server's notices that a run keeps and the
// tables that a dump has finished.
#include "jobs/progress.h"

#include <cstdio>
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

static void texts_add(job_notices *n, const char *text) {
    const size_t len = utf8_cut(text, strlen(text), NOTICE_TEXT_CAP - 1);
    pthread_mutex_lock(&n->lock);
    char *slot = n->texts[n->count % NOTICES_KEPT];
    memcpy(slot, text, len);
    slot[len] = '\0';
    n->count++;
    pthread_mutex_unlock(&n->lock);
}

void job_notice(job_progress *p, const char *text) { texts_add(&p->notices, text); }
void job_error_kept(job_progress *p, const char *text) { texts_add(&p->errors, text); }

// ,"<count_key>":N,"<list_key>":["...",...] of a set of kept texts, "" when there were none.
static void texts_members(job_notices *n, const char *count_key, const char *list_key, char *out,
                          size_t cap) {
    char texts[NOTICES_KEPT][NOTICE_TEXT_CAP];
    pthread_mutex_lock(&n->lock);
    const int64_t count = n->count;
    memcpy(texts, n->texts, sizeof texts);
    pthread_mutex_unlock(&n->lock);
    out[0] = '\0';
    if (count == 0) return;
    int used = snprintf(out, cap, ",\"%s\":%lld,\"%s\":[", count_key, (long long)count, list_key);
    const int64_t first = count > NOTICES_KEPT ? count - NOTICES_KEPT : 0;
    for (int64_t i = first; i < count && used > 0 && size_t(used) < cap; i++) {
        char esc[6 * NOTICE_TEXT_CAP + 1];
        json_escape(texts[i % NOTICES_KEPT], esc, sizeof esc);
        used += snprintf(out + used, cap - size_t(used), "%s\"%s\"", i > first ? "," : "", esc);
    }
    if (used > 0 && size_t(used) < cap) snprintf(out + used, cap - size_t(used), "]");
}

void job_notices_members(job_progress *p, char *out, size_t cap) {
    texts_members(&p->notices, "notices", "last_notices", out, cap);
}
void job_errors_members(job_progress *p, char *out, size_t cap) {
    texts_members(&p->errors, "errors", "last_errors", out, cap);
}

static void copy_name(char (&to)[FINISHED_NAME_CAP], const char *name) {
    const size_t len = utf8_cut(name, strlen(name), FINISHED_NAME_CAP - 1);
    memcpy(to, name, len);
    to[len] = '\0';
}

void job_table_finished(job_progress *p, const char *schema, const char *table, int64_t rows) {
    job_finished *f = &p->finished;
    pthread_mutex_lock(&f->lock);
    job_finished_table *t = &f->tables[f->count % FINISHED_KEPT];
    t->number = ++f->count;
    t->rows = rows;
    copy_name(t->schema, schema);
    copy_name(t->table, table);
    pthread_mutex_unlock(&f->lock);
}

void job_finished_members(job_progress *p, char *out, size_t cap) {
    job_finished *f = &p->finished;
    job_finished_table tables[FINISHED_KEPT];
    pthread_mutex_lock(&f->lock);
    const int64_t count = f->count;
    memcpy(tables, f->tables, sizeof tables);
    pthread_mutex_unlock(&f->lock);
    out[0] = '\0';
    if (count == 0) return;
    int used = snprintf(out, cap, ",\"finished\":[");
    const int64_t first = count > FINISHED_KEPT ? count - FINISHED_KEPT : 0;
    for (int64_t i = first; i < count && used > 0 && size_t(used) < cap; i++) {
        const job_finished_table *t = &tables[i % FINISHED_KEPT];
        char schema[6 * FINISHED_NAME_CAP + 1], table[6 * FINISHED_NAME_CAP + 1];
        json_escape(t->schema, schema, sizeof schema);
        json_escape(t->table, table, sizeof table);
        used += snprintf(out + used, cap - size_t(used),
                         "%s{\"number\":%lld,\"schema\":\"%s\",\"table\":\"%s\",\"rows\":%lld}",
                         i > first ? "," : "", (long long)t->number, schema, table,
                         (long long)t->rows);
    }
    if (used > 0 && size_t(used) < cap) snprintf(out + used, cap - size_t(used), "]");
}
