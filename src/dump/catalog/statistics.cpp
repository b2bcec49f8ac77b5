// The extended statistics of the relations read: the server's CREATE STATISTICS text and the
// statistics target where one is set.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char STATISTICS_QUERY_HEAD[] =
    "SELECT s.oid, s.stxrelid, s.stxnamespace, s.stxname, "
    "pg_catalog.pg_get_statisticsobjdef(s.oid), ";
// A NULL target, meaning none is set, becomes -1, the value the other variant gives for a server
// without the column, so the row code need not tell them apart.
const char STATISTICS_QUERY_TARGET[] = "COALESCE(s.stxstattarget, -1), ";
const char STATISTICS_QUERY_NO_TARGET[] = "-1, ";
const char STATISTICS_QUERY_TAIL[] =
    COMMENT_OF("s.oid", "3381", "0") ", " OWNER_OF("s.stxowner") " "
    "FROM pg_catalog.pg_statistic_ext s "
    "WHERE s.stxrelid  IN @R";

// The indexes into v follow the select list across the joined pieces: v[0] to v[4] from the head,
// v[5] the target, v[6] and v[7] the tail's comment and owner.
int statistics_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_statistics *x = cat_push(&cat->statistics);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->rel_oid = oid_of(v[1]);
    x->schema = schema_of(cat, oid_of(v[2]));
    x->name = text_of(r, v[3]);
    x->def = text_of(r, v[4]);
    x->target = int32_t(int_of(v[5]));
    x->comment = text_of(r, v[6]);
    x->owner = text_of(r, v[7]);
    return cat_map_put(&cat->statistics_map, x->oid, cat->statistics.count - 1);
}

}  // namespace

int read_statistics(reader *r) {
    // The stxstattarget column exists from server 13 on; naming it on an older one would fail the
    // query.
    const bool v13 = r->cat->server_major >= 13;
    return run_joined(r, STATISTICS_QUERY_HEAD,
                      v13 ? STATISTICS_QUERY_TARGET : STATISTICS_QUERY_NO_TARGET,
                      STATISTICS_QUERY_TAIL, 8, statistics_row);
}

}  // namespace catalog_read
