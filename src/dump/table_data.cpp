// One table of the dump: its definition when asked for, then its rows streamed from the server
// into batched INSERT statements. The rows are read by the columns of the written definition, in
// its order, and from the table alone (not its inheritance children, which hold their own). The
// row loop is the dump's hot path: values go from the received message straight into the
// writer, and nothing is allocated or formatted per row.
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
        store_relaxed(s->elapsed_ms, now_ms() - s->start_ms);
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

int dump_one_table(dump_session *s, pg_conn *conn, dump_writer *w, const char *table) {
    char ident[260], head[300];
    pg_meta meta{};
    dump_text columns{}, query{};
    int32_t count = 0;
    pg_value *values = nullptr;
    int rc = 0;
    shared_text_store(s->current_table, sizeof s->current_table, table, strlen(table));
    if (s->config.include_schema)
        rc = emit_create_table(s, conn, w, table, &columns, &count);
    else if (s->config.include_data)
        rc = read_column_list(s, conn, table, &columns, &count);
    if (rc != 0 || !s->config.include_data) {
        text_release(&columns);
        return rc;
    }

    // Schema-qualified: unqualified, a table of the same name earlier in the search path (the
    // user's own schema) would be read instead. A table without columns is read by a constant,
    // since a result needs a column to be described.
    sql_ident(ident, sizeof ident, table);
    const int32_t described = count > 0 ? count : 1;
    if (text_puts(&query, "SELECT ") || text_puts(&query, count > 0 ? columns.data : "1") ||
        text_puts(&query, " FROM ONLY \"public\".") || text_puts(&query, ident)) {
        worker_fail(s, "out of memory");
        rc = -1;
    }
    int r = rc == 0 ? pg_query(conn, query.data, &meta) : -1;
    if (rc == 0 && r == -1) {
        worker_fail(s, conn->error);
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
    if (rc == 0 && r == 1) {
        int head_len = count > 0 ? snprintf(head, sizeof head, "INSERT INTO %s VALUES\n(", ident)
                                 : snprintf(head, sizeof head, "INSERT INTO %s DEFAULT VALUES;\n", ident);
        rc = stream_rows(s, conn, w, &meta, values, head, size_t(head_len), count == 0);
    }
    free(values);
    pg_meta_free(&meta);
    text_release(&query);
    text_release(&columns);
    return rc;
}
