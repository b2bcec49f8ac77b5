// The plan: one item per statement group of the script, in an order that restores. Items are
// ranked by kind (schemas, extensions, types, functions, sequences, tables with their rows, then
// what follows the rows), schema and name; a topological sort over pg_depend takes at each step
// the first ready item in that ranking, so the same database always gives the same script (and
// a loop that no repair breaks fails the run). This file makes the items and runs the steps;
// the graph and its sort are in plan_graph.cpp.

#include <cstdlib>
#include <cstring>

#include "dump/plan_internal.h"

int32_t add_item(plan_builder *b, uint8_t kind, int32_t index, uint8_t target) {
    dump_plan *p = b->plan;
    if (p->count == p->cap) {
        int32_t room = p->cap ? p->cap * 2 : 256;
        void *items = realloc(p->items, size_t(room) * sizeof *p->items);
        if (!items) {
            b->failed = true;
            return -1;
        }
        p->items = static_cast<plan_item *>(items);
        p->cap = room;
    }
    p->items[p->count] = plan_item{kind, target, index};
    return p->count++;
}

void add_edge(plan_builder *b, int32_t before, int32_t after, uint8_t part_kind, int32_t part) {
    if (b->failed || before < 0 || after < 0 || before == after) return;
    if (part >= 0 && b->part_count == b->part_cap) {
        const int32_t room = b->part_cap ? b->part_cap * 2 : 16;
        void *grown = realloc(b->parts, size_t(room) * sizeof *b->parts);
        if (!grown) {
            b->failed = true;
            return;
        }
        b->parts = static_cast<part_edge *>(grown);
        b->part_cap = room;
    }
    const int32_t k = graph_add_edge(&b->graph, before, after);
    if (k < 0) {
        b->failed = true;
        return;
    }
    if (part >= 0) b->parts[b->part_count++] = part_edge{k, part_kind, part};
}

// Keys and exclusions always, but one on the key of one before it (which the server would merge
// into that one, and which follows the rows; on a partition the parent's, added after the
// partition is attached, makes it): a partition gets its parent's matched when it is attached,
// and they are never inherited otherwise. Checks that hold: those of the table's own, and on a
// partition those of its parent too, which attaching requires it to have.
bool constraint_inline(const cat_relation *rel, const cat_constraint *c) {
    if (c->repeats_key) return false;
    if (c->kind == 'p' || c->kind == 'u' || c->kind == 'x') return true;
    return c->kind == 'c' && c->validated && (c->local || rel->partition);
}

int32_t *item_table(plan_builder *b, int32_t n) {
    int32_t *t = static_cast<int32_t *>(malloc(size_t(n > 0 ? n : 1) * sizeof(int32_t)));
    if (!t) {
        b->failed = true;
        return nullptr;
    }
    for (int32_t i = 0; i < n; i++) t[i] = -1;
    return t;
}

namespace {

// Foreign tables too: their definition takes a table's place, and they have no rows to read.
bool table_kind(char k) { return k == 'r' || k == 'p' || k == 'f'; }

// Whether a table item writes anything after the rows for its columns or its replica identity.
bool needs_alter(const catalog *cat, const cat_relation *rel, bool inherited_child) {
    if (rel->replident == 'f' || rel->replident == 'n') return true;
    for (int32_t k = 0; k < rel->column_count; k++) {
        const cat_column *c = &cat->columns.at[rel->first_column + k];
        if (c->storage || c->stattarget >= 0 || c->options || c->compression) return true;
        if (inherited_child && !c->local && (c->def || c->notnull)) return true;
    }
    return false;
}

bool is_inheritance_child(const cat_relation *rel) {
    return rel->parent_count > 0 && !rel->partition;
}

// Whether the script creates an index: by its own item, or by its constraint in its table's
// definition.
bool index_written(const plan_builder *b, int32_t index) {
    const cat_index *x = &b->cat->indexes.at[index];
    if (!x->of_constraint) return b->index_item[index] >= 0;
    int32_t r = relation_index(b->cat, x->rel_oid);
    return b->index_constraint[index] >= 0 && r >= 0 && b->relation_item[r] >= 0;
}

// A new item of a kind that may use what extensions made: after every extension.
int32_t add_after_extensions(plan_builder *b, uint8_t kind, int32_t index) {
    const int32_t item = add_item(b, kind, index);
    for (int32_t k = 0; k < b->cat->extensions.count; k++)
        add_edge(b, b->extension_item[k], item);
    return item;
}

// The access methods whose handler is built in, an extension's or written: every one in a dump of the schemas,
// those a written relation uses in a dump of given tables.
void add_access_methods(plan_builder *b) {
    const catalog *cat = b->cat;
    for (int32_t i = 0; i < cat->access_methods.count; i++) {
        const cat_access_method *x = &cat->access_methods.at[i];
        const int32_t f = cat_map_get(&cat->function_map, x->handler_oid);
        if (x->handler_oid >= 16384 && (f < 0 || b->function_item[f] < 0)) continue;
        bool used = cat->listed;
        for (int32_t r = 0; !used && r < cat->relations.count; r++)
            used = cat->relations.at[r].access_method &&
                   strcmp(cat_text(cat, cat->relations.at[r].access_method),
                          cat_text(cat, x->name)) == 0;
        if (used) b->access_method_item[i] = add_after_extensions(b, ITEM_ACCESS_METHOD, i);
    }
}

// Items for everything the configuration asks to write.
void add_items(plan_builder *b) {
    const catalog *cat = b->cat;
    const dump_config *cfg = b->s->config;
    const bool schema = cfg->include_schema != 0, data = cfg->include_data != 0;
    dump_plan *p = b->plan;

    if (schema) {
        if (cat->database_comment || cat->database_settings.count > 0)
            add_item(b, ITEM_DATABASE, 0);
        if (cat->functions.count > 0) add_item(b, ITEM_SETTINGS, 0);
        // The selected schemas, and those the extensions are installed in.
        for (int32_t i = 0; i < cat->schemas.count; i++) {
            const cat_schema *sc = &cat->schemas.at[i];
            bool needed = sc->selected;
            for (int32_t k = 0; !needed && k < cat->extensions.count; k++)
                needed = cat->extensions.at[k].schema == i;
            if (needed && !sc->is_public && !sc->system)
                b->schema_item[i] = add_item(b, ITEM_SCHEMA, i);
            // public is not created, but its owner is set where it is not the default.
            if (sc->is_public && sc->selected && cat->listed && cfg->owners &&
                strcmp(cat_text(cat, sc->owner), "pg_database_owner") != 0)
                b->schema_item[i] = add_item(b, ITEM_SCHEMA, i);
        }
        for (int32_t i = 0; i < cat->collations.count; i++)
            b->collation_item[i] = add_item(b, ITEM_COLLATION, i);
        for (int32_t i = 0; i < cat->extensions.count; i++)
            b->extension_item[i] = add_item(b, ITEM_EXTENSION, i);
        for (int32_t i = 0; i < cat->types.count; i++) {
            if (cat->types.at[i].kind == 'b')
                b->shell_item[i] = add_item(b, ITEM_SHELL_TYPE, i);
            b->type_item[i] = add_item(b, ITEM_TYPE, i);
            add_edge(b, b->shell_item[i], b->type_item[i]);
        }
        for (int32_t i = 0; i < cat->functions.count; i++)
            b->function_item[i] = add_item(b, ITEM_FUNCTION, i);
        add_access_methods(b);
        for (int32_t i = 0; i < cat->definitions.count; i++)
            b->definition_item[i] = add_item(b, ITEM_DEFINITION, i);
    }
    for (int32_t i = 0; i < cat->relations.count; i++) {
        const cat_relation *rel = &cat->relations.at[i];
        if (table_kind(rel->kind)) {
            b->relation_item[i] = add_item(b, ITEM_TABLE, i);
            p->dumped[i] = true;
            p->tables++;
        } else if (rel->kind == 'v' || rel->kind == 'm') {
            if (schema) b->relation_item[i] = add_item(b, ITEM_VIEW, i);
            // A materialized view's rows are its refresh, which stands for the view when the
            // schema is left out.
            if (rel->kind == 'm' && rel->populated && data) {
                int32_t refresh = add_item(b, ITEM_REFRESH, i);
                if (!schema) b->relation_item[i] = refresh;
            }
        }
    }
    if (!schema) {
        // What a view's query reads orders the refreshes then, as it orders the views.
        for (int32_t i = 0; i < cat->rules.count; i++) {
            int32_t r = relation_index(cat, cat->rules.at[i].rel_oid);
            if (cat->rules.at[i].view_body && r >= 0) b->rule_item[i] = b->relation_item[r];
        }
        return;
    }
    for (int32_t i = 0; i < cat->relations.count; i++) {
        const cat_relation *rel = &cat->relations.at[i];
        // A materialized view's columns take the same settings as a table's.
        const bool matview = rel->kind == 'm' && b->relation_item[i] >= 0;
        if (!p->dumped[i] && !matview) continue;
        if (needs_alter(cat, rel, is_inheritance_child(rel)))
            add_item(b, ITEM_TABLE_ALTER, i);
        if (rel->partition && rel->parent_count == 1) {
            int32_t parent = relation_index(cat, rel->parents[0]);
            if (parent >= 0 && p->dumped[parent])
                add_item(b, ITEM_ATTACH, i);
        }
        if (rel->rls || rel->force_rls)
            add_item(b, ITEM_RLS, i);
    }
    for (int32_t i = 0; i < cat->indexes.count; i++) {
        const cat_index *x = &cat->indexes.at[i];
        const cat_relation *rel = relation(cat, x->rel_oid);
        int32_t r = relation_index(cat, x->rel_oid);
        if (!rel || r < 0 || b->relation_item[r] < 0) continue;
        if (x->of_constraint && !x->clustered && !x->replident) continue;
        b->index_item[i] =
            add_item(b, ITEM_INDEX, i);
    }
    for (int32_t i = 0; i < cat->indexes.count; i++) {
        const uint32_t parent_oid = cat->indexes.at[i].parent_oid;
        if (!parent_oid) continue;
        int32_t parent = cat_map_get(&cat->index_map, parent_oid);
        // Both indexes are written, or the attach has nothing to join. A partition's key
        // attached to a parent's plain index is not joined by the table's ATTACH, which comes
        // before that index exists.
        if (parent < 0 || !index_written(b, i) || !index_written(b, parent)) continue;
        add_item(b, ITEM_INDEX_ATTACH, i);
    }
    for (int32_t i = 0; i < cat->statistics.count; i++) {
        const cat_statistics *x = &cat->statistics.at[i];
        int32_t r = relation_index(cat, x->rel_oid);
        if (r < 0 || b->relation_item[r] < 0) continue;
        b->statistics_item[i] = add_item(b, ITEM_STATISTICS, i);
    }
    for (int32_t i = 0; i < cat->constraints.count; i++) {
        const cat_constraint *c = &cat->constraints.at[i];
        if (c->type_oid) {
            int32_t t = cat_map_get(&cat->type_map, c->type_oid);
            if (t < 0) continue;
            if (!c->validated)
                b->constraint_item[i] = add_item(b, ITEM_CONSTRAINT, i);
            continue;
        }
        int32_t r = relation_index(cat, c->rel_oid);
        if (r < 0 || !p->dumped[r]) continue;
        bool after_rows =
            (c->kind == 'f' && !c->cloned) || (c->kind == 'c' && !c->validated && c->local) ||
            (c->repeats_key && !c->cloned);
        if (after_rows) b->constraint_item[i] = add_item(b, ITEM_CONSTRAINT, i);
    }
    for (int32_t i = 0; i < cat->triggers.count; i++) {
        const cat_trigger *t = &cat->triggers.at[i];
        int32_t r = relation_index(cat, t->rel_oid);
        if (r < 0 || b->relation_item[r] < 0) continue;
        if (t->cloned && t->enabled == t->parent_enabled) continue;
        b->trigger_item[i] = add_item(b, ITEM_TRIGGER, i);
    }
    for (int32_t i = 0; i < cat->rules.count; i++) {
        const cat_rule *x = &cat->rules.at[i];
        int32_t r = relation_index(cat, x->rel_oid);
        if (r < 0 || b->relation_item[r] < 0) continue;
        if (x->view_body) {
            b->rule_item[i] = b->relation_item[r];
            continue;
        }
        b->rule_item[i] = add_item(b, ITEM_RULE, i);
    }
    for (int32_t i = 0; i < cat->policies.count; i++) {
        const cat_policy *x = &cat->policies.at[i];
        int32_t r = relation_index(cat, x->rel_oid);
        if (r < 0 || !p->dumped[r]) continue;
        b->policy_item[i] = add_item(b, ITEM_POLICY, i);
    }
}

// Each sequence that a written table's default draws on is created in the section of the first
// such table in the ranking, as the sequence lines have always been. Most have one such table:
// two are compared as the ranking would, which needs no ranking of every item.
void assign_sequence_homes(plan_builder *b) {
    const catalog *cat = b->cat;
    dump_plan *p = b->plan;
    for (int32_t i = 0; i < cat->deps.count; i++) {
        int32_t seq, col;
        if (!default_sequence(cat, i, &seq, &col)) continue;
        int32_t r = relation_of_column(cat, col);
        if (r < 0 || !p->dumped[r]) continue;
        int32_t item = b->relation_item[r];
        int32_t home = p->sequence_home[seq];
        if (home < 0 || ranks_before(b, nullptr, item, b->relation_item[home]))
            p->sequence_home[seq] = r;
    }
}

// Sequences that no table creates are items of their own (unless they belong to an identity
// column). Positions belong to the rows: with them, they follow the rows for those and for
// identity sequences, and a table's section sets those it creates; without the schema, every
// sequence the schema would write gets its position after the rows.
void add_sequence_items(plan_builder *b) {
    const catalog *cat = b->cat;
    dump_plan *p = b->plan;
    const bool schema = b->s->config->include_schema != 0, data = b->s->config->include_data != 0;
    for (int32_t i = 0; i < cat->sequences.count; i++) {
        const cat_sequence *q = &cat->sequences.at[i];
        int32_t owner = q->owner_rel ? relation_index(cat, q->owner_rel) : -1;
        bool owner_dumped = owner >= 0 && p->dumped[owner];
        const bool position = data && q->positioned;
        if (q->owner_kind == 'i') {
            if (!owner_dumped) continue;
            if (schema) b->sequence_item[i] = b->relation_item[owner];
            if (position) add_item(b, ITEM_SEQUENCE_SET, i);
            continue;
        }
        if (p->sequence_home[i] >= 0) {
            if (schema) b->sequence_item[i] = b->relation_item[p->sequence_home[i]];
            else if (position) add_item(b, ITEM_SEQUENCE_SET, i);
        } else {
            // In a selected schema, or owned by a written table.
            bool selected = q->schema >= 0 && cat->schemas.at[q->schema].selected && cat->listed;
            if (!selected && !owner_dumped) continue;
            if (schema) b->sequence_item[i] = add_item(b, ITEM_SEQUENCE, i);
            if (position) add_item(b, ITEM_SEQUENCE_SET, i);
        }
        if (schema && q->owner_kind == 'a' && owner_dumped) add_item(b, ITEM_OWNED_BY, i);
    }
}

// A comment on an object that an item writes (object_item), after that item.
void add_comment(plan_builder *b, int32_t object_item, uint8_t target, int32_t index,
                 cat_str comment) {
    if (!comment || object_item < 0) return;
    add_edge(b, object_item, add_item(b, ITEM_COMMENT, index, target));
}

void add_comments(plan_builder *b) {
    const catalog *cat = b->cat;
    if (!b->s->config->include_schema) return;
    for (int32_t i = 0; i < cat->schemas.count; i++) {
        const cat_schema *sc = &cat->schemas.at[i];
        // public comes with every database, and with its standard comment: the script sets
        // another one, or clears it ('') where the source's public has none.
        if (sc->is_public) {
            if (sc->selected && cat->listed &&
                (!sc->comment ||
                 strcmp(cat_text(cat, sc->comment), "standard public schema") != 0))
                add_item(b, ITEM_COMMENT, i, ON_SCHEMA);
        } else {
            add_comment(b, b->schema_item[i], ON_SCHEMA, i, sc->comment);
        }
    }
    for (int32_t i = 0; i < cat->extensions.count; i++)
        add_comment(b, b->extension_item[i], ON_EXTENSION, i, cat->extensions.at[i].comment);
    for (int32_t i = 0; i < cat->collations.count; i++)
        add_comment(b, b->collation_item[i], ON_COLLATION, i, cat->collations.at[i].comment);
    for (int32_t i = 0; i < cat->access_methods.count; i++)
        add_comment(b, b->access_method_item[i], ON_ACCESS_METHOD, i,
                    cat->access_methods.at[i].comment);
    for (int32_t i = 0; i < cat->types.count; i++) {
        const cat_type *t = &cat->types.at[i];
        add_comment(b, b->type_item[i], ON_TYPE, i, t->comment);
        if (t->kind != 'c') continue;
        const cat_relation *rel = relation(cat, t->rel_oid);
        for (int32_t k = 0; rel && k < rel->column_count; k++) {
            const cat_column *c = &cat->columns.at[rel->first_column + k];
            add_comment(b, b->type_item[i], ON_COLUMN, rel->first_column + k,
                        c->comment);
        }
    }
    for (int32_t i = 0; i < cat->functions.count; i++) {
        const cat_function *f = &cat->functions.at[i];
        add_comment(b, b->function_item[i], ON_FUNCTION, i, f->comment);
    }
    for (int32_t i = 0; i < cat->definitions.count; i++)
        add_comment(b, b->definition_item[i], ON_DEFINITION, i, cat->definitions.at[i].comment);
    for (int32_t i = 0; i < cat->sequences.count; i++) {
        const cat_sequence *q = &cat->sequences.at[i];
        add_comment(b, b->sequence_item[i], ON_SEQUENCE, i, q->comment);
    }
    for (int32_t i = 0; i < cat->relations.count; i++) {
        const cat_relation *rel = &cat->relations.at[i];
        if (rel->kind == 'c') continue;
        add_comment(b, b->relation_item[i], ON_RELATION, i,
                    rel->comment);
        for (int32_t k = 0; k < rel->column_count; k++) {
            const cat_column *c = &cat->columns.at[rel->first_column + k];
            add_comment(b, b->relation_item[i], ON_COLUMN, rel->first_column + k,
                        c->comment);
        }
    }
    for (int32_t i = 0; i < cat->constraints.count; i++) {
        const cat_constraint *c = &cat->constraints.at[i];
        int32_t item = b->constraint_item[i];
        if (c->type_oid) {
            int32_t t = cat_map_get(&cat->type_map, c->type_oid);
            if (t < 0 || c->cloned) continue;
            if (item < 0) item = b->type_item[t];
        } else {
            int32_t r = relation_index(cat, c->rel_oid);
            if (r < 0 || !b->plan->dumped[r]) continue;
            // A partition's copy of its parent's constraint is written in its own table's text
            // (a key, a check); another copy comes with the parent's and is not commented here.
            if (c->cloned && !constraint_inline(&cat->relations.at[r], c)) continue;
            if (item < 0) item = b->relation_item[r];
        }
        add_comment(b, item, ON_CONSTRAINT, i, c->comment);
    }
    for (int32_t i = 0; i < cat->indexes.count; i++) {
        const cat_index *x = &cat->indexes.at[i];
        const cat_relation *rel = relation(cat, x->rel_oid);
        if (!rel) continue;
        // A constraint's index is created by its constraint, which may be in its table's text.
        int32_t item = b->index_item[i];
        if (x->of_constraint) {
            int32_t r = relation_index(cat, x->rel_oid);
            if (r < 0 || !b->plan->dumped[r]) continue;
            item = item_of(b, CLASS_REL, x->oid);
        }
        add_comment(b, item, ON_INDEX, i, x->comment);
    }
    for (int32_t i = 0; i < cat->triggers.count; i++) {
        const cat_trigger *t = &cat->triggers.at[i];
        const cat_relation *rel = relation(cat, t->rel_oid);
        if (!rel || t->cloned) continue;
        add_comment(b, b->trigger_item[i], ON_TRIGGER, i, t->comment);
    }
    for (int32_t i = 0; i < cat->rules.count; i++) {
        const cat_rule *x = &cat->rules.at[i];
        const cat_relation *rel = relation(cat, x->rel_oid);
        if (!rel || x->view_body) continue;
        add_comment(b, b->rule_item[i], ON_RULE, i, x->comment);
    }
    for (int32_t i = 0; i < cat->policies.count; i++) {
        const cat_policy *x = &cat->policies.at[i];
        const cat_relation *rel = relation(cat, x->rel_oid);
        if (!rel) continue;
        add_comment(b, b->policy_item[i], ON_POLICY, i, x->comment);
    }
    for (int32_t i = 0; i < cat->statistics.count; i++) {
        const cat_statistics *x = &cat->statistics.at[i];
        add_comment(b, b->statistics_item[i], ON_STATISTICS, i, x->comment);
    }
}

// The event triggers whose function the script writes, each after that function (pg_depend's
// row for it is not read), with its comment.
void add_event_triggers(plan_builder *b) {
    const catalog *cat = b->cat;
    for (int32_t i = 0; i < cat->event_triggers.count; i++) {
        const cat_event_trigger *t = &cat->event_triggers.at[i];
        const int32_t f = cat_map_get(&cat->function_map, t->function_oid);
        if (f < 0 || b->function_item[f] < 0) continue;
        const int32_t item = add_item(b, ITEM_EVENT_TRIGGER, i);
        add_edge(b, b->function_item[f], item);
        add_comment(b, item, ON_EVENT_TRIGGER, i, t->comment);
    }
}

// Whether the restore has the object before the script's first statement (the server built it
// in) or once the script wrote it; a written one's item in *item, else -1.
bool at_hand(const plan_builder *b, uint32_t klass, uint32_t oid, int32_t *item) {
    *item = oid >= 16384 ? item_of(b, klass, oid) : -1;
    return oid < 16384 || *item >= 0;
}

// Casts, transforms and conversions whose types and functions the restore has (built in, made
// by an extension or written by the script), each after those the script writes, with its
// comment.
void add_links(plan_builder *b) {
    const catalog *cat = b->cat;
    if (!b->s->config->include_schema) return;
    int32_t a = -1, t = -1, f = -1;
    for (int32_t i = 0; i < cat->casts.count; i++) {
        const cat_cast *x = &cat->casts.at[i];
        if (!at_hand(b, CLASS_TYPE, x->source_oid, &a) ||
            !at_hand(b, CLASS_TYPE, x->target_oid, &t) ||
            (x->function_oid && !at_hand(b, CLASS_PROC, x->function_oid, &f)))
            continue;
        const int32_t item = add_after_extensions(b, ITEM_CAST, i);
        add_edge(b, a, item);
        add_edge(b, t, item);
        add_edge(b, x->function_oid ? f : -1, item);
        add_comment(b, item, ON_CAST, i, x->comment);
    }
    for (int32_t i = 0; i < cat->transforms.count; i++) {
        const cat_transform *x = &cat->transforms.at[i];
        int32_t to = -1;
        f = -1;
        if (!at_hand(b, CLASS_TYPE, x->type_oid, &t) ||
            (x->from_oid && !at_hand(b, CLASS_PROC, x->from_oid, &f)) ||
            (x->to_oid && !at_hand(b, CLASS_PROC, x->to_oid, &to)))
            continue;
        const int32_t item = add_after_extensions(b, ITEM_TRANSFORM, i);
        add_edge(b, t, item);
        add_edge(b, f, item);
        add_edge(b, to, item);
        add_comment(b, item, ON_TRANSFORM, i, x->comment);
    }
    for (int32_t i = 0; i < cat->conversions.count; i++) {
        const cat_conversion *x = &cat->conversions.at[i];
        if (!at_hand(b, CLASS_PROC, x->function_oid, &f)) continue;
        const int32_t item = add_after_extensions(b, ITEM_CONVERSION, i);
        add_edge(b, f, item);
        if (x->schema >= 0) add_edge(b, b->schema_item[x->schema], item);
        add_comment(b, item, ON_CONVERSION, i, x->comment);
    }
}

// The contents of the extensions' configuration tables and sequences, each after its
// extension: data, which a script without rows leaves out.
void add_extension_rows(plan_builder *b) {
    const catalog *cat = b->cat;
    if (!b->s->config->include_data) return;
    for (int32_t i = 0; i < cat->extension_configs.count; i++) {
        const int32_t item = add_item(b, ITEM_EXTENSION_ROWS, i);
        for (int32_t k = 0; k < cat->extensions.count; k++)
            if (cat->extensions.at[k].oid == cat->extension_configs.at[i].extension_oid)
                add_edge(b, b->extension_item[k], item);
    }
}

// Each large object's creation and comment, then the block of their data; they depend on
// nothing the script makes.
void add_large_objects(plan_builder *b) {
    const catalog *cat = b->cat;
    if (cat->large_object_list.count == 0) return;
    for (int32_t i = 0; i < cat->large_object_list.count; i++) add_item(b, ITEM_LARGE_OBJECT, i);
    add_item(b, ITEM_LARGE_OBJECT_DATA, 0);
}

bool every_schema_selected(const catalog *cat) {
    for (int32_t i = 0; i < cat->schemas.count; i++)
        if (!cat->schemas.at[i].system && !cat->schemas.at[i].selected) return false;
    return cat->listed;
}

// The privileges on what the script creates, each after its object; those of public (which
// has none) when it is selected. Default privileges: those of the selected schemas, and those
// of every schema when every schema is dumped.
void add_privileges(plan_builder *b) {
    const catalog *cat = b->cat;
    if (!b->s->config->privileges || !b->s->config->include_schema) return;
    auto add = [b](int32_t object_item, uint8_t target, int32_t index, cat_str acl) {
        if (!acl || object_item < 0) return;
        add_edge(b, object_item, add_item(b, ITEM_ACL, index, target));
    };
    for (int32_t i = 0; i < cat->schemas.count; i++) {
        const cat_schema *sc = &cat->schemas.at[i];
        if (sc->is_public && sc->selected && cat->listed && sc->acl && b->schema_item[i] < 0)
            add_item(b, ITEM_ACL, i, ON_SCHEMA);
        else
            add(b->schema_item[i], ON_SCHEMA, i, sc->acl);
    }
    for (int32_t i = 0; i < cat->types.count; i++)
        add(b->type_item[i], ON_TYPE, i, cat->types.at[i].acl);
    for (int32_t i = 0; i < cat->functions.count; i++)
        add(b->function_item[i], ON_FUNCTION, i, cat->functions.at[i].acl);
    for (int32_t i = 0; i < cat->sequences.count; i++)
        add(b->sequence_item[i], ON_SEQUENCE, i, cat->sequences.at[i].acl);
    for (int32_t i = 0; i < cat->relations.count; i++) {
        const cat_relation *rel = &cat->relations.at[i];
        if (rel->kind == 'c') continue;
        add(b->relation_item[i], ON_RELATION, i, rel->acl);
        for (int32_t k = 0; k < rel->column_count; k++)
            add(b->relation_item[i], ON_COLUMN, rel->first_column + k,
                cat->columns.at[rel->first_column + k].acl);
    }
    for (int32_t k = 0, n = b->plan->count; k < n; k++) {
        const plan_item it = b->plan->items[k];
        if (it.kind == ITEM_LARGE_OBJECT)
            add(k, ON_LARGE_OBJECT, it.index, cat->large_object_list.at[it.index].acl);
        if (it.kind == ITEM_FDW) add(k, ON_FDW, it.index, cat->fdws.at[it.index].acl);
        if (it.kind == ITEM_SERVER) add(k, ON_SERVER, it.index, cat->servers.at[it.index].acl);
    }
    const bool every_schema = every_schema_selected(cat);
    for (int32_t i = 0; i < cat->default_acls.count; i++) {
        const int32_t schema = cat->default_acls.at[i].schema;
        if (schema < 0 && !every_schema) continue;
        const int32_t item = add_item(b, ITEM_DEFAULT_ACL, i);
        if (schema >= 0) add_edge(b, b->schema_item[schema], item);
    }
}

// The foreign-data wrappers, servers and user mappings, each after what it names (pg_depend's
// rows for them are not read): a wrapper after its functions, a server after its wrapper, both
// after the extensions (which may hold the functions or the wrapper), a mapping after its
// server; and each foreign table after its server.
void add_foreign_data(plan_builder *b) {
    const catalog *cat = b->cat;
    int32_t *fdw_item = item_table(b, cat->fdws.count),
            *server_item = item_table(b, cat->servers.count);
    for (int32_t i = 0; !b->failed && i < cat->fdws.count; i++) {
        const cat_fdw *f = &cat->fdws.at[i];
        fdw_item[i] = add_item(b, ITEM_FDW, i);
        for (uint32_t fn : {f->handler_oid, f->validator_oid})
            add_edge(b, item_of(b, CLASS_PROC, fn), fdw_item[i]);
        for (int32_t k = 0; k < cat->extensions.count; k++)
            add_edge(b, b->extension_item[k], fdw_item[i]);
        add_comment(b, fdw_item[i], ON_FDW, i, f->comment);
    }
    for (int32_t i = 0; !b->failed && i < cat->servers.count; i++) {
        const cat_server *sv = &cat->servers.at[i];
        server_item[i] = add_item(b, ITEM_SERVER, i);
        for (int32_t k = 0; k < cat->fdws.count; k++)
            if (cat->fdws.at[k].oid == sv->fdw_oid) add_edge(b, fdw_item[k], server_item[i]);
        for (int32_t k = 0; k < cat->extensions.count; k++)
            add_edge(b, b->extension_item[k], server_item[i]);
        add_comment(b, server_item[i], ON_SERVER, i, sv->comment);
    }
    for (int32_t i = 0; !b->failed && i < cat->user_mappings.count; i++) {
        const int32_t sv = cat_server_index(cat, cat->user_mappings.at[i].server_oid);
        if (sv < 0) continue;
        add_edge(b, server_item[sv], add_item(b, ITEM_USER_MAPPING, i));
    }
    for (int32_t i = 0; !b->failed && i < cat->foreign_tables.count; i++) {
        const cat_foreign_table *t = &cat->foreign_tables.at[i];
        const int32_t sv = cat_server_index(cat, t->server_oid);
        const int32_t r = relation_index(cat, t->rel_oid);
        if (sv >= 0 && r >= 0) add_edge(b, server_item[sv], b->relation_item[r]);
    }
    free(fdw_item);
    free(server_item);
}

// The publications, each with its comment, and their members among what the script writes:
// a table or a schema after the publication and after the table or schema itself; then the
// subscriptions with theirs.
void add_publications(plan_builder *b) {
    const catalog *cat = b->cat;
    int32_t *pub_item = item_table(b, cat->publications.count);
    for (int32_t i = 0; !b->failed && i < cat->publications.count; i++) {
        pub_item[i] = add_item(b, ITEM_PUBLICATION, i);
        add_comment(b, pub_item[i], ON_PUBLICATION, i, cat->publications.at[i].comment);
    }
    for (int32_t i = 0; !b->failed && i < cat->publication_members.count; i++) {
        const cat_publication_member *m = &cat->publication_members.at[i];
        int32_t pub = 0;
        while (pub < cat->publications.count && cat->publications.at[pub].oid != m->pub_oid) pub++;
        if (pub == cat->publications.count) continue;
        int32_t object = -1;
        if (m->rel_oid) {
            const int32_t r = relation_index(cat, m->rel_oid);
            if (r < 0 || !b->plan->dumped[r]) continue;
            object = b->relation_item[r];
        } else {
            if (m->schema < 0 || !cat->schemas.at[m->schema].selected) continue;
            object = b->schema_item[m->schema];
        }
        const int32_t item = add_item(b, ITEM_PUBLICATION_MEMBER, i);
        add_edge(b, pub_item[pub], item);
        add_edge(b, object, item);
    }
    free(pub_item);
    for (int32_t i = 0; !b->failed && i < cat->subscriptions.count; i++)
        add_comment(b, add_item(b, ITEM_SUBSCRIPTION, i), ON_SUBSCRIPTION, i,
                    cat->subscriptions.at[i].comment);
}

// The item that writes an object of a kind made late (an event trigger, a publication, a
// subscription), or -1.
int32_t item_writing(const plan_builder *b, uint8_t kind, int32_t index) {
    for (int32_t it = 0; it < b->plan->count; it++)
        if (b->plan->items[it].kind == kind && b->plan->items[it].index == index) return it;
    return -1;
}

// Each security label on an object that the script writes, after that object.
void add_security_labels(plan_builder *b) {
    const catalog *cat = b->cat;
    for (int32_t i = 0; !b->failed && i < cat->security_labels.count; i++) {
        const cat_security_label *l = &cat->security_labels.at[i];
        const int32_t x = l->object;
        int32_t item = -1;
        bool written = false;
        switch (l->target) {
        case ON_SCHEMA:
            item = b->schema_item[x];
            // public is not created, but a dump of it labels it.
            written = cat->schemas.at[x].is_public && cat->schemas.at[x].selected && cat->listed;
            break;
        case ON_TYPE: item = b->type_item[x]; break;
        case ON_FUNCTION: item = b->function_item[x]; break;
        case ON_SEQUENCE: item = b->sequence_item[x]; break;
        case ON_RELATION: item = b->relation_item[x]; break;
        case ON_COLUMN: item = item_of(b, CLASS_REL, cat->columns.at[x].rel_oid); break;
        case ON_EVENT_TRIGGER: item = item_writing(b, ITEM_EVENT_TRIGGER, x); break;
        case ON_PUBLICATION: item = item_writing(b, ITEM_PUBLICATION, x); break;
        case ON_SUBSCRIPTION: item = item_writing(b, ITEM_SUBSCRIPTION, x); break;
        default: break;
        }
        if (item < 0 && !written) continue;
        add_edge(b, item, add_item(b, ITEM_SECURITY_LABEL, i, l->target));
    }
}

void builder_free(plan_builder *b) {
    for (int32_t *t :
         {b->relation_item, b->type_item, b->function_item, b->sequence_item, b->constraint_item,
          b->index_item, b->trigger_item, b->rule_item, b->policy_item, b->statistics_item,
          b->extension_item, b->schema_item, b->collation_item, b->shell_item, b->access_method_item,
          b->definition_item,
          b->index_constraint})
        free(t);
    graph_free(&b->graph);
    free(b->parts);
}

}  // namespace

int plan_build(dump_job *s, catalog *cat, dump_plan *plan) {
    plan_builder b{};
    b.s = s;
    b.cat = cat;
    b.plan = plan;
    *plan = dump_plan{};
    b.relation_item = item_table(&b, cat->relations.count);
    b.type_item = item_table(&b, cat->types.count);
    b.function_item = item_table(&b, cat->functions.count);
    b.sequence_item = item_table(&b, cat->sequences.count);
    b.constraint_item = item_table(&b, cat->constraints.count);
    b.index_item = item_table(&b, cat->indexes.count);
    b.trigger_item = item_table(&b, cat->triggers.count);
    b.rule_item = item_table(&b, cat->rules.count);
    b.policy_item = item_table(&b, cat->policies.count);
    b.statistics_item = item_table(&b, cat->statistics.count);
    b.extension_item = item_table(&b, cat->extensions.count);
    b.schema_item = item_table(&b, cat->schemas.count);
    b.collation_item = item_table(&b, cat->collations.count);
    b.shell_item = item_table(&b, cat->types.count);
    b.access_method_item = item_table(&b, cat->access_methods.count);
    b.definition_item = item_table(&b, cat->definitions.count);
    plan->sequence_home = item_table(&b, cat->sequences.count);
    b.index_constraint = item_table(&b, cat->indexes.count);
    for (int32_t k = 0; !b.failed && k < cat->constraints.count; k++) {
        const cat_constraint *c = &cat->constraints.at[k];
        if (c->kind != 'p' && c->kind != 'u' && c->kind != 'x') continue;
        int32_t x = cat_map_get(&cat->index_map, c->index_oid);
        if (x >= 0 && cat->indexes.at[x].rel_oid == c->rel_oid) b.index_constraint[x] = k;
    }
    plan->dumped = static_cast<bool *>(calloc(size_t(cat->relations.count) + 1, sizeof(bool)));
    if (!plan->dumped) b.failed = true;
    int32_t *rank = nullptr;
    if (!b.failed) add_items(&b);
    if (!b.failed) {
        assign_sequence_homes(&b);
        add_sequence_items(&b);
    }
    if (!b.failed) index_table_parts(&b);
    if (!b.failed) index_trigger_states(&b);
    if (!b.failed) add_comments(&b);
    if (!b.failed) add_event_triggers(&b);
    if (!b.failed) add_links(&b);
    if (!b.failed) add_large_objects(&b);
    if (!b.failed) add_extension_rows(&b);
    if (!b.failed && s->config->include_schema) add_foreign_data(&b);
    if (!b.failed && s->config->include_schema) add_publications(&b);
    if (!b.failed && s->config->include_schema) add_security_labels(&b);
    if (!b.failed) add_privileges(&b);
    if (!b.failed) {
        draw_dependencies(&b, cat);
        add_implied_edges(&b);
    }
    // What the dependencies say is in the edges now, and nothing after the plan reads them.
    free(cat->deps.at);
    cat->deps = cat_list<cat_dep>{};
    if (!b.failed) break_part_cycles(&b);
    int looped = 0;  // graph_order's 1: a loop that no repair broke
    if (!b.failed) {
        rank = static_cast<int32_t *>(malloc((size_t(plan->count) + 1) * sizeof(int32_t)));
        plan->order = static_cast<int32_t *>(malloc((size_t(plan->count) + 1) * sizeof(int32_t)));
        if (!rank || !plan->order || rank_items(&b, rank) != 0 ||
            (looped = graph_order(&b.graph, plan->count, rank, plan->order)) < 0)
            b.failed = true;
    }
    if (looped == 1 && fail_on_loop(&b, rank) != 0) b.failed = true;
    if (!b.failed && looped == 0) order_refreshes(&b);
    free(rank);
    builder_free(&b);
    if (b.failed || looped != 0) {
        plan_free(plan);
        if (b.failed) worker_fail(s, "out of memory");
        return -1;
    }
    return 0;
}

void plan_free(dump_plan *plan) {
    free(plan->items);
    free(plan->order);
    free(plan->sequence_home);
    free(plan->dumped);
    free(plan->constraint_first);
    free(plan->constraint_count);
    free(plan->constraint_list);
    free(plan->home_first);
    free(plan->home_count);
    free(plan->home_list);
    free(plan->state_first);
    free(plan->state_count);
    free(plan->state_list);
    free(plan->deferred_default);
    free(plan->placeholder_view);
    *plan = dump_plan{};
}
