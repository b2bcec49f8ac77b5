// A dependency loop that the plan cannot repair: no order of its items restores, so the run
// fails with a text that names each object of the loop as a reader knows it ("function f(t),
// table t"), in the order of the ranking, rather than write a script that cannot be restored.

#include <algorithm>
#include <cstdlib>

#include "dump/plan_internal.h"

namespace {

// "name", or "schema.name" outside public, as the message names an object.
int put_name(const catalog *cat, int32_t schema, cat_str name, dump_text *out) {
    // Callers pass schema -1 for objects that live in no schema. A table t appears as "t" in
    // public and as "s.t" in schema s.
    if (schema >= 0 && !cat->schemas.at[schema].is_public &&
        (text_puts(out, cat_text(cat, cat->schemas.at[schema].name)) || text_puts(out, ".")))
        return -1;
    return text_puts(out, cat_text(cat, name));
}

// "what name on table", for the parts of a relation.
int put_part(const catalog *cat, const char *what, cat_str name, uint32_t rel_oid,
             dump_text *out) {
    // A relation that is not found is no error: the text then ends after the part's own name.
    const cat_relation *rel = cat_relation_of(cat, rel_oid);
    if (text_puts(out, what) || text_puts(out, cat_text(cat, name))) return -1;
    if (!rel) return 0;
    return text_puts(out, " on ") || put_name(cat, rel->schema, rel->name, out);
}

// A null what picks the word from the relation's kind, where anything but a view or materialized
// view is called a table. Callers that name a step on the relation pass their own words.
int put_relation(const catalog *cat, const cat_relation *rel, const char *what, dump_text *out) {
    if (!what)
        what = rel->kind == 'v'   ? "view "
               : rel->kind == 'm' ? "materialized view "
                                  : "table ";
    return text_puts(out, what) || put_name(cat, rel->schema, rel->name, out);
}

// The item's index has no meaning without its kind, which decides the catalog array it points
// into; a case that reads another array would name an unrelated object. The calls are chained with
// ||, so the first that fails ends the text and makes the result nonzero, while 0 means all was
// written.
int put_item(const catalog *cat, const plan_item &it, dump_text *out) {
    const int32_t i = it.index;
    switch (it.kind) {
    case ITEM_SCHEMA: return text_puts(out, "schema ") || put_name(cat, -1, cat->schemas.at[i].name, out);
    case ITEM_COLLATION:
        return text_puts(out, "collation ") ||
               put_name(cat, cat->collations.at[i].schema, cat->collations.at[i].name, out);
    case ITEM_ACCESS_METHOD:
        return text_puts(out, "access method ") ||
               put_name(cat, -1, cat->access_methods.at[i].name, out);
    // A cast has no name of its own, so its two types identify it, as in "cast (a AS b)".
    case ITEM_CAST:
        return text_puts(out, "cast (") ||
               text_puts(out, cat_text(cat, cat->casts.at[i].source)) ||
               text_puts(out, " AS ") || text_puts(out, cat_text(cat, cat->casts.at[i].target)) ||
               text_puts(out, ")");
    case ITEM_TRANSFORM:
        return text_puts(out, "transform for ") ||
               text_puts(out, cat_text(cat, cat->transforms.at[i].type)) ||
               text_puts(out, " language ") ||
               text_puts(out, cat_text(cat, cat->transforms.at[i].language));
    case ITEM_CONVERSION:
        return text_puts(out, "conversion ") ||
               put_name(cat, cat->conversions.at[i].schema, cat->conversions.at[i].name, out);
    case ITEM_EXTENSION:
        return text_puts(out, "extension ") || put_name(cat, -1, cat->extensions.at[i].name, out);
    case ITEM_SHELL_TYPE:
    // Both kinds index the types. The domain test comes first, so the shell wording is used only
    // for a type that is not a domain.
    case ITEM_TYPE: {
        const cat_type *t = &cat->types.at[i];
        const char *what = it.kind == ITEM_SHELL_TYPE ? "shell type " : "type ";
        return text_puts(out, t->kind == 'd' ? "domain " : what) ||
               put_name(cat, t->schema, t->name, out);
    }
    // The argument list is part of the name because functions may be overloaded: f(integer) and
    // f(text) are different objects.
    case ITEM_FUNCTION: {
        const cat_function *f = &cat->functions.at[i];
        const char *what = f->kind == 'p'   ? "procedure "
                           : f->kind == 'a' ? "aggregate "
                                            : "function ";
        return text_puts(out, what) || put_name(cat, f->schema, f->name, out) ||
               text_puts(out, "(") || text_puts(out, cat_text(cat, f->identity)) ||
               text_puts(out, ")");
    }
    // Three steps on one sequence share one wording, so a loop that holds two of them shows the
    // same name twice.
    case ITEM_SEQUENCE:
    case ITEM_SEQUENCE_SET:
    case ITEM_OWNED_BY:
        return text_puts(out, "sequence ") ||
               put_name(cat, cat->sequences.at[i].schema, cat->sequences.at[i].name, out);
    case ITEM_TABLE:
    case ITEM_VIEW:
    case ITEM_VIEW_BODY: return put_relation(cat, &cat->relations.at[i], nullptr, out);
    case ITEM_TABLE_ALTER: return put_relation(cat, &cat->relations.at[i], "settings of table ", out);
    case ITEM_ATTACH: return put_relation(cat, &cat->relations.at[i], "attach of partition ", out);
    case ITEM_RLS: return put_relation(cat, &cat->relations.at[i], "row security of table ", out);
    case ITEM_REFRESH:
        return put_relation(cat, &cat->relations.at[i], "refresh of materialized view ", out);
    // The index of a default is that of its column, not of a default record; the column leads on
    // to the table.
    case ITEM_DEFAULT: {
        const cat_column *c = &cat->columns.at[i];
        return put_part(cat, "default of column ", c->name, c->rel_oid, out);
    }
    case ITEM_INDEX:
    case ITEM_INDEX_ATTACH: {
        const cat_index *x = &cat->indexes.at[i];
        return put_part(cat, it.kind == ITEM_INDEX ? "index " : "attach of index ", x->name,
                        x->rel_oid, out);
    }
    case ITEM_STATISTICS:
        return text_puts(out, "statistics ") ||
               put_name(cat, cat->statistics.at[i].schema, cat->statistics.at[i].name, out);
    case ITEM_CONSTRAINT: {
        // A constraint of a domain has a type and no table. It passes 0, the invalid oid in
        // PostgreSQL, so no " on ..." follows its name.
        const cat_constraint *c = &cat->constraints.at[i];
        return put_part(cat, "constraint ", c->name, c->type_oid ? 0 : c->rel_oid, out);
    }
    case ITEM_TRIGGER:
        return put_part(cat, "trigger ", cat->triggers.at[i].name, cat->triggers.at[i].rel_oid,
                        out);
    case ITEM_RULE:
        return put_part(cat, "rule ", cat->rules.at[i].name, cat->rules.at[i].rel_oid, out);
    case ITEM_POLICY:
        return put_part(cat, "policy ", cat->policies.at[i].name, cat->policies.at[i].rel_oid,
                        out);
    case ITEM_DEFINITION: {
        // "operator class s.c USING btree": the kind's words in lower case, as the others.
        const cat_definition *x = &cat->definitions.at[i];
        // Letters are lowered one at a time by their distance from 'A', so 'O' (79) becomes 79 -
        // 65 + 97 = 111, 'o'. Spaces between words pass unchanged, and the signature after them
        // keeps its case.
        for (const char *w = definition_word(x->kind); *w; w++) {
            const char c = *w >= 'A' && *w <= 'Z' ? char(*w - 'A' + 'a') : *w;
            if (text_append(out, &c, 1)) return -1;
        }
        return text_puts(out, " ") || text_puts(out, cat_text(cat, x->signature));
    }
    case ITEM_FDW:
        return text_puts(out, "foreign-data wrapper ") ||
               text_ident(out, cat_text(cat, cat->fdws.at[i].name));
    case ITEM_SERVER:
        return text_puts(out, "server ") || text_ident(out, cat_text(cat, cat->servers.at[i].name));
    case ITEM_PUBLICATION:
        return text_puts(out, "publication ") ||
               text_ident(out, cat_text(cat, cat->publications.at[i].name));
    case ITEM_SUBSCRIPTION:
        return text_puts(out, "subscription ") ||
               text_ident(out, cat_text(cat, cat->subscriptions.at[i].name));
    case ITEM_EVENT_TRIGGER:
        return text_puts(out, "event trigger ") ||
               text_ident(out, cat_text(cat, cat->event_triggers.at[i].name));
    // Every kind without a case of its own ends here, so a new kind needs a case above or it is
    // reported as a comment.
    default: return text_puts(out, "comment");
    }
}

}  // namespace

// Meant for a graph in which a loop remains, as when graph_order returns 1. It does not check
// this: with no loop the text would name nothing and the run would still be failed. rank needs an
// entry for every item of the plan.
int fail_on_loop(plan_builder *b, const int32_t *rank) {
    const dump_plan *p = b->plan;
    // Room for all items, since one loop may hold the whole plan; graph_loop writes without being
    // told a size.
    int32_t *members = static_cast<int32_t *>(malloc((size_t(p->count) + 1) * sizeof(int32_t)));
    dump_text text{};
    int rc = -1;
    // A failed allocation here and one inside graph_loop both come out as -1, which skips the text
    // and leaves rc at -1.
    const int32_t count = members ? graph_loop(&b->graph, p->count, members) : -1;
    if (count >= 0) {
        // graph_loop lists the members by item number. Sorting by rank gives the message the order
        // of the ranking, and the same text for the same ranking.
        std::sort(members, members + count,
                  [rank](int32_t x, int32_t y) { return rank[x] < rank[y]; });
        rc = text_puts(&text, "dependency loop among: ");
        // The separator is written before each name but the first, giving "dependency loop among:
        // function f(t), table t". The loop stops at the first failure, and a text cut short is
        // never reported.
        for (int32_t k = 0; rc == 0 && k < count; k++)
            rc = (k > 0 && text_puts(&text, ", ")) || put_item(b->cat, p->items[members[k]], &text);
        // worker_fail receives text.data without a length, so the end of the text must be marked
        // in the data itself, after the last name.
        if (rc == 0) rc = text_append(&text, "", 1);
    }
    // A return of 0 means that the failure was reported, not that the plan is good. The text is
    // released only after this call, which reads it.
    if (rc == 0) worker_fail(b->s, text.data);
    free(members);
    text_release(&text);
    return rc;
}
