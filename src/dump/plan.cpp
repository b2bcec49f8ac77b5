// The plan: one item per statement group of the script, in an order that restores. Items are
// ranked by kind (schemas, extensions, types, functions, sequences, tables with their rows, then
// what follows the rows), schema and name; a topological sort over pg_depend takes at each step
// the first ready item in that ranking, so the same database always gives the same script.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dump/dump_internal.h"

namespace {

// What ranks an item among those of its kind, made from its objects as the sort compares it.
struct item_key {
    cat_str schema, name, owner, extra;
    int32_t pos;   // a given table's place in the list, or 0
    uint32_t oid;  // the last tie-break
};

struct edge_list {
    int32_t *from, *to;
    int32_t count, cap;
    // The edges that a column default makes, a function their start: (edge, column) pairs, few.
    int32_t *defaults;
    int32_t default_count, default_cap;
};

struct builder {
    dump_session *s;
    const catalog *cat;
    dump_plan *plan;
    // Model index to item, per kind of record (-1 where none).
    int32_t *relation_item, *type_item, *function_item, *sequence_item, *constraint_item,
        *index_item, *trigger_item, *rule_item, *policy_item, *statistics_item, *extension_item,
        *schema_item;
    int32_t *index_constraint;  // per index: the constraint it belongs to, or -1
    edge_list edges;
    bool failed;
};

cat_str schema_name(const catalog *cat, int32_t schema) {
    return schema >= 0 ? cat->schemas.at[schema].name : 0;
}

int32_t add_item(builder *b, uint8_t kind, int32_t index, uint8_t target = 0) {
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

void add_edge(builder *b, int32_t before, int32_t after, int32_t column = -1) {
    if (before < 0 || after < 0 || before == after) return;
    edge_list *e = &b->edges;
    if (e->count == e->cap) {
        int32_t room = e->cap ? e->cap * 2 : 1024;
        int32_t **lists[] = {&e->from, &e->to};
        for (int32_t **l : lists) {
            void *grown = realloc(*l, size_t(room) * sizeof(int32_t));
            if (!grown) {
                b->failed = true;
                return;
            }
            *l = static_cast<int32_t *>(grown);
        }
        e->cap = room;
    }
    if (column >= 0 && e->default_count == e->default_cap) {
        int32_t room = e->default_cap ? e->default_cap * 2 : 16;
        void *grown = realloc(e->defaults, size_t(room) * 2 * sizeof(int32_t));
        if (!grown) {
            b->failed = true;
            return;
        }
        e->defaults = static_cast<int32_t *>(grown);
        e->default_cap = room;
    }
    if (column >= 0) {
        e->defaults[2 * e->default_count] = e->count;
        e->defaults[2 * e->default_count + 1] = column;
        e->default_count++;
    }
    e->from[e->count] = before;
    e->to[e->count] = after;
    e->count++;
}

int32_t *item_table(builder *b, int32_t n) {
    int32_t *t = static_cast<int32_t *>(malloc(size_t(n > 0 ? n : 1) * sizeof(int32_t)));
    if (!t) {
        b->failed = true;
        return nullptr;
    }
    for (int32_t i = 0; i < n; i++) t[i] = -1;
    return t;
}

item_key key_of(const catalog *cat, int32_t schema, cat_str name, cat_str owner = 0,
                cat_str extra = 0, uint32_t oid = 0) {
    return item_key{schema_name(cat, schema), name, owner, extra, 0, oid};
}

const cat_relation *relation(const catalog *cat, uint32_t oid) { return cat_relation_of(cat, oid); }

int32_t relation_index(const catalog *cat, uint32_t oid) {
    return cat_map_get(&cat->relation_map, oid);
}

bool table_kind(char k) { return k == 'r' || k == 'p'; }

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

}  // namespace

// Keys and exclusions always: a partition gets its parent's matched when it is attached, and
// they are never inherited otherwise. Checks that hold: those of the table's own, and on a
// partition those of its parent too, which attaching requires it to have.
bool constraint_inline(const cat_relation *rel, const cat_constraint *c) {
    if (c->kind == 'p' || c->kind == 'u' || c->kind == 'x') return true;
    return c->kind == 'c' && c->validated && (c->local || rel->partition);
}

namespace {

// Items for everything the configuration asks to write.
void add_items(builder *b) {
    const catalog *cat = b->cat;
    const dump_config *cfg = &b->s->config;
    const bool schema = cfg->include_schema != 0, data = cfg->include_data != 0;
    dump_plan *p = b->plan;

    if (schema) {
        if (cat->functions.count > 0) add_item(b, ITEM_SETTINGS, 0);
        // The selected schemas, and those the extensions are installed in.
        for (int32_t i = 0; i < cat->schemas.count; i++) {
            const cat_schema *sc = &cat->schemas.at[i];
            bool needed = sc->selected;
            for (int32_t k = 0; !needed && k < cat->extensions.count; k++)
                needed = cat->extensions.at[k].schema == i;
            if (needed && !sc->is_public && !sc->system)
                b->schema_item[i] = add_item(b, ITEM_SCHEMA, i);
        }
        for (int32_t i = 0; i < cat->extensions.count; i++)
            b->extension_item[i] = add_item(b, ITEM_EXTENSION, i);
        for (int32_t i = 0; i < cat->types.count; i++) b->type_item[i] = add_item(b, ITEM_TYPE, i);
        for (int32_t i = 0; i < cat->functions.count; i++)
            b->function_item[i] = add_item(b, ITEM_FUNCTION, i);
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
        if (!p->dumped[i]) continue;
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
        const cat_index *x = &cat->indexes.at[i];
        const uint32_t parent_oid = x->parent_oid;
        if (!parent_oid || x->of_constraint) continue;
        int32_t parent = cat_map_get(&cat->index_map, parent_oid);
        const cat_relation *rel = relation(cat, x->rel_oid);
        // Both indexes are written, or the attach has nothing to join.
        if (parent < 0 || !rel || b->index_item[i] < 0 || b->index_item[parent] < 0) continue;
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
            (c->kind == 'f' && !c->cloned) || (c->kind == 'c' && !c->validated && c->local);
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

// The column whose default an attrdef is, and its relation's index.
int32_t column_of_attrdef(const catalog *cat, uint32_t attrdef) {
    return cat_map_get(&cat->attrdef_map, attrdef);
}

int32_t relation_of_column(const catalog *cat, int32_t column) {
    return relation_index(cat, cat->columns.at[column].rel_oid);
}

// The OID of the relation that an item's key names through a part of it (an index, a
// constraint, a trigger, ...), or 0 for keys that name their own object.
uint32_t key_relation_oid(const catalog *cat, const plan_item &it) {
    const int32_t i = it.index;
    const bool comment = it.kind == ITEM_COMMENT;
    if (comment ? it.target == ON_INDEX : it.kind == ITEM_INDEX || it.kind == ITEM_INDEX_ATTACH)
        return cat->indexes.at[i].rel_oid;
    if (comment ? it.target == ON_CONSTRAINT : it.kind == ITEM_CONSTRAINT)
        return cat->constraints.at[i].type_oid ? 0 : cat->constraints.at[i].rel_oid;
    if (comment ? it.target == ON_TRIGGER : it.kind == ITEM_TRIGGER)
        return cat->triggers.at[i].rel_oid;
    if (comment ? it.target == ON_RULE : it.kind == ITEM_RULE) return cat->rules.at[i].rel_oid;
    if (comment ? it.target == ON_POLICY : it.kind == ITEM_POLICY)
        return cat->policies.at[i].rel_oid;
    if (comment ? it.target == ON_COLUMN : it.kind == ITEM_DEFAULT)
        return cat->columns.at[i].rel_oid;
    return 0;
}

// The key that ranks an item among those of its kind, from the objects it writes: computed as
// the sort asks, so that no item holds one. rel is the relation of key_relation_oid, looked up
// once per ranking. A comment ranks as its object does, but for a table by name always, for an
// index without the OID, and for an attribute of a composite type under the type.
item_key key_for(const catalog *cat, const plan_item &it, int32_t rel) {
    const int32_t i = it.index;
    const bool comment = it.kind == ITEM_COMMENT;
    const cat_relation *owner = rel >= 0 ? &cat->relations.at[rel] : nullptr;
    if (comment ? it.target == ON_SCHEMA : it.kind == ITEM_SCHEMA)
        return key_of(cat, i, cat->schemas.at[i].name);
    if (comment ? it.target == ON_EXTENSION : it.kind == ITEM_EXTENSION)
        return key_of(cat, cat->extensions.at[i].schema, cat->extensions.at[i].name);
    if (comment ? it.target == ON_TYPE : it.kind == ITEM_TYPE)
        return key_of(cat, cat->types.at[i].schema, cat->types.at[i].name);
    if (comment ? it.target == ON_FUNCTION : it.kind == ITEM_FUNCTION) {
        const cat_function *f = &cat->functions.at[i];
        return key_of(cat, f->schema, f->name, 0, f->identity, f->oid);
    }
    if (comment ? it.target == ON_STATISTICS : it.kind == ITEM_STATISTICS)
        return key_of(cat, cat->statistics.at[i].schema, cat->statistics.at[i].name);
    if (comment ? it.target == ON_SEQUENCE
                : it.kind == ITEM_SEQUENCE || it.kind == ITEM_SEQUENCE_SET ||
                      it.kind == ITEM_OWNED_BY)
        return key_of(cat, cat->sequences.at[i].schema, cat->sequences.at[i].name);
    if (comment ? it.target == ON_CONSTRAINT : it.kind == ITEM_CONSTRAINT) {
        const cat_constraint *c = &cat->constraints.at[i];
        if (!c->type_oid) return key_of(cat, owner->schema, c->name, owner->name);
        const cat_type *t = &cat->types.at[cat_map_get(&cat->type_map, c->type_oid)];
        return key_of(cat, t->schema, c->name, t->name);
    }
    if (comment ? it.target == ON_TRIGGER : it.kind == ITEM_TRIGGER)
        return key_of(cat, owner->schema, owner->name, cat->triggers.at[i].name);
    if (comment ? it.target == ON_RULE : it.kind == ITEM_RULE)
        return key_of(cat, owner->schema, owner->name, cat->rules.at[i].name);
    if (comment ? it.target == ON_POLICY : it.kind == ITEM_POLICY)
        return key_of(cat, owner->schema, owner->name, cat->policies.at[i].name);
    if (comment ? it.target == ON_INDEX : it.kind == ITEM_INDEX || it.kind == ITEM_INDEX_ATTACH) {
        const cat_index *x = &cat->indexes.at[i];
        return key_of(cat, owner->schema, x->name, 0, 0, comment ? 0 : x->oid);
    }
    if (comment && it.target == ON_COLUMN) {
        const cat_relation *r = owner;
        const cat_column *c = &cat->columns.at[i];
        if (r->kind != 'c') return key_of(cat, r->schema, r->name, c->name);
        const cat_type *t = &cat->types.at[cat_map_get(&cat->type_map, r->type_oid)];
        return key_of(cat, t->schema, t->name, c->name);
    }
    if (it.kind == ITEM_DEFAULT)
        return key_of(cat, owner->schema, owner->name, cat->columns.at[i].name);
    if (it.kind == ITEM_SETTINGS) return item_key{0, 0, 0, 0, 0, 0};
    // Tables, views, their refreshes and what follows a table's rows; comments on relations.
    const cat_relation *r = &cat->relations.at[i];
    if (it.kind == ITEM_TABLE && r->list_pos >= 0) return item_key{0, 0, 0, 0, r->list_pos, 0};
    return key_of(cat, r->schema, r->name);
}

// Whether item x ranks before item y; the ranking is total, the item's index the last tie-break.
// rel_of may be null for two tables, whose keys name their own relations.
bool ranks_before(const builder *bl, const int32_t *rel_of, int32_t x, int32_t y) {
    const plan_item &ix = bl->plan->items[x], &iy = bl->plan->items[y];
    if (ix.kind != iy.kind) return ix.kind < iy.kind;
    const catalog *cat = bl->cat;
    const item_key kx = key_for(cat, ix, rel_of ? rel_of[x] : -1),
                   ky = key_for(cat, iy, rel_of ? rel_of[y] : -1);
    if (kx.pos != ky.pos) return kx.pos < ky.pos;
    for (auto field : {&item_key::schema, &item_key::name, &item_key::owner, &item_key::extra}) {
        if (kx.*field == ky.*field) continue;
        int c = strcmp(cat_text(cat, kx.*field), cat_text(cat, ky.*field));
        if (c != 0) return c < 0;
    }
    if (kx.oid != ky.oid) return kx.oid < ky.oid;
    if (ix.target != iy.target) return ix.target < iy.target;
    return x < y;
}

// by_rank: the items in the ranking; rank_of: each item's place in it. The sort works in place:
// a many-thousand-item plan needs no copy of its arrays to be ranked. rank_of holds, while the
// sort runs, the relation each item's key names.
void rank_items(const builder *b, int32_t *by_rank, int32_t *rank_of) {
    const int32_t n = b->plan->count;
    for (int32_t i = 0; i < n; i++) {
        by_rank[i] = i;
        uint32_t oid = key_relation_oid(b->cat, b->plan->items[i]);
        rank_of[i] = oid ? relation_index(b->cat, oid) : -1;
    }
    std::sort(by_rank, by_rank + n,
              [b, rank_of](int32_t x, int32_t y) { return ranks_before(b, rank_of, x, y); });
    for (int32_t i = 0; i < n; i++) rank_of[by_rank[i]] = i;
}

// Each sequence that a written table's default draws on is created in the section of the first
// such table in the ranking, as the sequence lines have always been. Most have one such table:
// two are compared as the ranking would, which needs no ranking of every item.
void assign_sequence_homes(builder *b) {
    const catalog *cat = b->cat;
    dump_plan *p = b->plan;
    for (int32_t i = 0; i < cat->deps.count; i++) {
        const cat_dep *d = &cat->deps.at[i];
        if (d->classid != CLASS_ATTRDEF || d->refclassid != CLASS_REL) continue;
        int32_t seq = cat_map_get(&cat->sequence_map, d->refobjid);
        int32_t col = column_of_attrdef(cat, d->objid);
        if (seq < 0 || col < 0) continue;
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
void add_sequence_items(builder *b) {
    const catalog *cat = b->cat;
    dump_plan *p = b->plan;
    const bool schema = b->s->config.include_schema != 0, data = b->s->config.include_data != 0;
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

// A comment on an object that an item writes (object_item), or on one that exists wherever the
// script is restored (NO_ITEM).
enum { NO_ITEM = -2 };

void add_comment(builder *b, int32_t object_item, uint8_t target, int32_t index, cat_str comment) {
    if (!comment || object_item == -1) return;
    int32_t it = add_item(b, ITEM_COMMENT, index, target);
    if (object_item >= 0) add_edge(b, object_item, it);
}

void add_comments(builder *b) {
    const catalog *cat = b->cat;
    if (!b->s->config.include_schema) return;
    for (int32_t i = 0; i < cat->schemas.count; i++) {
        const cat_schema *sc = &cat->schemas.at[i];
        // public's own comment comes with every database.
        if (sc->is_public && sc->selected && cat->listed && sc->comment &&
            strcmp(cat_text(cat, sc->comment), "standard public schema") != 0)
            add_comment(b, NO_ITEM, ON_SCHEMA, i, sc->comment);
        else if (!sc->is_public)
            add_comment(b, b->schema_item[i], ON_SCHEMA, i, sc->comment);
    }
    for (int32_t i = 0; i < cat->extensions.count; i++)
        add_comment(b, b->extension_item[i], ON_EXTENSION, i, cat->extensions.at[i].comment);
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
        if (c->cloned) continue;
        int32_t item = b->constraint_item[i];
        if (c->type_oid) {
            int32_t t = cat_map_get(&cat->type_map, c->type_oid);
            if (t < 0) continue;
            if (item < 0) item = b->type_item[t];
        } else {
            int32_t r = relation_index(cat, c->rel_oid);
            if (r < 0 || !b->plan->dumped[r]) continue;
            if (item < 0) item = b->relation_item[r];
        }
        add_comment(b, item, ON_CONSTRAINT, i, c->comment);
    }
    for (int32_t i = 0; i < cat->indexes.count; i++) {
        const cat_index *x = &cat->indexes.at[i];
        const cat_relation *rel = relation(cat, x->rel_oid);
        if (!rel || x->of_constraint) continue;
        add_comment(b, b->index_item[i], ON_INDEX, i, x->comment);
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

// The item that writes an object pg_depend names, or -1 when the script does not write it.
int32_t item_of(const builder *b, uint32_t klass, uint32_t oid) {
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
    case CLASS_STATISTIC:
        return (i = cat_map_get(&cat->statistics_map, oid)) >= 0
                   ? b->statistics_item[i]
                   : -1;
    default: return -1;
    }
}

// What pg_depend does not say: an item after the object it completes.
void add_implied_edges(builder *b) {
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
            if (item.kind == ITEM_TYPE) schema = cat->types.at[item.index].schema;
            if (item.kind == ITEM_FUNCTION) schema = cat->functions.at[item.index].schema;
            if (item.kind == ITEM_SEQUENCE) schema = cat->sequences.at[item.index].schema;
            if (item.kind == ITEM_TABLE || item.kind == ITEM_VIEW)
                schema = cat->relations.at[item.index].schema;
            if (schema >= 0) add_edge(b, b->schema_item[schema], it);
            if (item.kind == ITEM_FUNCTION || item.kind == ITEM_TYPE)
                for (int32_t k = 0; k < cat->extensions.count; k++)
                    add_edge(b, b->extension_item[k], it);
            break;
        }
        }
    }
}

// A binary heap of items by rank, its slot k at top[-k]: it grows down from the end of the
// order, whose room past the items written it never reaches (see topological_order).
void heap_push(int32_t *top, int32_t *n, int32_t v, const int32_t *rank) {
    int32_t i = (*n)++;
    top[-i] = v;
    while (i > 0) {
        int32_t up = (i - 1) / 2;
        if (rank[top[-up]] <= rank[top[-i]]) break;
        int32_t t = top[-up];
        top[-up] = top[-i];
        top[-i] = t;
        i = up;
    }
}

int32_t heap_pop(int32_t *top, int32_t *n, const int32_t *rank) {
    int32_t first = top[0];
    top[0] = top[-(--*n)];
    for (int32_t i = 0;;) {
        int32_t l = 2 * i + 1, r = l + 1, m = i;
        if (l < *n && rank[top[-l]] < rank[top[-m]]) m = l;
        if (r < *n && rank[top[-r]] < rank[top[-m]]) m = r;
        if (m == i) break;
        int32_t t = top[-m];
        top[-m] = top[-i];
        top[-i] = t;
        i = m;
    }
    return first;
}

// Kahn's sort, the ranking choosing among the items that are ready. A cycle (which pg_depend
// does not forbid between the objects of different items) is broken at its first item in the
// ranking, so the sort always ends. The edges' starts are read once, into the lists, whose
// links take their room: nothing reads them after. An item is ready once and written once, so
// the ready ones and those written never outnumber the items: the heap takes the order's end.
// A written item's in-degree is DONE, which the edges it still has in never bring to 0.
int topological_order(builder *b, const int32_t *rank_of, const int32_t *by_rank) {
    dump_plan *p = b->plan;
    const int32_t n = p->count;
    const edge_list *e = &b->edges;
    const int32_t DONE = INT32_MIN / 2;
    int32_t *indegree = static_cast<int32_t *>(calloc(size_t(n) + 1, sizeof(int32_t)));
    int32_t *first = static_cast<int32_t *>(calloc(size_t(n) + 1, sizeof(int32_t)));
    int32_t *next = e->from;
    int32_t *heap = p->order + (n > 0 ? n - 1 : 0);
    int rc = -1;
    if (indegree && first) {
        // Adjacency as linked lists through next[], headed by first[] (1-based, 0 ends).
        for (int32_t k = 0; k < e->count; k++) {
            const int32_t from = e->from[k];
            if (from < 0) continue;  // a cycle broken here
            next[k] = first[from];
            first[from] = k + 1;
            indegree[e->to[k]]++;
        }
        int32_t heap_n = 0, written = 0, scan = 0;
        for (int32_t i = 0; i < n; i++)
            if (indegree[i] == 0) heap_push(heap, &heap_n, i, rank_of);
        while (written < n) {
            int32_t it;
            if (heap_n > 0) {
                it = heap_pop(heap, &heap_n, rank_of);
            } else {
                while (indegree[by_rank[scan]] < 0) scan++;
                it = by_rank[scan];
            }
            indegree[it] = DONE;
            p->order[written++] = it;
            for (int32_t k = first[it]; k; k = next[k - 1]) {
                int32_t to = e->to[k - 1];
                if (--indegree[to] == 0) heap_push(heap, &heap_n, to, rank_of);
            }
        }
        rc = 0;
    }
    free(indegree);
    free(first);
    return rc;
}

// Materialized views are refreshed in the order their definitions were written, which puts
// each after those its query reads.
void order_refreshes(builder *b) {
    dump_plan *p = b->plan;
    int32_t *view_pos = static_cast<int32_t *>(malloc((size_t(p->count) + 1) * sizeof(int32_t)));
    if (!view_pos) {
        b->failed = true;
        return;
    }
    for (int32_t i = 0; i < p->count; i++) view_pos[p->order[i]] = i;
    // An insertion sort over the refresh slots: there are few.
    for (int32_t i = 0; i < p->count; i++) {
        if (p->items[p->order[i]].kind != ITEM_REFRESH) continue;
        for (int32_t j = i + 1; j < p->count; j++) {
            if (p->items[p->order[j]].kind != ITEM_REFRESH) continue;
            int32_t vi = view_pos[b->relation_item[p->items[p->order[i]].index]];
            int32_t vj = view_pos[b->relation_item[p->items[p->order[j]].index]];
            if (vj < vi) {
                int32_t t = p->order[i];
                p->order[i] = p->order[j];
                p->order[j] = t;
            }
        }
    }
    free(view_pos);
}

// Tarjan's strongly connected components of the item graph, without recursion: comp[i] is the
// component of item i. 0, or -1 when memory runs out.
int components(const builder *b, int32_t *comp) {
    const int32_t n = b->plan->count;
    const edge_list *e = &b->edges;
    int32_t *first = static_cast<int32_t *>(calloc(size_t(n) + 1, sizeof(int32_t)));
    int32_t *next = static_cast<int32_t *>(malloc((size_t(e->count) + 1) * sizeof(int32_t)));
    int32_t *index = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    int32_t *low = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    int32_t *stack = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    int32_t *calls = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    int32_t *cursor = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    bool *on_stack = static_cast<bool *>(calloc(size_t(n) + 1, sizeof(bool)));
    int rc = -1;
    if (first && next && index && low && stack && calls && cursor && on_stack) {
        for (int32_t k = 0; k < e->count; k++) {
            if (e->from[k] < 0) continue;
            next[k] = first[e->from[k]];
            first[e->from[k]] = k + 1;
        }
        for (int32_t i = 0; i < n; i++) index[i] = -1;
        int32_t counter = 0, top = 0, depth = 0, ncomp = 0;
        for (int32_t root = 0; root < n; root++) {
            if (index[root] >= 0) continue;
            calls[depth++] = root;
            index[root] = low[root] = counter++;
            stack[top++] = root;
            on_stack[root] = true;
            cursor[root] = first[root];
            while (depth > 0) {
                int32_t v = calls[depth - 1];
                if (cursor[v]) {
                    int32_t k = cursor[v] - 1;
                    cursor[v] = next[k];
                    int32_t w = e->to[k];
                    if (index[w] < 0) {
                        index[w] = low[w] = counter++;
                        stack[top++] = w;
                        on_stack[w] = true;
                        cursor[w] = first[w];
                        calls[depth++] = w;
                    } else if (on_stack[w] && index[w] < low[v]) {
                        low[v] = index[w];
                    }
                    continue;
                }
                depth--;
                if (depth > 0 && low[v] < low[calls[depth - 1]]) low[calls[depth - 1]] = low[v];
                if (low[v] != index[v]) continue;
                int32_t w;
                do {
                    w = stack[--top];
                    on_stack[w] = false;
                    comp[w] = ncomp;
                } while (w != v);
                ncomp++;
            }
        }
        rc = 0;
    }
    free(first);
    free(next);
    free(index);
    free(low);
    free(stack);
    free(calls);
    free(cursor);
    free(on_stack);
    return rc;
}

// A column default that calls a function which itself needs the table (a body that reads it)
// closes a cycle: the default is left out of CREATE TABLE and set once both exist.
void break_default_cycles(builder *b) {
    dump_plan *p = b->plan;
    if (b->edges.default_count == 0) return;
    int32_t *comp = static_cast<int32_t *>(malloc((size_t(p->count) + 1) * sizeof(int32_t)));
    p->deferred_default =
        static_cast<bool *>(calloc(size_t(b->cat->columns.count) + 1, sizeof(bool)));
    if (!comp || !p->deferred_default || components(b, comp) != 0) {
        free(comp);
        b->failed = true;
        return;
    }
    // The pairs are read by position: the edges added below may move them.
    const int32_t defaults = b->edges.default_count;
    for (int32_t d = 0; d < defaults && !b->failed; d++) {
        int32_t k = b->edges.defaults[2 * d], column = b->edges.defaults[2 * d + 1];
        int32_t from = b->edges.from[k], to = b->edges.to[k];
        if (from < 0 || comp[from] != comp[to]) continue;
        b->edges.from[k] = -1;
        if (p->deferred_default[column]) continue;
        p->deferred_default[column] = true;
        int32_t it = add_item(b, ITEM_DEFAULT, column);
        add_edge(b, to, it);
        add_edge(b, from, it);
    }
    free(comp);
}

struct part_ref {
    int32_t relation, order, index;
    cat_str name;
};

bool part_before(const catalog *cat, const part_ref &x, const part_ref &y) {
    if (x.relation != y.relation) return x.relation < y.relation;
    if (x.order != y.order) return x.order < y.order;
    if (x.name != y.name) {
        int c = strcmp(cat_text(cat, x.name), cat_text(cat, y.name));
        if (c) return c < 0;
    }
    return x.index < y.index;
}

// Sorts the refs and stores them as runs per relation; duplicates (the same index twice in a
// relation) are kept once.
void store_runs(builder *b, part_ref *refs, int32_t n, int32_t **first, int32_t **count,
                int32_t **list) {
    const int32_t relations = b->cat->relations.count;
    *first = static_cast<int32_t *>(calloc(size_t(relations) + 1, sizeof(int32_t)));
    *count = static_cast<int32_t *>(calloc(size_t(relations) + 1, sizeof(int32_t)));
    *list = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    if (!*first || !*count || !*list) {
        b->failed = true;
        return;
    }
    const catalog *cat = b->cat;
    std::sort(refs, refs + n,
              [cat](const part_ref &x, const part_ref &y) { return part_before(cat, x, y); });
    int32_t stored = 0;
    for (int32_t i = 0; i < n; i++) {
        int32_t r = refs[i].relation;
        bool seen = false;
        for (int32_t k = (*first)[r]; k < stored && (*count)[r] > 0; k++)
            seen = seen || (*list)[k] == refs[i].index;
        if (seen) continue;
        if ((*count)[r] == 0) (*first)[r] = stored;
        (*list)[stored++] = refs[i].index;
        (*count)[r]++;
    }
}

// The parts that a table's own section writes: its inline constraints and its sequences.
void index_table_parts(builder *b) {
    const catalog *cat = b->cat;
    dump_plan *p = b->plan;
    int32_t n = cat->constraints.count > cat->deps.count ? cat->constraints.count : cat->deps.count;
    part_ref *refs = static_cast<part_ref *>(malloc((size_t(n) + 1) * sizeof *refs));
    if (!refs) {
        b->failed = true;
        return;
    }
    int32_t used = 0;
    for (int32_t i = 0; i < cat->constraints.count; i++) {
        const cat_constraint *c = &cat->constraints.at[i];
        int32_t r = c->type_oid ? -1 : relation_index(cat, c->rel_oid);
        if (r < 0 || !p->dumped[r] || !constraint_inline(&cat->relations.at[r], c)) continue;
        refs[used++] = part_ref{r, c->kind == 'p' ? 0 : 1, i, c->name};
    }
    store_runs(b, refs, used, &p->constraint_first, &p->constraint_count, &p->constraint_list);
    used = 0;
    for (int32_t i = 0; !b->failed && i < cat->deps.count; i++) {
        const cat_dep *d = &cat->deps.at[i];
        if (d->classid != CLASS_ATTRDEF || d->refclassid != CLASS_REL) continue;
        int32_t seq = cat_map_get(&cat->sequence_map, d->refobjid);
        int32_t col = column_of_attrdef(cat, d->objid);
        if (seq < 0 || col < 0) continue;
        int32_t r = relation_of_column(cat, col);
        if (r < 0 || p->sequence_home[seq] != r) continue;
        refs[used++] = part_ref{r, cat->columns.at[col].attnum, seq, cat->sequences.at[seq].name};
    }
    if (!b->failed) store_runs(b, refs, used, &p->home_first, &p->home_count, &p->home_list);
    free(refs);
}

// The triggers whose state a rows-only script with disable_triggers sets again after its rows.
void index_trigger_states(builder *b) {
    const catalog *cat = b->cat;
    dump_plan *p = b->plan;
    const dump_config *cfg = &b->s->config;
    if (cfg->include_schema || !cfg->include_data || !cfg->disable_triggers) return;
    part_ref *refs =
        static_cast<part_ref *>(malloc((size_t(cat->triggers.count) + 1) * sizeof *refs));
    if (!refs) {
        b->failed = true;
        return;
    }
    int32_t used = 0;
    for (int32_t i = 0; i < cat->triggers.count; i++) {
        const cat_trigger *t = &cat->triggers.at[i];
        int32_t r = relation_index(cat, t->rel_oid);
        if (r >= 0 && p->dumped[r] && t->enabled != 'O') refs[used++] = part_ref{r, 0, i, t->name};
    }
    store_runs(b, refs, used, &p->state_first, &p->state_count, &p->state_list);
    free(refs);
}

void drop_lookups(builder *b) {
    for (int32_t **t :
         {&b->type_item, &b->function_item, &b->sequence_item, &b->constraint_item, &b->index_item,
          &b->trigger_item, &b->rule_item, &b->policy_item, &b->statistics_item,
          &b->extension_item, &b->schema_item, &b->index_constraint}) {
        free(*t);
        *t = nullptr;
    }
}

// Moves the list's last count records to its start and gives the rest of its room back; should
// the smaller block not be had, the larger one serves as well.
template <typename T>
void keep_last(cat_list<T> *l, int32_t count) {
    memmove(l->at, l->at + (l->count - count), size_t(count) * sizeof(T));
    l->count = count;
    if (void *less = realloc(l->at, size_t(count) * sizeof(T))) {
        l->at = static_cast<T *>(less);
        l->cap = count;
    }
}

// The edges of the dependencies, in their order. The part already drawn is given back in steps,
// so that the edges grow into the room the dependencies leave.
void draw_dependencies(builder *b, catalog *cat) {
    enum { STEP = 8192 };
    while (cat->deps.count > 0) {
        const int32_t n = cat->deps.count < STEP ? cat->deps.count : STEP;
        for (int32_t i = 0; i < n; i++) {
            const cat_dep *d = &cat->deps.at[i];
                int32_t column = d->classid == CLASS_ATTRDEF && d->refclassid == CLASS_PROC
                                 ? column_of_attrdef(cat, d->objid)
                                 : -1;
            add_edge(b, item_of(b, d->refclassid, d->refobjid), item_of(b, d->classid, d->objid),
                     column);
        }
        if (cat->deps.count == n) break;
        keep_last(&cat->deps, cat->deps.count - n);
    }
}

void builder_free(builder *b) {
    for (int32_t *t :
         {b->relation_item, b->type_item, b->function_item, b->sequence_item, b->constraint_item,
          b->index_item, b->trigger_item, b->rule_item, b->policy_item, b->statistics_item,
          b->extension_item, b->schema_item, b->index_constraint})
        free(t);
    free(b->edges.from);
    free(b->edges.to);
    free(b->edges.defaults);
}

}  // namespace

int plan_build(dump_session *s, catalog *cat, dump_plan *plan) {
    builder b{};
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
    int32_t *rank_of = nullptr, *by_rank = nullptr;
    if (!b.failed) add_items(&b);
    if (!b.failed) {
        assign_sequence_homes(&b);
        add_sequence_items(&b);
    }
    if (!b.failed) index_table_parts(&b);
    if (!b.failed) index_trigger_states(&b);
    if (!b.failed) add_comments(&b);
    if (!b.failed) {
        draw_dependencies(&b, cat);
        add_implied_edges(&b);
    }
    // What the dependencies say is in the edges now, and nothing after the plan reads them.
    free(cat->deps.at);
    cat->deps = cat_list<cat_dep>{};
    if (!b.failed) break_default_cycles(&b);
    // Every edge is drawn: only the refreshes still look an item up, by its relation.
    drop_lookups(&b);
    // The lookups, the dependencies and the parts' sorting room were freed between blocks still
    // held: given back to the system here, the sort's arrays are the peak without them.
    heap_give_back();
    if (!b.failed) {
        // The ranking of every item.
        by_rank = static_cast<int32_t *>(malloc((size_t(plan->count) + 1) * sizeof(int32_t)));
        rank_of = static_cast<int32_t *>(malloc((size_t(plan->count) + 1) * sizeof(int32_t)));
        plan->order = static_cast<int32_t *>(malloc((size_t(plan->count) + 1) * sizeof(int32_t)));
        if (!by_rank || !rank_of || !plan->order) b.failed = true;
    }
    if (!b.failed) {
        rank_items(&b, by_rank, rank_of);
        if (topological_order(&b, rank_of, by_rank) != 0) b.failed = true;
    }
    if (!b.failed) order_refreshes(&b);
    free(by_rank);
    free(rank_of);
    builder_free(&b);
    if (b.failed) {
        plan_free(plan);
        worker_fail(s, "out of memory");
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
    *plan = dump_plan{};
}
