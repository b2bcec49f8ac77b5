// The slot table and the job calls: claim a slot and start its worker, answer state, progress
// and result, cancel, and release. No lock anywhere: while a worker runs, the host writes only
// the slot's cancel flag, and reads the rest through the atomics of its progress record.
// Every answer is whole JSON: its buffers hold the longest texts with every byte escaped.
#include <cassert>
#include <cinttypes>

#include "common/clock.h"
#include "common/threads.h"
#include "dump/dump_internal.h"
#include "jobs/jobs.h"
#include "restore/restore_internal.h"

job_slot g_jobs[JOB_SLOTS];

static job_slot *get_slot(int32_t number) {
    if (number < 0 || number >= JOB_SLOTS) return nullptr;
    return &g_jobs[number];
}

// A slot runs a restore when its document names in_path and no out_path.
static bool is_restore(const dump_config *cfg) {
    return cfg->in_path[0] && !cfg->out_path[0] && !config_given(cfg, "out_fd");
}

static bool is_terminal(int32_t state) {
    return state == SESSION_DONE || state == SESSION_CANCELLED || state == SESSION_FAILED;
}

static bool is_running(int32_t state) {
    return state == SESSION_STARTING || state == SESSION_DUMPING;
}

// The answers' member for the size of the compressed output; nothing for an uncompressed run.
static void compressed_member(job_slot *s, char *out, size_t cap) {
    out[0] = '\0';
    if (s->compressed)
        snprintf(out, cap, ",\"compressed_bytes\":%lld",
                 (long long)load_relaxed(s->progress.compressed_bytes));
}

// The result answer of a finished restore.
static void restore_result_answer(job_slot *s) {
    job_progress *p = &s->progress;
    static const char head[] = "{\"ok\":true,\"in_path\":\"";
    char unknown[UNKNOWN_MEMBERS_CAP], notices[NOTICES_MEMBERS_CAP], errors[NOTICES_MEMBERS_CAP];
    char tail[192 + sizeof unknown + sizeof notices + sizeof errors];
    // The longest path, every byte escaped, and the escaper's slack fit beside the rest.
    static_assert(sizeof head + 6 * sizeof s->config.in_path + 7 + sizeof tail <=
                  sizeof s->result_json);
    unknown_keys_members(&s->config, unknown, sizeof unknown);
    job_notices_members(p, notices, sizeof notices);
    job_errors_members(p, errors, sizeof errors);
    int tail_len = snprintf(tail, sizeof tail,
                            "\",\"statements\":%lld,\"rows\":%lld,\"bytes\":%lld,"
                            "\"elapsed_ms\":%lld%s%s%s}",
                            (long long)load_relaxed(p->statements_done),
                            (long long)load_relaxed(p->rows_written),
                            (long long)load_relaxed(p->bytes_written),
                            (long long)load_relaxed(p->elapsed_ms), notices, errors, unknown);
    // The path takes the room that is left; the escaper never cuts inside an escape.
    char *out = s->result_json;
    size_t room = sizeof s->result_json - (sizeof head - 1) - size_t(tail_len);
    memcpy(out, head, sizeof head - 1);
    json_escape(s->config.in_path, out + sizeof head - 1, room);
    size_t used = strlen(out);
    memcpy(out + used, tail, size_t(tail_len) + 1);
}

extern "C" RELSNAP_API int32_t relsnap_start(const char *config_json) {
    dump_config cfg;
    char why[ERR_CAP];
    if (parse_config(config_json, &cfg, why, sizeof why) != 0) {
        set_g_err(why);
        return -1;
    }
    pg_connect_options opts;
    char err[ERR_CAP];
    compress_spec compression;
    if (config_connect_options(&cfg, &opts, err, sizeof err) != 0 ||
        compression_parse(cfg.compression, &compression, err, sizeof err) != 0) {
        config_release(&cfg);
        set_g_err(err);
        return -1;
    }
    bool restore = is_restore(&cfg);
    if (cfg.out_path[0] && config_given(&cfg, "out_fd")) {
        config_release(&cfg);
        set_g_err("out_path and out_fd cannot be used together");
        return -1;
    }
    const bool output = cfg.out_path[0] || config_given(&cfg, "out_fd");
    if (!cfg.user[0] || !cfg.database[0] || (!output && !restore)) {
        config_release(&cfg);
        set_g_err(restore ? "user, database and in_path required"
                          : "user, database and out_path required");
        return -1;
    }
    int32_t number = -1;
    for (int32_t i = 0; i < JOB_SLOTS && number < 0; i++) {
        int32_t st = state_load(&g_jobs[i].progress);
        if (st == SESSION_IDLE || (is_terminal(st) && g_jobs[i].thread_started == 0)) number = i;
    }
    if (number < 0) {
        config_release(&cfg);
        set_g_err("no free sessions");
        return -2;
    }
    job_slot *s = &g_jobs[number];
    assert(s->thread_started == 0);  // no worker of an earlier run is left to join
    // A slot that ended without a worker (a failed thread creation) still holds its list.
    config_release(&s->config);
    memset(static_cast<void *>(s), 0, sizeof *s);
    s->config = cfg;
    // The worker reads the compression from the document again; the answers need only this.
    s->compressed = compression.method != COMPRESS_NONE;
    s->progress.state = SESSION_STARTING;
    pthread_mutex_init(&s->progress.notices.lock, nullptr);
    pthread_mutex_init(&s->progress.errors.lock, nullptr);
    pthread_mutex_init(&s->progress.finished.lock, nullptr);
    // Set before the worker exists and never written again, so that progress can tell the
    // time of a running job itself instead of the row loop reading the clock per row.
    s->progress.start_ms = monotonic_ms();
    s->task = job_task{&s->config, &s->progress};
    s->thread_started = 1;
    if (start_quiet_thread(&s->thread, restore ? restore_worker : dump_worker, &s->task) != 0) {
        s->progress.state = SESSION_FAILED;
        s->thread_started = 0;
        set_g_err("thread create failed");
        return -1;
    }
    return number;
}

extern "C" RELSNAP_API int32_t relsnap_status(int32_t slot) {
    job_slot *s = get_slot(slot);
    return s ? state_load(&s->progress) : -1;
}

extern "C" RELSNAP_API const char *relsnap_progress(int32_t slot) {
    job_slot *s = get_slot(slot);
    if (!s) return "{\"error\":\"bad session\"}";
    job_progress *p = &s->progress;
    char table[SESSION_TABLE_CAP], escaped[6 * SESSION_TABLE_CAP + 1], compressed[48],
        estimates[80] = "", notices[NOTICES_MEMBERS_CAP], errors[NOTICES_MEMBERS_CAP],
        finished[FINISHED_MEMBERS_CAP];
    int32_t state = state_load(p);
    job_notices_members(p, notices, sizeof notices);
    job_errors_members(p, errors, sizeof errors);
    job_finished_members(p, finished, sizeof finished);
    shared_text_load(p->current_table, sizeof p->current_table, table);
    json_escape(table, escaped, sizeof escaped);
    compressed_member(s, compressed, sizeof compressed);
    // A running job's time is read off the clock here; a finished one's is what it stored last.
    int64_t elapsed =
        is_running(state) ? monotonic_ms() - p->start_ms : load_relaxed(p->elapsed_ms);
    // A dump's estimates, once its catalog has been read, so that a host can show a percentage.
    if (load_relaxed(p->estimates_known))
        snprintf(estimates, sizeof estimates, ",\"rows_estimate\":%lld,\"bytes_estimate\":%lld",
                 (long long)load_relaxed(p->rows_estimate),
                 (long long)load_relaxed(p->bytes_estimate));
    [[maybe_unused]] const int n = snprintf(s->progress_json, sizeof s->progress_json,
             "{\"state\":%d,\"table\":\"%s\",\"tables_done\":%d,\"tables_total\":%d,"
             "\"rows_written\":%lld,\"bytes_written\":%lld,\"bytes_total\":%lld%s%s,"
             "\"elapsed_ms\":%lld%s%s%s}",
             int(state), escaped, int(load_relaxed(p->tables_done)),
             int(load_relaxed(p->tables_total)), (long long)load_relaxed(p->rows_written),
             (long long)load_relaxed(p->bytes_written), (long long)load_relaxed(p->bytes_total),
             compressed, estimates, (long long)elapsed, notices, errors, finished);
    assert(n > 0 && size_t(n) < sizeof s->progress_json);
    return s->progress_json;
}

extern "C" RELSNAP_API const char *relsnap_result(int32_t slot) {
    job_slot *s = get_slot(slot);
    if (!s) return "{\"ok\":false,\"error\":\"bad session\"}";
    job_progress *p = &s->progress;
    int32_t state = state_load(p);
    if (state == SESSION_DONE && is_restore(&s->config)) {
        restore_result_answer(s);
    } else if (state == SESSION_DONE) {
        char escaped[6 * sizeof s->config.out_path + 1], compressed[48];
        json_escape(s->config.out_path, escaped, sizeof escaped);
        // What the script leaves out, only where there is something: the large objects, the
        // subscriptions the role could not read, and the schemas with tables that the
        // selection did not cover.
        char large[48] = "", left_out[NOT_DUMPED_CAP + 16] = "";
        if (p->large_objects > 0)
            snprintf(large, sizeof large, ",\"large_objects\":%lld", (long long)p->large_objects);
        char subscriptions[64] = "";
        if (p->subscriptions_left_out > 0)
            snprintf(subscriptions, sizeof subscriptions, ",\"subscriptions_not_dumped\":%lld",
                     (long long)p->subscriptions_left_out);
        if (p->not_dumped_json[0])
            snprintf(left_out, sizeof left_out, ",\"not_dumped\":%s", p->not_dumped_json);
        compressed_member(s, compressed, sizeof compressed);
        // How many connections read the rows, when more than one was asked for.
        char jobs[32] = "";
        if (s->config.jobs > 1)
            snprintf(jobs, sizeof jobs, ",\"jobs\":%d", int(load_relaxed(p->jobs_used)));
        char unknown[UNKNOWN_MEMBERS_CAP];
        unknown_keys_members(&s->config, unknown, sizeof unknown);
        [[maybe_unused]] const int n = snprintf(s->result_json, sizeof s->result_json,
                 "{\"ok\":true,\"out_path\":\"%s\",\"tables\":%d,\"rows\":%lld,\"bytes\":%lld%s,"
                 "\"elapsed_ms\":%lld%s%s%s%s%s}",
                 escaped, int(load_relaxed(p->tables_done)),
                 (long long)load_relaxed(p->rows_written),
                 (long long)load_relaxed(p->bytes_written), compressed,
                 (long long)load_relaxed(p->elapsed_ms), jobs, large, subscriptions, left_out,
                 unknown);
        assert(n > 0 && size_t(n) < sizeof s->result_json);
    } else if (state == SESSION_CANCELLED) {
        snprintf(s->result_json, sizeof s->result_json, "{\"ok\":false,\"error\":\"cancelled\"}");
    } else if (state == SESSION_FAILED) {
        char text[SESSION_TEXT_CAP], escaped[6 * SESSION_TEXT_CAP + 1], server[SERVER_MEMBERS_CAP];
        shared_text_load(p->error_text, sizeof p->error_text, text);
        json_escape(text, escaped, sizeof escaped);
        pg_error_fields f;
        shared_text_load(p->sqlstate, sizeof p->sqlstate, f.sqlstate);
        shared_text_load(p->detail, sizeof p->detail, f.detail);
        shared_text_load(p->hint, sizeof p->hint, f.hint);
        server_error_members(&f, server, sizeof server);
        [[maybe_unused]] const int n =
            snprintf(s->result_json, sizeof s->result_json, "{\"ok\":false,\"error\":\"%s\"%s}",
                     escaped, server);
        assert(n > 0 && size_t(n) < sizeof s->result_json);
    } else {
        snprintf(s->result_json, sizeof s->result_json, "{\"ok\":false,\"error\":\"not finished\"}");
    }
    return s->result_json;
}

extern "C" RELSNAP_API void relsnap_cancel(int32_t slot) {
    job_slot *s = get_slot(slot);
    if (s && is_running(state_load(&s->progress)))
        store_relaxed(s->progress.cancel_requested, int32_t(1));
}

extern "C" RELSNAP_API void relsnap_free(int32_t slot) {
    job_slot *s = get_slot(slot);
    if (!s) return;
    job_progress *p = &s->progress;
    if (is_running(state_load(p))) store_relaxed(p->cancel_requested, int32_t(1));
    if (s->thread_started) pthread_join(s->thread, nullptr);
    // A worker always ends its run in a terminal state.
    assert(!s->thread_started || is_terminal(state_load(p)));
    s->thread_started = 0;
    config_release(&s->config);
    if (state_load(p) != SESSION_IDLE) {
        pthread_mutex_destroy(&p->notices.lock);
        pthread_mutex_destroy(&p->errors.lock);
        pthread_mutex_destroy(&p->finished.lock);
    }
    memset(static_cast<void *>(s), 0, sizeof *s);
}
