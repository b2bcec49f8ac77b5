// The security labels on the objects the model holds (schemas, types, functions, relations,
// sequences, columns, event triggers, publications, and from the shared catalog subscriptions),
// each resolved to the object as COMMENT ON names it; one on an object the model lacks is left
// out. Read after every kind it can name.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char SECURITY_LABEL_QUERY[] =
    "SELECT l.classoid, l.objoid, l.objsubid, l.provider, l.label FROM pg_catalog.pg_seclabel l "
    "WHERE l.objoid >= 16384 UNION ALL SELECT l.classoid, l.objoid, 0, l.provider, l.label FROM "
    "pg_catalog.pg_shseclabel l WHERE l.classoid = 6100 ORDER BY 1, 2, 3, 4";

// The index of the record with that OID, or -1: kinds with few records.
template <typename T>
int32_t find_oid(const cat_list<T> &list, uint32_t oid) {
    for (int32_t i = 0; i < list.count; i++)
        if (list.at[i].oid == oid) return i;
    return -1;
}

// The object a label is on, as COMMENT ON names it: 1 with target and index set, else 0.
int resolve(const catalog *cat, uint32_t classoid, uint32_t oid, int32_t subid, uint8_t *target,
            int32_t *index) {
    int32_t i = -1;
    switch (classoid) {
    case CLASS_REL:
        if ((i = cat_map_get(&cat->sequence_map, oid)) >= 0 && subid == 0) {
            *target = ON_SEQUENCE;
            break;
        }
        // A composite type's relation is labelled through its type.
        if ((i = cat_map_get(&cat->relation_map, oid)) < 0 || cat->relations.at[i].kind == 'c')
            return 0;
        *target = ON_RELATION;
        if (subid > 0) {
            const cat_relation *rel = &cat->relations.at[i];
            for (i = rel->column_count - 1; i >= 0; i--)
                if (cat->columns.at[rel->first_column + i].attnum == subid) break;
            if (i < 0) return 0;
            i += rel->first_column;
            *target = ON_COLUMN;
        }
        break;
    case CLASS_TYPE:
        i = cat_map_get(&cat->type_map, oid);
        if (i >= 0 && cat->types.at[i].oid != oid) i = -1;  // not its array type
        *target = ON_TYPE;
        break;
    case CLASS_PROC:
        i = cat_map_get(&cat->function_map, oid);
        *target = ON_FUNCTION;
        break;
    case CLASS_NAMESPACE:
        i = cat_map_get(&cat->schema_map, oid);
        *target = ON_SCHEMA;
        break;
    case CLASS_EVENT_TRIGGER:
        i = find_oid(cat->event_triggers, oid);
        *target = ON_EVENT_TRIGGER;
        break;
    case CLASS_PUBLICATION:
        i = find_oid(cat->publications, oid);
        *target = ON_PUBLICATION;
        break;
    case CLASS_SUBSCRIPTION:
        i = find_oid(cat->subscriptions, oid);
        *target = ON_SUBSCRIPTION;
        break;
    default: return 0;
    }
    *index = i;
    return i >= 0;
}

int security_label_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    uint8_t target = 0;
    int32_t index = -1;
    if (!resolve(cat, oid_of(v[0]), oid_of(v[1]), int32_t(int_of(v[2])), &target, &index))
        return 0;
    cat_security_label *l = cat_push(&cat->security_labels);
    if (!l) return -1;
    l->target = target;
    l->object = index;
    l->provider = text_of(r, v[3]);
    l->label = text_of(r, v[4]);
    return 0;
}

}  // namespace

int read_security_labels(reader *r) {
    return run_rows(r, SECURITY_LABEL_QUERY, 5, security_label_row);
}

}  // namespace catalog_read
