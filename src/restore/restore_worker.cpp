// The body of a restore's thread: open the script, connect, scan the script whole (so that
// nothing is sent when it cannot run), create the database when asked, apply the script in one
// transaction (or statement by statement) and close everything. The run's terminal state is set
// last, once the connection is closed and a database that this run created for a script that did
// not apply is gone again, so a host that sees it finds the server as the run left it.
#include <openssl/crypto.h>

#include <cstdlib>

#include "common/clock.h"
#include "common/quote.h"
#include "restore/restore_internal.h"

namespace {

struct restore_job {
    dump_config *cfg;  // the job's document
    job_progress *p;   // the record the run reports through
    char password[sizeof(dump_config::password)];
    restore_input in;
    pg_conn conn;
    restore_run run;
    int32_t created;  // this run created the database
};

int fail(restore_job *j, const char *text) { return run_fail(&j->run, text); }

// A command whose answer is only success or failure.
int command(restore_job *j, const char *sql) {
    pg_meta meta{};
    int r = pg_query(&j->conn, sql, &meta);
    pg_meta_free(&meta);
    return r < 0 ? fail(j, j->conn.error) : 0;
}

// No time limit of the role or the database may end the run: a statement (a table's rows, an
// index build) takes as long as it takes, and the session waits idle in its transaction while
// the script is read. A wait for a lock is bounded as the document says. The statement limit
// goes first, so that the settings after it are not bound by the role's.
int session_limits(restore_job *j) {
    char sql[64];
    snprintf(sql, sizeof sql, "SET lock_timeout = %d", int(j->cfg->lock_timeout));
    if (command(j, "SET statement_timeout = 0") != 0 || command(j, sql) != 0) return -1;
    return pg_server_version_of(&j->conn) >= 906
               ? command(j, "SET idle_in_transaction_session_timeout = 0")
               : 0;
}

int connect_to(restore_job *j, const char *database, int32_t *cancel_flag) {
    const dump_config *cfg = j->cfg;
    pg_connect_options opts;
    char err[SESSION_TEXT_CAP];
    // The time limit and the TLS and authentication settings, as a dump connects.
    if (config_connect_options(cfg, &opts, err, sizeof err) != 0) return fail(j, err);
    opts.cancel_flag = cancel_flag;
    opts.keepalive = 1;
    if (pg_connect_with(&j->conn, cfg->host, cfg->port, cfg->user, j->password, database, &opts) !=
        0)
        return fail(j, j->conn.error);
    return session_limits(j);
}

// The session's own settings that the script's text is read in: quoting of '' strings, and
// the client encoding that error positions count characters in.
int read_settings(restore_job *j) {
    char scs[64], encoding[64];
    j->conn.error[0] = '\0';
    if (pg_query_single(&j->conn, "SHOW standard_conforming_strings", scs, sizeof scs) != 0 ||
        pg_query_single(&j->conn, "SHOW client_encoding", encoding, sizeof encoding) != 0)
        return fail(j, j->conn.error[0] ? j->conn.error : "cannot read the session's settings");
    j->run.standard_strings = strcmp(scs, "on") == 0;
    j->run.position_units = position_units_of(encoding);
    snprintf(j->run.encoding, sizeof j->run.encoding, "%s", encoding);
    memcpy(j->run.server_encoding, j->run.encoding, sizeof j->run.encoding);
    return 0;
}

// On the connection to postgres. A cancel does not interrupt it, so that the run always knows
// whether the database exists; the cancel is seen right after.
int create_database(restore_job *j) {
    char name[2 * sizeof(dump_config::database) + 3];
    char sql[sizeof name + 64];
    sql_ident(name, sizeof name, j->cfg->database);
    snprintf(sql, sizeof sql, "CREATE DATABASE %s TEMPLATE template0", name);
    j->conn.cancel_flag = nullptr;
    int r = command(j, sql);
    j->conn.cancel_flag = &j->p->cancel_requested;
    if (r == 0) j->created = 1;
    return r;
}

// Removes the database this run created, on a connection of its own that no cancel stops.
void drop_created(restore_job *j) {
    pg_close(&j->conn);
    char name[2 * sizeof(dump_config::database) + 3];
    char sql[sizeof name + 32];
    sql_ident(name, sizeof name, j->cfg->database);
    snprintf(sql, sizeof sql, "DROP DATABASE %s", name);
    char kept[SESSION_TEXT_CAP];
    memcpy(kept, j->run.error, sizeof kept);
    if (connect_to(j, "postgres", nullptr) == 0) command(j, sql);
    memcpy(j->run.error, kept, sizeof kept);
    pg_close(&j->conn);
}

// The server's built-in maintenance settings suit small work, not a bulk load: an index build
// sorts in 64 MB, and since each of its sorting processes wants 32 MB of that, it gets one helper
// at most. Where nobody chose a value (not the server's configuration, the database, the role or
// the connection), the run takes more, so that the script's index and key builds sort in memory
// and in parallel (still within the server's own caps on helper processes). A value that someone
// set stays, and the script's own SET still has the last word. In one transaction the values are
// the transaction's own, so that they end with it even where a pooler hands the server session
// on. Only a speed-up: a server that refuses it (one without these settings) restores as before.
int bulk_settings(restore_job *j, bool local) {
    char sql[400];
    snprintf(sql, sizeof sql,
             "SELECT pg_catalog.set_config(name, CASE name WHEN 'maintenance_work_mem' THEN "
             "'256MB' ELSE '4' END, %s) FROM pg_catalog.pg_settings WHERE source = 'default' "
             "AND name IN ('maintenance_work_mem', 'max_parallel_maintenance_workers')",
             local ? "true" : "false");
    char first[64];
    j->conn.error[0] = '\0';
    // No row and no error: every one of them was set by someone.
    if (pg_query_single(&j->conn, sql, first, sizeof first) == 0 || j->conn.error[0] == '\0')
        return 0;
    j->conn.error[0] = '\0';
    // The refusal aborted the transaction, which holds nothing yet: it starts again.
    if (local && (command(j, "ROLLBACK") != 0 || command(j, "BEGIN") != 0)) return -1;
    return 0;
}

// In the database: the script between BEGIN and COMMIT, or statement by statement. Once COMMIT
// is on its way a cancel is too late: the connection stops watching, so the answer is known.
int apply(restore_job *j) {
    dump_config *cfg = j->cfg;
    if (cfg->single_transaction && command(j, "BEGIN") != 0) return -1;
    if (cfg->bulk_settings && bulk_settings(j, cfg->single_transaction != 0) != 0) return -1;
    state_store(j->p, SESSION_DUMPING);
    j->run.conn = &j->conn;
    if (script_pass(&j->run) != 0) return -1;
    if (job_cancel_asked(j->p)) return fail(j, "cancelled");
    if (cfg->single_transaction) {
        j->conn.cancel_flag = nullptr;
        if (command(j, "COMMIT") != 0) return -1;
    }
    return 0;
}

int run(restore_job *j) {
    dump_config *cfg = j->cfg;
    const char *err = nullptr;
    if (input_open(&j->in, cfg->in_path, &err) != 0) return fail(j, err);
    store_relaxed(j->p->bytes_total, int64_t(j->in.size));
    j->run.in = &j->in;
    if (run_alloc(&j->run) != 0) return fail(j, "out of memory");
    const char *first = cfg->create_database ? "postgres" : cfg->database;
    if (connect_to(j, first, &j->p->cancel_requested) != 0 || read_settings(j) != 0) return -1;
    int32_t standard = j->run.standard_strings;
    if (script_scan(&j->run) != 0) return -1;
    if (input_rewind(&j->in, &err) != 0) return fail(j, err);
    if (cfg->create_database) {
        if (create_database(j) != 0) return -1;
        pg_close(&j->conn);
        if (connect_to(j, cfg->database, &j->p->cancel_requested) != 0 || read_settings(j) != 0)
            return -1;
        // The script was read in the settings of the first session; the server must read it
        // the same way.
        if (j->run.standard_strings != standard &&
            command(j, standard ? "SET standard_conforming_strings = on"
                                : "SET standard_conforming_strings = off") != 0)
            return -1;
        j->run.standard_strings = standard;
        // A dump's properties of the database (its comment, its settings) apply where this
        // is set: only in the database that the run made for the script.
        if (command(j, "SET relsnap.create_database = on") != 0) return -1;
    }
    if (apply(j) != 0) return -1;
    // The whole file counts as applied, the comments after the last statement too.
    store_relaxed(j->p->bytes_written, int64_t(j->in.raw_pos));
    return 0;
}

}  // namespace

void *restore_worker(void *task) {
    const job_task *t = static_cast<const job_task *>(task);
    dump_config *cfg = t->config;
    job_progress *p = t->progress;
    // Only this thread needs the password from here on; the document's copy goes at once.
    auto *j = static_cast<restore_job *>(calloc(1, sizeof(restore_job)));
    int32_t state = SESSION_FAILED;
    const char *text = "out of memory";
    if (j != nullptr) {
        j->cfg = cfg;
        j->p = p;
        j->in.fd = -1;
        j->conn.socket_fd = -1;
        j->run.job = p;
        memcpy(j->password, cfg->password, sizeof j->password);
        j->password[sizeof j->password - 1] = '\0';
    }
    OPENSSL_cleanse(cfg->password, sizeof cfg->password);
    if (j != nullptr) {
        // Going on after an error needs each statement in a transaction of its own.
        if (cfg->continue_on_error) cfg->single_transaction = 0;
        j->run.one_transaction = cfg->single_transaction;
        j->run.continue_on_error = cfg->continue_on_error;
        j->run.skip_owners = cfg->skip_owners;
        if (run(j) == 0)
            state = SESSION_DONE;
        else if (job_cancel_asked(p)) {
            state = SESSION_CANCELLED;
        }
        pg_close(&j->conn);
        if (j->created && state != SESSION_DONE && cfg->single_transaction) drop_created(j);
        input_close(&j->in);
        run_free(&j->run);
        text = j->run.error;
    }
    store_relaxed(p->elapsed_ms, monotonic_ms() - p->start_ms);
    if (state == SESSION_FAILED) job_keep_failure(p, text);
    if (j != nullptr) {
        OPENSSL_cleanse(j->password, sizeof j->password);
        free(j);
    }
    state_store(p, state);
    return nullptr;
}
