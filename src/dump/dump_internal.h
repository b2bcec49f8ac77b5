// Private interface of the dump engine: the session record that a worker reports into, the
// buffered writer, the compressing stage below it, the output file, value rendering, the
// snapshot and its locks, the catalog model and its plan (catalog.h), the emitters and the
// worker. While a worker runs, only it writes its slot (the host writes only cancel_requested);
// shared fields go through atomics.
#pragma once

#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "client/client_internal.h"
#include "dump/catalog.h"
#include "interface/interface_internal.h"
#include "pg_client.h"
#include "relsnap.h"

enum { SESSION_SLOTS = 4, SESSION_TEXT_CAP = 512, SESSION_TABLE_CAP = CONFIG_NAME_CAP };

// Room for an answer whose every text byte takes a six-byte escape, plus its numbers and keys;
// the result also holds the list of schemas that were left out and the document's unknown keys,
// already as JSON.
enum {
    JSON_NUMBERS_ROOM = 320,
    NOT_DUMPED_CAP = 2048,
    PROGRESS_JSON_CAP = 6 * SESSION_TABLE_CAP + JSON_NUMBERS_ROOM,
    RESULT_JSON_CAP = 6 * sizeof(dump_config::out_path) + JSON_NUMBERS_ROOM + NOT_DUMPED_CAP +
                      UNKNOWN_MEMBERS_CAP
};
static_assert(6 * SESSION_TEXT_CAP + JSON_NUMBERS_ROOM <= RESULT_JSON_CAP);

// --- compression (compress.cpp) ---
enum { COMPRESS_NONE = 0, COMPRESS_GZIP = 1, COMPRESS_ZSTD = 2 };
// The largest block that the compressing stage turns into one member or frame: the writer's
// buffer. A longer piece handed down in one call is cut into blocks of this size.
constexpr size_t COMPRESS_BLOCK_MAX = 1048576;

struct compress_spec {
    int32_t method;  // COMPRESS_*
    int32_t level;   // gzip 1 to 9, zstd 1 to 19; 0 with COMPRESS_NONE
};
// Reads the document's "compression" text: "" or "none", "gzip" or "zstd", each of the two
// optionally with ":LEVEL" (by default gzip 6, zstd 1). 0, or -1 with "invalid config json: ..."
// in err.
int compression_parse(const char *text, compress_spec *spec, char *err, size_t cap);

// One caller's compressor: its codec state lives from open to close and is reused for every
// block, so that a block costs no allocation. Each thread that compresses owns one.
struct block_compressor {
    compress_spec spec;
    void *state;  // z_stream or ZSTD_CCtx
};
// 0, or -1 when memory runs out (nothing is then held).
int compressor_open(block_compressor *c, compress_spec spec);
void compressor_close(block_compressor *c);
// The room that compress_block needs for len input bytes.
size_t compress_bound(const block_compressor *c, size_t len);
// Compresses in[0..len) into one complete gzip member or zstd frame at out, independent of
// every other block, so that blocks compressed apart (by other callers too) and written one
// after another read back as one stream. 0 with *out_len set, -1 when cap is too small (or the
// codec fails).
int compress_block(block_compressor *c, const void *in, size_t len, void *out, size_t cap,
                   size_t *out_len);

// One slot of g_sessions. All zero bytes is a valid idle slot.
struct dump_session {
    int32_t state;
    int32_t cancel_requested;
    dump_config config;
    pthread_t thread;
    int32_t thread_started;
    int32_t tables_total;
    int32_t tables_done;
    char current_table[SESSION_TABLE_CAP];
    int64_t rows_written;
    int64_t bytes_written;     // bytes of the script, before any compression
    int64_t compressed_bytes;  // bytes the output took, when compressed
    compress_spec compression; // set before the worker starts; read-only afterwards
    int64_t start_ms;
    int64_t elapsed_ms;
    int64_t bytes_total;      // a restore's input size; 0 for a dump
    int64_t statements_done;  // a restore's statements applied
    int64_t rows_estimate;    // a dump's whole size as the catalog estimates it, once
    int64_t bytes_estimate;   // estimates_known is set
    int32_t estimates_known;
    int32_t jobs_used;        // the connections that read rows, set before SESSION_DONE
    int32_t fail_claimed;     // set by the first failure, whose text is the one kept
    char error_text[SESSION_TEXT_CAP];
    // What the script leaves out, for the result: written before SESSION_DONE is stored and read
    // only after it is seen, so the state's release and acquire order them.
    int64_t large_objects;
    char not_dumped_json[NOT_DUMPED_CAP];  // [{"schema":"...","tables":N},...] or empty
    char progress_json[PROGRESS_JSON_CAP];
    char result_json[RESULT_JSON_CAP];
};

extern dump_session g_sessions[SESSION_SLOTS];

// Shared-field access. Every read or write of a field that the host and the worker share goes
// through these, so no access is a data race.
template <typename T>
inline T load_relaxed(T &field) {
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
inline void store_relaxed(T &field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
// The acquire and release pairs by which one thread hands another what it wrote before.
template <typename T>
inline T load_acquire(T &field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <typename T>
inline void store_release(T &field, std::type_identity_t<T> value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
inline int32_t state_load(dump_session *s) {
    return std::atomic_ref<int32_t>(s->state).load(std::memory_order_acquire);
}
// A run moves from STARTING to DUMPING and on to one terminal state, which never changes again
// (only relsnap_free clears the slot).
inline void state_store(dump_session *s, int32_t state) {
    [[maybe_unused]] const int32_t was =
        std::atomic_ref<int32_t>(s->state).exchange(state, std::memory_order_acq_rel);
    assert(was == SESSION_STARTING || was == SESSION_DUMPING);
    assert(state != SESSION_IDLE && state != SESSION_STARTING);
}
// Byte-wise relaxed copies of a text field that another thread may be reading or writing.
void shared_text_store(char *field, size_t cap, const char *text, size_t len);
void shared_text_load(const char *field, size_t cap, char *out);

template <typename T>
inline void add_relaxed(T &field, T n) {
    std::atomic_ref<T>(field).fetch_add(n, std::memory_order_relaxed);
}

// Ends the run as FAILED with text, or as CANCELLED once the host has cancelled it. Several
// threads of one run may fail at once: the first keeps its text, and the state is terminal from
// its call on.
void worker_fail(dump_session *s, const char *text);

// --- writer (writer.cpp) ---
struct compress_sink;
struct dump_writer {
    FILE *out_file;
    dump_session *session;
    char *buffer;
    uint64_t capacity;
    uint64_t fill;
    // The stage that the blocks pass on their way to out_file; none when NULL.
    compress_sink *compress = nullptr;
    // Instead of out_file: where a parallel reader's blocks go (its queue of pieces). The sink
    // counts what it takes; 0, or -1 when it did not take all len bytes.
    int (*sink)(void *ctx, const void *bytes, size_t len) = nullptr;
    void *sink_ctx = nullptr;
    // A file that the run syncs at its end: its pages are sent to disk as the script grows,
    // so that the final sync waits for little and the disk works while the rows are read.
    int32_t writeback_fd = -1;
    uint64_t since_writeback = 0;  // script bytes handed down since the last start
    int64_t written_back = 0;      // the file's bytes up to which writing has started
};

int dw_flush(dump_writer *w);
int dw_put(dump_writer *w, const void *bytes, size_t len);
int dw_puts(dump_writer *w, const char *text);
// The whole formatted text, whatever its length; -1 also when memory for a long one runs out.
int dw_printf(dump_writer *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A piece of the script that is already in the output's final form: compressed (as one or more
// whole members or frames of script_len script bytes) when the output is, or plain text. A
// compressed or large piece goes to the file straight after the pending bytes; a small plain
// one joins them.
int dw_put_final(dump_writer *w, const void *bytes, size_t len, size_t script_len,
                 bool compressed);

// The per-row path's append: the copy inline when it fits, dw_put otherwise (same result).
inline int dw_append(dump_writer *w, const void *bytes, size_t len) {
    assert(w->fill <= w->capacity);
    if (len <= w->capacity - w->fill) {
        memcpy(w->buffer + w->fill, bytes, len);
        w->fill += len;
        return 0;
    }
    return dw_put(w, bytes, len);
}

// --- compressing stage (compress.cpp) ---
// Between the writer and the output file: every block handed down leaves as complete members or
// frames, each of at most COMPRESS_BLOCK_MAX input bytes, and the bytes the file took are added
// to the session's compressed_bytes.
struct compress_sink {
    block_compressor codec;
    char *block;  // one compressed block
    size_t block_cap;
};
// 0, or -1 when memory runs out (nothing is then held).
int compress_sink_open(compress_sink *k, compress_spec spec);
void compress_sink_close(compress_sink *k);
// All of bytes[0..len) compressed into out: 0, or -1 when a write fell short (members written
// before it stay written and counted).
int compress_sink_write(compress_sink *k, dump_session *s, FILE *out, const void *bytes,
                        size_t len);

// --- growable text (text_buffer.cpp) ---
// A heap text that is always NUL-terminated once anything was appended; for statements whose
// length follows from the catalog (column lists, lock lists).
struct dump_text {
    char *data;
    size_t len;
    size_t cap;
};
// 0, or -1 when memory runs out (the text is then left as it was).
int text_append(dump_text *t, const char *bytes, size_t len);
int text_puts(dump_text *t, const char *text);
// The SQL quoting of common/quote.h (quote_ident, quote_literal) appended to the text.
int text_ident(dump_text *t, const char *name);
int text_literal(dump_text *t, const char *text);
void text_release(dump_text *t);

// --- output file (output.cpp) ---
// Where the script goes. A regular file (or none yet) at out_path is replaced only by a complete
// script: the run writes a temporary file beside the file that out_path names and renames it
// over that file at the end. Anything else (a pipe, a terminal, /dev/full) is written directly.
struct output_flusher;
struct dump_output {
    FILE *file;
    int32_t direct;
    char target[PATH_MAX];  // the file that the temporary one replaces
    char temp[PATH_MAX];    // the temporary file while it exists; empty otherwise
    output_flusher *flusher;  // brings the script to disk as it is written; NULL when none
};
// 0 with o->file open; -1 after worker_fail; -2 when the cancel flag was seen while waiting for
// a pipe's reader.
int output_open(dump_session *s, dump_output *o);
// Brings the complete script to disk (unless sync is off) and in place: 0, or -1 after
// worker_fail with the temporary file removed. The file is closed either way.
int output_commit(dump_session *s, dump_output *o);
// Closes the file and removes the temporary one; out_path stays as it was.
void output_discard(dump_output *o);
// The folder of the spill files of a parallel run: beside the output file, or the temporary
// folder when the output is a pipe or a device.
void output_spill_folder(const dump_output *o, char *dir, size_t cap);
// A new spill file in dir, open for reading and writing, that no path names: -1 when none can
// be made.
int output_spill_open(const char *dir);

// --- snapshot (snapshot.cpp) ---
// Opens the read-only snapshot transaction with every table to be dumped locked before its
// snapshot is taken, so that none can change before its turn, and reads the selection of
// schemas and relations inside it. 0, or -1 after worker_fail.
int open_snapshot(dump_session *s, pg_conn *conn, catalog *cat);
// The rest of the catalog model, when anything of the tables is to be written, with the
// queries that readers read ahead (ahead may be NULL). 0, or -1 after worker_fail.
struct par_prefetch;
int read_catalog_objects(dump_session *s, pg_conn *conn, catalog *cat, par_prefetch *ahead);
// The progress estimates from the catalog's tables (a query in parts, perhaps read ahead), and
// each table's pages; 0, or -1 after worker_fail.
int read_estimates(dump_session *s, pg_conn *conn, catalog *cat, par_prefetch *ahead);
// The number of parts, and part's query with, for each of its rows' places, the relation (its
// listed tables counted in *listed, none for a part to skip): 0, or -1 when memory runs out.
int estimate_parts(const dump_session *s, const catalog *cat);
int estimates_query(const dump_session *s, const catalog *cat, int32_t part, int32_t parts,
                    dump_text *q, int32_t *relation_of, int32_t *listed);

// --- values (sql_value.cpp) ---
int oid_numeric(uint32_t oid);
int oid_bool(uint32_t oid);
int oid_bytea(uint32_t oid);
int dw_sql_value(dump_writer *w, const pg_value *value, uint32_t oid);

// --- emitters (emit_*.cpp, table_definition.cpp, table_data.cpp) ---
// What every emitter reads: the model and its plan. Emitters turn one planned item into text
// and query nothing, except the data query of a table's rows.
struct par_run;
struct emit_ctx {
    dump_session *s;
    pg_conn *conn;
    dump_writer *w;
    const catalog *cat;
    const dump_plan *plan;
    par_run *par;  // the readers beside conn that read the rows; NULL when conn reads them
};
// Each appends the statements of one item to out: 0, or -1 when memory runs out.
int emit_object(const emit_ctx *e, const plan_item *it,
                dump_text *out);  // before the tables; comments
int emit_after_rows(const emit_ctx *e, const plan_item *it,
                    dump_text *out);  // indexes, keys, triggers, ...
int emit_view(const emit_ctx *e, const plan_item *it, dump_text *out);  // views and their refresh
// The drop of what an item creates, with IF EXISTS and without CASCADE (nothing for an item that
// creates nothing the script drops).
int emit_drop(const emit_ctx *e, const plan_item *it, dump_text *out);
// ALTER TABLE ... ENABLE or DISABLE TRIGGER ... that sets a trigger's state.
int trigger_state(const catalog *cat, const cat_trigger *t, dump_text *out);
// FUNCTION, PROCEDURE or AGGREGATE; and name(identity arguments), an aggregate without
// arguments as name(*), as COMMENT and DROP name a routine.
const char *function_word(char kind);
int function_signature(const catalog *cat, const cat_function *f, dump_text *out);
int emit_table_definition(const emit_ctx *e, int32_t relation, dump_text *out);
// A sequence's options as its CREATE SEQUENCE names them, those at their defaults left out;
// AS only when the type is not implied_type.
int sequence_options(const catalog *cat, const cat_sequence *q, const char *implied_type,
                     dump_text *out);
// SELECT pg_catalog.setval(...) of a sequence whose position is known.
int sequence_setval(const catalog *cat, const cat_sequence *q, dump_text *out);
// Whether a table's section has rows, and the query that reads them (0, or -1 when memory runs
// out).
bool table_has_rows(const dump_session *s, const cat_relation *rel);
int table_data_query(const catalog *cat, const cat_relation *rel, dump_text *sql);
// The table's section: its definition when asked for, then its rows, whose data query the
// caller has sent (or which the parallel readers bring). 0, -1 after worker_fail, -2 on cancel.
int dump_table(const emit_ctx *e, int32_t relation);

// How a table's rows are written: the INSERT head that opens each batch, and the columns its
// data query reads (none for a table without columns).
struct row_layout {
    dump_text head;
    int32_t described;
    bool no_columns;
};
// 0, or -1 when memory runs out (nothing is then held).
int row_layout_build(const catalog *cat, const cat_relation *rel, row_layout *lay);
void row_layout_release(row_layout *lay);
// One data query's rows: first_row is the place in the table of its first row, which fixes
// where the batches fall; closes says that the rows are the table's last ones, so the open
// batch and the section end after them. The run stops when the session's cancel flag is set,
// or *stop when stop is not NULL.
struct row_stream {
    dump_session *session;
    const row_layout *layout;
    int64_t first_row;
    bool closes;
    const int32_t *stop;
};
// Reads the answer of a sent data query into w. 0, -1 after worker_fail, -2 when stopped.
int stream_result(const row_stream *rs, pg_conn *conn, dump_writer *w);
int stream_rows(const row_stream *rs, pg_conn *conn, dump_writer *w, const pg_meta *meta,
                pg_value *values);
// Every item of the plan in its order, the completion line, and the final flush: 0, -1 after
// worker_fail, -2 on cancel.
int emit_plan(const emit_ctx *e);

// --- worker (worker.cpp) ---
void *dump_worker(void *slot);
// The settings every connection of a dump reads its values in, lock_timeout_ms bounding its
// waits for a lock (0: no bound): 0, or -1 with the connection's error.
int session_settings(pg_conn *conn, int32_t lock_timeout_ms);
// A statement whose answer holds nothing that is kept: 0, or -1 with the connection's error.
int session_command(pg_conn *conn, const char *sql);
// A script's first line starts so (the library's version follows); its last line, written after
// everything else, is the completion line: a restore takes a script that lacks it for one cut
// short.
#define SCRIPT_FIRST_LINE_START "-- vintrel-relsnap "
#define SCRIPT_COMPLETE_LINE "-- relsnap dump complete"
// The script's first lines: version, server, database, large objects left out, settings.
int write_header(dump_writer *w, const pg_conn *conn, const dump_config *cfg,
                 int64_t large_objects);
