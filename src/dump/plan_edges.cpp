// The plan's edges: each dependency that pg_depend lists between two written objects, those it
// does not list (an item after the object it completes), and the loops the plan repairs: a
// column default or an inline check that calls a function which needs its table.

#include <cstdlib>

#include "dump/plan_internal.h"

int32_t item_of(const plan_builder *b, uint32_t klass, uint32_t oid) {
    const catalog *cat = b->cat;
    int32_t i;
    switch (klass) {
    case CLASS_REL:
        if ((i = cat_map_get(&cat->relation_map, oid)) >= 0) {
            if (cat->relations.at[i].kind == 'c')
                return item_of(b, CLASS_TYPE, cat->relations.at[i].type_oid);
            return b->relation_item[i];
        }
        if ((i = cat_map_get(&cat->sequence_map, oid)) >= 0) return b->sequence_item[i];
        if ((i = cat_map_get(&cat->index_map, oid)) >= 0) {
            if (b->index_item[i] >= 0 && !cat->indexes.at[i].of_constraint) return b->index_item[i];
            // A constraint's index is written by its constraint.
            int32_t k = b->index_constraint[i];
            if (k >= 0) return item_of(b, CLASS_CONSTRAINT, cat->constraints.at[k].oid);
        }
        return -1;
    case CLASS_TYPE:
        if ((i = cat_map_get(&cat->type_map, oid)) >= 0) return b->type_item[i];
        if ((i = cat_map_get(&cat->row_type_map, oid)) >= 0)
            return item_of(b, CLASS_REL, cat->relations.at[i].oid);
        return -1;
    case CLASS_PROC:
        return (i = cat_map_get(&cat->function_map, oid)) >= 0 ? b->function_item[i]
                                                                           : -1;
    case CLASS_CONSTRAINT:
        if ((i = cat_map_get(&cat->constraint_map, oid)) < 0) return -1;
        if (b->constraint_item[i] >= 0) return b->constraint_item[i];
        if (cat->constraints.at[i].type_oid)
            return item_of(b, CLASS_TYPE, cat->constraints.at[i].type_oid);
        return item_of(b, CLASS_REL, cat->constraints.at[i].rel_oid);
    case CLASS_ATTRDEF:
        if ((i = column_of_attrdef(cat, oid)) < 0) return -1;
        return item_of(b, CLASS_REL, cat->columns.at[i].rel_oid);
    case CLASS_REWRITE:
        return (i = cat_map_get(&cat->rule_map, oid)) >= 0 ? b->rule_item[i] : -1;
    case CLASS_TRIGGER:
        return (i = cat_map_get(&cat->trigger_map, oid)) >= 0 ? b->trigger_item[i]
                                                                             : -1;
    case CLASS_POLICY:
        return (i = cat_map_get(&cat->policy_map, oid)) >= 0 ? b->policy_item[i] : -1;
    case CLASS_ACCESS_METHOD:
        return (i = cat_map_get(&cat->access_method_map, oid)) >= 0 ? b->access_method_item[i]
                                                                    : -1;
    case CLASS_COLLATION:
        return (i = cat_map_get(&cat->collation_map, oid)) >= 0 ? b->collation_item[i] : -1;
    case CLASS_STATISTIC:
        return (i = cat_map_get(&cat->statistics_map, oid)) >= 0
                   ? b->statistics_item[i]
                   : -1;
    default: {
        const int32_t kind = definition_kind_of(klass);
        if (kind < 0 || (i = cat_map_get(&cat->definition_map[kind], oid)) < 0) return -1;
        return b->definition_item[i];
    }
    }
}

void add_implied_edges(plan_builder *b) {
    const catalog *cat = b->cat;
    const dump_plan *p = b->plan;
    for (int32_t it = 0; it < p->count; it++) {
        const plan_item &item = p->items[it];
        switch (item.kind) {
        case ITEM_SEQUENCE_SET:
        case ITEM_OWNED_BY: {
            const cat_sequence *q = &cat->sequences.at[item.index];
            add_edge(b, b->sequence_item[item.index], it);
            if (q->owner_rel) add_edge(b, item_of(b, CLASS_REL, q->owner_rel), it);
            break;
        }
        case ITEM_TRIGGER:
            if (cat->triggers.at[item.index].cloned)
                add_edge(b, item_of(b, CLASS_TRIGGER, cat->triggers.at[item.index].parent_oid), it);
            break;
        case ITEM_TABLE_ALTER:
        case ITEM_RLS: add_edge(b, b->relation_item[item.index], it); break;
        case ITEM_REFRESH: add_edge(b, b->relation_item[item.index], it); break;
        case ITEM_ATTACH: {
            const cat_relation *rel = &cat->relations.at[item.index];
            add_edge(b, b->relation_item[item.index], it);
            add_edge(b, item_of(b, CLASS_REL, rel->parents[0]), it);
            break;
        }
        case ITEM_INDEX_ATTACH: {
            const cat_index *x = &cat->indexes.at[item.index];
            add_edge(b, item_of(b, CLASS_REL, x->oid), it);
            add_edge(b, item_of(b, CLASS_REL, x->parent_oid), it);
            break;
        }
        case ITEM_EXTENSION:
            if (cat->extensions.at[item.index].schema >= 0)
                add_edge(b, b->schema_item[cat->extensions.at[item.index].schema], it);
            break;
        default: {
            // Everything of a schema after the schema itself.
            int32_t schema = -1;
            if (item.kind == ITEM_TYPE || item.kind == ITEM_SHELL_TYPE)
                schema = cat->types.at[item.index].schema;
            if (item.kind == ITEM_FUNCTION) schema = cat->functions.at[item.index].schema;
            if (item.kind == ITEM_SEQUENCE) schema = cat->sequences.at[item.index].schema;
            if (item.kind == ITEM_COLLATION) schema = cat->collations.at[item.index].schema;
            if (item.kind == ITEM_DEFINITION) schema = cat->definitions.at[item.index].schema;
            if (item.kind == ITEM_TABLE || item.kind == ITEM_VIEW)
                schema = cat->relations.at[item.index].schema;
            if (schema >= 0) add_edge(b, b->schema_item[schema], it);
            if (item.kind == ITEM_FUNCTION || item.kind == ITEM_TYPE ||
                item.kind == ITEM_SHELL_TYPE || item.kind == ITEM_DEFINITION)
                for (int32_t k = 0; k < cat->extensions.count; k++)
                    add_edge(b, b->extension_item[k], it);
            break;
        }
        }
    }
}

namespace {

// The constraint that oid names when CREATE TABLE writes it (a check that holds), else -1.
int32_t inline_check(const plan_builder *b, uint32_t oid) {
    const catalog *cat = b->cat;
    const int32_t i = cat_map_get(&cat->constraint_map, oid);
    if (i < 0 || b->constraint_item[i] >= 0) return -1;
    const cat_constraint *c = &cat->constraints.at[i];
    if (c->kind != 'c' || c->type_oid) return -1;
    const int32_t r = relation_index(cat, c->rel_oid);
    if (r < 0 || !b->plan->dumped[r] || !constraint_inline(&cat->relations.at[r], c)) return -1;
    return i;
}

// Takes constraint c out of its table's CREATE TABLE, into an item of its own after the table;
// a comment on it follows it there.
void split_check(plan_builder *b, int32_t c, int32_t table_item) {
    const catalog *cat = b->cat;
    dump_plan *p = b->plan;
    const int32_t r = relation_index(cat, cat->constraints.at[c].rel_oid);
    int32_t *run = p->constraint_list + p->constraint_first[r];
    int32_t n = p->constraint_count[r], at = 0;
    while (at < n && run[at] != c) at++;
    if (at == n) return;
    for (; at + 1 < n; at++) run[at] = run[at + 1];
    p->constraint_count[r] = n - 1;
    const int32_t item = add_item(b, ITEM_CONSTRAINT, c);
    b->constraint_item[c] = item;
    add_edge(b, table_item, item);
    for (int32_t it = 0; it < p->count; it++)
        if (p->items[it].kind == ITEM_COMMENT && p->items[it].target == ON_CONSTRAINT &&
            p->items[it].index == c)
            add_edge(b, item, it);
}

// A base type and the functions its definition names need each other: those functions follow
// its shell instead (the type itself follows them). The shell's item where function is one of
// type's, else -1.
int32_t shell_for(const plan_builder *b, uint32_t type, uint32_t function) {
    const int32_t t = cat_map_get(&b->cat->type_map, type);
    if (t < 0 || b->shell_item[t] < 0 || b->cat->types.at[t].oid != type) return -1;
    for (uint32_t f : b->cat->types.at[t].support)
        if (f == function) return b->shell_item[t];
    return -1;
}

// The view (a relation's index) whose query is the rule, or -1.
int32_t view_of_body(const catalog *cat, uint32_t rule_oid) {
    const int32_t i = cat_map_get(&cat->rule_map, rule_oid);
    if (i < 0 || !cat->rules.at[i].view_body) return -1;
    const int32_t r = relation_index(cat, cat->rules.at[i].rel_oid);
    return r >= 0 && cat->relations.at[r].kind == 'v' ? r : -1;
}

// The view made first as a placeholder, its query set by an item of its own after it.
int32_t split_view(plan_builder *b, int32_t relation, int32_t view_item) {
    dump_plan *p = b->plan;
    if (!p->placeholder_view) {
        p->placeholder_view =
            static_cast<bool *>(calloc(size_t(b->cat->relations.count) + 1, sizeof(bool)));
        if (!p->placeholder_view) {
            b->failed = true;
            return -1;
        }
    }
    p->placeholder_view[relation] = true;
    const int32_t body = add_item(b, ITEM_VIEW_BODY, relation);
    add_edge(b, view_item, body);
    return body;
}

}  // namespace

void draw_dependencies(plan_builder *b, const catalog *cat) {
    for (int32_t i = 0; i < cat->deps.count && !b->failed; i++) {
        const cat_dep *d = &cat->deps.at[i];
        uint8_t kind = ITEM_KINDS;
        int32_t part = -1;
        if (d->refclassid == CLASS_PROC && d->classid == CLASS_ATTRDEF) {
            kind = ITEM_DEFAULT;
            part = column_of_attrdef(cat, d->objid);
        } else if (d->refclassid == CLASS_PROC && d->classid == CLASS_CONSTRAINT) {
            kind = ITEM_CONSTRAINT;
            part = inline_check(b, d->objid);
        } else if (d->classid == CLASS_REWRITE) {
            kind = ITEM_VIEW;
            part = view_of_body(cat, d->objid);
        }
        int32_t before = item_of(b, d->refclassid, d->refobjid);
        if (d->classid == CLASS_PROC && d->refclassid == CLASS_TYPE) {
            const int32_t shell = shell_for(b, d->refobjid, d->objid);
            if (shell >= 0) before = shell;
        }
        add_edge(b, before, item_of(b, d->classid, d->objid), kind, part);
    }
}

void break_part_cycles(plan_builder *b) {
    dump_plan *p = b->plan;
    if (b->part_count == 0) return;
    int32_t *comp = static_cast<int32_t *>(malloc((size_t(p->count) + 1) * sizeof(int32_t)));
    p->deferred_default =
        static_cast<bool *>(calloc(size_t(b->cat->columns.count) + 1, sizeof(bool)));
    if (!comp || !p->deferred_default || graph_components(&b->graph, p->count, comp) != 0) {
        free(comp);
        b->failed = true;
        return;
    }
    // The edges are read by index: the edges added below may move them.
    const int32_t parts = b->part_count, first_split = p->count;
    int32_t *body_of = nullptr;  // per relation: the item that sets a placeholder view's query
    for (int32_t d = 0; d < parts && !b->failed; d++) {
        const int32_t k = b->parts[d].edge, index = b->parts[d].index;
        const int32_t from = b->graph.from[k], to = b->graph.to[k];
        if (from < 0 || comp[from] != comp[to]) continue;
        graph_remove_edge(&b->graph, k);
        if (b->parts[d].kind == ITEM_VIEW) {
            // What the view's query reads comes before the query, not before the view.
            if (!body_of) body_of = item_table(b, b->cat->relations.count);
            if (!body_of) break;
            if (body_of[index] < 0) body_of[index] = split_view(b, index, to);
            add_edge(b, from, body_of[index]);
            continue;
        }
        if (b->parts[d].kind == ITEM_CONSTRAINT) {
            if (b->constraint_item[index] < 0) split_check(b, index, to);
            // The check waits for every function of the loop that it calls.
            add_edge(b, from, b->constraint_item[index]);
            continue;
        }
        if (!p->deferred_default[index]) {
            p->deferred_default[index] = true;
            add_edge(b, to, add_item(b, ITEM_DEFAULT, index));
        }
        // The default waits for every function of the loop that it calls, not the first alone.
        for (int32_t it = first_split; it < p->count; it++)
            if (p->items[it].kind == ITEM_DEFAULT && p->items[it].index == index)
                add_edge(b, from, it);
    }
    free(body_of);
    free(comp);
}
