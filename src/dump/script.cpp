// The script as a whole: its header, the drops when asked for, every item of the plan in its
// order (each group of one kind set off by an empty line), the completion line, the final flush.
// Items other than tables are formatted whole before they reach the writer, so a failure is one
// of memory or of the disk, told apart; a table's rows stream, its data query sent ahead of its
// turn.
#include <cassert>
#include <cerrno>
#include <cstdlib>

#include "dump/dump_internal.h"
#include "relsnap_version.h"

// Each inserted text stays on its comment line.
static void one_line(char *dst, size_t cap, const char *src) {
    size_t i = 0;
    for (; src[i] && i < cap - 1; i++) dst[i] = (src[i] == '\r' || src[i] == '\n') ? ' ' : src[i];
    dst[i] = '\0';
}

int write_header(dump_writer *w, const pg_conn *conn, const dump_config *cfg,
                 int64_t left_out_large_objects) {
    char version[sizeof conn->server_version], database[sizeof cfg->database];
    one_line(version, sizeof version, conn->server_version);
    one_line(database, sizeof database, cfg->database);
    int rc = dw_printf(w,
                       SCRIPT_FIRST_LINE_START RELSNAP_VERSION
                       "\n-- Server: PostgreSQL %s\n-- Database: %s\n",
                       version, database);
    if (rc == 0 && left_out_large_objects > 0)
        rc = dw_printf(w, "-- Large objects: %lld, not dumped\n",
                       (long long)left_out_large_objects);
    // The rows were read in the encoding the session was given; unqualified names are those of
    // public, whatever search_path the database or the role that restores the script has.
    return rc || dw_printf(w,
                           "\nSET client_encoding = '%s';\nSET standard_conforming_strings = on;\n"
                           "SELECT pg_catalog.set_config('search_path', 'public', false);\n\n",
                           pg_session_encoding(conn));
}

static int write_failed(dump_job *s) {
    worker_write_failed(s);
    return -1;
}

static bool is_table(const plan_item *it) { return it->kind == ITEM_TABLE; }

static int emit_item(const emit_ctx *e, const plan_item *it, dump_text *out) {
    switch (it->kind) {
    case ITEM_VIEW: return emit_view(e, it, out) || emit_owner(e, it, out);
    case ITEM_VIEW_BODY:
    case ITEM_REFRESH: return emit_view(e, it, out);
    case ITEM_ACCESS_METHOD:
    case ITEM_CAST:
    case ITEM_TRANSFORM:
    case ITEM_CONVERSION: return emit_link(e, it, out) || emit_owner(e, it, out);
    case ITEM_ACL:
    case ITEM_DEFAULT_ACL: return emit_privileges(e, it, out);
    case ITEM_FDW:
    case ITEM_SERVER:
    case ITEM_USER_MAPPING: return emit_foreign(e, it, out) || emit_owner(e, it, out);
    case ITEM_PUBLICATION:
    case ITEM_PUBLICATION_MEMBER:
    case ITEM_SUBSCRIPTION: return emit_replication(e, it, out) || emit_owner(e, it, out);
    case ITEM_SETTINGS:
    case ITEM_SCHEMA:
    case ITEM_COLLATION:
    case ITEM_EXTENSION:
    case ITEM_SHELL_TYPE:
    case ITEM_TYPE:
    case ITEM_FUNCTION:
    case ITEM_DEFINITION:
    case ITEM_SEQUENCE:
    case ITEM_SEQUENCE_SET:
    case ITEM_OWNED_BY:
    case ITEM_COMMENT: return emit_object(e, it, out) || emit_owner(e, it, out);
    case ITEM_SECURITY_LABEL: return emit_object(e, it, out);
    case ITEM_LARGE_OBJECT: return emit_large_object(e, it, out) || emit_owner(e, it, out);
    case ITEM_DATABASE: return emit_database(e, out);
    case ITEM_EXTENSION_ROWS: return emit_extension_position(e, it, out);
    default: return emit_after_rows(e, it, out) || emit_owner(e, it, out);
    }
}

static int count_lines(const dump_text *t) {
    int n = 0;
    for (size_t i = 0; i < t->len && n < 2; i++) n += t->data[i] == '\n';
    return n;
}

// The data queries of the tables with rows, sent ahead of their turn: the server runs the next
// while the client writes the current one's rows, instead of each waiting for the other. A few
// at a time, and a bounded number of bytes, so that the queries in flight always fit the
// connection's buffers and a write can never wait on a server that waits on its own write.
enum { PIPELINE_QUERIES = 16, PIPELINE_BYTES = 65536 };

struct data_pipeline {
    // Relation indexes, in the order their sections are written; an extension's configuration
    // table k as -(k + 1).
    int32_t *tables;
    size_t *sizes;    // the length of each one's query once sent
    int32_t count, sent, read;
    size_t in_flight;
};

static int pipeline_open(const emit_ctx *e, data_pipeline *p) {
    *p = data_pipeline{};
    const dump_plan *plan = e->plan;
    const size_t room = size_t(plan->tables) + size_t(e->cat->extension_configs.count) + 1;
    p->tables = static_cast<int32_t *>(malloc(room * sizeof(int32_t)));
    p->sizes = static_cast<size_t *>(malloc(room * sizeof(size_t)));
    if (!p->tables || !p->sizes) return -1;
    // The parallel readers send their own.
    for (int32_t i = 0; !e->par && i < plan->count; i++) {
        const plan_item *it = &plan->items[plan->order[i]];
        if (it->kind == ITEM_TABLE && table_has_rows(e->s, &e->cat->relations.at[it->index]))
            p->tables[p->count++] = it->index;
        if (extension_rows_table(e->cat, it)) p->tables[p->count++] = -(it->index + 1);
    }
    return 0;
}

static void pipeline_close(data_pipeline *p) {
    free(p->tables);
    free(p->sizes);
}

// Sends the queries of the tables ahead, the next to be read always among them. 0, or -1 after
// worker_fail.
static int pipeline_fill(const emit_ctx *e, data_pipeline *p, dump_text *sql) {
    while (p->sent < p->count && p->sent - p->read < PIPELINE_QUERIES) {
        sql->len = 0;
        const int32_t t = p->tables[p->sent];
        if (t >= 0 ? table_data_query(e->cat, &e->cat->relations.at[t], sql) != 0
                   : extension_rows_query(e->cat, &e->cat->extension_configs.at[-t - 1], sql) !=
                         0) {
            worker_fail(e->s, "out of memory");
            return -1;
        }
        if (p->sent > p->read && p->in_flight + sql->len > PIPELINE_BYTES) break;
        if (query_send(e->conn, sql->data) != 0) {
            worker_fail(e->s, e->conn->error);
            return -1;
        }
        p->sizes[p->sent++] = sql->len;
        p->in_flight += sql->len;
    }
    return 0;
}

// With include_drop, the drops of everything the script creates, as one group before it: in
// the reverse of the plan's order, each object goes after those that depend on it. 0, or -1
// after worker_fail.
static int write_drops(const emit_ctx *e, dump_text *text) {
    const dump_plan *plan = e->plan;
    if (!e->s->config->include_drop || !e->s->config->include_schema) return 0;
    text->len = 0;
    for (int32_t i = plan->count - 1; i >= 0; i--) {
        if (emit_drop(e, &plan->items[plan->order[i]], text) != 0) {
            worker_fail(e->s, "out of memory");
            return -1;
        }
    }
    if (text->len == 0) return 0;
    if (dw_put(e->w, text->data, text->len) || dw_puts(e->w, "\n")) return write_failed(e->s);
    return 0;
}

int emit_plan(const emit_ctx *e) {
    dump_job *s = e->s;
    const dump_plan *plan = e->plan;
    dump_text text{}, sql{};
    data_pipeline pipe;
    int rc = 0;
    if (pipeline_open(e, &pipe) != 0) {
        worker_fail(s, "out of memory");
        rc = -1;
    }
    if (rc == 0) rc = write_drops(e, &text);
    int32_t tables_done = 0;
    // The last item written that was not a table, and whether it spanned lines: an empty line
    // follows it before a table, an item of another kind, or either of two long ones.
    const plan_item *pending = nullptr;
    bool pending_long = false;
    for (int32_t i = 0; rc == 0 && i < plan->count; i++) {
        if (job_cancel_asked(s->progress)) {
            rc = -2;
            break;
        }
        const plan_item *it = &plan->items[plan->order[i]];
        if (is_table(it)) {
            if (pending && dw_puts(e->w, "\n")) rc = write_failed(s);
            pending = nullptr;
            const bool rows = !e->par && table_has_rows(s, &e->cat->relations.at[it->index]);
            if (rc == 0 && rows) rc = pipeline_fill(e, &pipe, &sql);
            // The table's own query is the oldest on its way, and the bytes on their way stay
            // within the bound (one query alone may pass it).
            assert(rc != 0 || !rows ||
                   (pipe.read < pipe.sent && pipe.tables[pipe.read] == it->index &&
                    (pipe.sent - pipe.read == 1 || pipe.in_flight <= PIPELINE_BYTES)));
            int64_t table_rows = 0;
            if (rc == 0) rc = dump_table(e, it->index, &table_rows);
            if (rc == 0 && rows) pipe.in_flight -= pipe.sizes[pipe.read++];
            // A foreign table's definition takes a table's place, but it is no table of the count.
            const cat_relation *rel = &e->cat->relations.at[it->index];
            if (rc == 0 && rel->kind != 'f') {
                const char *schema =
                    rel->schema >= 0 ? cat_text(e->cat, e->cat->schemas.at[rel->schema].name) : "";
                // The count first: an answer that lists a table counts it too.
                store_relaxed(s->progress->tables_done, ++tables_done);
                job_table_finished(s->progress, schema, cat_text(e->cat, rel->name), table_rows);
            }
            continue;
        }
        if (extension_rows_table(e->cat, it)) {
            if (pending && dw_puts(e->w, "\n")) rc = write_failed(s);
            pending = nullptr;
            if (rc == 0 && !e->par) rc = pipeline_fill(e, &pipe, &sql);
            assert(rc != 0 || e->par ||
                   (pipe.read < pipe.sent && pipe.tables[pipe.read] == -(it->index + 1)));
            if (rc == 0) rc = dump_extension_rows(e, it->index);
            if (rc == 0 && !e->par) pipe.in_flight -= pipe.sizes[pipe.read++];
            continue;
        }
        if (it->kind == ITEM_LARGE_OBJECT_DATA) {
            // After every table: no table's data query is still on its way on the connection.
            assert(pipe.read == pipe.count);
            if (pending && dw_puts(e->w, "\n")) rc = write_failed(s);
            pending = nullptr;
            if (rc == 0) rc = dump_large_object_data(e);
            if (rc == 0 && dw_puts(e->w, "\n")) rc = write_failed(s);
            continue;
        }
        text.len = 0;
        if (emit_item(e, it, &text) != 0) {
            worker_fail(s, "out of memory");
            rc = -1;
            break;
        }
        if (text.len == 0) continue;
        const bool is_long = count_lines(&text) > 1;
        if (pending && (pending->kind != it->kind || pending_long || is_long) &&
            dw_puts(e->w, "\n"))
            rc = write_failed(s);
        if (rc == 0 && dw_put(e->w, text.data, text.len)) rc = write_failed(s);
        pending = it;
        pending_long = is_long;
    }
    if (rc == 0 && pending && dw_puts(e->w, "\n")) rc = write_failed(s);
    if (rc == 0 && dw_puts(e->w, SCRIPT_COMPLETE_LINE "\n")) rc = write_failed(s);
    text_release(&text);
    text_release(&sql);
    pipeline_close(&pipe);
    if (rc == 0 && dw_flush(e->w) != 0) {
        // A reader that went away is reported alike wherever the write falls; a small script
        // meets it only here.
        rc = write_failed(s);
    }
    return rc;
}
