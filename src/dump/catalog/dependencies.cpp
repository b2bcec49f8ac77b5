// The dependencies between the database's own objects that order the plan, from pg_depend, less
// those that tie a part of a table to the table itself where the table's own item writes both.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

// Dependencies between objects of the database's own (OIDs from 16384 on), of the kinds that
// order the plan; the plan drops those whose ends it does not write.
const char DEPEND_QUERY[] =
    "SELECT d.classid, d.objid, d.refclassid, d.refobjid FROM pg_catalog.pg_depend d WHERE "
    "d.deptype IN ('n', 'a') AND d.objid >= 16384 AND d.refobjid >= 16384 AND d.classid IN "
    "(1247, 1255, 1259, 2601, 2604, 2606, 2618, 2620, 3256, 3381, 2616, 2617, 2753, 3600, 3601, "
    "3602, 3764) AND d.refclassid IN (1247, 1255, 1259, 2601, 2606, 3456, 2616, 2617, 2753, "
    "3600, 3601, 3602, 3764)";

// Whether a dependency ties a part of a table to the table itself where that part is always
// written with the table: a column's default, a key's constraint or index. The plan would find
// both ends in the table's own item and draw no edge, so such rows (a third of a plain
// database's) are not kept.
bool within_table(const catalog *cat, uint32_t classid, uint32_t objid, uint32_t refclassid,
                  uint32_t refobjid) {
    if (refclassid != CLASS_REL) return false;
    int32_t i;
    if (classid == CLASS_ATTRDEF && (i = cat_map_get(&cat->attrdef_map, objid)) >= 0)
        return cat->columns.at[i].rel_oid == refobjid;
    if (classid == CLASS_CONSTRAINT && (i = cat_map_get(&cat->constraint_map, objid)) >= 0) {
        const cat_constraint *c = &cat->constraints.at[i];
        return !c->type_oid && c->rel_oid == refobjid &&
               (c->kind == 'p' || c->kind == 'u' || c->kind == 'x');
    }
    // An index of a key is written by its constraint, and so with the table.
    if (classid == CLASS_REL && (i = cat_map_get(&cat->index_map, objid)) >= 0)
        return cat->indexes.at[i].of_constraint && cat->indexes.at[i].rel_oid == refobjid;
    return false;
}

int dep_row(reader *r, const pg_value *v) {
    const uint32_t classid = oid_of(v[0]), refclassid = oid_of(v[2]);
    if (within_table(r->cat, classid, oid_of(v[1]), refclassid, oid_of(v[3]))) return 0;
    cat_dep *d = cat_push(&r->cat->deps);
    if (!d) return -1;
    *d = cat_dep{classid, oid_of(v[1]), refclassid, oid_of(v[3])};
    return 0;
}

}  // namespace

int read_dependencies(reader *r) { return run_rows(r, DEPEND_QUERY, 4, dep_row); }

}  // namespace catalog_read
