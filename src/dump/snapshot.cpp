// The dump's snapshot and its locks: one repeatable-read, read-only transaction whose tables are
// locked (ACCESS SHARE) before its first query takes the snapshot, so that the catalog and the
// rows read in it are those of one state that cannot change. The tables to lock are listed from
// pg_class before the transaction; a list that the snapshot does not show again is read anew.
#include <algorithm>
#include <cstdlib>

#include "dump/dump_internal.h"

// Names per LOCK statement end once the statement passes this size: a few round trips for
// thousands of tables, and no statement near any server limit. A list that keeps changing
// between its reading and the locks ends the run after this many tries.
enum { LOCK_STATEMENT_CAP = 32768, SNAPSHOT_TRIES = 5 };

// A command whose answer has no rows that matter; a result description, if any, is dropped.
static int run_checked(dump_job *s, pg_conn *conn, const char *sql) {
    if (session_command(conn, sql) == 0) return 0;
    worker_fail(s, conn->error);
    return -1;
}

static bool is_table(const cat_relation *rel) { return rel->kind == 'r' || rel->kind == 'p'; }

// Every table to dump, in statements of many names each: the given names of public, or the
// tables of the list (of the selected schemas, or of the given patterns). ONLY: the rows of a table's inheritance children are not read through
// it, and the children need no lock of their own. 0; -1 with the server's text in conn->error;
// -2 after worker_fail.
static int lock_tables(dump_job *s, pg_conn *conn, const catalog *list, bool given) {
    const dump_config *cfg = s->config;
    const int32_t n = given ? cfg->table_count : list->relations.count;
    dump_text sql{};
    int rc = 0;
    for (int32_t i = 0; rc == 0 && i < n; i++) {
        const cat_relation *rel = given ? nullptr : &list->relations.at[i];
        if (rel && !is_table(rel)) continue;
        bool failed = text_puts(&sql, sql.len == 0 ? "LOCK TABLE ONLY " : ", ONLY ") != 0;
        if (given) {
            failed = failed || text_puts(&sql, "\"public\".") || text_ident(&sql, cfg->tables[i]);
        } else {
            failed = failed || cat_table_name(list, rel, &sql);
        }
        const bool full = sql.len >= LOCK_STATEMENT_CAP || i + 1 == n;
        failed = failed || (full && text_puts(&sql, " IN ACCESS SHARE MODE"));
        if (failed) {
            worker_fail(s, "out of memory");
            rc = -2;
        } else if (full) {
            rc = session_command(conn, sql.data);
            sql.len = 0;
        }
    }
    text_release(&sql);
    return rc;
}

// Whether the snapshot's tables are those of the list that was locked: the same OIDs under
// the same schema and table names. 1 when they are, 0 when not, -1 after worker_fail.
static int same_tables(dump_job *s, const catalog *list, const catalog *cat) {
    struct entry {
        uint32_t oid;
        bool in_snapshot;
        const catalog *from;
        const cat_relation *rel;
    };
    const int32_t cap = list->relations.count + cat->relations.count;
    entry *at = static_cast<entry *>(malloc((size_t(cap) + 1) * sizeof(entry)));
    if (!at) {
        worker_fail(s, "out of memory");
        return -1;
    }
    int32_t n = 0, in_list = 0;
    for (const catalog *c : {list, cat}) {
        for (int32_t i = 0; i < c->relations.count; i++) {
            const cat_relation *rel = &c->relations.at[i];
            if (!is_table(rel)) continue;
            at[n++] = entry{rel->oid, c == cat, c, rel};
            in_list += c == list;
        }
    }
    std::sort(at, at + n, [](const entry &a, const entry &b) {
        return a.oid != b.oid ? a.oid < b.oid : a.in_snapshot < b.in_snapshot;
    });
    // Each OID twice, once from each side, with equal names.
    bool same = n == 2 * in_list;
    auto name = [](const entry &e, bool schema) {
        return cat_text(e.from, schema ? e.from->schemas.at[e.rel->schema].name : e.rel->name);
    };
    for (int32_t i = 0; same && i < n; i += 2) {
        const entry &a = at[i], &b = at[i + 1];
        same = a.oid == b.oid && a.in_snapshot != b.in_snapshot && strcmp(name(a, true), name(b, true)) == 0 &&
               strcmp(name(a, false), name(b, false)) == 0;
    }
    free(at);
    return same ? 1 : 0;
}

// When nothing of the tables is written, the given names alone make the list.
static int given_names_only(dump_job *s, catalog *cat) {
    const dump_config *cfg = s->config;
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

// One try: the transaction, its locks and its first query. 0 with the snapshot open; 1 when
// the tables changed meanwhile (the transaction is then rolled back and *list read anew); -1
// after worker_fail.
static int try_snapshot(dump_job *s, pg_conn *conn, catalog *list, catalog *cat) {
    // Given names are locked as they are; patterns, by the tables of the list that they matched.
    const bool listed = !tables_by_name(s->config);
    // Neither BEGIN, SET nor LOCK takes the snapshot: the first catalog query does. Nothing
    // that reads anything may run before the locks.
    if (run_checked(s, conn, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY") != 0 ||
        run_checked(s, conn, "SET bytea_output = 'hex'") != 0)
        return -1;
    int locked = lock_tables(s, conn, list, !listed);
    if (locked == -2) return -1;
    if (locked == -1) {
        // A listed table dropped or renamed before its lock fails the LOCK: read the list
        // again, and when it is the same the failure is the server's (a lock timeout, say).
        char text[SESSION_TEXT_CAP];
        snprintf(text, sizeof text, "%s", conn->error);
        catalog again{};
        int same = listed && run_checked(s, conn, "ROLLBACK") == 0 &&
                           catalog_read_tables(s, conn, &again) == 0
                       ? same_tables(s, list, &again)
                       : -1;
        if (same == 0) std::swap(*list, again);
        catalog_free(&again);
        if (same == 0) return 1;
        worker_fail(s, text);
        return -1;
    }
    if (!listed && !(s->config->include_schema || s->config->include_data))
        return given_names_only(s, cat);
    if (catalog_read_selection(s, conn, cat) != 0) return -1;
    if (!listed) return 0;
    int same = same_tables(s, list, cat);
    if (same != 0) return same == 1 ? 0 : -1;
    // A table created, dropped or renamed between the list and the locks.
    catalog_free(list);
    catalog_free(cat);
    if (run_checked(s, conn, "ROLLBACK") != 0 || catalog_read_tables(s, conn, list) != 0) return -1;
    return 1;
}

int open_snapshot(dump_job *s, pg_conn *conn, catalog *cat) {
    // The session's settings hold the document's lock_timeout for the whole session: for the
    // locks, and for every lock that a catalog function takes on a relation that the dump did
    // not lock.
    catalog list{};
    int r = tables_by_name(s->config) ? 0 : catalog_read_tables(s, conn, &list);
    for (int tries = 1; r == 0; tries++) {
        catalog_free(cat);
        r = try_snapshot(s, conn, &list, cat);
        if (r != 1) break;
        r = 0;
        if (tries == SNAPSHOT_TRIES) {
            char text[SESSION_TEXT_CAP];
            snprintf(text, sizeof text,
                     "the tables kept changing while the dump was locking them (%d tries)",
                     int(SNAPSHOT_TRIES));
            worker_fail(s, text);
            r = -1;
        }
    }
    catalog_free(&list);
    return r;
}

int read_catalog_objects(dump_job *s, pg_conn *conn, catalog *cat, par_prefetch *ahead) {
    const dump_config *cfg = s->config;
    if (!cfg->include_schema && !cfg->include_data) return 0;
    return catalog_read_objects(s, conn, cat, ahead);
}
