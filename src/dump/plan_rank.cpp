// The ranking of the plan's items: by kind, then by a key made from the objects an item writes
// (schema, name, owner, ...), computed as the sort compares two items, so that no item holds
// one. The graph's sort takes the ready item first in it.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dump/plan_internal.h"

namespace {

// What ranks an item among those of its kind, made from its objects as the sort compares it.
struct item_key {
    cat_str schema, name, owner, extra;
    int32_t pos;   // a given table's place in the list, or 0
    uint32_t oid;  // the last tie-break
};

cat_str schema_name(const catalog *cat, int32_t schema) {
    return schema >= 0 ? cat->schemas.at[schema].name : 0;
}

item_key key_of(const catalog *cat, int32_t schema, cat_str name, cat_str owner = 0,
                cat_str extra = 0, uint32_t oid = 0) {
    return item_key{schema_name(cat, schema), name, owner, extra, 0, oid};
}

// The OID of the relation that an item's key names through a part of it (an index, a
// constraint, a trigger, ...), or 0 for keys that name their own object.
// A security label ranks as a comment on its object would.
plan_item as_comment(const catalog *cat, const plan_item &it) {
    if (it.kind != ITEM_SECURITY_LABEL) return it;
    return plan_item{ITEM_COMMENT, it.target, cat->security_labels.at[it.index].object};
}

uint32_t key_relation_oid(const catalog *cat, const plan_item &label_or_item) {
    const plan_item it = as_comment(cat, label_or_item);
    const int32_t i = it.index;
    const bool comment = it.kind == ITEM_COMMENT || it.kind == ITEM_ACL;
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
item_key key_for(const catalog *cat, const plan_item &label_or_item, int32_t rel) {
    const plan_item it = as_comment(cat, label_or_item);
    const int32_t i = it.index;
    // Privileges rank as comments do, by their object.
    const bool comment = it.kind == ITEM_COMMENT || it.kind == ITEM_ACL;
    const cat_relation *owner = rel >= 0 ? &cat->relations.at[rel] : nullptr;
    if (comment ? it.target == ON_SCHEMA : it.kind == ITEM_SCHEMA)
        return key_of(cat, i, cat->schemas.at[i].name);
    if (comment ? it.target == ON_COLLATION : it.kind == ITEM_COLLATION)
        return key_of(cat, cat->collations.at[i].schema, cat->collations.at[i].name);
    if (comment ? it.target == ON_ACCESS_METHOD : it.kind == ITEM_ACCESS_METHOD)
        return key_of(cat, -1, cat->access_methods.at[i].name);
    if (comment ? it.target == ON_CAST : it.kind == ITEM_CAST)
        return key_of(cat, -1, cat->casts.at[i].source, 0, cat->casts.at[i].target);
    if (comment ? it.target == ON_TRANSFORM : it.kind == ITEM_TRANSFORM)
        return key_of(cat, -1, cat->transforms.at[i].type, 0, cat->transforms.at[i].language);
    if (comment ? it.target == ON_CONVERSION : it.kind == ITEM_CONVERSION)
        return key_of(cat, cat->conversions.at[i].schema, cat->conversions.at[i].name);
    if (comment ? it.target == ON_EXTENSION : it.kind == ITEM_EXTENSION)
        return key_of(cat, cat->extensions.at[i].schema, cat->extensions.at[i].name);
    if (comment ? it.target == ON_TYPE : it.kind == ITEM_TYPE || it.kind == ITEM_SHELL_TYPE)
        return key_of(cat, cat->types.at[i].schema, cat->types.at[i].name);
    if (comment ? it.target == ON_FUNCTION : it.kind == ITEM_FUNCTION) {
        const cat_function *f = &cat->functions.at[i];
        return key_of(cat, f->schema, f->name, 0, f->identity, f->oid);
    }
    if (comment ? it.target == ON_DEFINITION : it.kind == ITEM_DEFINITION) {
        // By kind first: a family before its classes, a template before its dictionaries.
        const cat_definition *x = &cat->definitions.at[i];
        item_key k = key_of(cat, x->schema, x->name, 0, x->signature, x->oid);
        k.pos = x->kind;
        return k;
    }
    if (comment ? it.target == ON_EVENT_TRIGGER : it.kind == ITEM_EVENT_TRIGGER)
        return key_of(cat, -1, cat->event_triggers.at[i].name);
    if (comment ? it.target == ON_FDW : it.kind == ITEM_FDW)
        return key_of(cat, -1, cat->fdws.at[i].name);
    if (comment ? it.target == ON_SERVER : it.kind == ITEM_SERVER)
        return key_of(cat, -1, cat->servers.at[i].name);
    if (it.kind == ITEM_USER_MAPPING) {
        const cat_user_mapping *m = &cat->user_mappings.at[i];
        const int32_t sv = cat_server_index(cat, m->server_oid);
        return key_of(cat, -1, sv >= 0 ? cat->servers.at[sv].name : 0, m->role);
    }
    if (comment ? it.target == ON_PUBLICATION : it.kind == ITEM_PUBLICATION)
        return key_of(cat, -1, cat->publications.at[i].name);
    if (comment ? it.target == ON_SUBSCRIPTION : it.kind == ITEM_SUBSCRIPTION)
        return key_of(cat, -1, cat->subscriptions.at[i].name);
    if (it.kind == ITEM_PUBLICATION_MEMBER) {
        // By the table's or schema's name, then the publication's.
        const cat_publication_member *m = &cat->publication_members.at[i];
        const cat_relation *r = m->rel_oid ? cat_relation_of(cat, m->rel_oid) : nullptr;
        cat_str pub = 0;
        for (int32_t k = 0; k < cat->publications.count; k++)
            if (cat->publications.at[k].oid == m->pub_oid) pub = cat->publications.at[k].name;
        return key_of(cat, r ? r->schema : m->schema, r ? r->name : 0, pub);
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
    if (it.kind == ITEM_EXTENSION_ROWS)
        return key_of(cat, cat->extension_configs.at[i].schema,
                      cat->extension_configs.at[i].name);
    if (it.kind == ITEM_SETTINGS || it.kind == ITEM_DATABASE || it.kind == ITEM_LARGE_OBJECT_DATA)
        return item_key{0, 0, 0, 0, 0, 0};
    if (comment ? it.target == ON_LARGE_OBJECT : it.kind == ITEM_LARGE_OBJECT)
        return item_key{0, 0, 0, 0, 0, cat->large_object_list.at[i].oid};
    if (it.kind == ITEM_DEFAULT_ACL) {
        const cat_default_acl *d = &cat->default_acls.at[i];
        return key_of(cat, d->schema, d->role, 0, 0, uint32_t(uint8_t(d->objtype)));
    }
    // Tables, views, their refreshes and what follows a table's rows; comments on relations.
    const cat_relation *r = &cat->relations.at[i];
    // Given tables in the order of their patterns, those of one pattern by name.
    item_key k = key_of(cat, r->schema, r->name);
    if (it.kind == ITEM_TABLE && r->list_pos >= 0) k.pos = r->list_pos;
    return k;
}

}  // namespace

bool ranks_before(const plan_builder *bl, const int32_t *rel_of, int32_t x, int32_t y) {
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

int rank_items(const plan_builder *b, int32_t *rank) {
    const int32_t n = b->plan->count;
    int32_t *by_rank = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    // The relation each item's key names, looked up once rather than at every comparison.
    int32_t *rel_of = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    int rc = -1;
    if (by_rank && rel_of) {
        for (int32_t i = 0; i < n; i++) {
            by_rank[i] = i;
            uint32_t oid = key_relation_oid(b->cat, b->plan->items[i]);
            rel_of[i] = oid ? relation_index(b->cat, oid) : -1;
        }
        std::sort(by_rank, by_rank + n,
                  [b, rel_of](int32_t x, int32_t y) { return ranks_before(b, rel_of, x, y); });
        for (int32_t i = 0; i < n; i++) rank[by_rank[i]] = i;
        rc = 0;
    }
    free(by_rank);
    free(rel_of);
    return rc;
}

void order_refreshes(plan_builder *b) {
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
