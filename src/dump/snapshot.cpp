// The dump's snapshot and its locks: one repeatable-read, read-only transaction, the schemas and
// relations read inside it, and an ACCESS SHARE lock on every table, so that none can change
// before its turn. Given tables are locked before the first query takes the snapshot; listed
// ones right after it, and a table rewritten in between has the whole step run again.
#include <cstdlib>

#include "dump/dump_internal.h"

// Names per LOCK statement end once the statement passes this size: a few round trips for
// thousands of tables, and no statement near any server limit.
enum { LOCK_STATEMENT_CAP = 32768, SNAPSHOT_TRIES = 2 };

// A command whose answer has no rows that matter; a result description, if any, is dropped.
static int run_checked(dump_session *s, pg_conn *conn, const char *sql) {
    if (session_command(conn, sql) == 0) return 0;
    worker_fail(s, conn->error);
    return -1;
}

static int set_lock_timeout(dump_session *s, pg_conn *conn, int32_t ms) {
    char sql[64];
    snprintf(sql, sizeof sql, "SET lock_timeout = %d", int(ms));
    return run_checked(s, conn, sql);
}

static bool is_table(const cat_relation *rel) { return rel->kind == 'r' || rel->kind == 'p'; }

// Every table to dump, in statements of many names each: the given names of public, or the
// tables of the selection. ONLY: the rows of a table's inheritance children are not read
// through it, and the children need no lock of their own.
static int lock_tables(dump_session *s, pg_conn *conn, const catalog *cat, bool given) {
    const dump_config *cfg = &s->config;
    const int32_t n = given ? cfg->table_count : cat->relations.count;
    dump_text sql{};
    int rc = set_lock_timeout(s, conn, cfg->lock_timeout);
    for (int32_t i = 0; rc == 0 && i < n; i++) {
        const cat_relation *rel = given ? nullptr : &cat->relations.at[i];
        if (rel && !is_table(rel)) continue;
        bool failed = text_puts(&sql, sql.len == 0 ? "LOCK TABLE ONLY " : ", ONLY ") != 0;
        if (given) {
            failed = failed || text_puts(&sql, "\"public\".") || text_ident(&sql, cfg->tables[i]);
        } else {
            failed = failed || cat_table_name(cat, rel, &sql);
        }
        if (failed) {
            worker_fail(s, "out of memory");
            rc = -1;
            break;
        }
        if (sql.len < LOCK_STATEMENT_CAP && i + 1 < n) continue;
        if (text_puts(&sql, " IN ACCESS SHARE MODE")) {
            worker_fail(s, "out of memory");
            rc = -1;
            break;
        }
        rc = run_checked(s, conn, sql.data);
        sql.len = 0;
    }
    if (rc == 0 && sql.len > 0) {
        // The last relations were not tables: the statement still has to go.
        if (text_puts(&sql, " IN ACCESS SHARE MODE")) {
            worker_fail(s, "out of memory");
            rc = -1;
        } else {
            rc = run_checked(s, conn, sql.data);
        }
    }
    text_release(&sql);
    // The limit is for the locks alone; the rest of the run waits as it would without it.
    if (rc == 0) rc = set_lock_timeout(s, conn, 0);
    return rc;
}

// A listed table whose storage the snapshot's catalog row does not name any more: a TRUNCATE or
// a rewrite committed between the snapshot and the lock. The function reads the current catalog.
// 1 with its name when there is one, 0 when none, -1 after worker_fail.
static int listed_table_rewritten(dump_session *s, pg_conn *conn, const catalog *cat, char *name,
                                  size_t cap) {
    dump_text sql{};
    char num[16];
    bool failed = text_puts(&sql,
                            "SELECT c.relname FROM pg_catalog.pg_class c WHERE c.oid = "
                            "ANY('{0") != 0;
    for (int32_t i = 0; !failed && i < cat->relations.count; i++) {
        if (cat->relations.at[i].kind != 'r') continue;
        snprintf(num, sizeof num, ",%u", cat->relations.at[i].oid);
        failed = text_puts(&sql, num) != 0;
    }
    failed = failed || text_puts(&sql,
                                 "}'::pg_catalog.oid[]) AND c.relfilenode IS DISTINCT FROM "
                                 "pg_catalog.pg_relation_filenode(c.oid) LIMIT 1");
    int rc;
    if (failed) {
        worker_fail(s, "out of memory");
        rc = -1;
    } else {
        conn->error[0] = '\0';
        if (pg_query_single(conn, sql.data, name, cap) == 0) {
            rc = 1;
        } else if (!conn->error[0]) {
            rc = 0;
        } else {
            worker_fail(s, conn->error);
            rc = -1;
        }
    }
    text_release(&sql);
    return rc;
}

// When nothing of the tables is written, the given names alone make the list.
static int given_names_only(dump_session *s, catalog *cat) {
    const dump_config *cfg = &s->config;
    for (int32_t i = 0; i < cfg->table_count; i++) {
        cat_relation *rel = cat_push(&cat->relations);
        bool failed = false;
        if (rel) rel->name = cat_store(cat, cfg->tables[i], strlen(cfg->tables[i]), &failed);
        if (!rel || failed) {
            worker_fail(s, "out of memory");
            return -1;
        }
        rel->kind = 'r';
        rel->schema = -1;
        rel->list_pos = i;
    }
    return 0;
}

int open_snapshot(dump_session *s, pg_conn *conn, catalog *cat) {
    const dump_config *cfg = &s->config;
    const bool listed = cfg->table_count == 0;
    const bool model = cfg->include_schema || cfg->include_data;
    char name[CONFIG_NAME_CAP];
    for (int attempt = 0; attempt < SNAPSHOT_TRIES; attempt++) {
        if (attempt > 0 && run_checked(s, conn, "ROLLBACK") != 0) return -1;
        catalog_free(cat);
        // Neither BEGIN, SET nor LOCK takes the snapshot: the first catalog query does.
        if (run_checked(s, conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY") != 0 ||
            run_checked(s, conn, "SET bytea_output = 'hex'") != 0)
            return -1;
        if (!listed && lock_tables(s, conn, cat, true) != 0) return -1;
        if (!listed && !model) return given_names_only(s, cat);
        if (catalog_read_selection(s, conn, cat) != 0) return -1;
        if (listed && lock_tables(s, conn, cat, false) != 0) return -1;
        int changed = listed ? listed_table_rewritten(s, conn, cat, name, sizeof name) : 0;
        if (changed < 0) return -1;
        if (changed == 0) return 0;
    }
    char text[SESSION_TEXT_CAP];
    snprintf(text, sizeof text, "table \"%s\" changed while the dump was locking it", name);
    worker_fail(s, text);
    return -1;
}

int read_catalog_objects(dump_session *s, pg_conn *conn, catalog *cat, par_prefetch *ahead) {
    const dump_config *cfg = &s->config;
    if (!cfg->include_schema && !cfg->include_data) return 0;
    return catalog_read_objects(s, conn, cat, ahead);
}
