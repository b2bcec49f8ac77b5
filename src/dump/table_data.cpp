// One table's section of the script: its definition when asked for, then its rows streamed into
// batched INSERT statements, read by the model's columns from the table alone (its inheritance
// children hold their own). The row loop is the dump's hot path: values go from the received
// message straight into the writer, and nothing is allocated or formatted per row.
#include <cstdlib>

#include "dump/dump_internal.h"

static int write_failed(dump_session *s) {
    worker_fail(s, "write failed (disk full?)");
    return -1;
}

// Streams the rows of a described result. 0 at the end, -1 after worker_fail, -2 on cancel.
// Without columns, each row is the whole head alone.
static int stream_rows(dump_session *s, pg_conn *conn, dump_writer *w, const pg_meta *meta,
                       pg_value *values, const char *head, size_t head_len, bool no_columns) {
    const int32_t per_insert = s->config.rows_per_insert;
    const int32_t columns = meta->column_count;
    bool open = false;
    int32_t in_batch = 0;
    int r;
    while ((r = pg_read_row(conn, meta, values)) == 1) {
        if (load_relaxed(s->cancel_requested) != 0) return -2;
        if (no_columns) {
            // A row without columns has no VALUES list; each is one statement of its own.
            if (dw_append(w, head, head_len)) return write_failed(s);
            store_relaxed(s->rows_written, load_relaxed(s->rows_written) + 1);
            continue;
        }
        if (open ? dw_append(w, ",\n(", 3) : dw_append(w, head, head_len)) return write_failed(s);
        if (!open) {
            open = true;
            in_batch = 0;
        }
        for (int32_t c = 0; c < columns; c++) {
            if ((c > 0 && dw_append(w, ",", 1)) ||
                dw_sql_value(w, &values[c], meta->columns[c].type_oid))
                return write_failed(s);
        }
        if (dw_append(w, ")", 1)) return write_failed(s);
        in_batch++;
        store_relaxed(s->rows_written, load_relaxed(s->rows_written) + 1);
        if (in_batch >= per_insert) {
            if (dw_append(w, ";\n", 2)) return write_failed(s);
            open = false;
        }
    }
    if (r == -1) {
        worker_fail(s, conn->error);
        return -1;
    }
    if (open && dw_append(w, ";\n", 2)) return write_failed(s);
    if (dw_append(w, "\n", 1)) return write_failed(s);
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

static void set_current_table(dump_session *s, const catalog *cat, const cat_relation *rel) {
    char name[SESSION_TABLE_CAP];
    const cat_schema *sc = rel->schema >= 0 ? &cat->schemas.at[rel->schema] : nullptr;
    if (sc && !sc->is_public)
        snprintf(name, sizeof name, "%s.%s", cat_text(cat, sc->name), cat_text(cat, rel->name));
    else
        snprintf(name, sizeof name, "%s", cat_text(cat, rel->name));
    shared_text_store(s->current_table, sizeof s->current_table, name, strlen(name));
}

bool table_has_rows(const dump_session *s, const cat_relation *rel) {
    // A partitioned table holds no rows of its own: its partitions hold them all.
    return s->config.include_data && rel->kind == 'r';
}

int table_data_query(const catalog *cat, const cat_relation *rel, dump_text *sql) {
    dump_text columns{};
    int32_t count = 0;
    bool named, overriding;
    char ident[2 * CONFIG_NAME_CAP + 3];
    sql_ident(ident, sizeof ident,
              rel->schema >= 0 ? cat_text(cat, cat->schemas.at[rel->schema].name) : "public");
    // Schema-qualified and from the table alone: its inheritance children hold their own rows. A
    // table without columns is read by a constant, since a result needs a column to be
    // described.
    int rc = insert_columns(cat, rel, &columns, &count, &named, &overriding) ||
             text_puts(sql, "SELECT ") || text_puts(sql, count > 0 ? columns.data : "1") ||
             text_puts(sql, " FROM ONLY ") || text_puts(sql, ident) || text_puts(sql, ".") ||
             text_ident(sql, cat_text(cat, rel->name));
    text_release(&columns);
    return rc;
}

int dump_table(const emit_ctx *e, int32_t relation) {
    dump_session *s = e->s;
    const catalog *cat = e->cat;
    const cat_relation *rel = &cat->relations.at[relation];
    pg_meta meta{};
    dump_text def{}, columns{}, head{}, name{};
    int32_t count = 0;
    bool named = false, overriding = false;
    pg_value *values = nullptr;
    int rc = 0, r = 0;
    set_current_table(s, cat, rel);
    if (s->config.include_schema) {
        if (emit_table_definition(e, relation, &def) != 0) {
            worker_fail(s, "out of memory");
            rc = -1;
        } else if (dw_put(e->w, def.data, def.len) != 0) {
            rc = write_failed(s);
        }
    }
    const bool rows = rc == 0 && table_has_rows(s, rel);
    if (rows &&
        (insert_columns(cat, rel, &columns, &count, &named, &overriding) ||
         cat_qualified(cat, rel->schema, cat_text(cat, rel->name), &name) ||
         text_puts(&head, "INSERT INTO ") || text_puts(&head, name.data) ||
         (count > 0 && named &&
          (text_puts(&head, " (") || text_puts(&head, columns.data) || text_puts(&head, ")"))) ||
         (count > 0 && overriding && text_puts(&head, " OVERRIDING SYSTEM VALUE")) ||
         text_puts(&head, count > 0 ? " VALUES\n(" : " DEFAULT VALUES;\n"))) {
        worker_fail(s, "out of memory");
        rc = -1;
    }
    const int32_t described = count > 0 ? count : 1;
    if (rows && rc == 0) {
        // The data query was sent ahead; its answer is the next one on the connection.
        r = query_describe(e->conn, &meta);
        if (r == -1) {
            worker_fail(s, e->conn->error);
            rc = -1;
        } else if (r == 1 && meta.column_count != described) {
            worker_fail(s, "bad data result");
            rc = -1;
        } else if (r == 1) {
            values = static_cast<pg_value *>(calloc(size_t(described), sizeof *values));
            if (!values) {
                worker_fail(s, "out of memory");
                rc = -1;
            }
        }
    }
    if (rows && rc == 0 && r == 1)
        rc = stream_rows(s, e->conn, e->w, &meta, values, head.data, head.len, count == 0);
    free(values);
    pg_meta_free(&meta);
    for (dump_text *t : {&def, &columns, &head, &name}) text_release(t);
    return rc;
}
