// Private interface of the dump engine: what a dump is handed (its document and the progress
// record it reports through), the buffered writer, the compressing stage below it, the output
// file, value rendering, the snapshot and its locks, the catalog model and its plan (catalog.h),
// the emitters and the worker. The record's shared fields go through atomics.
#pragma once

#include <cerrno>

#include <limits.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "common/script_lines.h"
#include "common/shared.h"
#include "dump/catalog.h"
#include "interface/interface_internal.h"
#include "jobs/progress.h"
#include "pg_client.h"
#include "relsnap.h"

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

// What the dump's functions are handed: the job's document (the worker wipes its password once
// connected), the output's compression as the document names it, and the record that the run
// reports through. The worker keeps it on its stack for the whole run.
struct dump_job {
    dump_config *config;
    compress_spec compression;
    job_progress *progress;
};

// Ends the run through its progress record (job_fail): the first failure keeps its text.
inline void worker_fail(dump_job *s, const char *text) { job_fail(s->progress, text); }
// worker_fail with "what: " and the system's text for err ("could not write to output file: No
// space left on device"); what alone when err is 0.
void worker_fail_errno(dump_job *s, const char *what, int err);
// The text of a failed write of the script, with the reason a write(2) left in errno.
inline void worker_write_failed(dump_job *s) {
    worker_fail_errno(s, "could not write to output file", errno);
}

// --- writer (writer.cpp) ---
struct compress_sink;
struct dump_writer {
    int32_t out_fd = -1;  // the output file, written with write(2)
    job_progress *session;  // the record that the script bytes are counted in
    char *buffer;
    uint64_t capacity;
    uint64_t fill;
    // The stage that the blocks pass on their way to out_fd; none when NULL.
    compress_sink *compress = nullptr;
    // Instead of out_fd: where a parallel reader's blocks go (its queue of pieces). The sink
    // counts what it takes; 0, or -1 when it did not take all len bytes.
    int (*sink)(void *ctx, const void *bytes, size_t len) = nullptr;
    void *sink_ctx = nullptr;
};

// All len bytes written to fd, through short writes and interrupted ones: 0, or -1 with errno
// set by the write that failed.
int write_whole(int fd, const void *bytes, size_t len);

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
// to the record's compressed_bytes.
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
int compress_sink_write(compress_sink *k, job_progress *s, int out_fd, const void *bytes,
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
    int32_t fd = -1;
    int32_t direct;
    char target[PATH_MAX];  // the file that the temporary one replaces
    char temp[PATH_MAX];    // the temporary file while it exists; empty otherwise
    output_flusher *flusher;  // brings the script to disk as it is written; NULL when none
};
// 0 with o->fd open; -1 after worker_fail; -2 when the cancel flag was seen while waiting for
// a pipe's reader.
int output_open(dump_job *s, dump_output *o);
// Brings the complete script to disk (unless sync is off) and in place: 0, or -1 after
// worker_fail with the temporary file removed. The file is closed either way.
int output_commit(dump_job *s, dump_output *o);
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
int open_snapshot(dump_job *s, pg_conn *conn, catalog *cat);
// The rest of the catalog model, when anything of the tables is to be written, with the
// queries that readers read ahead (ahead may be NULL). 0, or -1 after worker_fail.
struct par_prefetch;
int read_catalog_objects(dump_job *s, pg_conn *conn, catalog *cat, par_prefetch *ahead);
// The progress estimates from the catalog's tables (a query in parts, perhaps read ahead), and
// each table's pages; 0, or -1 after worker_fail.
int read_estimates(dump_job *s, pg_conn *conn, catalog *cat, par_prefetch *ahead);
// The number of parts, and part's query with, for each of its rows' places, the relation (its
// listed tables counted in *listed, none for a part to skip): 0, or -1 when memory runs out.
int estimate_parts(const dump_job *s, const catalog *cat);
int estimates_query(const dump_job *s, const catalog *cat, int32_t part, int32_t parts,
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
    dump_job *s;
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
// Access methods, casts, transforms and conversions (emit_links.cpp); the target of a comment
// on one (-1 for another target); and the drop of one.
int emit_link(const emit_ctx *e, const plan_item *it, dump_text *out);
int link_comment_target(const catalog *cat, const plan_item *it, dump_text *out,
                        cat_str *comment);
int drop_link(const catalog *cat, const plan_item *it, dump_text *out);
// The database's comment and settings, applied only by a restore that created the database.
int emit_database(const emit_ctx *e, dump_text *out);
// A large object's creation and comment; the drop of one; and the block of every large
// object's bytes, read on the session's connection as it is written (0, -1 after worker_fail,
// -2 on cancel).
int emit_large_object(const emit_ctx *e, const plan_item *it, dump_text *out);
int drop_large_object(const catalog *cat, int32_t index, dump_text *out);
int dump_large_object_data(const emit_ctx *e);
// An extension's configuration contents: the table of an item whose rows are read (NULL for
// any other item, a sequence's too), the query that reads them, a sequence's setval, and the
// rows' section, whose query the caller has sent unless readers run beside the connection (0,
// -1 after worker_fail, -2 on cancel).
const cat_extension_config *extension_rows_table(const catalog *cat, const plan_item *it);
int extension_rows_query(const catalog *cat, const cat_extension_config *x, dump_text *sql);
int emit_extension_position(const emit_ctx *e, const plan_item *it, dump_text *out);
int dump_extension_rows(const emit_ctx *e, int32_t index);
// --- owners and privileges (privileges.cpp, emit_access.cpp) ---
// The kinds of privileges: what GRANT names (and ALTER DEFAULT PRIVILEGES in the plural), which
// privileges there are, and what a new object's ACL holds (acldefault).
enum acl_kind : uint8_t {
    ACL_RELATION,  // tables, views, materialized views, foreign tables: GRANT ... ON TABLE
    ACL_SEQUENCE,
    ACL_FUNCTION,  // functions and aggregates
    ACL_PROCEDURE,
    ACL_TYPE,      // types and domains
    ACL_SCHEMA,
    ACL_LANGUAGE,
    ACL_FOREIGN_DATA_WRAPPER,
    ACL_FOREIGN_SERVER,
    ACL_LARGE_OBJECT,
    ACL_KINDS
};
// One object's privileges as the lines take them.
struct acl_object {
    uint8_t kind;        // acl_kind
    const char *name;    // as the script names it; "" for default privileges (the plural)
    const char *column;  // a column of the table: its own privileges; else NULL
    const char *owner;   // the owner's role (the role of default privileges)
    const char *acl;     // the ACL as the server prints it; NULL or "" for the default
    const char *base;    // the ACL to start from instead of the kind's default for the owner
                         // ("{}" for a column's or a schema's default privileges), or NULL
    const char *prefix;  // ALTER DEFAULT PRIVILEGES ... before each line, or NULL
};
// ALTER kind name OWNER TO "owner"; (nothing without an owner). 0, or -1 when memory runs out.
int owner_line(const char *kind, const char *name, const char *owner, dump_text *out);
// The REVOKE and GRANT lines that take the starting ACL to the object's. 0, or -1 when memory
// runs out.
int privilege_lines(const catalog *cat, const acl_object *o, dump_text *out);
// The owner line of what an item creates, with owners asked for (nothing otherwise, and nothing
// for an item that creates no owned object); of the object of a comment target, for the objects
// a table's section creates.
int emit_owner(const emit_ctx *e, const plan_item *it, dump_text *out);
int emit_owner_of(const emit_ctx *e, uint8_t target, int32_t index, dump_text *out);
// An ITEM_ACL's or ITEM_DEFAULT_ACL's lines.
int emit_privileges(const emit_ctx *e, const plan_item *it, dump_text *out);

// Foreign-data wrappers, servers and user mappings (emit_foreign.cpp).
int emit_foreign(const emit_ctx *e, const plan_item *it, dump_text *out);
// " OPTIONS (...)" of a wrapper, server, mapping or foreign table, one option a line (nothing
// for none).
int foreign_options(const catalog *cat, cat_str options, dump_text *out);
// Publications, their members and subscriptions (emit_replication.cpp).
int emit_replication(const emit_ctx *e, const plan_item *it, dump_text *out);
// FOR role SERVER server, as CREATE and DROP USER MAPPING name a mapping.
int user_mapping_name(const catalog *cat, const cat_user_mapping *m, dump_text *out);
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
bool table_has_rows(const dump_job *s, const cat_relation *rel);
int table_data_query(const catalog *cat, const cat_relation *rel, dump_text *sql);
// The table's section: its definition when asked for, then its rows, whose data query the
// caller has sent (or which the parallel readers bring), counted in *rows. 0, -1 after
// worker_fail, -2 on cancel.
int dump_table(const emit_ctx *e, int32_t relation, int64_t *rows);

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
// batch and the section end after them. The run stops when the host cancels it, or *stop when
// stop is not NULL.
struct row_stream {
    dump_job *session;
    const row_layout *layout;
    int64_t first_row;
    bool closes;
    const int32_t *stop;
    int64_t *rows_read;  // when not null, gains the rows streamed
};
// Reads the answer of a sent data query into w. 0, -1 after worker_fail, -2 when stopped.
int stream_result(const row_stream *rs, pg_conn *conn, dump_writer *w);
int stream_rows(const row_stream *rs, pg_conn *conn, dump_writer *w, const pg_meta *meta,
                pg_value *values);
// Every item of the plan in its order, the completion line, and the final flush: 0, -1 after
// worker_fail, -2 on cancel.
int emit_plan(const emit_ctx *e);

// --- worker (worker.cpp) ---
// The thread of a dump: task is the job_task that the jobs module hands it.
void *dump_worker(void *task);
// The settings every connection of a dump reads its values in, lock_timeout_ms bounding its
// waits for a lock (0: no bound): 0, or -1 with the connection's error.
int session_settings(pg_conn *conn, int32_t lock_timeout_ms);
// A statement whose answer holds nothing that is kept: 0, or -1 with the connection's error.
int session_command(pg_conn *conn, const char *sql);
// The script's first lines: version, server, database, large objects left out, settings.
int write_header(dump_writer *w, const pg_conn *conn, const dump_config *cfg,
                 int64_t left_out_large_objects);
