// A parallel reader: one connection in the snapshot that the session's connection exported,
// taking tasks in the script's order, formatting their rows as the session's connection would,
// and queueing the finished pieces for the writer. A reader that cannot connect or import the
// snapshot is only not used; once it reads, its failure fails the run.
#include <unistd.h>

#include <cassert>
#include <cstdlib>

#include "dump/parallel.h"

bool par_stopping(const par_run *run) {
    return load_relaxed(run->stop) != 0 || job_cancel_asked(run->s->progress);
}

void par_wake(par_run *run) { monitor_wake(&run->monitor); }

void par_stop(par_run *run) {
    store_relaxed(run->stop, int32_t(1));
    par_wake(run);
    for (int32_t i = 0; i < run->reader_count; i++) monitor_wake(&run->readers[i].queue);
}

// --- the queue ---

static int free_slot(par_reader *r) {
    for (int i = 0; i < PIECE_SLOTS; i++)
        if (load_acquire(r->slot_busy[i]) == 0) return i;
    return -1;
}

// Whether the writer is waiting on this reader's oldest piece: then it drains the queue, and
// the reader waits for room rather than spill.
static bool front_is_head(par_reader *r) {
    uint64_t h = load_acquire(r->head);
    if (h == r->tail) return false;
    return r->ring[h % PIECE_RING].task == load_relaxed(r->run->head_task);
}

// Appends a piece to the reader's spill file, made at the first one. 0, or -1 when it cannot
// be written.
static int spill(par_reader *r, const char *data, size_t n, int64_t *offset) {
    if (load_relaxed(r->spill_fd) < 0) {
        int fd = output_spill_open(r->run->spill_dir);
        if (fd < 0) return -1;
        store_relaxed(r->spill_fd, int32_t(fd));
    }
    *offset = r->spill_end;
    const int fd = load_relaxed(r->spill_fd);
    while (n > 0) {
        ssize_t k = pwrite(fd, data, n, r->spill_end);
        if (k == 0) errno = ENOSPC;  // no progress and no reason: a full disk in practice
        if (k <= 0) return -1;
        data += k;
        n -= size_t(k);
        r->spill_end += k;
    }
    return 0;
}

// Queues len script bytes (at most PIECE_TEXT) of the current task, compressed when the output
// is and the block is large. 0, -1 when a piece could not be stored, -2 when stopping.
static int piece_push(par_reader *r, const char *bytes, size_t len, bool last) {
    assert(len <= PIECE_TEXT);
    par_run *run = r->run;
    par_piece p{r->task, -1, last, false, uint32_t(len), uint32_t(len), 0};
    const char *data = bytes;
    if (len >= PIECE_COMPRESS_MIN && run->s->compression.method != COMPRESS_NONE) {
        size_t n = 0;
        if (compress_block(&r->codec, bytes, len, r->scratch, r->scratch_cap, &n) != 0) return -1;
        data = r->scratch;
        p.len = uint32_t(n);
        p.compressed = true;
    }
    auto ring_room = [r] { return r->tail - load_acquire(r->head) < PIECE_RING; };
    if (par_wait_on(run, &r->queue, ring_room) != 0) return -2;
    if (p.len > 0) {
        auto slot_room = [r, &p] { return (p.slot = free_slot(r)) >= 0 || !front_is_head(r); };
        if (par_wait_on(run, &r->queue, slot_room) != 0) return -2;
        assert(p.len <= r->slot_cap);
        if (p.slot >= 0) {
            assert(load_relaxed(r->slot_busy[p.slot]) == 0);
            memcpy(r->slot[p.slot], data, p.len);
            store_relaxed(r->slot_busy[p.slot], int32_t(1));
        } else if (spill(r, data, p.len, &p.offset) != 0) {
            return -1;
        }
    }
    assert(r->tail - load_acquire(r->head) < PIECE_RING);  // only this thread adds
    r->ring[r->tail % PIECE_RING] = p;
    store_release(r->tail, r->tail + 1);
    monitor_wake(&r->queue);
    return 0;
}

// The sink of the reader's writer: its full buffer, or a value too long for it, in pieces.
static int piece_sink(void *ctx, const void *bytes, size_t len) {
    auto *r = static_cast<par_reader *>(ctx);
    const char *p = static_cast<const char *>(bytes);
    while (len > 0) {
        size_t take = len < PIECE_TEXT ? len : PIECE_TEXT;
        if (piece_push(r, p, take, false) != 0) return -1;
        p += take;
        len -= take;
    }
    return 0;
}

// --- one task ---

static int reader_fail(par_run *run, const char *text) {
    if (load_relaxed(run->stop) != 0 || job_cancel_asked(run->s->progress)) return -2;
    worker_fail(run->s, text);
    return -1;
}

// A piece that could not be stored: the spill file's write failed, with errno's reason.
static int reader_write_failed(par_run *run) {
    const int err = errno;
    if (load_relaxed(run->stop) != 0 || job_cancel_asked(run->s->progress)) return -2;
    char what[SESSION_TEXT_CAP];
    snprintf(what, sizeof what, "could not write to a temporary file in \"%.400s\"",
             run->spill_dir);
    worker_fail_errno(run->s, what, err);
    return -1;
}

static int range_clause(const par_task *t, dump_text *out) {
    char clause[128];
    if (t->first_page < 0) return 0;
    if (t->end_page < 0)
        snprintf(clause, sizeof clause, " WHERE ctid >= '(%lld,0)'::pg_catalog.tid",
                 (long long)t->first_page);
    else
        snprintf(clause, sizeof clause,
                 " WHERE ctid >= '(%lld,0)'::pg_catalog.tid AND ctid < '(%lld,0)'::pg_catalog.tid",
                 (long long)t->first_page, (long long)t->end_page);
    return text_puts(out, clause);
}

// Sends, in one go, the lock of a table new to this reader, the count of a range that later
// ranges of its table start after, and the data query. 0, -1 with the connection's error, or 1
// when memory ran out.
static int send_queries(par_reader *r, pg_conn *conn, const par_task *t, bool lock, bool count) {
    const catalog *cat = r->run->cat;
    const cat_relation *rel = &cat->relations.at[t->relation];
    dump_text sql[3] = {};
    bool failed = lock && (text_puts(&sql[0], "LOCK TABLE ONLY ") ||
                           cat_table_name(cat, rel, &sql[0]) ||
                           text_puts(&sql[0], " IN ACCESS SHARE MODE NOWAIT"));
    failed = failed || (count && (text_puts(&sql[1], "SELECT pg_catalog.count(*) FROM ONLY ") ||
                                  cat_table_name(cat, rel, &sql[1]) || range_clause(t, &sql[1])));
    failed = failed || table_data_query(cat, rel, &sql[2]) || range_clause(t, &sql[2]);
    int rc = failed ? 1 : 0;
    for (int i = 0; rc == 0 && i < 3; i++)
        if (sql[i].len > 0 && query_send(conn, sql[i].data) != 0) rc = -1;
    for (dump_text &q : sql) text_release(&q);
    return rc;
}

// The answer of the count query: the range's row count, published for the ranges after it.
static int read_count(par_reader *r, pg_conn *conn, par_task *t) {
    pg_meta meta{};
    pg_value v{};
    int got = query_describe(conn, &meta);
    int row = got == 1 && meta.column_count == 1 ? pg_read_row(conn, &meta, &v) : -1;
    char text[32] = "";
    if (row == 1 && v.data && v.len < sizeof text) memcpy(text, v.data, size_t(v.len));
    int end = row == 1 ? pg_read_row(conn, &meta, &v) : -1;
    pg_meta_free(&meta);
    if (got != 1 || row != 1 || end != 0 || !text[0])
        return reader_fail(r->run, got == -1 || row == -1 || end == -1 ? conn->error
                                                                       : "bad count result");
    store_relaxed(t->rows, int64_t(strtoll(text, nullptr, 10)));
    store_release(t->rows_known, 1);
    par_wake(r->run);
    return 0;
}

// Where the task's rows start in their table: after the rows of its earlier ranges, whose
// readers count them first thing. -2 when stopping.
static int first_row_of(par_run *run, int32_t task, int64_t *first) {
    const par_task *t = &run->tasks[task];
    *first = 0;
    for (int32_t k = task - t->chunk; k < task; k++) {
        const par_task *earlier = &run->tasks[k];
        if (par_wait(run, [earlier] { return load_acquire(earlier->rows_known) != 0; }) != 0)
            return -2;
        *first += load_relaxed(earlier->rows);
    }
    return 0;
}

// What went out for a task, whose answers come back in that order.
struct task_sent {
    bool lock, count;
};

static int send_task(par_reader *r, pg_conn *conn, int32_t task, task_sent *sent) {
    par_run *run = r->run;
    const par_task *t = &run->tasks[task];
    sent->lock = r->locked != t->relation;
    sent->count = t->first_page >= 0 && !t->last;
    int rc = send_queries(r, conn, t, sent->lock, sent->count);
    // The lock is asked for once per table: its answer is read before any of the table's rows.
    r->locked = t->relation;
    return rc == 0 ? 0 : reader_fail(run, rc > 0 ? "out of memory" : conn->error);
}

static int read_task(par_reader *r, pg_conn *conn, int32_t task, task_sent sent) {
    par_run *run = r->run;
    dump_job *s = run->s;
    par_task *t = &run->tasks[task];
    const cat_relation *rel = &run->cat->relations.at[t->relation];
    r->task = task;
    row_layout lay;
    if (row_layout_build(run->cat, rel, &lay) != 0) return reader_fail(run, "out of memory");
    int rc = 0;
    if (sent.lock) {
        pg_meta meta{};
        if (query_describe(conn, &meta) == -1) rc = reader_fail(run, conn->error);
        pg_meta_free(&meta);
    }
    if (rc == 0 && sent.count) rc = read_count(r, conn, t);
    int64_t first = 0;
    if (rc == 0) rc = first_row_of(run, task, &first);
    if (rc == 0) {
        dump_writer w{};
        w.session = s->progress;
        w.buffer = r->text;
        w.capacity = PIECE_TEXT;
        w.sink = piece_sink;
        w.sink_ctx = r;
        int64_t rows = 0;
        row_stream rs{s, &lay, first, t->last, &run->stop, &rows};
        rc = stream_result(&rs, conn, &w);
        if (rc == 0 && dw_flush(&w) != 0) rc = reader_write_failed(run);
        if (rc == 0) {
            // The last piece's push publishes it to the writer.
            store_relaxed(t->rows_read, rows);
            int pushed = piece_push(r, nullptr, 0, true);
            if (pushed != 0) rc = pushed == -2 ? -2 : reader_write_failed(run);
        }
    }
    row_layout_release(&lay);
    return rc;
}

// The next task, now this reader's; -1 when none is left.
static int32_t take_task(par_reader *r) {
    par_run *run = r->run;
    if (load_relaxed(run->stop) != 0) return -1;
    int32_t task = std::atomic_ref<int32_t>(run->next_task).fetch_add(1);
    if (task >= run->task_count) return -1;
    store_release(run->tasks[task].reader, r->index);
    par_wake(run);
    return task;
}

// A small whole table, whose answer is short: the round trip is most of its cost.
enum { SMALL_TABLE_PAGES = 64 };
static bool is_small(const par_run *run, int32_t task) {
    const par_task *t = &run->tasks[task];
    return t->first_page < 0 && run->cat->relations.at[t->relation].pages <= SMALL_TABLE_PAGES;
}

// Tasks one after another. After a small table's queries the next task's go out before its
// answer is read, so that the server begins the next as soon as it has sent the one before;
// a large one is read first, so that the next task stays free for an idle reader. 0, or -1
// after a failure or a stop.
static int read_tasks(par_reader *r, pg_conn *conn) {
    task_sent sent{}, next_sent{};
    int32_t task = take_task(r);
    if (task >= 0 && send_task(r, conn, task, &sent) != 0) return -1;
    while (task >= 0) {
        int32_t next = is_small(r->run, task) ? take_task(r) : -1;
        if (next >= 0 && send_task(r, conn, next, &next_sent) != 0) return -1;
        if (read_task(r, conn, task, sent) != 0) return -1;
        if (next < 0) {
            next = take_task(r);
            if (next >= 0 && send_task(r, conn, next, &next_sent) != 0) return -1;
        }
        task = next;
        sent = next_sent;
    }
    return 0;
}

// --- the thread ---

// Connected, with the session's settings, inside the exported snapshot, with the memory of
// the queue. 0, or -1 when the reader cannot be used.
static int reader_open(par_reader *r, pg_conn *conn) {
    par_run *run = r->run;
    const dump_config *cfg = run->s->config;
    if (pg_connect_with(conn, cfg->host, cfg->port, cfg->user, run->password, cfg->database,
                        &run->opts) != 0)
        return -1;
    char sql[128];
    snprintf(sql, sizeof sql, "SET TRANSACTION SNAPSHOT '%s'", run->snapshot);
    if (session_settings(conn, cfg->lock_timeout) != 0 ||
        session_command(conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY") != 0 ||
        session_command(conn, sql) != 0 || session_command(conn, "SET bytea_output = 'hex'") != 0 ||
        (run->ranges && session_command(conn, "SET enable_tidscan = on") != 0))
        return -1;
    r->text = static_cast<char *>(malloc(PIECE_TEXT));
    if (!r->text) return -1;
    const bool compress = run->s->compression.method != COMPRESS_NONE;
    if (compress) {
        if (compressor_open(&r->codec, run->s->compression) != 0) return -1;
        r->scratch_cap = compress_bound(&r->codec, PIECE_TEXT);
        r->scratch = static_cast<char *>(malloc(r->scratch_cap));
        if (!r->scratch) return -1;
    }
    r->slot_cap = compress && r->scratch_cap > PIECE_TEXT ? r->scratch_cap : PIECE_TEXT;
    for (char *&slot : r->slot) {
        slot = static_cast<char *>(malloc(r->slot_cap));
        if (!slot) return -1;
    }
    return 0;
}

// Once the writer has taken every piece of a reader that has read its last task, nobody reads
// its spill file again: dropping the file's pages takes milliseconds, spent here beside the
// writer rather than by the writer's thread at the end of the run.
static void close_spill_when_written(par_reader *r) {
    if (par_wait_on(r->run, &r->queue, [r] { return load_acquire(r->head) == r->tail; }) != 0)
        return;
    const int fd = load_relaxed(r->spill_fd);
    if (fd < 0) return;
    close(fd);
    store_relaxed(r->spill_fd, int32_t(-1));
}

void *par_reader_main(void *reader) {
    auto *r = static_cast<par_reader *>(reader);
    par_run *run = r->run;
    pg_conn conn{};
    const bool ready = reader_open(r, &conn) == 0;
    store_release(r->status, ready ? READER_READY : READER_UNAVAILABLE);
    par_wake(run);
    // The catalog queries read ahead first, then the rows. A reader whose connection failed
    // on a catalog query ends; the session's connection reports that query's failure.
    bool reading =
        ready && par_wait(run, [run] { return load_acquire(run->ahead_published) != 0; }) == 0;
    if (reading && prefetch_read(run, &conn) != 0) reading = false;
    if (reading && par_wait(run, [run] { return load_acquire(run->published) != 0; }) != 0)
        reading = false;
    // A failure, or a stop that its failure or a cancel began: the others stop too.
    bool read = reading && read_tasks(r, &conn) == 0;
    if (reading && !read) par_stop(run);
    pg_close(&conn);
    if (read) close_spill_when_written(r);
    return nullptr;
}
