// The jobs module's slots: each holds one job (a dump or a restore) from relsnap_start to
// relsnap_free: its document, its thread, the progress record its worker reports through, and
// the buffers of the answers the host reads. All zero bytes is an idle slot.
#pragma once

#include <pthread.h>

#include "jobs/progress.h"

enum { JOB_SLOTS = 4 };

// Room for an answer whose every text byte takes a six-byte escape, plus its numbers and keys;
// the result also holds the list of schemas that were left out and the document's unknown keys,
// already as JSON.
enum {
    JSON_NUMBERS_ROOM = 320,
    PROGRESS_JSON_CAP =
        6 * SESSION_TABLE_CAP + JSON_NUMBERS_ROOM + 2 * NOTICES_MEMBERS_CAP + FINISHED_MEMBERS_CAP,
    RESULT_JSON_CAP = 6 * sizeof(dump_config::out_path) + JSON_NUMBERS_ROOM + NOT_DUMPED_CAP +
                      UNKNOWN_MEMBERS_CAP + 2 * NOTICES_MEMBERS_CAP
};
static_assert(6 * SESSION_TEXT_CAP + SERVER_MEMBERS_CAP + JSON_NUMBERS_ROOM <= RESULT_JSON_CAP);

struct job_slot {
    pthread_t thread;
    int32_t thread_started;
    int32_t compressed;  // a dump whose output is compressed: the answers give its size
    dump_config config;
    job_progress progress;
    job_task task;       // what the worker is handed: config and progress above
    char progress_json[PROGRESS_JSON_CAP];
    char result_json[RESULT_JSON_CAP];
};

extern job_slot g_jobs[JOB_SLOTS];
