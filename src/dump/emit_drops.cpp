// The drops that a script with include_drop begins with: one DROP ... IF EXISTS, or ALTER TABLE
// IF EXISTS ... DROP, for each object the script creates, in the reverse of the plan's order, so
// that each goes after everything of the script that depends on it. Nothing cascades: an object
// outside the script that depends on one of these makes the server refuse the drop.
#include "dump/dump_internal.h"

namespace {

int put_relation(const catalog *cat, uint32_t oid, dump_text *out) {
    const cat_relation *rel = cat_relation_of(cat, oid);
    return cat_qualified(cat, rel->schema, cat_text(cat, rel->name), out);
}

// DROP word IF EXISTS, then the object's name.
int drop_head(const char *word, dump_text *out) {
    return text_puts(out, "DROP ") || text_puts(out, word) || text_puts(out, " IF EXISTS ");
}

// The table and the sequences its section creates, which its defaults drew on.
int drop_table(const emit_ctx *e, int32_t relation, dump_text *out) {
    const catalog *cat = e->cat;
    const dump_plan *plan = e->plan;
    const cat_relation *rel = &cat->relations.at[relation];
    int rc = drop_head(rel->kind == 'f' ? "FOREIGN TABLE" : "TABLE", out) ||
             cat_qualified(cat, rel->schema, cat_text(cat, rel->name), out) ||
             text_puts(out, ";\n");
    for (int32_t k = 0; rc == 0 && k < plan->home_count[relation]; k++) {
        const cat_sequence *q = &cat->sequences.at[plan->home_list[plan->home_first[relation] + k]];
        rc = drop_head("SEQUENCE", out) || cat_sequence_name(cat, q, out) || text_puts(out, ";\n");
    }
    return rc;
}

// A foreign key or a check added after the rows, dropped the way it was added: with ONLY where
// it was added to the table alone.
int drop_constraint(const catalog *cat, const cat_constraint *c, dump_text *out) {
    // A domain's constraint goes with the domain, and ALTER DOMAIN has no IF EXISTS for a
    // domain that is not there yet.
    if (c->type_oid) return 0;
    const bool only = c->kind == 'f' && cat_relation_of(cat, c->rel_oid)->kind != 'p';
    return text_puts(out, only ? "ALTER TABLE IF EXISTS ONLY " : "ALTER TABLE IF EXISTS ") ||
           put_relation(cat, c->rel_oid, out) || text_puts(out, " DROP CONSTRAINT IF EXISTS ") ||
           text_ident(out, cat_text(cat, c->name)) || text_puts(out, ";\n");
}

// DROP word IF EXISTS "name" ON table, for the parts of a table named on it.
int drop_on_table(const catalog *cat, const char *word, cat_str name, uint32_t rel_oid,
                  dump_text *out) {
    return drop_head(word, out) || text_ident(out, cat_text(cat, name)) ||
           text_puts(out, " ON ") || put_relation(cat, rel_oid, out) || text_puts(out, ";\n");
}

int drop_index(const catalog *cat, const cat_index *x, dump_text *out) {
    // A key's index goes with its key; an index attached to a partitioned table's goes with that
    // one or with its partition, and the server refuses to drop it alone.
    if (x->of_constraint || x->parent_oid) return 0;
    return drop_head("INDEX", out) ||
           cat_qualified(cat, cat_relation_of(cat, x->rel_oid)->schema, cat_text(cat, x->name),
                         out) ||
           text_puts(out, ";\n");
}

}  // namespace

int emit_drop(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    const int32_t i = it->index;
    switch (it->kind) {
    case ITEM_TYPE: {
        const cat_type *t = &cat->types.at[i];
        // A base type and its input and output functions depend on each other: the type goes
        // with them, and the script's drops of the functions find nothing left.
        return drop_head(t->kind == 'd' ? "DOMAIN" : "TYPE", out) ||
               cat_qualified(cat, t->schema, cat_text(cat, t->name), out) ||
               text_puts(out, t->kind == 'b' ? " CASCADE;\n" : ";\n");
    }
    case ITEM_FUNCTION: {
        const cat_function *f = &cat->functions.at[i];
        return drop_head(function_word(f->kind), out) || function_signature(cat, f, out) ||
               text_puts(out, ";\n");
    }
    case ITEM_ACCESS_METHOD:
    case ITEM_CAST:
    case ITEM_TRANSFORM:
    case ITEM_CONVERSION: return drop_link(cat, it, out);
    case ITEM_COLLATION: {
        const cat_collation *x = &cat->collations.at[i];
        return drop_head("COLLATION", out) ||
               cat_qualified(cat, x->schema, cat_text(cat, x->name), out) ||
               text_puts(out, ";\n");
    }
    case ITEM_DEFINITION: {
        const cat_definition *x = &cat->definitions.at[i];
        return drop_head(definition_word(x->kind), out) ||
               text_puts(out, cat_text(cat, x->signature)) || text_puts(out, ";\n");
    }
    case ITEM_SEQUENCE:
        return drop_head("SEQUENCE", out) || cat_sequence_name(cat, &cat->sequences.at[i], out) ||
               text_puts(out, ";\n");
    case ITEM_TABLE: return drop_table(e, i, out);
    case ITEM_DEFAULT: {
        // A default set after its table (it calls a function that needs the table) is dropped
        // before that function.
        const cat_column *c = &cat->columns.at[i];
        return text_puts(out, "ALTER TABLE IF EXISTS ONLY ") ||
               put_relation(cat, c->rel_oid, out) || text_puts(out, " ALTER COLUMN ") ||
               text_ident(out, cat_text(cat, c->name)) || text_puts(out, " DROP DEFAULT;\n");
    }
    case ITEM_INDEX: return drop_index(cat, &cat->indexes.at[i], out);
    case ITEM_STATISTICS: {
        const cat_statistics *x = &cat->statistics.at[i];
        return drop_head("STATISTICS", out) ||
               cat_qualified(cat, x->schema, cat_text(cat, x->name), out) ||
               text_puts(out, ";\n");
    }
    case ITEM_CONSTRAINT: return drop_constraint(cat, &cat->constraints.at[i], out);
    case ITEM_TRIGGER: {
        const cat_trigger *t = &cat->triggers.at[i];
        // A partition's copy of its parent's trigger is the parent's to drop.
        return t->cloned ? 0 : drop_on_table(cat, "TRIGGER", t->name, t->rel_oid, out);
    }
    case ITEM_RULE:
        return drop_on_table(cat, "RULE", cat->rules.at[i].name, cat->rules.at[i].rel_oid, out);
    case ITEM_POLICY:
        return drop_on_table(cat, "POLICY", cat->policies.at[i].name,
                             cat->policies.at[i].rel_oid, out);
    case ITEM_EVENT_TRIGGER:
        return drop_head("EVENT TRIGGER", out) ||
               text_ident(out, cat_text(cat, cat->event_triggers.at[i].name)) ||
               text_puts(out, ";\n");
    case ITEM_LARGE_OBJECT: return drop_large_object(cat, i, out);
    case ITEM_FDW:
        return drop_head("FOREIGN DATA WRAPPER", out) ||
               text_ident(out, cat_text(cat, cat->fdws.at[i].name)) || text_puts(out, ";\n");
    case ITEM_SERVER:
        return drop_head("SERVER", out) ||
               text_ident(out, cat_text(cat, cat->servers.at[i].name)) || text_puts(out, ";\n");
    case ITEM_USER_MAPPING:
        return text_puts(out, "DROP USER MAPPING IF EXISTS ") ||
               user_mapping_name(cat, &cat->user_mappings.at[i], out) || text_puts(out, ";\n");
    case ITEM_PUBLICATION:
        return drop_head("PUBLICATION", out) ||
               text_ident(out, cat_text(cat, cat->publications.at[i].name)) ||
               text_puts(out, ";\n");
    case ITEM_SUBSCRIPTION:
        // As the server's dump drops it: one with a slot drops that slot on its publisher.
        return drop_head("SUBSCRIPTION", out) ||
               text_ident(out, cat_text(cat, cat->subscriptions.at[i].name)) ||
               text_puts(out, ";\n");
    case ITEM_VIEW: {
        const cat_relation *rel = &cat->relations.at[i];
        return drop_head(rel->kind == 'm' ? "MATERIALIZED VIEW" : "VIEW", out) ||
               cat_qualified(cat, rel->schema, cat_text(cat, rel->name), out) ||
               text_puts(out, ";\n");
    }
    // Schemas and extensions are created IF NOT EXISTS and kept: they may hold or serve objects
    // the script does not know. The other items change an object that one of these drops.
    default: return 0;
    }
}
