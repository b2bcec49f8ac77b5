// Views and materialized views, after the rows of the tables they read, and the refresh of the
// materialized views that held rows. A materialized view is created empty: its rows come from
// its query, run by REFRESH once every table it reads is filled. A view in a loop with a function
// that reads it is first a placeholder of its columns' types, then replaced by its query.
#include "dump/dump_internal.h"

namespace {

// CREATE VIEW name AS SELECT NULL::type AS "column", ...: the columns that what reads the view
// needs, before its query can be written.
int placeholder_view(const catalog *cat, const cat_relation *rel, dump_text *out) {
    int rc = text_puts(out, "CREATE VIEW ") ||
             cat_qualified(cat, rel->schema, cat_text(cat, rel->name), out) ||
             text_puts(out, " AS\n SELECT");
    for (int32_t k = 0; rc == 0 && k < rel->column_count; k++) {
        const cat_column *c = &cat->columns.at[rel->first_column + k];
        rc = text_puts(out, k > 0 ? ",\n    NULL::" : "\n    NULL::") ||
             text_puts(out, cat_text(cat, c->type));
        if (rc == 0 && c->collation)
            rc = text_puts(out, " COLLATE ") || text_puts(out, cat_text(cat, c->collation));
        rc = rc || text_puts(out, " AS ") || text_ident(out, cat_text(cat, c->name));
    }
    return rc || text_puts(out, ";\n");
}

int create_view(const catalog *cat, const cat_relation *rel, bool replace, dump_text *out) {
    const bool mat = rel->kind == 'm';
    int rc = text_puts(out, mat       ? "CREATE MATERIALIZED VIEW "
                            : replace ? "CREATE OR REPLACE VIEW "
                                      : "CREATE VIEW ") ||
             cat_qualified(cat, rel->schema, cat_text(cat, rel->name), out);
    if (rc == 0 && rel->access_method)
        rc = text_puts(out, " USING ") || text_ident(out, cat_text(cat, rel->access_method));
    if (rc == 0 && rel->options)
        rc = text_puts(out, " WITH (") ||
             text_puts(out, cat_text(cat, rel->options)) ||
             text_puts(out, ")");
    // The server's query text ends with its semicolon.
    const char *def = cat_text(cat, rel->viewdef);
    size_t n = strlen(def);
    while (n > 0 && (def[n - 1] == ';' || def[n - 1] == '\n' || def[n - 1] == ' ')) n--;
    rc = rc || text_puts(out, " AS\n") || text_append(out, def, n) ||
         text_puts(out, mat ? "\n  WITH NO DATA;\n" : ";\n");
    // A view's column defaults apply to inserts through it.
    for (int32_t k = 0; rc == 0 && !mat && k < rel->column_count; k++) {
        const cat_column *c = &cat->columns.at[rel->first_column + k];
        if (!c->def) continue;
        rc = text_puts(out, "ALTER VIEW ") ||
             cat_qualified(cat, rel->schema, cat_text(cat, rel->name), out) ||
             text_puts(out, " ALTER COLUMN ") || text_ident(out, cat_text(cat, c->name)) ||
             text_puts(out, " SET DEFAULT ") || text_puts(out, cat_text(cat, c->def)) ||
             text_puts(out, ";\n");
    }
    return rc;
}

}  // namespace

int emit_view(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    const cat_relation *rel = &cat->relations.at[it->index];
    if (it->kind == ITEM_REFRESH)
        return text_puts(out, "REFRESH MATERIALIZED VIEW ") ||
               cat_qualified(cat, rel->schema, cat_text(cat, rel->name), out) ||
               text_puts(out, ";\n");
    if (it->kind == ITEM_VIEW && e->plan->placeholder_view &&
        e->plan->placeholder_view[it->index])
        return placeholder_view(cat, rel, out);
    return create_view(cat, rel, it->kind == ITEM_VIEW_BODY, out);
}
