// The database's foreign-data wrappers, foreign servers and user mappings, as the database's own
// dump writes them: options one a line, each name quoted where it needs it. A user mapping
// never carries a password: the catalog's reader leaves that option out.
#include "dump/dump_internal.h"

// An offset of 0 means that the object has no options: nothing is written, and the caller goes on
// to its semicolon. The list itself is one stored text, with its separators and quoting already in
// it.
int foreign_options(const catalog *cat, cat_str options, dump_text *out) {
    if (!options) return 0;
    return text_puts(out, " OPTIONS (\n    ") || text_puts(out, cat_text(cat, options)) ||
           text_puts(out, "\n)");
}

namespace {

int emit_fdw(const catalog *cat, const cat_fdw *f, dump_text *out) {
    // The text calls return 0 on success, so a chain of || runs on until the first failure and its
    // result is nonzero after one.
    int rc = text_puts(out, "CREATE FOREIGN DATA WRAPPER ") ||
             text_ident(out, cat_text(cat, f->name));
    if (rc == 0 && f->handler)
        rc = text_puts(out, " HANDLER ") || text_puts(out, cat_text(cat, f->handler));
    if (rc == 0 && f->validator)
        rc = text_puts(out, " VALIDATOR ") || text_puts(out, cat_text(cat, f->validator));
    return rc || foreign_options(cat, f->options, out) || text_puts(out, ";\n");
}

int emit_server(const catalog *cat, const cat_server *s, dump_text *out) {
    int rc = text_puts(out, "CREATE SERVER ") || text_ident(out, cat_text(cat, s->name));
    if (rc == 0 && s->type)
        rc = text_puts(out, " TYPE ") || text_literal(out, cat_text(cat, s->type));
    // Type and version are independent of each other, and both are string literals in this
    // statement, while the wrapper after them is an identifier.
    if (rc == 0 && s->version)
        rc = text_puts(out, " VERSION ") || text_literal(out, cat_text(cat, s->version));
    return rc || text_puts(out, " FOREIGN DATA WRAPPER ") ||
           text_ident(out, cat_text(cat, s->fdw)) || foreign_options(cat, s->options, out) ||
           text_puts(out, ";\n");
}

}  // namespace

// The part that CREATE here and DROP in emit_drop share, so it has no verb and no semicolon.
// Without a role the mapping is for PUBLIC, written bare because it is a keyword there. The
// mapping holds its server's oid, which is looked up for the name.
int user_mapping_name(const catalog *cat, const cat_user_mapping *m, dump_text *out) {
    const int32_t sv = cat_server_index(cat, m->server_oid);
    return text_puts(out, "FOR ") ||
           (m->role ? text_ident(out, cat_text(cat, m->role)) : text_puts(out, "PUBLIC")) ||
           text_puts(out, " SERVER ") || text_ident(out, cat_text(cat, cat->servers.at[sv].name));
}

int emit_foreign(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    switch (it->kind) {
    case ITEM_FDW: return emit_fdw(cat, &cat->fdws.at[it->index], out);
    case ITEM_SERVER: return emit_server(cat, &cat->servers.at[it->index], out);
    case ITEM_USER_MAPPING: {
        const cat_user_mapping *m = &cat->user_mappings.at[it->index];
        return text_puts(out, "CREATE USER MAPPING ") || user_mapping_name(cat, m, out) ||
               foreign_options(cat, m->options, out) || text_puts(out, ";\n");
    }
    default: return 0;
    }
}
