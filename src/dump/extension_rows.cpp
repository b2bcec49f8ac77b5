// The contents of the extensions' configuration tables and sequences: a table's rows that its
// condition keeps, streamed into INSERT statements that name their columns (the extension,
// not the script, creates the table), and a sequence's position as setval. The rows' query
// goes ahead of its turn with the tables' own (script.cpp).
#include "dump/dump_internal.h"

namespace {

int put_name(const catalog *cat, const cat_extension_config *x, dump_text *out) {
    return cat_qualified(cat, x->schema, cat_text(cat, x->name), out);
}

}  // namespace

const cat_extension_config *extension_rows_table(const catalog *cat, const plan_item *it) {
    if (it->kind != ITEM_EXTENSION_ROWS) return nullptr;
    const cat_extension_config *x = &cat->extension_configs.at[it->index];
    return x->sequence ? nullptr : x;
}

int extension_rows_query(const catalog *cat, const cat_extension_config *x, dump_text *sql) {
    const char *columns = cat_text(cat, x->columns);
    // The condition is the extension's own SQL, which the server's dump appends as it is too.
    return text_puts(sql, "SELECT ") || text_puts(sql, columns) ||
           text_puts(sql, x->column_count > 0 ? " FROM ONLY " : "FROM ONLY ") ||
           text_ident(sql, x->schema >= 0 ? cat_text(cat, cat->schemas.at[x->schema].name)
                                          : "public") ||
           text_puts(sql, ".") || text_ident(sql, cat_text(cat, x->name)) ||
           (x->condition && (text_puts(sql, " ") || text_puts(sql, cat_text(cat, x->condition))));
}

int emit_extension_position(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    const cat_extension_config *x = &cat->extension_configs.at[it->index];
    dump_text name{};
    char tail[48];
    snprintf(tail, sizeof tail, ", %lld, %s);\n", (long long)x->last_value,
             x->called ? "true" : "false");
    int rc = put_name(cat, x, &name) || text_puts(out, "SELECT pg_catalog.setval(") ||
             text_literal(out, name.data) || text_puts(out, tail);
    text_release(&name);
    return rc;
}

int dump_extension_rows(const emit_ctx *e, int32_t index) {
    dump_job *s = e->s;
    const catalog *cat = e->cat;
    const cat_extension_config *x = &cat->extension_configs.at[index];
    const char *columns = cat_text(cat, x->columns);
    row_layout lay{};
    int rc = text_puts(&lay.head, "INSERT INTO ") || put_name(cat, x, &lay.head);
    if (rc == 0 && x->column_count > 0)
        rc = text_puts(&lay.head, " (") || text_puts(&lay.head, columns) ||
             text_puts(&lay.head, ")") ||
             (x->overriding && text_puts(&lay.head, " OVERRIDING SYSTEM VALUE")) ||
             text_puts(&lay.head, " VALUES\n(");
    else if (rc == 0)
        rc = text_puts(&lay.head, " DEFAULT VALUES;\n");
    lay.no_columns = x->column_count == 0;
    lay.described = x->column_count;
    dump_text sql{};
    // With readers beside it the session's connection sends no data query ahead: it reads
    // these rows itself now.
    if (rc == 0 && e->par) rc = extension_rows_query(cat, x, &sql);
    if (rc != 0) {
        worker_fail(s, "out of memory");
    } else if (e->par && query_send(e->conn, sql.data) != 0) {
        worker_fail(s, e->conn->error);
        rc = -1;
    } else {
        row_stream rs{s, &lay, 0, true, nullptr, nullptr};
        rc = stream_result(&rs, e->conn, e->w);
    }
    text_release(&sql);
    row_layout_release(&lay);
    return rc;
}
