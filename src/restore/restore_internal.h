// Private interface of the restore: the script lexer (bytes in, statement boundaries and COPY
// data regions out, no I/O), the input reader (plain, gzip or zstd, told apart by their first
// bytes) and the worker that applies a script to a database. Offsets count bytes of the decoded
// script from its first byte; the lexer keeps what it needs of the bytes it has seen, so a caller
// may drop every byte before lex_hold().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "interface/interface_internal.h"
#include "jobs/progress.h"
#include "pg_client.h"

// --- lexer (lexer.cpp) ---

enum lex_event_type {
    LEX_MORE = 0,   // every byte given has been looked at: feed more, or call lex_finish
    LEX_STATEMENT,  // [start, end): one statement, from its first token to its ';' (inclusive)
    LEX_COPY_DATA,  // [start, end): rows of the COPY ... FROM STDIN just ended, in order
    LEX_COPY_END,   // [start, end): the line \. that ends those rows
    LEX_META,       // [start, end): a psql command line; name holds the command
    LEX_ERROR,      // error holds why the script cannot be run; line where
    LEX_END         // lex_finish: nothing more
};

enum lex_kind {
    LEX_PLAIN = 0,
    LEX_COPY_IN,     // COPY ... FROM STDIN: its rows follow in the script
    LEX_TRANSACTION, // BEGIN, COMMIT, ROLLBACK and their kin: they end or open a transaction
    LEX_SETTING,     // sets standard_conforming_strings or the client encoding, which the
                     // server applies to a query text as a whole when it arrives
    LEX_CALL         // runs code of its own choice (a query, DO, CALL, EXECUTE, LOAD, DISCARD),
                     // which may change those settings where the lexer cannot see it
};

// Of a transaction statement: its plain forms, which open or end a block that a run in one
// transaction folds into its own. BEGIN [WORK | TRANSACTION] and START TRANSACTION with no
// options; COMMIT or END [WORK | TRANSACTION].
enum { LEX_BLOCK_NONE = 0, LEX_BLOCK_BEGIN, LEX_BLOCK_COMMIT };

struct lex_event {
    int32_t type;
    int32_t kind;           // of a statement
    int32_t block;          // of a transaction statement: LEX_BLOCK_*
    uint64_t start, end;
    int64_t line;           // 1-based line of start
    int32_t mid_statement;  // a psql command met inside a statement
    int32_t sets_owner;     // ALTER ... OWNER TO role, or SET or RESET SESSION AUTHORIZATION
    int32_t standard;       // standard_conforming_strings the statement was read in
    char name[32];          // a psql command ("\connect") or a statement's first word, cut
    const char *error;      // static text
};

enum { LEX_TAG_CAP = 256, LEX_TOKENS = 6, LEX_TOKEN_CAP = 32, LEX_TAIL = 4 };

// All state of a scan: a few bytes of each open construct, so a chunk may end anywhere.
struct sql_lexer {
    uint64_t pos;   // the next byte to look at
    int64_t line;   // the line of pos
    int32_t state;
    int32_t standard_strings;  // whether '' strings take backslashes literally (the script's SETs)
    int32_t initial_standard;  // the session's own value, for RESET and DEFAULT
    int32_t local_lasts;       // SET LOCAL holds to the end (the script is one transaction)
    int32_t comment_depth;
    int32_t paren_depth;
    int32_t begin_depth;       // BEGIN ... END of a routine body, whose ';' do not end it

    // The statement under way.
    int32_t started;
    uint64_t stmt_start;
    int64_t stmt_line;
    uint64_t mark_start;  // a '-' or '/' that may open a comment, or a psql command's backslash
    int64_t mark_line;
    int32_t token_count;  // tokens seen, up to LEX_TOKENS kept
    char token_type[LEX_TOKENS];
    char tokens[LEX_TOKENS][LEX_TOKEN_CAP];
    int32_t token_len;    // bytes of the token being read, kept up to LEX_TOKEN_CAP - 1
    char token[LEX_TOKEN_CAP];
    int32_t copy_cmd;     // the statement is a COPY
    int32_t after_from;   // its last word at depth 0 was FROM
    int32_t copy_stdin;   // and FROM STDIN was seen
    int32_t routine;      // CREATE [OR REPLACE] FUNCTION or PROCEDURE
    // An ALTER statement: its last tokens are kept too, which tell an owner change (OWNER TO
    // role at its end).
    int32_t alter_cmd;
    int32_t tail_count;
    char tail_type[LEX_TAIL];
    char tail[LEX_TAIL][LEX_TOKEN_CAP];
    // How far the statement has the form SELECT pg_catalog.setval(...), set_config(...) of
    // other settings or a large-object call (lo_create, lo_open, lowrite, lo_close), with
    // literal arguments, which runs nothing else (-1: it has not).
    int32_t call_form;
    int32_t call_function;
    int32_t call_args;

    int32_t tag_len;  // dollar quote: its tag, and how much of the closing one has been seen
    int32_t tag_seen;
    char tag[LEX_TAG_CAP];

    int64_t copy_line;   // the COPY statement's line
    uint64_t copy_from;  // the first row byte not yet handed out
    uint64_t line_start; // the start of a line that may be the \. line
    uint64_t copy_end;   // one past the \. line, once found
    int32_t meta_mid;
    int32_t meta_len;
    char meta[32];
    const char *error_text;
    int64_t error_line;
};

// A fresh scan; standard_strings is the session's standard_conforming_strings, local_lasts
// whether the whole script runs in one transaction.
void lex_init(sql_lexer *lx, int standard_strings, int local_lasts);
// Looks at the bytes data[0..len), which are the script's bytes from offset base on; lx->pos
// must lie in [base, base + len]. Returns the first event met (also in ev), or LEX_MORE.
int lex_next(sql_lexer *lx, const uint8_t *data, uint64_t base, size_t len, lex_event *ev);
// At the end of the script: the last events, one per call, then LEX_END.
int lex_finish(sql_lexer *lx, lex_event *ev);
// The first offset that a later event may still cover.
uint64_t lex_hold(const sql_lexer *lx);
// Whether every byte looked at since the last statement (or COPY rows) ended is white space, a
// comment or a psql command line, or the script has ended: nothing of a statement, whose
// reading the quoting mode sways.
bool lex_between_statements(const sql_lexer *lx);
// Whether the lexer is inside a /* */ comment.
bool lex_in_block_comment(const sql_lexer *lx);

// --- input (input.cpp) ---

enum { INPUT_PLAIN = 0, INPUT_GZIP, INPUT_ZSTD };

struct restore_input {
    int fd;
    int32_t format;
    uint64_t size;      // bytes of the file
    uint64_t raw_pos;   // bytes of the file the decoder has taken in
    uint8_t *raw;       // compressed bytes read ahead, for the decoder
    size_t raw_len, raw_at;
    int32_t raw_eof;
    int32_t frame_open; // the decoder is inside a gzip member or zstd frame
    void *codec;
    char error[512];    // a failure's text that names the file
};

// 0, or -1 with *err set (the record then holds nothing to close).
int input_open(restore_input *in, const char *path, const char **err);
// Back to the first byte, for a second pass.
int input_rewind(restore_input *in, const char **err);
// Up to cap decoded bytes into dst: the count, 0 at the end, -1 with *err set.
int64_t input_read(restore_input *in, uint8_t *dst, size_t cap, const char **err);
void input_close(restore_input *in);

// --- dumps and their completion line (completion.cpp) ---

enum { SCRIPT_HEAD = 64, SCRIPT_TAIL = 4096 };
enum { SCRIPT_OTHER = 0, SCRIPT_RELSNAP, SCRIPT_POSTGRESQL };

// The first and the last bytes of the decoded script, as far as it has been read.
struct script_ends {
    uint8_t head[SCRIPT_HEAD];
    uint8_t tail[SCRIPT_TAIL];
    uint32_t head_len, tail_len;
};

// The script's next bytes, in order.
void ends_take(script_ends *e, const uint8_t *data, size_t len);
// A relsnap script (told by its first line), a PostgreSQL dump (by its header) or other SQL.
int script_kind(const script_ends *e);
// Whether the last lines are the completion line of the script's kind; true for other SQL.
bool script_complete(const script_ends *e);

// --- applying a script (apply.cpp) ---

enum {
    BATCH_BYTES = 1048576,    // statements of one Query, in script bytes (one may be larger)
    BATCH_STATEMENTS = 8192,  // and at most this many of them
    // In one transaction, Queries sent before the oldest one's answer is read: the server finds
    // the next one waiting when it finishes one, and a failure rolls back all of them anyway.
    BATCHES_IN_FLIGHT = 2,
    PROGRESS_MARKS = 64
};

enum { UNITS_BYTES = 0, UNITS_UTF8, UNITS_NONE };  // how an error position counts characters

struct stmt_mark {
    uint64_t start;
    int64_t line;
};

// Where the decoder had got to in the file when the script's bytes up to plain_end were decoded.
struct progress_mark {
    uint64_t plain_end;
    uint64_t raw_pos;
};

// The statements of one Query: [start, end) of the script, held in the window until its answer
// is read (an error's position is counted in its text).
struct script_batch {
    stmt_mark *marks;   // BATCH_STATEMENTS of room
    int32_t mark_count;
    int32_t copy;       // its last statement is COPY ... FROM STDIN
    int32_t standard;   // standard_conforming_strings as the lexer has it after its last statement
    int32_t text_standard;  // and as its statements were read in
    int32_t guard_len;  // bytes of the check sent ahead of its text, 0 for none
    uint64_t start, end;
};

enum { GUARD_CAP = 512, ENCODING_CAP = 64 };

// One run over the script: the scan that sends nothing (conn null) or the one that applies it.
struct restore_run {
    job_progress *job;  // the record the run reports through
    pg_conn *conn;
    restore_input *in;
    int32_t one_transaction;   // statements many to a Query, and no transaction statements
    int32_t continue_on_error; // a failed statement is counted and kept, and the run goes on
    int32_t skip_rows;         // the rows of a COPY that failed: read past, not sent
                               // but the BEGIN ... COMMIT blocks it folds into its own
    int32_t skip_owners;       // statements that set an owner are not sent
    int64_t block_line;        // the line of the folded BEGIN whose COMMIT is still to come, or 0
    int32_t standard_strings;  // the session's standard_conforming_strings at the start
    int32_t position_units;    // of the client encoding at hand
    int32_t server_standard;   // standard_conforming_strings as the server last reported it
    char encoding[ENCODING_CAP];         // the client encoding the script is sent in
    char server_encoding[ENCODING_CAP];  // as the server last reported it
    char guard[GUARD_CAP];               // the check of the last guarded batch sent

    sql_lexer lx;
    uint8_t *window;           // the script's bytes [window_base, window_base + window_fill)
    size_t window_cap;
    uint64_t window_base;
    size_t window_fill;
    int32_t at_eof;

    // A ring: the batches sent and not yet answered, oldest first, then the one under way.
    script_batch batches[BATCHES_IN_FLIGHT + 1];
    int32_t first_sent, sent_count;
    stmt_mark *marks;          // the room of all of them
    // The answer to the oldest batch sent, as far as it has been read.
    int32_t copying;           // the server takes its COPY's rows
    int64_t batch_done;        // its statements the server has completed
    int32_t batch_failed;
    int32_t guard_passed;      // its check has completed
    int32_t guard_failed;      // the first error was its check's
    int64_t error_position;
    char server_error[SESSION_TEXT_CAP];

    int64_t statements, rows;
    progress_mark progress[PROGRESS_MARKS];  // the latest reads, a ring
    uint64_t progress_count;                 // reads so far
    int64_t reported;          // the last bytes_written given out
    script_ends ends;          // of the bytes this pass has read
    char error[SESSION_TEXT_CAP];
};

// Allocates the window and the statement marks; 0, or -1 when memory runs out.
int run_alloc(restore_run *r);
void run_free(restore_run *r);
// One pass from the first byte of the input to its end; 0, or -1 with r->error set ("cancelled"
// when the host's cancel stopped it).
int script_pass(restore_run *r);
// -1 with r->error set to text.
int run_fail(restore_run *r, const char *text);
// Whether the host has cancelled the run.
bool run_cancel_asked(restore_run *r);
// What stops a run wherever the script is read: a psql command other than \restrict and
// \unrestrict, a transaction statement in a single-transaction run other than a block it folds
// (and a block still open at LEX_END), a lexer error. 0, or -1 with r->error set.
int script_check(restore_run *r, const lex_event *ev);
// -1 with r->error set when the bytes from the lexer's hold to read_end are more than one
// Query's text may take.
int script_check_held(restore_run *r, uint64_t read_end);
// How a client encoding's characters are counted in error positions.
int position_units_of(const char *encoding);
// At the end of the script, every byte through the lexer: -1 with r->error set when it is a dump
// (relsnap's or PostgreSQL's) that does not end with its completion line after its last
// statement, else 0.
int script_check_complete(restore_run *r);

// --- the scan before anything is sent (scan.cpp) ---

// A plain script is scanned in pieces of this many bytes.
enum { SCAN_PIECE = 262144 };

// The whole script through the lexer, with nothing sent (r->conn null): 0, or -1 with r->error
// set. A plain script is read piece after piece on the restore's own thread.
int script_scan(restore_run *r);

// --- worker (restore_worker.cpp) ---

// The thread of a restore: task is the job_task that the jobs module hands it.
void *restore_worker(void *task);
