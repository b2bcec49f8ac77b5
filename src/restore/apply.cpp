// One pass of a script through the lexer. The scan pass sends nothing and only finds what would
// stop the run (psql commands, transaction statements in a single-transaction run that it cannot
// fold, COPY rows without their end); the apply pass sends the statements many to a Query,
// straight from the window the input was read into, and COPY rows as large CopyData messages.
// In one transaction a few Queries are on their way before the oldest one's answer is read;
// statement by statement each answer is read before anything more is sent. An error names the
// line where the first failing statement starts.
#include <cassert>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "common/clock.h"
#include "common/quote.h"
#include "restore/restore_internal.h"

namespace {

constexpr size_t WINDOW_START = 4 * 1048576;
constexpr size_t READ_CHUNK = 1048576;
constexpr size_t READ_MIN = 65536;
// The server takes no query text beyond 1 GiB, so no window needs to hold more.
constexpr size_t WINDOW_MAX = (size_t(1) << 30) + 2 * READ_CHUNK;

// The name the check asks for when the settings are not the lexer's: no setting has it (a
// setting's name has no space), so the server's error names it.
#define GUARD_MARK "relsnap quoting check"

// "line N: text", the text cut to what fits.
int fail_at(restore_run *r, int64_t line, const char *text) {
    int n = snprintf(r->error, sizeof r->error, "line %" PRId64 ": ", line);
    size_t used = n > 0 ? size_t(n) : 0;
    size_t len = strnlen(text, sizeof r->error - 1 - used);
    memmove(r->error + used, text, len);
    r->error[used + len] = '\0';
    return -1;
}

int fail_too_large(restore_run *r) {
    return fail_at(r, r->lx.started ? r->lx.stmt_line : r->lx.line, "statement too large");
}

// A cancel seen between reads. The server may still be running Queries on their way, a lock
// wait say, which closing the connection does not end: the transport's check sends it the cancel
// request first.
int stop_cancelled(restore_run *r) {
    if (r->conn != nullptr && r->sent_count > 0) (void)conn_check(r->conn);
    return run_fail(r, "cancelled");
}

// A failed send or read: the connection's own text ("cancelled" after a cancel).
int fail_conn(restore_run *r) { return run_fail(r, r->conn->error); }

// Offsets in the window, up to its end (where the spare byte lies).
uint8_t *at(restore_run *r, uint64_t offset) {
    assert(offset >= r->window_base && offset - r->window_base <= r->window_fill);
    return r->window + (offset - r->window_base);
}

constexpr int32_t BATCH_SLOTS = BATCHES_IN_FLIGHT + 1;

script_batch *oldest_sent(restore_run *r) {
    assert(r->sent_count > 0);
    return &r->batches[r->first_sent];
}
script_batch *open_batch(restore_run *r) {
    return &r->batches[(r->first_sent + r->sent_count) % BATCH_SLOTS];
}

int read_answer(restore_run *r);

uint64_t raw_offset(restore_run *r, uint64_t plain) {
    if (r->in->format == INPUT_PLAIN) return plain;
    uint64_t kept = r->progress_count < uint64_t(PROGRESS_MARKS) ? r->progress_count
                                                              : uint64_t(PROGRESS_MARKS);
    for (uint64_t i = 1; i <= kept; i++) {
        const progress_mark &m = r->progress[(r->progress_count - i) % PROGRESS_MARKS];
        if (m.plain_end <= plain) return m.raw_pos;
    }
    return 0;
}

// The script bytes applied up to `plain`, in the file's units; never moves back.
void report(restore_run *r, uint64_t plain) {
    job_progress *s = r->job;
    int64_t bytes = int64_t(raw_offset(r, plain));
    if (bytes > r->reported) r->reported = bytes;
    store_relaxed(s->bytes_written, r->reported);
    store_relaxed(s->rows_written, r->rows);
    store_relaxed(s->statements_done, r->statements);
    store_relaxed(s->elapsed_ms, monotonic_ms() - s->start_ms);
}

void note_progress(restore_run *r) {
    progress_mark &m = r->progress[r->progress_count % PROGRESS_MARKS];
    m.plain_end = r->window_base + r->window_fill;
    m.raw_pos = r->in->raw_pos;
    r->progress_count++;
}

// The first byte still needed: the lexer's hold, and the first byte of the oldest batch whose
// answer is not read (or of the one under way). A COPY's batch is not needed once its rows go.
uint64_t window_keep(restore_run *r) {
    uint64_t keep = lex_hold(&r->lx);
    const script_batch *b = r->sent_count > 0 ? oldest_sent(r) : open_batch(r);
    if (b->mark_count > 0 && !r->copying && b->start < keep) keep = b->start;
    return keep;
}

// Drops the bytes before the keep when room is short; true when it still is.
bool window_short(restore_run *r) {
    if (r->window_cap - r->window_fill >= READ_MIN + 1) return false;
    uint64_t keep = window_keep(r);
    // What is kept starts inside the window: nothing needed was dropped before.
    assert(keep >= r->window_base && keep - r->window_base <= r->window_fill);
    size_t drop = size_t(keep - r->window_base);
    if (drop > 0) {
        memmove(r->window, r->window + drop, r->window_fill - drop);
        r->window_base = keep;
        r->window_fill -= drop;
    }
    return r->window_cap - r->window_fill < READ_MIN + 1;
}

// Reads the next piece of the script behind the window, first dropping the bytes nothing needs
// any more when room is short. Batches on their way hold their bytes until their answers are
// read, which is waited for before the window grows.
int fill_window(restore_run *r) {
    while (window_short(r) && r->sent_count > 0 && !r->copying)
        if (read_answer(r) != 0) return -1;
    if (r->window_cap - r->window_fill < READ_MIN + 1) {
        if (r->window_cap >= WINDOW_MAX) return fail_too_large(r);
        size_t cap = r->window_cap * 2 < WINDOW_MAX ? r->window_cap * 2 : WINDOW_MAX;
        void *grown = realloc(r->window, cap);
        if (grown == nullptr) return run_fail(r, "out of memory");
        r->window = static_cast<uint8_t *>(grown);
        r->window_cap = cap;
    }
    // One byte always stays free behind the bytes read: a Query's text ends with a NUL there.
    assert(r->window_fill < r->window_cap);
    size_t room = r->window_cap - r->window_fill - 1;
    const char *err = nullptr;
    int64_t n = input_read(r->in, r->window + r->window_fill, room < READ_CHUNK ? room : READ_CHUNK,
                           &err);
    if (n < 0) return run_fail(r, err);
    if (n == 0) r->at_eof = 1;
    ends_take(&r->ends, r->window + r->window_fill, size_t(n));
    r->window_fill += size_t(n);
    note_progress(r);
    return 0;
}

// The byte offset in text of the character at 1-based position `pos`, or -1 when unknown.
int64_t byte_of_position(const restore_run *r, const uint8_t *text, size_t len, int64_t pos) {
    if (pos <= 0 || r->position_units == UNITS_NONE) return -1;
    if (r->position_units == UNITS_BYTES) return pos - 1 < int64_t(len) ? pos - 1 : -1;
    int64_t chars = 0;
    for (size_t i = 0; i < len; i++) {
        if ((text[i] & 0xC0) == 0x80) continue;
        if (++chars == pos) return int64_t(i);
    }
    return -1;
}

// The statement of the batch that failed: the one after those completed, or the one holding the
// error's position when that lies further on (an error found while the whole text is parsed,
// before any statement runs).
int32_t failed_statement(restore_run *r, const script_batch *b) {
    int64_t idx = r->batch_done;
    if (!r->copying) {
        // The position counts the check's characters (all ASCII) before the script's text.
        int64_t off = byte_of_position(r, at(r, b->start), size_t(b->end - b->start),
                                       r->error_position - b->guard_len);
        if (off >= 0) {
            int64_t by_position = 0;
            while (by_position + 1 < b->mark_count &&
                   b->marks[by_position + 1].start - b->start <= uint64_t(off))
                by_position++;
            if (by_position > idx) idx = by_position;
        }
    }
    return int32_t(idx < b->mark_count ? idx : b->mark_count - 1);
}

void take_parameter(restore_run *r) {
    char value[64];
    if (answer_parameter(r->conn, "client_encoding", value, sizeof value)) {
        r->position_units = position_units_of(value);
        snprintf(r->server_encoding, sizeof r->server_encoding, "%s", value);
    } else if (answer_parameter(r->conn, "standard_conforming_strings", value, sizeof value))
        r->server_standard = strcmp(value, "on") == 0;
}

// A notice of the server's, kept with the line of the statement it came from: the oldest batch's
// statement that the server has not completed yet.
void take_notice(restore_run *r) {
    char text[NOTICE_TEXT_CAP];
    answer_notice(r->conn, text, sizeof text);
    char kept[NOTICE_TEXT_CAP + 32];  // job_notice cuts it, between whole characters
    const script_batch *b = r->sent_count > 0 ? oldest_sent(r) : nullptr;
    if (b != nullptr && b->mark_count > 0) {
        const int64_t i = r->batch_done < b->mark_count ? r->batch_done : b->mark_count - 1;
        snprintf(kept, sizeof kept, "line %" PRId64 ": %s", b->marks[i].line, text);
    } else {
        snprintf(kept, sizeof kept, "%s", text);
    }
    job_notice(r->job, kept);
}

// One message of a batch's answer. 1 for ReadyForQuery, 2 when the server asks for the COPY's
// rows, 0 to read on, -1 on a send failure.
int take_message(restore_run *r, int type) {
    pg_conn *conn = r->conn;
    bool in_guard = oldest_sent(r)->guard_len > 0 && !r->guard_passed;
    switch (type) {
    case 'C':
        if (in_guard) {
            r->guard_passed = 1;
            return 0;
        }
        r->batch_done++;
        r->rows += answer_command_rows(conn);
        return 0;
    case 'E':
        if (!r->batch_failed) {
            r->batch_failed = 1;
            r->error_position = answer_error(conn);
            snprintf(r->server_error, sizeof r->server_error, "%s", conn->error);
            // Not an error of the whole text (its parse, its encoding), which comes before the
            // check has run.
            r->guard_failed =
                in_guard && strstr(r->server_error, "\"" GUARD_MARK "\"") != nullptr;
        }
        return 0;
    case 'G':
        if (!r->batch_failed && oldest_sent(r)->copy && !r->copying &&
            r->batch_done == oldest_sent(r)->mark_count - 1) {
            r->copying = 1;
            return 2;
        }
        // The server reads rows for a statement the lexer did not take for a COPY FROM STDIN.
        return copy_send_fail(conn, "rows expected where the script has none") == 0 ? 0 : -1;
    case 'W':
        return copy_send_done(conn) == 0 ? 0 : -1;
    case 'S':
        take_parameter(r);
        return 0;
    case 'N':
        take_notice(r);
        return 0;
    case 'Z':
        return 1;
    default:
        // Rows of a SELECT, notices, a COPY TO STDOUT's data: nothing the restore keeps.
        return 0;
    }
}

void answer_reset(restore_run *r) {
    r->copying = 0;
    r->batch_done = 0;
    r->batch_failed = 0;
    r->guard_passed = 0;
    r->guard_failed = 0;
    r->error_position = 0;
}

const char k_standard_unseen[] =
    "standard_conforming_strings changed where the script does not show it";
const char k_encoding_unseen[] = "client_encoding changed where the script does not show it";

// Whether the settings the server reports now hold for everything still to be read: nothing was
// sent after the batch just answered, and the lexer has read nothing of a statement since.
bool settled(restore_run *r) {
    return r->sent_count == 1 && open_batch(r)->mark_count == 0 &&
           lex_between_statements(&r->lx);
}

// After a batch's answer: the lexer must have read the script as the server reads it. A change
// it did not follow is taken on where nothing after it has been read or sent (a call that set
// standard_conforming_strings, say, whose batch the worker ended to wait for its answer); after
// that point it fails the run, and the check at the start of every later Query has kept them
// from running.
int settings_after(restore_run *r, const script_batch *b) {
    bool standard = r->server_standard != b->standard;
    bool encoding = strcmp(r->server_encoding, r->encoding) != 0;
    if (!standard && !encoding) return 0;
    if (!settled(r))
        return fail_at(r, b->marks[b->mark_count - 1].line,
                       standard ? k_standard_unseen : k_encoding_unseen);
    r->lx.standard_strings = r->server_standard;
    memcpy(r->encoding, r->server_encoding, sizeof r->encoding);
    return 0;
}

// Reads the oldest sent batch's answer up to ReadyForQuery (0, the batch done) or up to the
// request for the COPY's rows (1). Answers are read in the order the batches went, so the first
// error read is the first failure: those of later batches only say the transaction is aborted.
int read_answer(restore_run *r) {
    script_batch *b = oldest_sent(r);
    assert(b->mark_count > 0);  // only a batch with statements is sent
    int t;
    do {
        int type = answer_next(r->conn);
        if (type < 0) return fail_conn(r);
        t = take_message(r, type);
        if (t < 0) return fail_conn(r);
    } while (t == 0);
    if (t == 2) return 1;
    r->statements += r->batch_done;
    if (r->guard_failed)
        return fail_at(r, b->marks[0].line, b->text_standard != r->server_standard
                                                ? k_standard_unseen
                                                : k_encoding_unseen);
    if (r->batch_failed) {
        fail_at(r, b->marks[failed_statement(r, b)].line, r->server_error);
        if (!r->continue_on_error) return -1;
        // Kept in the words the first one would have failed the run in; the COPY's rows that
        // follow in the script have nowhere to go.
        job_error_kept(r->job, r->error);
        r->error[0] = '\0';
        if (b->copy) r->skip_rows = 1;
    } else if (b->copy && !r->copying)
        return fail_at(r, b->marks[b->mark_count - 1].line, "the server asked for no COPY rows");
    if (settings_after(r, b) != 0) return -1;
    report(r, b->end);
    b->mark_count = 0;
    b->copy = 0;
    r->first_sent = (r->first_sent + 1) % BATCH_SLOTS;
    r->sent_count--;
    answer_reset(r);
    return 0;
}

// Reads every answer still to come, up to a COPY's request for its rows.
int drain(restore_run *r) {
    while (r->sent_count > 0) {
        int got = read_answer(r);
        if (got != 0) return got < 0 ? -1 : 0;
    }
    return 0;
}

// In one transaction every Query starts with a check that the session reads its text as the
// lexer did: standard_conforming_strings and the client encoding. Triggers, defaults, rules and
// other code that a statement runs without the script showing it may change them, and so may a
// configuration reload, which the server takes in before it reads the next Query; the server
// parses a Query's whole text on arrival and runs none of it after an error in its first
// statement. The check is ASCII with no backslash, so it reads the same in every mode and
// encoding; it names its functions in pg_catalog and uses no operator, so no object of the
// script's stands in for them. Its length, or 0 when it does not fit.
size_t guard_text(restore_run *r, int32_t standard) {
    char encoding[2 * ENCODING_CAP + 4];
    sql_literal(encoding, sizeof encoding, r->encoding);
    int n = snprintf(r->guard, sizeof r->guard,
                     "SELECT pg_catalog.current_setting(CASE WHEN pg_catalog.texteq("
                     "pg_catalog.current_setting('standard_conforming_strings'), '%s') AND "
                     "pg_catalog.texteq(pg_catalog.current_setting('client_encoding'), %s) THEN "
                     "'client_encoding' ELSE '" GUARD_MARK "' END);\n",
                     standard ? "on" : "off", encoding);
    return n > 0 && size_t(n) < sizeof r->guard ? size_t(n) : 0;
}

// One Query: the check (when guard_len is not 0), then text[0..len], which ends with its NUL.
int send_query(restore_run *r, size_t guard_len, const uint8_t *text, size_t len) {
    assert(guard_len < GUARD_CAP);
    return query_send_joined(r->conn, reinterpret_cast<const uint8_t *>(r->guard), guard_len, text,
                             len);
}

// Sends the batch under way as one Query, its text taken in place: the byte behind it is the
// window's spare byte or the script's next byte, set to NUL for the send and put back after.
// With `wait`, every answer is read before the call returns; else only as many as keep the
// batches on their way within BATCHES_IN_FLIGHT.
int send_batch(restore_run *r, bool wait) {
    script_batch *b = open_batch(r);
    if (b->mark_count == 0) return wait ? drain(r) : 0;
    if (run_cancel_asked(r)) return stop_cancelled(r);
    while (r->sent_count >= BATCHES_IN_FLIGHT)
        if (read_answer(r) != 0) return -1;
    assert(r->sent_count < BATCHES_IN_FLIGHT && b == open_batch(r));
    b->guard_len = r->one_transaction ? int32_t(guard_text(r, b->text_standard)) : 0;
    if (r->one_transaction && b->guard_len == 0) return run_fail(r, "out of memory");
    uint8_t *text = at(r, b->start);
    size_t len = size_t(b->end - b->start);
    // The byte behind the text is in the window: a byte read, or the spare one.
    assert(b->end - r->window_base < r->window_cap);
    uint8_t saved = text[len];
    text[len] = 0;
    int sent = send_query(r, size_t(b->guard_len), text, len + 1);
    text[len] = saved;
    if (sent != 0) return fail_conn(r);
    r->sent_count++;
    return wait ? drain(r) : 0;
}

int refuse_transaction(restore_run *r, const lex_event *ev) {
    char text[96];
    int n = snprintf(text, sizeof text, "%s", ev->name);
    for (int i = 0; i < n; i++)
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = char(text[i] - 'a' + 'A');
    snprintf(text + n, sizeof text - size_t(n), " is not allowed in a single-transaction restore");
    return fail_at(r, ev->line, text);
}

// BEGIN ... COMMIT at the top of the script (as PostgreSQL's dump writes around the data of
// large objects) is folded into the run's own transaction: neither is sent, and what lies
// between commits with the rest. What folding would change is refused: a ROLLBACK or ABORT
// (its block's work would be kept), a BEGIN with options or inside a block, a COMMIT with no
// BEGIN (the work before it would not be committed there), PREPARE and COMMIT PREPARED.
int fold_block(restore_run *r, const lex_event *ev) {
    if (ev->block == LEX_BLOCK_BEGIN && r->block_line == 0) {
        r->block_line = ev->line;
        return 0;
    }
    if (ev->block == LEX_BLOCK_COMMIT && r->block_line != 0) {
        r->block_line = 0;
        return 0;
    }
    return refuse_transaction(r, ev);
}

// A BEGIN whose COMMIT never comes would have its work rolled back when the session ends.
int block_unended(restore_run *r) {
    if (r->block_line == 0) return 0;
    return fail_at(r, r->block_line,
                   "BEGIN without its COMMIT is not allowed in a single-transaction restore");
}

// A Query's text ends at its first NUL byte, so a statement that holds one cannot be sent (the
// server would refuse the message without a position). The bytes about to join the batch,
// [from, ev->end), comments before the statement included, are searched, so that the error
// names the NUL's own line.
int refuse_nul(restore_run *r, const lex_event *ev, uint64_t from) {
    const uint8_t *p = at(r, from), *end = at(r, ev->end);
    const auto *nul = static_cast<const uint8_t *>(memchr(p, 0, size_t(end - p)));
    if (nul == nullptr) return 0;
    const uint8_t *start = at(r, ev->start);
    int64_t line = ev->line;
    for (const uint8_t *q = start; q < nul; q++) line += *q == '\n';
    for (const uint8_t *q = nul; q < start; q++) line -= *q == '\n';
    return fail_at(r, line, "NUL byte in the script: a statement's text cannot hold one");
}

int on_statement(restore_run *r, const lex_event *ev) {
    if (r->conn == nullptr) return 0;
    const script_batch *open = open_batch(r);
    if (refuse_nul(r, ev, open->mark_count > 0 ? open->end : ev->start) != 0) return -1;
    // A folded statement is not sent: the statements before it go in their own Query, a Query's
    // text being one piece.
    if (ev->kind == LEX_TRANSACTION && r->one_transaction) return send_batch(r, false);
    // Skipped the same way: the restoring role keeps what it creates.
    if (ev->sets_owner && r->skip_owners) return send_batch(r, false);
    script_batch *b = open_batch(r);
    if (b->mark_count > 0 &&
        (ev->end - b->start > BATCH_BYTES || b->mark_count == BATCH_STATEMENTS)) {
        if (send_batch(r, false) != 0) return -1;
        b = open_batch(r);
    }
    if (b->mark_count == 0) {
        b->start = ev->start;
        b->text_standard = ev->standard;
    }
    b->end = ev->end;
    assert(b->mark_count < BATCH_STATEMENTS);
    b->marks[b->mark_count++] = stmt_mark{ev->start, ev->line};
    b->standard = r->lx.standard_strings;
    // A COPY's rows follow its Query. A setting of the text's form holds from the next Query on
    // (the server takes a Query's text as a whole, in the settings it finds on arrival), and a
    // statement that runs code of its own choice may change those settings unseen: after
    // either, nothing more is read or sent before the answer has shown the server's values,
    // which the lexer then reads the rest in.
    if (ev->kind == LEX_COPY_IN) b->copy = 1;
    if (ev->kind == LEX_COPY_IN || ev->kind == LEX_SETTING || ev->kind == LEX_CALL ||
        !r->one_transaction)
        return send_batch(r, true);
    return 0;
}

int refuse_meta(restore_run *r, const lex_event *ev) {
    char text[96];
    snprintf(text, sizeof text, "psql command %s is not supported", ev->name);
    return fail_at(r, ev->line, text);
}

// A skipped psql line: the statements before it go in their own Query, a Query's text being one
// piece.
int on_meta(restore_run *r) { return r->conn != nullptr ? send_batch(r, false) : 0; }

// Rows go out in CopyData messages of COPY_CHUNK bytes; after each, whatever the server sent
// meanwhile is read: notices, or an error that ended the copy on its side.
int on_rows(restore_run *r, const lex_event *ev) {
    if (r->conn == nullptr || r->skip_rows) return 0;
    if (!r->copying) return fail_at(r, ev->line, "COPY rows without their COPY");
    for (uint64_t from = ev->start; from < ev->end;) {
        size_t n = size_t(ev->end - from < COPY_CHUNK ? ev->end - from : COPY_CHUNK);
        if (copy_send_data(r->conn, at(r, from), n) != 0) return fail_conn(r);
        from += n;
        while (conn_pending(r->conn)) {
            int type = answer_next(r->conn);
            if (type < 0) return fail_conn(r);
            int t = take_message(r, type);
            if (t < 0) return fail_conn(r);
            // Its ReadyForQuery follows the error.
            if (r->batch_failed) {
                if (read_answer(r) < 0) return -1;
                return r->skip_rows ? 0 : run_fail(r, r->server_error);
            }
            if (t == 1) return fail_at(r, ev->line, "the server ended the COPY before its rows");
        }
        report(r, from);
    }
    return 0;
}

int on_rows_end(restore_run *r, const lex_event *ev) {
    if (r->conn == nullptr) return 0;
    if (r->skip_rows) {
        r->skip_rows = 0;
        return 0;
    }
    if (!r->copying) return fail_at(r, ev->line, "COPY rows without their COPY");
    if (copy_send_done(r->conn) != 0) return fail_conn(r);
    return read_answer(r) < 0 ? -1 : 0;
}

}  // namespace

int run_fail(restore_run *r, const char *text) {
    snprintf(r->error, sizeof r->error, "%s", text);
    return -1;
}

bool run_cancel_asked(restore_run *r) { return job_cancel_asked(r->job); }

int script_check(restore_run *r, const lex_event *ev) {
    switch (ev->type) {
    case LEX_STATEMENT:
        return ev->kind == LEX_TRANSACTION && r->one_transaction ? fold_block(r, ev) : 0;
    case LEX_META: {
        bool skipped = !ev->mid_statement && (strcmp(ev->name, "\\restrict") == 0 ||
                                              strcmp(ev->name, "\\unrestrict") == 0);
        return skipped ? 0 : refuse_meta(r, ev);
    }
    case LEX_ERROR: return fail_at(r, ev->line, ev->error);
    case LEX_END: return block_unended(r);
    default: return 0;
    }
}

int script_check_held(restore_run *r, uint64_t read_end) {
    return read_end - lex_hold(&r->lx) > WINDOW_MAX - READ_MIN - 1 ? fail_too_large(r) : 0;
}

int position_units_of(const char *encoding) {
    if (strcmp(encoding, "UTF8") == 0) return UNITS_UTF8;
    static const char *const multibyte[] = {"EUC_CN", "EUC_JP", "EUC_JIS_2004", "EUC_KR", "EUC_TW",
                                            "MULE_INTERNAL", "SJIS", "SHIFT_JIS_2004", "BIG5",
                                            "GBK", "UHC", "GB18030", "JOHAB"};
    for (const char *name : multibyte)
        if (strcmp(encoding, name) == 0) return UNITS_NONE;
    return UNITS_BYTES;
}

int run_alloc(restore_run *r) {
    r->window = static_cast<uint8_t *>(malloc(WINDOW_START));
    r->window_cap = WINDOW_START;
    r->marks = static_cast<stmt_mark *>(malloc(BATCH_SLOTS * BATCH_STATEMENTS * sizeof(stmt_mark)));
    return r->window != nullptr && r->marks != nullptr ? 0 : -1;
}

void run_free(restore_run *r) {
    free(r->window);
    free(r->marks);
    r->window = nullptr;
    r->marks = nullptr;
}

int script_pass(restore_run *r) {
    lex_init(&r->lx, r->standard_strings, r->one_transaction);
    r->server_standard = r->standard_strings;
    r->window_base = 0;
    r->window_fill = 0;
    r->at_eof = 0;
    r->progress_count = 0;
    r->first_sent = r->sent_count = 0;
    r->ends = script_ends{};
    r->block_line = 0;
    for (int32_t i = 0; i < BATCH_SLOTS; i++)
        r->batches[i] = script_batch{r->marks + size_t(i) * BATCH_STATEMENTS, 0, 0, 0, 0, 0, 0, 0};
    answer_reset(r);
    for (;;) {
        if (run_cancel_asked(r)) return stop_cancelled(r);
        lex_event ev;
        int type = r->at_eof ? lex_finish(&r->lx, &ev)
                             : lex_next(&r->lx, r->window, r->window_base, r->window_fill, &ev);
        int rc = 0;
        if (type != LEX_MORE && script_check(r, &ev) != 0) return -1;
        switch (type) {
        case LEX_MORE:
            // Checked in the apply pass too: a file cut after the scan is no whole script either,
            // and in one transaction the COMMIT that would keep it is not sent.
            rc = fill_window(r);
            if (rc == 0 && r->at_eof) rc = script_check_complete(r);
            break;
        case LEX_STATEMENT: rc = on_statement(r, &ev); break;
        case LEX_META: rc = on_meta(r); break;
        case LEX_COPY_DATA: rc = on_rows(r, &ev); break;
        case LEX_COPY_END: rc = on_rows_end(r, &ev); break;
        default: return r->conn != nullptr ? send_batch(r, true) : 0;
        }
        if (rc != 0) return -1;
    }
}
