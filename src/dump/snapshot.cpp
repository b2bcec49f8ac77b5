// The dump's snapshot and its locks: one repeatable-read, read-only transaction, the table list
// read inside it, and an ACCESS SHARE lock on every table to be dumped, so that no table can be
// altered, truncated or dropped before its turn comes. Given tables are locked before the first
// query takes the snapshot; listed ones right after it, and a table rewritten in between (which
// the snapshot would see empty) has the whole step run again.
#include <cstdlib>

#include "dump/dump_internal.h"

static const char TABLE_LIST_QUERY[] =
    "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname='public' AND c.relkind='r' ORDER BY c.relname";

// A listed table whose storage the snapshot's catalog row does not name any more: a TRUNCATE or
// a rewrite committed between the snapshot and the lock. The function reads the current catalog.
static const char REWRITTEN_QUERY[] =
    "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
    "n.nspname='public' AND c.relkind='r' AND c.relfilenode IS DISTINCT FROM "
    "pg_catalog.pg_relation_filenode(c.oid) LIMIT 1";

// Names per LOCK statement end once the statement passes this size: a few round trips for
// thousands of tables, and no statement near any server limit.
enum { LOCK_STATEMENT_CAP = 32768, SNAPSHOT_TRIES = 2 };

// A command whose answer has no rows that matter; a result description, if any, is dropped.
static int run_checked(dump_session *s, pg_conn *conn, const char *sql) {
    pg_meta meta{};
    int r = pg_query(conn, sql, &meta);
    if (r == 1) pg_meta_free(&meta);
    if (r == -1) worker_fail(s, conn->error);
    return r == -1 ? -1 : 0;
}

static int fetch_table_list(dump_session *s, pg_conn *conn) {
    dump_config *cfg = &s->config;
    pg_meta meta{};
    if (pg_query(conn, TABLE_LIST_QUERY, &meta) != 1) {
        worker_fail(s, conn->error[0] ? conn->error : "bad catalog result");
        return -1;
    }
    pg_value *values =
        static_cast<pg_value *>(calloc(size_t(meta.column_count) + 1, sizeof *values));
    if (!values) {
        pg_meta_free(&meta);
        worker_fail(s, "out of memory");
        return -1;
    }
    // A row stream that breaks fails the dump: the names read so far are not the whole list.
    int r;
    while ((r = pg_read_row(conn, &meta, values)) == 1) {
        if (meta.column_count < 1 || !values[0].data) continue;
        if (config_add_table(cfg, values[0].data, size_t(values[0].len)) != 0) {
            r = -1;
            set_err(conn, "out of memory");
            break;
        }
    }
    free(values);
    pg_meta_free(&meta);
    if (r == -1) {
        worker_fail(s, conn->error);
        return -1;
    }
    return 0;
}

static int set_lock_timeout(dump_session *s, pg_conn *conn, int32_t ms) {
    char sql[64];
    snprintf(sql, sizeof sql, "SET lock_timeout = %d", int(ms));
    return run_checked(s, conn, sql);
}

// Every table of the list, in statements of many names each. ONLY: the rows of a table's
// inheritance children are not read through it, and the children need no lock of their own.
static int lock_tables(dump_session *s, pg_conn *conn) {
    const dump_config *cfg = &s->config;
    dump_text sql{};
    char ident[2 * CONFIG_NAME_CAP + 3];
    int rc = set_lock_timeout(s, conn, cfg->lock_timeout);
    for (int32_t i = 0; rc == 0 && i < cfg->table_count; i++) {
        sql_ident(ident, sizeof ident, cfg->tables[i]);
        if (text_puts(&sql, sql.len == 0 ? "LOCK TABLE ONLY \"public\"." : ", ONLY \"public\".") ||
            text_puts(&sql, ident)) {
            worker_fail(s, "out of memory");
            rc = -1;
            break;
        }
        if (sql.len < LOCK_STATEMENT_CAP && i + 1 < cfg->table_count) continue;
        if (text_puts(&sql, " IN ACCESS SHARE MODE")) {
            worker_fail(s, "out of memory");
            rc = -1;
            break;
        }
        rc = run_checked(s, conn, sql.data);
        sql.len = 0;
    }
    text_release(&sql);
    // The limit is for the locks alone; the rest of the run waits as it would without it.
    if (rc == 0) rc = set_lock_timeout(s, conn, 0);
    return rc;
}

// 1 when a listed table was rewritten before its lock, 0 when none was, -1 after worker_fail.
static int listed_table_rewritten(dump_session *s, pg_conn *conn, char *name, size_t cap) {
    conn->error[0] = '\0';
    if (pg_query_single(conn, REWRITTEN_QUERY, name, cap) == 0) return 1;
    if (!conn->error[0]) return 0;
    worker_fail(s, conn->error);
    return -1;
}

int open_snapshot(dump_session *s, pg_conn *conn) {
    dump_config *cfg = &s->config;
    const bool listed = cfg->table_count == 0;
    char name[CONFIG_NAME_CAP];
    for (int attempt = 0; attempt < SNAPSHOT_TRIES; attempt++) {
        if (attempt > 0 && run_checked(s, conn, "ROLLBACK") != 0) return -1;
        // Neither BEGIN, SET nor LOCK takes the snapshot: the first catalog query does.
        if (run_checked(s, conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY") != 0 ||
            run_checked(s, conn, "SET bytea_output = 'hex'") != 0)
            return -1;
        if (listed) {
            config_release(cfg);
            if (fetch_table_list(s, conn) != 0) return -1;
        }
        if (lock_tables(s, conn) != 0) return -1;
        if (!listed) return 0;
        int changed = listed_table_rewritten(s, conn, name, sizeof name);
        if (changed <= 0) return changed;
    }
    char text[SESSION_TEXT_CAP];
    snprintf(text, sizeof text, "table \"%s\" changed while the dump was locking it", name);
    worker_fail(s, text);
    return -1;
}
