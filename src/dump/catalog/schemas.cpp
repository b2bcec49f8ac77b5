// The schemas: every one of the database, with its comment and the count of its tables (for the
// note on what was left out), and the count of large objects, read in the same query.
#include "dump/catalog/read.h"

#include <cstring>

namespace catalog_read {

namespace {

const char SCHEMA_QUERY[] =
    "SELECT n.oid, n.nspname, pg_catalog.obj_description(n.oid, 'pg_namespace'), "
    "COALESCE(t.tables, 0), (SELECT pg_catalog.count(*) FROM pg_catalog.pg_largeobject_metadata), "
    OWNER_OF("n.nspowner") ", n.nspacl "
    "FROM pg_catalog.pg_namespace n LEFT JOIN (SELECT c.relnamespace, pg_catalog.count(*) AS "
    "tables FROM pg_catalog.pg_class c WHERE c.relkind IN ('r', 'p') GROUP BY 1) t ON "
    "t.relnamespace = n.oid ORDER BY n.nspname";

int schema_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_schema *sc = cat_push(&cat->schemas);
    if (!sc) return -1;
    sc->oid = oid_of(v[0]);
    sc->name = text_of(r, v[1]);
    sc->comment = text_of(r, v[2]);
    sc->tables = int32_t(int_of(v[3]));
    cat->large_objects = int_of(v[4]);
    sc->owner = text_of(r, v[5]);
    sc->acl = text_of(r, v[6]);
    const char *name = cat_text(cat, sc->name);
    sc->system = schema_is_system(name);
    sc->is_public = strcmp(name, "public") == 0;
    return cat_map_put(&cat->schema_map, sc->oid, cat->schemas.count - 1);
}

}  // namespace

int read_schemas(reader *r) { return run_rows(r, SCHEMA_QUERY, 7, schema_row); }

}  // namespace catalog_read
