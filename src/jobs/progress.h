// The record that a job's worker reports through, and what the jobs module hands a worker: the
// counters and texts that the host's answers read, the cancel flag that the host raises, the one
// failure text and the moves of the state. While a worker runs only its threads write the record
// (the host writes only cancel_requested); every shared field goes through common/shared.h.
#pragma once

#include <pthread.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "common/shared.h"
#include "interface/interface_internal.h"
#include "relsnap.h"

enum { SESSION_TEXT_CAP = 512, SESSION_TABLE_CAP = CONFIG_NAME_CAP, NOT_DUMPED_CAP = 2048 };

enum { NOTICES_KEPT = 8, NOTICE_TEXT_CAP = 320 };
// The server's notices of a run as they came: their count and the last NOTICES_KEPT texts (notice
// i at i % NOTICES_KEPT), behind a lock of their own that each side holds only for a copy, so
// that a slow host never holds up the worker. The jobs module initialises the lock with the slot.
struct job_notices {
    pthread_mutex_t lock;
    int64_t count;
    char texts[NOTICES_KEPT][NOTICE_TEXT_CAP];
};
// The members ,"notices":N,"last_notices":["...",...] (oldest first), escaped, at most this long
// with the NUL.
enum { NOTICES_MEMBERS_CAP = NOTICES_KEPT * (6 * NOTICE_TEXT_CAP + 3) + 64 };

enum { FINISHED_KEPT = 32, FINISHED_NAME_CAP = 64 };
// A dump's tables as they finish (their definition and rows in the script, in the script's
// order): their count and the last FINISHED_KEPT (table i, from 1, at i % FINISHED_KEPT), each
// with its number, so that a host sees which it missed. Behind a lock of their own as the notices
// are; names are cut to FINISHED_NAME_CAP - 1 bytes (PostgreSQL's own names are shorter).
struct job_finished_table {
    int64_t number;
    int64_t rows;
    char schema[FINISHED_NAME_CAP];
    char table[FINISHED_NAME_CAP];
};
struct job_finished {
    pthread_mutex_t lock;
    int64_t count;
    job_finished_table tables[FINISHED_KEPT];
};
// The member ,"finished":[{"number":N,"schema":"...","table":"...","rows":N},...] (oldest
// first), escaped, at most this long with the NUL.
enum { FINISHED_MEMBERS_CAP = FINISHED_KEPT * (12 * FINISHED_NAME_CAP + 96) + 32 };

// All zero bytes is the record of an idle slot.
struct job_progress {
    int32_t state;  // SESSION_*
    int32_t cancel_requested;
    int64_t start_ms;  // set before the worker starts and never written again
    int64_t elapsed_ms;
    int32_t tables_total;
    int32_t tables_done;
    char current_table[SESSION_TABLE_CAP];
    int64_t rows_written;
    int64_t bytes_written;     // bytes of the script, before any compression
    int64_t compressed_bytes;  // bytes the output took, when compressed
    int64_t bytes_total;       // a restore's input size; 0 for a dump
    int64_t statements_done;   // a restore's statements applied
    int64_t rows_estimate;     // a dump's whole size as the catalog estimates it, once
    int64_t bytes_estimate;    // estimates_known is set
    int32_t estimates_known;
    int32_t jobs_used;         // the connections that read rows, set before SESSION_DONE
    int32_t fail_claimed;      // set by the first failure, whose text is the one kept
    char error_text[SESSION_TEXT_CAP];
    // Of a first failure that came from the server: its SQLSTATE, DETAIL and HINT (empty when
    // not), written with the text.
    char sqlstate[sizeof pg_error_fields{}.sqlstate];
    char detail[sizeof pg_error_fields{}.detail];
    char hint[sizeof pg_error_fields{}.hint];
    // What the script leaves out, for the result: written before SESSION_DONE is stored and read
    // only after it is seen, so the state's release and acquire order them.
    int64_t large_objects;
    int64_t subscriptions_left_out;  // the role could not read their connection strings
    char not_dumped_json[NOT_DUMPED_CAP];  // [{"schema":"...","tables":N},...] or empty
    job_notices notices;
    job_notices errors;  // a restore that goes on after errors: its errors, kept as the notices
    job_finished finished;
};

inline int32_t state_load(job_progress *p) { return load_acquire(p->state); }
// A run moves from STARTING to DUMPING and on to one terminal state, which never changes again
// (only the host's free clears the record).
inline void state_store(job_progress *p, int32_t state) {
    [[maybe_unused]] const int32_t was =
        std::atomic_ref<int32_t>(p->state).exchange(state, std::memory_order_acq_rel);
    assert(was == SESSION_STARTING || was == SESSION_DUMPING);
    assert(state != SESSION_IDLE && state != SESSION_STARTING);
}
inline bool job_cancel_asked(job_progress *p) { return load_relaxed(p->cancel_requested) != 0; }

// Ends the run as FAILED with text, or as CANCELLED once the host has cancelled it. Several
// threads of one run may fail at once: the first keeps its text, and the state is terminal from
// its call on. A text that ends with a server error the calling thread read keeps that error's
// SQLSTATE, DETAIL and HINT too.
void job_fail(job_progress *p, const char *text);
// What job_fail keeps of a failure, for a worker that stores its end state itself: the text and,
// when it ends with a server error the calling thread read, that error's fields.
void job_keep_failure(job_progress *p, const char *text);

// Adds one of the server's notices (its text cut to NOTICE_TEXT_CAP - 1 bytes).
void job_notice(job_progress *p, const char *text);
// The notices' members for an answer, "" when there were none; out holds NOTICES_MEMBERS_CAP.
void job_notices_members(job_progress *p, char *out, size_t cap);
// Adds one error that a run went on after, kept as the notices are.
void job_error_kept(job_progress *p, const char *text);
// ,"errors":N,"last_errors":[...], "" when there were none; out holds NOTICES_MEMBERS_CAP.
void job_errors_members(job_progress *p, char *out, size_t cap);

// Adds the table that finished next, with its own rows.
void job_table_finished(job_progress *p, const char *schema, const char *table, int64_t rows);
// The finished tables' member for an answer, "" before the first; out holds FINISHED_MEMBERS_CAP.
void job_finished_members(job_progress *p, char *out, size_t cap);

// What a worker's thread is handed; both live in the job's slot until the host frees it. The
// worker reads the document and changes it only to wipe the password once it has connected.
struct job_task {
    dump_config *config;
    job_progress *progress;
};
