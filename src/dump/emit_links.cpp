// The objects that tie types, functions and encodings together: access methods (and later
// casts, transforms and conversions), each one statement before the tables, its comment's
// target, and its drop. Names the server printed (a handler, a type) are taken as they are.
#include "dump/dump_internal.h"

int emit_link(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    switch (it->kind) {
    case ITEM_ACCESS_METHOD: {
        const cat_access_method *x = &cat->access_methods.at[it->index];
        return text_puts(out, "CREATE ACCESS METHOD ") ||
               text_ident(out, cat_text(cat, x->name)) ||
               text_puts(out, x->type == 'i' ? " TYPE INDEX HANDLER " : " TYPE TABLE HANDLER ") ||
               text_puts(out, cat_text(cat, x->handler)) || text_puts(out, ";\n");
    }
    default: return 0;
    }
}

int link_comment_target(const catalog *cat, const plan_item *it, dump_text *out,
                        cat_str *comment) {
    switch (it->target) {
    case ON_ACCESS_METHOD: {
        const cat_access_method *x = &cat->access_methods.at[it->index];
        *comment = x->comment;
        return text_puts(out, "ACCESS METHOD ") || text_ident(out, cat_text(cat, x->name));
    }
    default: return -1;
    }
}

int drop_link(const catalog *cat, const plan_item *it, dump_text *out) {
    switch (it->kind) {
    case ITEM_ACCESS_METHOD:
        return text_puts(out, "DROP ACCESS METHOD IF EXISTS ") ||
               text_ident(out, cat_text(cat, cat->access_methods.at[it->index].name)) ||
               text_puts(out, ";\n");
    default: return 0;
    }
}
