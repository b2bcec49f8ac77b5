// One table's section of the script: its definition when asked for, then its rows streamed into
// batched INSERT statements, read by the model's columns from the table alone (its inheritance
// children hold their own), between lines that disable and enable its triggers when rows alone
// are written and asked so. The row loop is the dump's hot path: values go from the received
// message straight into the writer, and nothing is allocated or formatted per row.
#include <cassert>
#include <cstdlib>

#include "dump/parallel.h"

static int write_failed(dump_job *s) {
    worker_write_failed(s);
    return -1;
}

// Rows are added to the session's count in groups: several threads may be counting.
enum { ROWS_COUNTED_EVERY = 1024 };

// A cancel, or another thread of the run that failed: what fails now is only its echo.
static bool stopped(const row_stream *rs) {
    return job_cancel_asked(rs->session->progress) ||
           (rs->stop && load_relaxed(*rs->stop) != 0);
}

// The failure of a query on conn, unless the run is stopping anyway. -1, or -2 when stopping.
static int query_failed(const row_stream *rs, pg_conn *conn) {
    if (stopped(rs)) return -2;
    worker_fail(rs->session, conn->error);
    return -1;
}

int stream_rows(const row_stream *rs, pg_conn *conn, dump_writer *w, const pg_meta *meta,
                pg_value *values) {
    dump_job *s = rs->session;
    const int32_t per_insert = s->config->rows_per_insert;
    const int32_t columns = meta->column_count;
    const row_layout *lay = rs->layout;
    // The place of the next row in its batch: a range of a table may begin inside a batch that
    // an earlier range opened.
    assert(per_insert > 0);  // the document's reader takes no smaller count
    int32_t in_batch = lay->no_columns ? 0 : int32_t(rs->first_row % per_insert);
    int32_t uncounted = 0;
    int64_t streamed = 0;
    int rc = 0, r;
    while ((r = pg_read_row(conn, meta, values)) == 1) {
        if (stopped(rs)) {
            rc = -2;
            break;
        }
        if (++uncounted == ROWS_COUNTED_EVERY) {
            add_relaxed(s->progress->rows_written, int64_t(uncounted));
            streamed += uncounted;
            uncounted = 0;
        }
        if (lay->no_columns) {
            // A row without columns has no VALUES list; each is one statement of its own.
            if (dw_append(w, lay->head.data, lay->head.len)) break;
            continue;
        }
        if (in_batch > 0 ? dw_append(w, ",\n(", 3) : dw_append(w, lay->head.data, lay->head.len))
            break;
        int32_t c = 0;
        for (; c < columns; c++) {
            if ((c > 0 && dw_append(w, ",", 1)) ||
                dw_sql_value(w, &values[c], meta->columns[c].type_oid))
                break;
        }
        if (c < columns || dw_append(w, ")", 1)) break;
        if (++in_batch == per_insert) {
            if (dw_append(w, ";\n", 2)) break;
            in_batch = 0;
        }
    }
    add_relaxed(s->progress->rows_written, int64_t(uncounted));
    if (rs->rows_read) *rs->rows_read += streamed + uncounted;
    if (rc != 0) return rc;
    if (r == 1) return stopped(rs) ? -2 : write_failed(s);
    if (r == -1) return query_failed(rs, conn);
    // The table's last range closes its open batch and the section.
    if (rs->closes && ((in_batch > 0 && dw_append(w, ";\n", 2)) || dw_append(w, "\n", 1)))
        return stopped(rs) ? -2 : write_failed(s);
    return 0;
}

// The columns the rows are read and inserted by: every column but the generated ones, in their
// order, quoted and comma-separated; named tells whether the INSERT must name them, overriding
// whether it must override an identity column that is always generated.
static int insert_columns(const catalog *cat, const cat_relation *rel, dump_text *columns,
                          int32_t *count, bool *named, bool *overriding) {
    *named = rel->parent_count > 0 && !rel->partition;
    *overriding = false;
    for (int32_t k = 0; k < rel->column_count; k++) {
        const cat_column *c = &cat->columns.at[rel->first_column + k];
        if (c->generated) {
            *named = true;
            continue;
        }
        *overriding = *overriding || c->identity == 'a';
        if ((*count > 0 && text_puts(columns, ",")) || text_ident(columns, cat_text(cat, c->name)))
            return -1;
        ++*count;
    }
    return 0;
}

static void set_current_table(dump_job *s, const catalog *cat, const cat_relation *rel) {
    char name[SESSION_TABLE_CAP];
    const cat_schema *sc = rel->schema >= 0 ? &cat->schemas.at[rel->schema] : nullptr;
    if (sc && !sc->is_public)
        snprintf(name, sizeof name, "%s.%s", cat_text(cat, sc->name), cat_text(cat, rel->name));
    else
        snprintf(name, sizeof name, "%s", cat_text(cat, rel->name));
    shared_text_store(s->progress->current_table, sizeof s->progress->current_table, name,
                      strlen(name));
}

bool table_has_rows(const dump_job *s, const cat_relation *rel) {
    // A partitioned table holds no rows of its own: its partitions hold them all.
    return s->config->include_data && rel->kind == 'r' && !rel->no_data;
}

int table_data_query(const catalog *cat, const cat_relation *rel, dump_text *sql) {
    dump_text columns{};
    int32_t count = 0;
    bool named, overriding;
    // Schema-qualified and from the table alone: its inheritance children hold their own rows. A
    // table without columns is read as SELECT FROM, rows of no values.
    int rc = insert_columns(cat, rel, &columns, &count, &named, &overriding) ||
             text_puts(sql, "SELECT ") || (count > 0 && text_puts(sql, columns.data)) ||
             text_puts(sql, count > 0 ? " FROM ONLY " : "FROM ONLY ") ||
             cat_table_name(cat, rel, sql);
    text_release(&columns);
    return rc;
}

int row_layout_build(const catalog *cat, const cat_relation *rel, row_layout *lay) {
    dump_text columns{}, name{};
    int32_t count = 0;
    bool named = false, overriding = false;
    *lay = row_layout{};
    int rc = insert_columns(cat, rel, &columns, &count, &named, &overriding) ||
             cat_qualified(cat, rel->schema, cat_text(cat, rel->name), &name) ||
             text_puts(&lay->head, "INSERT INTO ") || text_puts(&lay->head, name.data) ||
             (count > 0 && named &&
              (text_puts(&lay->head, " (") || text_puts(&lay->head, columns.data) ||
               text_puts(&lay->head, ")"))) ||
             (count > 0 && overriding && text_puts(&lay->head, " OVERRIDING SYSTEM VALUE")) ||
             text_puts(&lay->head, count > 0 ? " VALUES\n(" : " DEFAULT VALUES;\n");
    lay->no_columns = count == 0;
    lay->described = count;
    text_release(&columns);
    text_release(&name);
    if (rc) row_layout_release(lay);
    return rc ? -1 : 0;
}

void row_layout_release(row_layout *lay) { text_release(&lay->head); }

int stream_result(const row_stream *rs, pg_conn *conn, dump_writer *w) {
    dump_job *s = rs->session;
    pg_meta meta{};
    pg_value *values = nullptr;
    int rc = 0;
    int r = query_describe(conn, &meta);
    if (r == -1) {
        rc = query_failed(rs, conn);
    } else if (r == 1 && meta.column_count != rs->layout->described) {
        worker_fail(s, "bad data result");
        rc = -1;
    } else if (r == 1 && meta.column_count > 0) {
        values = static_cast<pg_value *>(calloc(size_t(meta.column_count), sizeof *values));
        if (!values) {
            worker_fail(s, "out of memory");
            rc = -1;
        }
    }
    if (rc == 0 && r == 1) rc = stream_rows(rs, conn, w, &meta, values);
    free(values);
    pg_meta_free(&meta);
    return rc;
}

// ALTER TABLE name, then what; after the rows (enable set), the states of the table's triggers
// that were not on. 0, or -1 after worker_fail.
static int trigger_switch(const emit_ctx *e, int32_t relation, const char *what, bool enable) {
    const catalog *cat = e->cat;
    const dump_plan *plan = e->plan;
    const cat_relation *rel = &cat->relations.at[relation];
    dump_text line{};
    int rc = text_puts(&line, "ALTER TABLE ") ||
             cat_qualified(cat, rel->schema, cat_text(cat, rel->name), &line) ||
             text_puts(&line, what);
    for (int32_t k = 0; enable && rc == 0 && k < plan->state_count[relation]; k++) {
        const int32_t t = plan->state_list[plan->state_first[relation] + k];
        rc = trigger_state(cat, &cat->triggers.at[t], &line);
    }
    rc = rc || (enable && text_puts(&line, "\n"));
    if (rc != 0) worker_fail(e->s, "out of memory");
    else if (dw_put(e->w, line.data, line.len) != 0) rc = write_failed(e->s);
    text_release(&line);
    return rc ? -1 : 0;
}

int dump_table(const emit_ctx *e, int32_t relation, int64_t *rows) {
    dump_job *s = e->s;
    const catalog *cat = e->cat;
    const cat_relation *rel = &cat->relations.at[relation];
    dump_text def{};
    int rc = 0;
    *rows = 0;
    set_current_table(s, cat, rel);
    if (s->config->include_schema) {
        if (emit_table_definition(e, relation, &def) != 0) {
            worker_fail(s, "out of memory");
            rc = -1;
        } else if (dw_put(e->w, def.data, def.len) != 0) {
            rc = write_failed(s);
        }
    }
    text_release(&def);
    if (rc != 0 || !table_has_rows(s, rel)) return rc;
    // Rows restored into tables that exist already pass no trigger of theirs when asked; the
    // triggers are on again after them, in the states they had where the rows were read.
    const bool quiet = !s->config->include_schema && s->config->disable_triggers;
    if (quiet && (rc = trigger_switch(e, relation, " DISABLE TRIGGER ALL;\n", false)) != 0)
        return rc;
    if (e->par) {
        // The rows come from the readers beside the session's connection.
        rc = par_write_rows(e->par, e->w, relation, rows);
    } else {
        row_layout lay;
        if (row_layout_build(cat, rel, &lay) != 0) {
            worker_fail(s, "out of memory");
            return -1;
        }
        // The data query was sent ahead; its answer is the next one on the connection.
        row_stream rs{s, &lay, 0, true, nullptr, rows};
        rc = stream_result(&rs, e->conn, e->w);
        row_layout_release(&lay);
    }
    if (rc == 0 && quiet) rc = trigger_switch(e, relation, " ENABLE TRIGGER ALL;\n", true);
    return rc;
}
