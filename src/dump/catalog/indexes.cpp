// The indexes of the relations read: the server's CREATE INDEX text of each that no constraint
// writes, whether it clusters its table or is its replica identity, the partitioned table's index
// a partition's attaches to, and its comment.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

// A key's, unique constraint's or exclusion's index is written by its constraint: the server
// need not print it.
const char INDEX_QUERY[] =
    "SELECT i.indexrelid, i.indrelid, c.relname, CASE WHEN NOT i.of_constraint THEN "
    "pg_catalog.pg_get_indexdef(i.indexrelid) END, i.indisclustered, i.indisreplident, (SELECT "
    "h.inhparent FROM pg_catalog.pg_inherits h WHERE h.inhrelid = i.indexrelid), i.of_constraint, "
    COMMENT_OF("i.indexrelid", "1259", "0") " FROM (SELECT x.indexrelid, x.indrelid, "
    "x.indisclustered, x.indisreplident, (x.indexrelid, x.indrelid) IN (SELECT co.conindid, "
    "co.conrelid FROM pg_catalog.pg_constraint co WHERE co.contype IN ('p', 'u', 'x')) AS "
    "of_constraint FROM pg_catalog.pg_index x WHERE x.indrelid  IN @R) i JOIN "
    "pg_catalog.pg_class c ON c.oid = i.indexrelid";

int index_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_index *x = cat_push(&cat->indexes);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->rel_oid = oid_of(v[1]);
    x->name = text_of(r, v[2]);
    x->def = text_of(r, v[3]);
    x->clustered = flag_of(v[4]);
    x->replident = flag_of(v[5]);
    x->parent_oid = oid_of(v[6]);
    x->of_constraint = flag_of(v[7]);
    x->comment = text_of(r, v[8]);
    return cat_map_put(&cat->index_map, x->oid, cat->indexes.count - 1);
}

int index_query(reader *r) { return run_built(r, INDEX_QUERY, 9, index_row); }

}  // namespace

// In as many parts as the columns: a table has about as many indexes.
int read_indexes(reader *r) { return read_in_parts(r, index_query, BY_RELATION, 8); }

}  // namespace catalog_read
