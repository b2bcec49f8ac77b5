// The session's side of a parallel dump: exports the snapshot and starts the readers, cuts the
// tables into tasks once the plan is known, and writes each table's rows from the readers'
// queues in the script's order, so that the script is the one a single connection writes. Every
// wait watches the cancel flag and the failure of any reader.
#include <unistd.h>

#include <cassert>
#include <cstdlib>

#include <openssl/crypto.h>

#include "common/clock.h"
#include "dump/parallel.h"

namespace {

// The session's connection is idle while the readers read; anything the server sends it then
// is most likely the end of its backend, and with it of the table locks. Looked at every few
// tenths of a second, so that such a run fails now rather than after its last table: a round
// trip takes whatever came and shows whether the transaction is still there. 0, or -1 after
// worker_fail.
enum { SESSION_CHECK_MS = 250 };
int session_alive(par_run *run) {
    const int64_t now = monotonic_ms();
    if (now - run->checked_ms < SESSION_CHECK_MS) return 0;
    run->checked_ms = now;
    if (!conn_pending(run->session)) return 0;
    if (session_command(run->session, "SELECT 1") == 0) return 0;
    worker_fail(run->s, run->session->error);
    return -1;
}

// Whether the run was cancelled; then the readers are stopped too.
bool writer_cancelled(par_run *run) {
    if (!job_cancel_asked(run->s->progress)) return false;
    par_stop(run);
    return true;
}

// The writer's wait on the monitor m until ready() holds: 0; -2 on cancel (which stops the
// readers), -1 once any thread of the run failed. It wakes to look at the session's connection
// too.
template <class Ready>
int writer_wait(par_run *run, thread_monitor *m, Ready ready) {
    auto look = [run] {
        return par_stopping(run) || state_load(run->s->progress) == SESSION_FAILED ||
               monotonic_ms() - run->checked_ms >= SESSION_CHECK_MS;
    };
    for (;;) {
        if (monitor_wait_until(m, PAR_WAIT_MS, ready, look)) return 0;
        if (writer_cancelled(run)) return -2;
        // A reader stops the run only on a failure: the state tells it, or soon will.
        if (state_load(run->s->progress) == SESSION_FAILED || session_alive(run) != 0) return -1;
        if (load_relaxed(run->stop) != 0) return writer_cancelled(run) ? -2 : -1;
    }
}

int server_major(const pg_conn *conn) { return atoi(conn->server_version); }

}  // namespace

int par_begin(dump_job *s, pg_conn *conn, const char *password, par_run **out) {
    const dump_config *cfg = s->config;
    *out = nullptr;
    if (cfg->jobs <= 1 || !cfg->include_data) return 0;
    char snapshot[64];
    conn->error[0] = '\0';
    if (pg_query_single(conn, "SELECT pg_catalog.pg_export_snapshot()", snapshot,
                        sizeof snapshot) != 0)
        return 1;
    // The name is the server's own, of hex digits and dashes; anything else is not one.
    if (strspn(snapshot, "0123456789ABCDEFabcdef-") != strlen(snapshot)) return 0;
    // Zero bytes are a valid empty run: readers waiting, an empty open list of queries.
    auto *run = static_cast<par_run *>(calloc(1, sizeof(par_run)));
    auto *readers = static_cast<par_reader *>(calloc(size_t(cfg->jobs), sizeof(par_reader)));
    char err[SESSION_TEXT_CAP];
    if (!run || !readers || config_connect_options(cfg, &run->opts, err, sizeof err) != 0) {
        free(run);
        free(readers);
        worker_fail(s, "out of memory");
        return -1;
    }
    run->s = s;
    run->session = conn;
    run->readers = readers;
    run->ranges = server_major(conn) >= 14;
    memcpy(run->snapshot, snapshot, sizeof snapshot);
    snprintf(run->password, sizeof run->password, "%s", password);
    run->opts.cancel_flag = &run->stop;
    run->opts.keepalive = 1;
    monitor_init(&run->monitor);
    run->ahead.monitor = &run->monitor;
    // Every reader's record is complete before the first thread starts: a reader that stops
    // the run wakes them all.
    run->reader_count = cfg->jobs;
    for (int32_t i = 0; i < cfg->jobs; i++) {
        par_reader *r = &readers[i];
        r->run = run;
        r->index = i;
        r->spill_fd = -1;
        r->locked = -1;
        monitor_init(&r->queue);
    }
    for (int32_t i = 0; i < cfg->jobs; i++) {
        par_reader *r = &readers[i];
        r->started = start_quiet_thread(&r->thread, par_reader_main, r) == 0;
        // A thread that could not start is a reader given up.
        if (!r->started) store_release(r->status, int32_t(READER_UNAVAILABLE));
    }
    *out = run;
    return 0;
}

int par_publish_ahead(par_run *run, catalog *cat) {
    if (catalog_objects_queries(run->s, cat, &run->ahead, false) != 0) return -1;
    // The sizes of the tables too, which the session's connection reads after the catalog.
    const int32_t parts = estimate_parts(run->s, cat);
    int rc = 0;
    for (int32_t k = 0; rc == 0 && k < parts; k++) {
        dump_text q{};
        int32_t listed = 0;
        rc = estimates_query(run->s, cat, k, parts, &q, nullptr, &listed) ||
             (listed > 0 && prefetch_add(&run->ahead, q.data, false, 2));
        text_release(&q);
    }
    if (rc != 0) {
        worker_fail(run->s, "out of memory");
        return -1;
    }
    store_release(run->ahead_published, 1);
    par_wake(run);
    return 0;
}

int32_t par_cut_table(const par_cut *c, int32_t relation, par_task *at) {
    // A range holds at least one page; a table of one range is read whole.
    int64_t ranges = c->chunk > 0 && c->size_pages > c->chunk
                         ? (c->size_pages + c->chunk - 1) / c->chunk
                         : 1;
    if (ranges > c->pages) ranges = c->pages > 1 ? c->pages : 1;
    const int64_t step = ranges > 1 ? (c->pages + ranges - 1) / ranges : 0;
    const int64_t small = step / TAIL_DIVISOR > 0 ? step / TAIL_DIVISOR : 1;
    const double per_page = c->pages > 0 ? double(c->size_pages) / double(c->pages) : 1.0;
    int32_t n = 0;
    for (int64_t first = 0; ranges > 1 && first < c->pages; n++) {
        // The run's work from this range on, its own table's rest and the tables after it.
        const double rest = double(c->pages - first) * per_page + double(c->after);
        const int64_t end = first + (rest <= double(c->tail) ? small : step);
        if (at) {
            par_task *t = &at[n];
            *t = par_task{};
            t->relation = relation;
            t->chunk = n;
            t->first_page = first;
            t->end_page = end < c->pages ? end : -1;
            t->last = end >= c->pages;
            t->reader = -1;
        }
        first = end;
    }
    if (n > 0) return n;
    if (at) {
        at[0] = par_task{};
        at[0].relation = relation;
        at[0].first_page = -1;
        at[0].end_page = -1;
        at[0].last = true;
        at[0].reader = -1;
    }
    return 1;
}

// A table's size as its ranges are cut: its whole size, TOAST included, for a table of large
// values has few pages of its own.
static int64_t size_pages_of(const cat_relation *rel) {
    const int64_t page = 8192;
    return rel->table_bytes / page > rel->pages ? rel->table_bytes / page : rel->pages;
}

int par_publish(par_run *run, const catalog *cat, const dump_plan *plan, const char *spill_dir) {
    dump_job *s = run->s;
    run->cat = cat;
    snprintf(run->spill_dir, sizeof run->spill_dir, "%s", spill_dir);
    // Counted first, then filled, in the order of the plan's tables with rows. The run's last
    // rounds of work, a couple of ranges per reader, are cut finer: the readers then run out
    // of work together rather than wait on the one that took the last large range.
    auto has_rows = [&](int32_t i, const cat_relation **rel) {
        const plan_item *it = &plan->items[plan->order[i]];
        *rel = &cat->relations.at[it->index];
        return it->kind == ITEM_TABLE && table_has_rows(s, *rel);
    };
    int64_t total = 0;
    const cat_relation *rel;
    for (int32_t i = 0; i < plan->count; i++)
        if (has_rows(i, &rel)) total += size_pages_of(rel);
    int64_t count = 0;
    for (int pass = 0; pass < 2; pass++) {
        int32_t n = 0;
        int64_t after = total;
        for (int32_t i = 0; i < plan->count; i++) {
            if (!has_rows(i, &rel)) continue;
            par_cut c{};
            c.pages = rel->pages;
            c.size_pages = size_pages_of(rel);
            c.chunk = run->ranges ? s->config->chunk_pages : 0;
            after -= c.size_pages;
            c.after = after;
            c.tail = int64_t(TAIL_RANGES) * run->reader_count * c.chunk;
            n += par_cut_table(&c, plan->items[plan->order[i]].index,
                               run->tasks ? run->tasks + n : nullptr);
        }
        count = n;
        if (pass == 0) {
            run->tasks = static_cast<par_task *>(calloc(size_t(count) + 1, sizeof(par_task)));
            if (!run->tasks) {
                worker_fail(s, "out of memory");
                return -1;
            }
        }
    }
    run->task_count = int32_t(count);
    store_release(run->published, 1);
    par_wake(run);
    // A ready reader's buffers are complete; the largest piece it can spill sizes the buffer
    // that reads pieces back.
    int32_t ready = 0;
    run->readback_cap = PIECE_TEXT;
    for (int32_t i = 0; i < run->reader_count; i++) {
        const par_reader *r = &run->readers[i];
        int p = writer_wait(run, &run->monitor,
                            [r] { return load_acquire(r->status) != READER_CONNECTING; });
        if (p != 0) return p;
        const int32_t st = load_acquire(r->status);
        ready += st == READER_READY;
        if (st == READER_READY && run->readers[i].scratch_cap > run->readback_cap)
            run->readback_cap = run->readers[i].scratch_cap;
    }
    OPENSSL_cleanse(run->password, sizeof run->password);
    run->used = ready;
    if (ready == 0) return 1;
    run->readback = static_cast<char *>(malloc(run->readback_cap));
    if (!run->readback) {
        worker_fail(s, "out of memory");
        return -1;
    }
    return 0;
}

// Writes one piece, from memory or read back from the spill file, and gives its room back.
static int write_piece(par_run *run, par_reader *r, const par_piece *p, dump_writer *w) {
    const char *data = nullptr;
    if (p->len > 0 && p->slot >= 0) {
        assert(p->slot < PIECE_SLOTS && load_acquire(r->slot_busy[p->slot]) == 1);
        data = r->slot[p->slot];
    } else if (p->len > 0) {
        assert(p->len <= run->readback_cap);
        const int fd = load_relaxed(r->spill_fd);
        size_t got = 0;
        while (got < p->len) {
            ssize_t k = pread(fd, run->readback + got, p->len - got, p->offset + int64_t(got));
            if (k <= 0) break;
            got += size_t(k);
        }
        if (got < p->len) {
            worker_fail(run->s, "cannot read spill file");
            return -1;
        }
        data = run->readback;
    }
    int rc = p->len > 0 ? dw_put_final(w, data, p->len, p->script_len, p->compressed) : 0;
    if (p->len > 0 && p->slot >= 0)
        store_release(r->slot_busy[p->slot], 0);
    if (rc != 0) worker_write_failed(run->s);
    return rc;
}

int par_write_rows(par_run *run, dump_writer *w, int32_t relation, int64_t *rows) {
    bool any = false;
    *rows = 0;
    while (run->write_pos < run->task_count && run->tasks[run->write_pos].relation == relation) {
        const int32_t task = run->write_pos;
        any = true;
        store_release(run->head_task, task);
        // A reader whose oldest piece this task's is may be waiting for room rather than spill.
        for (int32_t i = 0; i < run->reader_count; i++) monitor_wake(&run->readers[i].queue);
        const par_task *t = &run->tasks[task];
        int p = writer_wait(run, &run->monitor, [t] { return load_acquire(t->reader) >= 0; });
        if (p != 0) return p;
        par_reader *r = &run->readers[load_acquire(t->reader)];
        for (bool last = false; !last;) {
            const uint64_t h = load_relaxed(r->head);
            p = writer_wait(run, &r->queue, [r, h] { return load_acquire(r->tail) != h; });
            if (p != 0) return p;
            assert(load_acquire(r->tail) - h <= PIECE_RING);
            const par_piece piece = r->ring[h % PIECE_RING];
            if (piece.task != task) {
                worker_fail(run->s, "parallel rows out of order");
                return -1;
            }
            if (write_piece(run, r, &piece, w) != 0 || session_alive(run) != 0) return -1;
            store_release(r->head, h + 1);
            monitor_wake(&r->queue);
            last = piece.last;
        }
        *rows += load_relaxed(t->rows_read);
        run->write_pos++;
    }
    if (!any) {
        worker_fail(run->s, "parallel rows out of order");
        return -1;
    }
    return 0;
}

void par_end(par_run *run) {
    if (!run) return;
    par_stop(run);
    for (int32_t i = 0; i < run->reader_count; i++)
        if (run->readers[i].started) pthread_join(run->readers[i].thread, nullptr);
    // Every thread of the run has ended: what they held is the session's alone. (A reader that
    // stops the run wakes every queue, so none is freed before the last thread is gone.)
    for (int32_t i = 0; i < run->reader_count; i++) {
        par_reader *r = &run->readers[i];
        if (r->spill_fd >= 0) close(r->spill_fd);
        for (char *slot : r->slot) free(slot);
        compressor_close(&r->codec);
        free(r->scratch);
        free(r->text);
        monitor_destroy(&r->queue);
    }
    OPENSSL_cleanse(run->password, sizeof run->password);
    prefetch_free(&run->ahead);
    monitor_destroy(&run->monitor);
    free(run->readers);
    free(run->tasks);
    free(run->readback);
    free(run);
}
