// The parallel dump's records: the ranges of rows to read (tasks, in the script's order), the
// readers beside the session's connection that read and format them, and each reader's queue of
// finished pieces to the one thread that writes the script in order. Every field marked shared
// is touched through atomic_ref; a thread that waits for one to change waits on the monitor that
// announces it: a reader's queue has its own (the busiest waits: the writer for pieces, the
// reader for room), the rest of the run one for all.
#pragma once

#include "common/threads.h"
#include "dump/dump_internal.h"

enum {
    PAR_READERS_MAX = 32,
    PIECE_RING = 1024,  // pieces a reader may have queued
    PIECE_SLOTS = 6,    // of which held in memory; the others wait in the reader's spill file
};
// A reader's block of script text, and the smallest block it compresses itself: smaller ones
// (the rows of small tables) are compressed by the writer together with what surrounds them,
// rather than each in a frame of its own.
constexpr size_t PIECE_TEXT = 512 * 1024;
constexpr size_t PIECE_COMPRESS_MIN = 64 * 1024;

// One data query: a whole table, or a range of its pages.
struct par_task {
    int32_t relation;
    int32_t chunk;       // the range's place among its table's ranges, 0 for the first
    int64_t first_page;  // -1: the whole table, without a range
    int64_t end_page;    // -1: to the table's end (its last range)
    bool last;           // the table's last range: its rows close the section
    // shared
    int32_t reader;      // who took it; -1 before
    int32_t rows_known;  // set once rows holds the range's row count
    int64_t rows;
    int64_t rows_read;   // the rows the reader streamed, set before it pushes the last piece
};

struct par_piece {
    int32_t task;
    int32_t slot;  // memory slot, or -1: in the spill file (or nothing when len is 0)
    bool last;     // the task's last piece
    bool compressed;
    uint32_t len;         // bytes stored
    uint32_t script_len;  // script bytes in them
    int64_t offset;       // in the spill file
};

enum { READER_CONNECTING = 0, READER_READY = 1, READER_UNAVAILABLE = 2 };

// A catalog query that a reader may run ahead, while the session's connection reads the ones
// before it: the catalog of thousands of tables costs seconds of server time, which several
// connections share. The session's connection replays the rows as if it had read them. A
// query that failed on a reader (one that would have waited for a lock) is given back
// (AHEAD_OWN): the session's connection runs it itself.
enum { AHEAD_WAITING = 0, AHEAD_TAKEN = 1, AHEAD_DONE = 2, AHEAD_FAILED = 3, AHEAD_OWN = 4 };
struct prefetched {
    dump_text sql;
    bool public_path;  // runs with the search path public (else empty)
    int32_t rank;      // readers begin with the highest: the longest queries
    int32_t state;     // shared: AHEAD_*; what follows is written before DONE or FAILED
    thread_monitor *monitor;  // the run's
    pg_meta meta;
    dump_text rows;  // each row: its payload's length (4 bytes, host order), then the payload
    char error[SESSION_TEXT_CAP];
};
// Room for every query of a catalog read (about 70, the parts of the long ones included): one left
// out is read on the session's connection, after the others, while the readers wait.
enum { AHEAD_MAX = 128 };
struct par_prefetch {
    thread_monitor *monitor;  // the run's
    prefetched at[AHEAD_MAX];
    int32_t count;   // shared: entries below it are complete
    int32_t closed;  // shared: no entry comes after count
};

struct par_run;
struct par_reader {
    par_run *run;
    int32_t index;
    pthread_t thread;
    bool started;
    int32_t status;  // shared: READER_*
    // Announces changes of head, tail, slot_busy and the run's head_task.
    thread_monitor queue;
    // The queue. A reader writes ring entries and slots before it publishes tail; the writer
    // gives a slot back (slot_busy cleared) before it publishes head.
    par_piece ring[PIECE_RING];
    uint64_t head, tail;  // shared
    char *slot[PIECE_SLOTS];
    int32_t slot_busy[PIECE_SLOTS];  // shared
    size_t slot_cap;
    // shared: -1 until a piece spills; closed by the reader once the writer has taken its last
    // piece, or else once every thread has ended
    int32_t spill_fd;
    int64_t spill_end;  // the reader's own from here on
    block_compressor codec;
    char *scratch;  // a compressed block
    size_t scratch_cap;
    char *text;  // the writer buffer of the rows
    int32_t task;
    int32_t locked;  // the relation the reader's transaction holds a lock on, last taken
};

struct par_run {
    dump_job *s;
    pg_conn *session;      // the session's connection, which holds the table locks
    int64_t checked_ms;    // the writer's own: when it last looked at that connection
    const catalog *cat;
    par_task *tasks;
    int32_t task_count;
    int32_t published;  // shared: tasks and the catalog model are complete
    int32_t next_task;  // shared: the next task to take
    int32_t head_task;  // shared: the task whose pieces the writer is writing
    int32_t stop;       // shared: every reader stops; their connections' cancel flag
    thread_monitor monitor;
    int32_t write_pos;  // the writer's own: the next task to write
    par_prefetch ahead;
    int32_t ahead_published;  // shared: ahead is complete
    par_reader *readers;
    int32_t reader_count;
    int32_t used;  // readers that were ready
    bool ranges;   // the server reads ranges of pages by themselves
    char snapshot[64];
    char password[sizeof(dump_config::password)];  // wiped once every reader has connected
    pg_connect_options opts;
    char spill_dir[PATH_MAX];
    char *readback;  // a spilled piece, read back
    size_t readback_cap;
};

// How a table is cut into ranges of about chunk pages of its whole size (its TOAST included),
// finer (a TAIL_DIVISOR-th of that) once the work left for the run, from the range on, is no
// more than tail: after of it in the tables after this one. A chunk of 0 reads it whole. The
// last range is open-ended, so that rows past a stale size are read too.
struct par_cut {
    int64_t pages;       // of the table's own
    int64_t size_pages;  // its whole size
    int64_t after;
    int64_t chunk;
    int64_t tail;
};
enum { TAIL_DIVISOR = 4, TAIL_RANGES = 2 };  // the tail: TAIL_RANGES ranges per reader
// Fills at (when not NULL) with the table's tasks, in order; returns their count.
int32_t par_cut_table(const par_cut *c, int32_t relation, par_task *at);

// --- the session's side (parallel_run.cpp) ---
// With more than one job: exports the snapshot of conn's open transaction and starts the
// readers, which connect and import it meanwhile. 0 with *out set (NULL when the run is read
// on conn alone), 1 when the server could not export it (the transaction is then aborted, to be
// opened again), -1 after worker_fail.
int par_begin(dump_job *s, pg_conn *conn, const char *password, par_run **out);
// Once the catalog model and the plan are complete: the tasks, in the order in which the
// script writes the tables' rows, handed to the readers; then waits for every reader to be
// connected or given up. 0 with at least one ready, 1 with none (the run is read on conn
// alone), -1 after worker_fail, -2 on cancel.
int par_publish(par_run *run, const catalog *cat, const dump_plan *plan, const char *spill_dir);
// Writes one table's rows, task after task, as the readers finish them, counted in *rows. 0, -1
// after worker_fail, -2 on cancel.
int par_write_rows(par_run *run, dump_writer *w, int32_t relation, int64_t *rows);
// Stops every reader, waits for their threads and releases everything; harmless on NULL.
void par_end(par_run *run);

// Lists the catalog queries that the selection fixes and hands them to the readers (the
// catalog reader adds those that need the domains once it has read them, and closes the list).
// 0, or -1 after worker_fail.
int par_publish_ahead(par_run *run, catalog *cat);

// --- catalog queries read ahead (parallel_ahead.cpp) ---
// Adds a query not yet on the list (a full list takes no more), with its rank: the longer the
// query runs, the higher. 0, or -1 when memory runs out.
int prefetch_add(par_prefetch *a, const char *sql, bool public_path, int32_t rank);
// The entry of this query, or NULL (always NULL without a list).
prefetched *prefetch_find(par_prefetch *a, const char *sql, bool public_path);
// For the session's connection: 0 once the rows are there, 1 when no reader had begun the query
// (it is the caller's now), -1 after worker_fail (the reader's error, or a cancel).
int prefetch_take(dump_job *s, prefetched *p);
// The next of an entry's rows, from *at on: 1 with values filled, 0 at the end, -1 with *err.
int prefetch_next_row(const prefetched *p, size_t *at, pg_value *values, const char **err);
// No entry comes after those listed.
void prefetch_close(par_prefetch *a);
// Releases an entry's rows once replayed.
void prefetch_release(prefetched *p);
void prefetch_free(par_prefetch *a);
// For a reader: runs the queries that nobody has begun, those of the highest rank first and
// each rank in the list's order, until the list is closed and none is left (the session's
// connection runs one itself that nobody has begun when it needs it). 0, -1 when the connection
// failed, -2 when stopping.
int prefetch_read(par_run *run, pg_conn *conn);

// --- the readers (parallel_reader.cpp) ---
void *par_reader_main(void *reader);
// Whether the run is stopping: asked to, or cancelled by the host.
bool par_stopping(const par_run *run);
// The host's cancel flag is not announced on the monitor, so a wait looks at it at least this
// often, as a wait on the server does.
enum { PAR_WAIT_MS = 100 };
// Waits on the monitor m (the run's, or a queue's) until ready() holds (0) or the run is
// stopping (-2); ready is called with m locked.
template <class Ready>
int par_wait_on(par_run *run, thread_monitor *m, Ready ready) {
    return monitor_wait_until(m, PAR_WAIT_MS, ready, [run] { return par_stopping(run); }) ? 0 : -2;
}
template <class Ready>
int par_wait(par_run *run, Ready ready) {
    return par_wait_on(run, &run->monitor, ready);
}
// Wakes every thread waiting on the run's monitor, after a change that one may wait for.
void par_wake(par_run *run);
// Stops every reader, waking every wait of the run.
void par_stop(par_run *run);
