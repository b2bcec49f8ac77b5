// The body of a dump's thread: connect (the cancel flag watched from the first step), fix the
// session settings, lock the tables and then take the snapshot (and start the readers that share
// it, when asked for), read and plan the catalog, write every planned item, and put the output
// in place. Every way out leaves the progress record in exactly one terminal state; DONE only
// once the script is complete and in place.

#include <cassert>
#include <cstdlib>

#include <openssl/crypto.h>

#include "common/clock.h"
#include "dump/parallel.h"

// A full buffer leaves compressed as one member or frame, so a compressed script's blocks are
// as large as the codec takes. A plain one needs no more than write(2) needs to keep the disk
// busy: a quarter of that keeps its pages out of a large catalog's peak.
enum { DUMP_BUFFER_CAP = 1048576, PLAIN_BUFFER_CAP = 262144 };
static_assert(size_t(DUMP_BUFFER_CAP) == COMPRESS_BLOCK_MAX);

// The values are read in these settings: UTF-8 bytes (a SQL_ASCII database's bytes as they
// are), plain backslashes, unambiguous dates and intervals, and floats that read back to the
// same number. Every table is read from its first row: a scan that joins another one already
// running on a large table starts where that one is, and two dumps of unchanged data would then
// differ in their row order. With an empty search path every name that the server prints in a
// definition is qualified. No time limit of the role or the database may end a statement (a
// table's rows take as long as they take); a lock waits as long as the document says.
static const char *const SESSION_SETTINGS[] = {
    "SET standard_conforming_strings = on", "SET DateStyle = 'ISO'",
    "SET IntervalStyle = 'postgres'",       "SET extra_float_digits = 3",
    "SET synchronize_seqscans = off",       "SET search_path = ''",
};

int session_command(pg_conn *conn, const char *sql) {
    pg_meta meta{};
    int r = pg_query(conn, sql, &meta);
    pg_meta_free(&meta);
    // The rows of a statement that gives some (SELECT 1) are left on the connection otherwise,
    // and the next statement would read them as its own answer.
    if (r == 1) r = query_drop_rows(conn);
    return r == -1 ? -1 : 0;
}

// The settings that exist from a server version on (as pg_server_version_of counts it).
struct versioned_setting {
    int version;
    const char *sql;
};

// A table that a row-level security policy would filter fails the dump with the server's text
// instead of giving fewer rows. A parallel run's session connection waits, idle in its
// transaction, while the readers read the rows: a server's limit on such waits must not end it.
// JIT compiling would cost the catalog queries far more than it saves (their lists of OIDs make
// them look expensive), and the row queries nothing.
static const versioned_setting VERSIONED_SETTINGS[] = {
    {905, "SET row_security = off"},
    {906, "SET idle_in_transaction_session_timeout = 0"},
    {1100, "SET jit = off"},
};

int session_settings(pg_conn *conn, int32_t lock_timeout_ms) {
    char sql[64];
    snprintf(sql, sizeof sql, "SET client_encoding = '%s'", pg_session_encoding(conn));
    // The statement limit first, so that the settings after it are not bound by the role's.
    if (session_command(conn, "SET statement_timeout = 0") != 0 || session_command(conn, sql) != 0)
        return -1;
    for (const char *setting : SESSION_SETTINGS)
        if (session_command(conn, setting) != 0) return -1;
    snprintf(sql, sizeof sql, "SET lock_timeout = %d", int(lock_timeout_ms));
    if (session_command(conn, sql) != 0) return -1;
    const int version = pg_server_version_of(conn);
    for (const versioned_setting &v : VERSIONED_SETTINGS)
        if (version >= v.version && session_command(conn, v.sql) != 0) return -1;
    return 0;
}

// The schemas with tables that a dump of selected schemas left out, but not those excluded by
// name, as the result lists them; as many as the field holds.
static void note_left_out(dump_job *s, const catalog *cat) {
    char *out = s->progress->not_dumped_json;
    size_t len = 0;
    out[0] = '\0';
    if (!cat->listed) return;
    for (int32_t i = 0; i < cat->schemas.count; i++) {
        const cat_schema *sc = &cat->schemas.at[i];
        if (sc->selected || sc->excluded || sc->system || sc->tables == 0) continue;
        char name[6 * CONFIG_NAME_CAP + 1], entry[sizeof name + 64];
        json_escape(cat_text(cat, sc->name), name, sizeof name);
        int n = snprintf(entry, sizeof entry, "%s{\"schema\":\"%s\",\"tables\":%d}",
                         len ? "," : "[", name, int(sc->tables));
        if (n < 0 || len + size_t(n) + 2 > sizeof s->progress->not_dumped_json) break;
        memcpy(out + len, entry, size_t(n));
        len += size_t(n);
    }
    if (len) memcpy(out + len, "]", 2);
}

// The snapshot, and with more than one job the readers that share it. A server that cannot
// export it is read on the session's connection alone, in a snapshot taken again.
static int open_shared_snapshot(dump_job *s, pg_conn *conn, catalog *cat,
                                const char *password, par_run **par) {
    int r = open_snapshot(s, conn, cat);
    if (r != 0) return r;
    r = par_begin(s, conn, password, par);
    if (r != 1) return r;
    if (session_command(conn, "ROLLBACK") != 0) {
        worker_fail(s, conn->error);
        return -1;
    }
    return open_snapshot(s, conn, cat);
}

// From a connected session to the output in place (or removed); closes the connection, as soon
// as the script is written, so that its locks do not wait for the disk. password is kept for
// the readers of a parallel run until they are connected.
static void run_connected(dump_job *s, pg_conn *conn, char *password) {
    dump_writer w{};
    dump_output out{};
    catalog cat{};
    dump_plan plan{};
    compress_sink sink{};
    par_run *par = nullptr;
    int r = session_settings(conn, s->config->lock_timeout);
    if (r != 0) worker_fail(s, conn->error);
    if (r == 0) r = open_shared_snapshot(s, conn, &cat, password, &par);
    OPENSSL_cleanse(password, sizeof s->config->password);
    if (r == 0) {
        int32_t tables = 0;
        for (int32_t i = 0; i < cat.relations.count; i++)
            tables += cat.relations.at[i].kind == 'r' || cat.relations.at[i].kind == 'p';
        store_relaxed(s->progress->tables_total, tables);
        const bool compressed = s->compression.method != COMPRESS_NONE;
        w.capacity = compressed ? DUMP_BUFFER_CAP : PLAIN_BUFFER_CAP;
        w.buffer = static_cast<char *>(malloc(w.capacity));
        w.session = s->progress;
        if (compressed && compress_sink_open(&sink, s->compression) == 0) w.compress = &sink;
        if (!w.buffer || (compressed && !w.compress)) {
            worker_fail(s, "out of memory");
            r = -1;
        }
    }
    if (r == 0) r = output_open(s, &out);
    if (r == 0) {
        // The tables are locked: from here on the run is dumping, the catalog read included.
        w.out_fd = out.fd;
        state_store(s->progress, SESSION_DUMPING);
        if (par) r = par_publish_ahead(par, &cat);
        if (r == 0) r = read_catalog_objects(s, conn, &cat, par ? &par->ahead : nullptr);
        if (r == 0) r = read_estimates(s, conn, &cat, par ? &par->ahead : nullptr);
    }
    if (r == 0) r = plan_build(s, &cat, &plan);
    if (r == 0 && par) {
        char folder[PATH_MAX];
        output_spill_folder(&out, folder, sizeof folder);
        r = par_publish(par, &cat, &plan, folder);
        if (r == 1) {
            // No reader could connect: the session's connection reads the rows itself.
            par_end(par);
            par = nullptr;
            r = 0;
        }
    }
    store_relaxed(s->progress->jobs_used, par ? par->used : int32_t(1));
    if (r == 0) {
        // The header goes into the empty buffer and cannot fail.
        assert(w.fill == 0);
        [[maybe_unused]] const int header = write_header(
            &w, conn, s->config, cat.large_objects - cat.large_object_list.count);
        assert(header == 0);
        emit_ctx e{s, conn, &w, &cat, &plan, par};
        r = emit_plan(&e);
    }
    // The session's connection held the table locks while the readers read: had it been lost,
    // a table could have been emptied or rewritten before a reader came to it. A round trip on
    // it at the end shows that its transaction, and so every lock, lasted the whole run.
    if (r == 0 && par && session_command(conn, "SELECT 1") != 0) {
        worker_fail(s, conn->error);
        r = -1;
    }
    // The readers end before their transactions' snapshot does.
    par_end(par);
    pg_close(conn);
    if (r == 0) {
        s->progress->large_objects = cat.large_object_list.count;
        s->progress->subscriptions_left_out = cat.subscriptions_unread;
        note_left_out(s, &cat);
    }
    if (r == 0 && output_commit(s, &out) == 0) {
        store_relaxed(s->progress->elapsed_ms, monotonic_ms() - s->progress->start_ms);
        state_store(s->progress, SESSION_DONE);
    } else {
        if (r == -2) state_store(s->progress, SESSION_CANCELLED);
        output_discard(&out);
    }
    plan_free(&plan);
    catalog_free(&cat);
    if (w.compress) compress_sink_close(w.compress);
    free(w.buffer);
}

void *dump_worker(void *task) {
    const job_task *t = static_cast<const job_task *>(task);
    dump_job job{t->config, {}, t->progress};
    dump_job *s = &job;
    dump_config *cfg = s->config;
    job_progress *p = s->progress;
    pg_conn conn{};
    pg_connect_options opts;
    char err[SESSION_TEXT_CAP];
    // The document's texts were checked when the dump started.
    if (config_connect_options(cfg, &opts, err, sizeof err) != 0 ||
        compression_parse(cfg->compression, &s->compression, err, sizeof err) != 0) {
        worker_fail(s, err);
        return nullptr;
    }
    opts.cancel_flag = &p->cancel_requested;
    opts.keepalive = 1;
    // The readers of a parallel run connect with the password too, later: this copy lives on
    // the thread's stack until the run has its own.
    char password[sizeof cfg->password];
    memcpy(password, cfg->password, sizeof password);
    int connected = pg_connect_with(&conn, cfg->host, cfg->port, cfg->user, cfg->password,
                                    cfg->database, &opts);
    OPENSSL_cleanse(cfg->password, sizeof cfg->password);
    if (connected != 0)
        worker_fail(s, conn.error);
    else
        run_connected(s, &conn, password);
    OPENSSL_cleanse(password, sizeof password);
    store_relaxed(p->elapsed_ms, monotonic_ms() - p->start_ms);
    int32_t st = state_load(p);
    // A run that ended without saying how: a stop that the cancel began is the cancel.
    if (st == SESSION_STARTING || st == SESSION_DUMPING)
        state_store(p, job_cancel_asked(p) ? SESSION_CANCELLED : SESSION_FAILED);
    return nullptr;
}
