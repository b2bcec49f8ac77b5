// The objects that tie types, functions and encodings together: access methods, casts,
// transforms and conversions, each one statement before the tables, the target of a comment on
// one, and its drop. Names the server printed (a handler, a type, a function) are taken as they
// are.
#include "dump/dump_internal.h"

namespace {

// (source AS target), as CREATE, COMMENT and DROP name a cast.
int cast_name(const catalog *cat, const cat_cast *x, dump_text *out) {
    // Both types go in unquoted: the server's text for one can hold a schema, quotes or a
    // modifier, and quoting it again would make it one wrong name. With source integer and target
    // text this gives (integer AS text).
    return text_puts(out, "(") || text_puts(out, cat_text(cat, x->source)) ||
           text_puts(out, " AS ") || text_puts(out, cat_text(cat, x->target)) ||
           text_puts(out, ")");
}

// FOR type LANGUAGE language, as CREATE, COMMENT and DROP name a transform.
int transform_name(const catalog *cat, const cat_transform *x, dump_text *out) {
    // The type is the server's own text, but the language is a bare name from the catalog and so
    // is quoted here.
    return text_puts(out, "FOR ") || text_puts(out, cat_text(cat, x->type)) ||
           text_puts(out, " LANGUAGE ") || text_ident(out, cat_text(cat, x->language));
}

int emit_cast(const catalog *cat, const cat_cast *x, dump_text *out) {
    // The cast's name is followed by how it converts, then by where it applies.
    int rc = text_puts(out, "CREATE CAST ") || cast_name(cat, x, out);
    // Method f names a function and i goes through the types' text input and output; the remaining
    // case is a binary-compatible cast, which needs no function.
    if (rc == 0 && x->method == 'f')
        rc = text_puts(out, " WITH FUNCTION ") || text_puts(out, cat_text(cat, x->function));
    else if (rc == 0)
        rc = text_puts(out, x->method == 'i' ? " WITH INOUT" : " WITHOUT FUNCTION");
    // Context e, a cast that has to be written out, is the server's default and has no clause. So
    // a cast with method i and context a ends in WITH INOUT AS ASSIGNMENT, and one with context e
    // stops after WITH INOUT.
    if (rc == 0 && x->context != 'e')
        rc = text_puts(out, x->context == 'a' ? " AS ASSIGNMENT" : " AS IMPLICIT");
    return rc || text_puts(out, ";\n");
}

int emit_transform(const catalog *cat, const cat_transform *x, dump_text *out) {
    int rc = text_puts(out, "CREATE TRANSFORM ") || transform_name(cat, x, out) ||
             text_puts(out, " (");
    // A transform may have one direction or both.
    if (rc == 0 && x->from_sql)
        rc = text_puts(out, "FROM SQL WITH FUNCTION ") ||
             text_puts(out, cat_text(cat, x->from_sql));
    // The comma belongs to the second direction and is written when the first is there. Without
    // from_sql the bracket is false, which counts as success, and the chain goes on to TO SQL.
    if (rc == 0 && x->to_sql)
        rc = (x->from_sql && text_puts(out, ", ")) || text_puts(out, "TO SQL WITH FUNCTION ") ||
             text_puts(out, cat_text(cat, x->to_sql));
    return rc || text_puts(out, ");\n");
}

int emit_conversion(const catalog *cat, const cat_conversion *x, dump_text *out) {
    // The encodings are string literals in this statement, the conversion's name is qualified and
    // quoted, and the function is the server's text.
    return text_puts(out, x->is_default ? "CREATE DEFAULT CONVERSION " : "CREATE CONVERSION ") ||
           cat_qualified(cat, x->schema, cat_text(cat, x->name), out) ||
           text_puts(out, " FOR ") || text_literal(out, cat_text(cat, x->from_encoding)) ||
           text_puts(out, " TO ") || text_literal(out, cat_text(cat, x->to_encoding)) ||
           text_puts(out, " FROM ") || text_puts(out, cat_text(cat, x->function)) ||
           text_puts(out, ";\n");
}

}  // namespace

int emit_link(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    // The item's kind says which catalog array its index points into. A kind not listed writes
    // nothing and counts as success.
    switch (it->kind) {
    case ITEM_ACCESS_METHOD: {
        const cat_access_method *x = &cat->access_methods.at[it->index];
        return text_puts(out, "CREATE ACCESS METHOD ") ||
               text_ident(out, cat_text(cat, x->name)) ||
               text_puts(out, x->type == 'i' ? " TYPE INDEX HANDLER " : " TYPE TABLE HANDLER ") ||
               text_puts(out, cat_text(cat, x->handler)) || text_puts(out, ";\n");
    }
    case ITEM_CAST: return emit_cast(cat, &cat->casts.at[it->index], out);
    case ITEM_TRANSFORM: return emit_transform(cat, &cat->transforms.at[it->index], out);
    case ITEM_CONVERSION: return emit_conversion(cat, &cat->conversions.at[it->index], out);
    default: return 0;
    }
}

// Called by comment_on for the four targets of this file. It writes the words that follow COMMENT
// ON and hands the comment's offset back, leaving IS, the text and the semicolon to emit_object.
int link_comment_target(const catalog *cat, const plan_item *it, dump_text *out,
                        cat_str *comment) {
    const int32_t i = it->index;
    // The choice is by target and not by kind, as the item here is a comment or a label on the
    // object.
    switch (it->target) {
    case ON_ACCESS_METHOD:
        *comment = cat->access_methods.at[i].comment;
        return text_puts(out, "ACCESS METHOD ") ||
               text_ident(out, cat_text(cat, cat->access_methods.at[i].name));
    case ON_CAST:
        *comment = cat->casts.at[i].comment;
        return text_puts(out, "CAST ") || cast_name(cat, &cat->casts.at[i], out);
    case ON_TRANSFORM:
        *comment = cat->transforms.at[i].comment;
        return text_puts(out, "TRANSFORM ") || transform_name(cat, &cat->transforms.at[i], out);
    case ON_CONVERSION: {
        const cat_conversion *x = &cat->conversions.at[i];
        *comment = x->comment;
        return text_puts(out, "CONVERSION ") ||
               cat_qualified(cat, x->schema, cat_text(cat, x->name), out);
    }
    // An error and not 0: the caller has already written the start of a statement, which would go
    // on without a target.
    default: return -1;
    }
}

int drop_link(const catalog *cat, const plan_item *it, dump_text *out) {
    const int32_t i = it->index;
    // Each case below sets this or returns, so the shared ending has a result to test.
    int rc;
    switch (it->kind) {
    case ITEM_ACCESS_METHOD:
        rc = text_puts(out, "DROP ACCESS METHOD IF EXISTS ") ||
             text_ident(out, cat_text(cat, cat->access_methods.at[i].name));
        break;
    case ITEM_CAST:
        // The same name helper as in CREATE, so that the drop finds the very cast that the script
        // makes.
        rc = text_puts(out, "DROP CAST IF EXISTS ") || cast_name(cat, &cat->casts.at[i], out);
        break;
    case ITEM_TRANSFORM:
        rc = text_puts(out, "DROP TRANSFORM IF EXISTS ") ||
             transform_name(cat, &cat->transforms.at[i], out);
        break;
    case ITEM_CONVERSION: {
        const cat_conversion *x = &cat->conversions.at[i];
        rc = text_puts(out, "DROP CONVERSION IF EXISTS ") ||
             cat_qualified(cat, x->schema, cat_text(cat, x->name), out);
        break;
    }
    // Returns before the shared ending, which would otherwise write a lone semicolon.
    default: return 0;
    }
    return rc || text_puts(out, ";\n");
}
