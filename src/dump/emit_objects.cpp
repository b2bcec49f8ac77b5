// The statements before the first table (the settings that function bodies need, schemas,
// extensions, types, functions and aggregates, sequences no table creates), the sequence
// positions and OWNED BY links after the rows, and the comments and security labels at the end.
// Names are public-unqualified and quoted; definitions the server printed are taken as they are.
#include "dump/dump_internal.h"

namespace {

// The catalog keeps names as offsets into its text; this resolves one and lets cat_qualified
// decide on the schema prefix.
int put_name(const catalog *cat, int32_t schema, cat_str name, dump_text *out) {
    return cat_qualified(cat, schema, cat_text(cat, name), out);
}

int emit_type(const catalog *cat, const cat_type *t, dump_text *out) {
    // The opening words and the name are common to all kinds; each case below finishes the
    // statement, semicolon included.
    int rc = text_puts(out, t->kind == 'd' ? "CREATE DOMAIN " : "CREATE TYPE ") ||
             put_name(cat, t->schema, t->name, out);
    if (rc) return -1;
    switch (t->kind) {
    // CREATE TYPE with a bare name makes a shell type, which is all there is to this one.
    case 'p': return text_puts(out, ";\n");
    // A base type's input and output functions have to exist by now, and they in turn need the
    // type's name: that is what ITEM_SHELL_TYPE writes beforehand.
    case 'b':
        return text_puts(out, " (\n    ") || text_puts(out, cat_text(cat, t->properties)) ||
               text_puts(out, "\n);\n");
    case 'e':
        return text_puts(out, " AS ENUM (") || text_puts(out, cat_text(cat, t->labels)) ||
               text_puts(out, ");\n");
    case 'd': {
        // The clauses are added as they are present. A domain over integer with default 0 that
        // refuses nulls comes out as AS integer DEFAULT 0 NOT NULL, with its checks on lines of
        // their own after that.
        rc = text_puts(out, " AS ") || text_puts(out, cat_text(cat, t->base));
        if (rc == 0 && t->collation)
            rc = text_puts(out, " COLLATE ") || text_puts(out, cat_text(cat, t->collation));
        if (rc == 0 && t->def)
            rc = text_puts(out, " DEFAULT ") || text_puts(out, cat_text(cat, t->def));
        if (rc == 0 && t->notnull) rc = text_puts(out, " NOT NULL");
        // The checks that hold; one added NOT VALID follows the rows.
        for (int32_t i = 0; rc == 0 && i < cat->constraints.count; i++) {
            const cat_constraint *c = &cat->constraints.at[i];
            // One array holds the constraints of tables and of domains; a table's has no type_oid,
            // so it matches no domain here.
            if (c->type_oid != t->oid || !c->validated) continue;
            rc = text_puts(out, "\n    CONSTRAINT ") || text_ident(out, cat_text(cat, c->name)) ||
                 text_puts(out, " ") || text_puts(out, cat_text(cat, c->def));
        }
        return rc || text_puts(out, ";\n");
    }
    case 'c': {
        rc = text_puts(out, " AS (\n");
        // A composite type's attributes are kept like a table's columns, under a relation of its
        // own. If that relation is not found, the type is written with no attributes.
        const cat_relation *rel = cat_relation_of(cat, t->rel_oid);
        for (int32_t k = 0; rc == 0 && rel && k < rel->column_count; k++) {
            const cat_column *c = &cat->columns.at[rel->first_column + k];
            // The separator goes before each attribute but the first, so the last one has no comma
            // after it.
            rc = (k > 0 && text_puts(out, ",\n")) || text_puts(out, "  ") ||
                 text_ident(out, cat_text(cat, c->name)) || text_puts(out, " ") ||
                 text_puts(out, cat_text(cat, c->type));
            if (rc == 0 && c->collation)
                rc = text_puts(out, " COLLATE ") ||
                     text_puts(out, cat_text(cat, c->collation));
        }
        // After attributes the bracket needs a line break first. With none, the opening has just
        // ended its line, and a second break would leave an empty one.
        return rc || text_puts(out, rel && rel->column_count ? "\n);\n" : ");\n");
    }
    // The kinds not named above are written as range types.
    default: {
        // The subtype is the one parameter a range must have, so it comes first without a comma;
        // each optional one brings its own comma and line break in front.
        rc = text_puts(out, " AS RANGE (\n    subtype = ") ||
             text_puts(out, cat_text(cat, t->subtype));
        // The multirange type has its own schema, which may differ from the range's, and is a name
        // to quote, unlike the server-printed values in the table below.
        if (rc == 0 && t->multirange)
            rc = text_puts(out, ",\n    multirange_type_name = ") ||
                 put_name(cat, t->multirange_schema, t->multirange, out);
        // Label and value side by side, so that one loop writes those that are set. With just a
        // canonical function, the statement has subtype and canonical and nothing between them.
        struct {
            const char *label;
            cat_str value;
        } options[] = {{",\n    subtype_opclass = ", t->opclass},
                       {",\n    collation = ", t->range_collation},
                       {",\n    canonical = ", t->canonical},
                       {",\n    subtype_diff = ", t->diff}};
        for (const auto &o : options)
            if (rc == 0 && o.value)
                rc = text_puts(out, o.label) || text_puts(out, cat_text(cat, o.value));
        return rc || text_puts(out, "\n);\n");
    }
    }
}

// The provider, determinism and locales as CREATE COLLATION takes them: one locale where the
// server keeps one apart or both of libc's are the same, else lc_collate and lc_ctype.
int emit_collation(const catalog *cat, const cat_collation *x, dump_text *out) {
    const char *provider = x->provider == 'i'   ? "icu"
                           : x->provider == 'b' ? "builtin"
                           : x->provider == 'd' ? "default"
                                                : "libc";
    // The provider is written for libc too, so the statement does not lean on the server's
    // default.
    int rc = text_puts(out, "CREATE COLLATION ") || put_name(cat, x->schema, x->name, out) ||
             text_puts(out, " (provider = ") || text_puts(out, provider);
    // Deterministic is the server's default, so just the exception is written.
    if (rc == 0 && !x->deterministic) rc = text_puts(out, ", deterministic = false");
    const char *collate = cat_text(cat, x->collate), *ctype = cat_text(cat, x->ctype);
    // A locale kept apart wins over the other two. Without one, collate and ctype both de_DE.utf8
    // give locale = 'de_DE.utf8', while C and de_DE.utf8 give lc_collate = 'C', lc_ctype =
    // 'de_DE.utf8'.
    if (rc == 0 && (x->locale || strcmp(collate, ctype) == 0))
        rc = text_puts(out, ", locale = ") ||
             text_literal(out, x->locale ? cat_text(cat, x->locale) : collate);
    else if (rc == 0)
        rc = text_puts(out, ", lc_collate = ") || text_literal(out, collate) ||
             text_puts(out, ", lc_ctype = ") || text_literal(out, ctype);
    return rc || text_puts(out, ");\n");
}

int emit_function(const catalog *cat, const cat_function *f, dump_text *out) {
    // The server prints no CREATE statement for an aggregate, so this one is put together from its
    // name, arguments and properties; functions and procedures use the server's text further down.
    if (f->kind == 'a') {
        const char *args = cat_text(cat, f->arguments);
        // An aggregate without arguments is declared with a star, as in name(*); empty brackets
        // are not accepted there.
        return text_puts(out, "CREATE AGGREGATE ") || put_name(cat, f->schema, f->name, out) ||
               text_puts(out, "(") || text_puts(out, args[0] ? args : "*") ||
               text_puts(out, ") (\n    ") || text_puts(out, cat_text(cat, f->aggregate)) ||
               text_puts(out, "\n);\n");
    }
    // The server's text ends with a line break and no semicolon.
    const char *def = cat_text(cat, f->def);
    // The final line breaks are cut so that the semicolon lands right behind the closing quote of
    // the body. The test n > 0 stops an empty text from being read before its start.
    size_t n = strlen(def);
    while (n > 0 && def[n - 1] == '\n') n--;
    return text_append(out, def, n) || text_puts(out, ";\n");
}

int emit_sequence(const catalog *cat, const cat_sequence *q, dump_text *out) {
    // With IF NOT EXISTS, a sequence that is already there keeps its own options, and the script
    // goes on.
    return text_puts(out, q->unlogged ? "CREATE UNLOGGED SEQUENCE IF NOT EXISTS "
                                      : "CREATE SEQUENCE IF NOT EXISTS ") ||
           cat_sequence_name(cat, q, out) || sequence_options(cat, q, "bigint", out) ||
           text_puts(out, ";\n");
}

// Ties a sequence to the column that owns it, so that the server drops it along with that column
// or table. It is a statement of its own because both have to exist first.
int emit_owned_by(const catalog *cat, const cat_sequence *q, dump_text *out) {
    const cat_relation *rel = cat_relation_of(cat, q->owner_rel);
    // Without the owning table in the catalog there is nothing to name, so the item writes nothing
    // and still succeeds; the same goes for its column below.
    if (!rel) return 0;
    const cat_column *col = nullptr;
    // The column is searched for by attnum and not taken by position, because the server does not
    // reuse the number of a dropped column. If the second of three is dropped, the third keeps
    // number 3 though it may now be second in the list.
    for (int32_t k = 0; k < rel->column_count; k++)
        if (cat->columns.at[rel->first_column + k].attnum == q->owner_col)
            col = &cat->columns.at[rel->first_column + k];
    if (!col) return 0;
    return text_puts(out, "ALTER SEQUENCE ") || cat_sequence_name(cat, q, out) ||
           text_puts(out, " OWNED BY ") || put_name(cat, rel->schema, rel->name, out) ||
           text_puts(out, ".") || text_ident(out, cat_text(cat, col->name)) ||
           text_puts(out, ";\n");
}

// Each word ends in a space, ready for the name, unlike those of function_word. Partitioned tables
// fall under TABLE with the plain ones.
const char *relation_word(char kind) {
    return kind == 'v'   ? "VIEW "
           : kind == 'm' ? "MATERIALIZED VIEW "
           : kind == 'f' ? "FOREIGN TABLE "
                         : "TABLE ";
}

// What COMMENT ON names, and the comment's text.
int comment_on(const catalog *cat, const plan_item *it, dump_text *out, cat_str *comment) {
    // The target chooses the catalog array and the index the entry in it; the item's kind is not
    // looked at, which lets security labels come through here as well. Each case stores the
    // comment's offset before it writes the name, and adds no IS or semicolon.
    switch (it->target) {
    case ON_SCHEMA: {
        const cat_schema *x = &cat->schemas.at[it->index];
        *comment = x->comment;
        return text_puts(out, "SCHEMA ") || text_ident(out, cat_text(cat, x->name));
    }
    case ON_EXTENSION: {
        const cat_extension *x = &cat->extensions.at[it->index];
        *comment = x->comment;
        return text_puts(out, "EXTENSION ") || text_ident(out, cat_text(cat, x->name));
    }
    case ON_TYPE: {
        const cat_type *x = &cat->types.at[it->index];
        *comment = x->comment;
        return text_puts(out, x->kind == 'd' ? "DOMAIN " : "TYPE ") ||
               put_name(cat, x->schema, x->name, out);
    }
    case ON_FUNCTION: {
        // The signature and not just the name, since functions can share a name and differ in
        // their arguments.
        const cat_function *x = &cat->functions.at[it->index];
        *comment = x->comment;
        return text_puts(out, function_word(x->kind)) || text_puts(out, " ") ||
               function_signature(cat, x, out);
    }
    case ON_SEQUENCE: {
        const cat_sequence *x = &cat->sequences.at[it->index];
        *comment = x->comment;
        return text_puts(out, "SEQUENCE ") || cat_sequence_name(cat, x, out);
    }
    case ON_RELATION: {
        const cat_relation *x = &cat->relations.at[it->index];
        *comment = x->comment;
        return text_puts(out, relation_word(x->kind)) || put_name(cat, x->schema, x->name, out);
    }
    case ON_COLUMN: {
        const cat_column *c = &cat->columns.at[it->index];
        // Columns of all relations lie in one array, so the table's name has to be found through
        // the column's rel_oid.
        const cat_relation *x = cat_relation_of(cat, c->rel_oid);
        *comment = c->comment;
        return text_puts(out, "COLUMN ") || put_name(cat, x->schema, x->name, out) ||
               text_puts(out, ".") || text_ident(out, cat_text(cat, c->name));
    }
    case ON_CONSTRAINT: {
        const cat_constraint *x = &cat->constraints.at[it->index];
        *comment = x->comment;
        // The result is kept instead of returned, because the text after ON depends on what the
        // constraint belongs to; both returns below pass a failure on.
        int rc = text_puts(out, "CONSTRAINT ") || text_ident(out, cat_text(cat, x->name)) ||
                 text_puts(out, " ON ");
        // A nonzero type_oid marks a domain's constraint, and the word DOMAIN is needed, or the
        // server would look for a table. This gives CONSTRAINT c ON DOMAIN d for a domain and
        // CONSTRAINT c ON t for a table.
        if (x->type_oid) {
            const cat_type *t =
                &cat->types.at[cat_map_get(&cat->type_map, x->type_oid)];
            return rc || text_puts(out, "DOMAIN ") || put_name(cat, t->schema, t->name, out);
        }
        const cat_relation *rel = cat_relation_of(cat, x->rel_oid);
        return rc || put_name(cat, rel->schema, rel->name, out);
    }
    case ON_INDEX: {
        const cat_index *x = &cat->indexes.at[it->index];
        *comment = x->comment;
        // An index has no schema of its own in the catalog: the server keeps it in its table's
        // schema.
        return text_puts(out, "INDEX ") ||
               put_name(cat, cat_relation_of(cat, x->rel_oid)->schema, x->name, out);
    }
    // These four are named in emit_links.cpp, next to their CREATE and DROP, and it sets the
    // comment as well.
    case ON_ACCESS_METHOD:
    case ON_CAST:
    case ON_TRANSFORM:
    case ON_CONVERSION: return link_comment_target(cat, it, out, comment);
    case ON_COLLATION: {
        const cat_collation *x = &cat->collations.at[it->index];
        *comment = x->comment;
        return text_puts(out, "COLLATION ") || put_name(cat, x->schema, x->name, out);
    }
    case ON_EVENT_TRIGGER: {
        const cat_event_trigger *x = &cat->event_triggers.at[it->index];
        *comment = x->comment;
        return text_puts(out, "EVENT TRIGGER ") || text_ident(out, cat_text(cat, x->name));
    }
    case ON_DEFINITION: {
        const cat_definition *x = &cat->definitions.at[it->index];
        *comment = x->comment;
        // The signature is the server's text and goes in as it is; quoting would break it.
        return text_puts(out, definition_word(x->kind)) || text_puts(out, " ") ||
               text_puts(out, cat_text(cat, x->signature));
    }
    case ON_FDW: {
        const cat_fdw *x = &cat->fdws.at[it->index];
        *comment = x->comment;
        return text_puts(out, "FOREIGN DATA WRAPPER ") || text_ident(out, cat_text(cat, x->name));
    }
    case ON_SERVER: {
        const cat_server *x = &cat->servers.at[it->index];
        *comment = x->comment;
        return text_puts(out, "SERVER ") || text_ident(out, cat_text(cat, x->name));
    }
    case ON_PUBLICATION: {
        const cat_publication *x = &cat->publications.at[it->index];
        *comment = x->comment;
        return text_puts(out, "PUBLICATION ") || text_ident(out, cat_text(cat, x->name));
    }
    case ON_SUBSCRIPTION: {
        const cat_subscription *x = &cat->subscriptions.at[it->index];
        *comment = x->comment;
        return text_puts(out, "SUBSCRIPTION ") || text_ident(out, cat_text(cat, x->name));
    }
    case ON_STATISTICS: {
        const cat_statistics *x = &cat->statistics.at[it->index];
        *comment = x->comment;
        return text_puts(out, "STATISTICS ") || put_name(cat, x->schema, x->name, out);
    }
    // A target without a case above ends up here, and the last branch takes whatever is neither a
    // trigger nor a rule for a policy. A new kind of target therefore needs its own case before
    // this one.
    default: {
        // Triggers, rules and policies: named on their table.
        const char *word = "TRIGGER ";
        // Set by whichever branch runs, so that the three kinds can share the statement's ending.
        cat_str name = 0;
        uint32_t rel_oid = 0;
        if (it->target == ON_TRIGGER) {
            const cat_trigger *x = &cat->triggers.at[it->index];
            name = x->name, rel_oid = x->rel_oid, *comment = x->comment;
        } else if (it->target == ON_RULE) {
            const cat_rule *x = &cat->rules.at[it->index];
            word = "RULE ", name = x->name, rel_oid = x->rel_oid, *comment = x->comment;
        } else {
            const cat_policy *x = &cat->policies.at[it->index];
            word = "POLICY ", name = x->name, rel_oid = x->rel_oid, *comment = x->comment;
        }
        const cat_relation *rel = cat_relation_of(cat, rel_oid);
        // Names of this sort are unique just within their table, so the table is part of the
        // target: TRIGGER t ON tab.
        return text_puts(out, word) || text_ident(out, cat_text(cat, name)) ||
               text_puts(out, " ON ") || put_name(cat, rel->schema, rel->name, out);
    }
    }
}

}  // namespace

// Used in COMMENT, SECURITY LABEL and DROP. There is no space at the end, so callers add what
// follows. Window functions are FUNCTION to the server too.
const char *function_word(char kind) {
    return kind == 'p' ? "PROCEDURE" : kind == 'a' ? "AGGREGATE" : "FUNCTION";
}

// Takes the identity arguments, the ones that tell overloads apart, and not the full list that
// emit_function declares an aggregate with.
int function_signature(const catalog *cat, const cat_function *f, dump_text *out) {
    const char *args = cat_text(cat, f->identity);
    // An aggregate without arguments is named with a star, name(*), and a plain function without
    // arguments with empty brackets, name().
    return put_name(cat, f->schema, f->name, out) || text_puts(out, "(") ||
           text_puts(out, f->kind == 'a' && !args[0] ? "*" : args) || text_puts(out, ")");
}

int emit_object(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    // One item gives at most one statement. Kinds that are not handled here write nothing and
    // return success.
    switch (it->kind) {
    case ITEM_SETTINGS:
        // Function bodies may name tables that come later in the script.
        return text_puts(out, "SET check_function_bodies = false;\n");
    case ITEM_SCHEMA:
        // public is there already: its item writes only its owner.
        if (cat->schemas.at[it->index].is_public) return 0;
        // IF NOT EXISTS lets the script run where the schema is already in place.
        return text_puts(out, "CREATE SCHEMA IF NOT EXISTS ") ||
               text_ident(out, cat_text(cat, cat->schemas.at[it->index].name)) ||
               text_puts(out, ";\n");
    case ITEM_EXTENSION: {
        const cat_extension *x = &cat->extensions.at[it->index];
        int rc = text_puts(out, "CREATE EXTENSION IF NOT EXISTS ") ||
                 text_ident(out, cat_text(cat, x->name));
        // This is an index into the schemas, where 0 is a valid entry, so absence is a negative
        // number, unlike the text offsets, where 0 means none.
        if (rc == 0 && x->schema >= 0)
            rc = text_puts(out, " WITH SCHEMA ") ||
                 text_ident(out, cat_text(cat, cat->schemas.at[x->schema].name));
        return rc || text_puts(out, ";\n");
    }
    case ITEM_COLLATION: return emit_collation(cat, &cat->collations.at[it->index], out);
    // The name alone, ahead of the functions that take or return the type; ITEM_TYPE later fills
    // in the definition of the same type.
    case ITEM_SHELL_TYPE: {
        const cat_type *t = &cat->types.at[it->index];
        return text_puts(out, "CREATE TYPE ") || put_name(cat, t->schema, t->name, out) ||
               text_puts(out, ";\n");
    }
    case ITEM_TYPE: return emit_type(cat, &cat->types.at[it->index], out);
    case ITEM_FUNCTION: return emit_function(cat, &cat->functions.at[it->index], out);
    // The stored text is the entire statement, its ending included, so nothing is added.
    case ITEM_DEFINITION: return text_puts(out, cat_text(cat, cat->definitions.at[it->index].def));
    case ITEM_SEQUENCE: return emit_sequence(cat, &cat->sequences.at[it->index], out);
    case ITEM_SEQUENCE_SET: return sequence_setval(cat, &cat->sequences.at[it->index], out);
    case ITEM_OWNED_BY: return emit_owned_by(cat, &cat->sequences.at[it->index], out);
    case ITEM_SECURITY_LABEL: {
        const cat_security_label *l = &cat->security_labels.at[it->index];
        // The label is dressed up as a comment item so that comment_on can write its target. The
        // target and the index are what count there.
        const plan_item object{ITEM_COMMENT, l->target, l->object};
        // comment_on needs somewhere to put the object's comment; a label has its own text, so the
        // value is not used.
        cat_str comment = 0;
        return text_puts(out, "SECURITY LABEL FOR ") ||
               text_ident(out, cat_text(cat, l->provider)) || text_puts(out, " ON ") ||
               comment_on(cat, &object, out, &comment) || text_puts(out, " IS ") ||
               text_literal(out, cat_text(cat, l->label)) || text_puts(out, ";\n");
    }
    case ITEM_COMMENT: {
        cat_str comment = 0;
        // The order matters: comment_on fills in the offset, and || runs from left to right, so it
        // is set by the time the literal is written.
        return text_puts(out, "COMMENT ON ") || comment_on(cat, it, out, &comment) ||
               text_puts(out, " IS ") || text_literal(out, cat_text(cat, comment)) ||
               text_puts(out, ";\n");
    }
    default: return 0;
    }
}
