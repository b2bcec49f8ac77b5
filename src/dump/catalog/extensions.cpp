// The extensions of the database (plpgsql, always there, aside), with their schema and comment;
// their member objects are left out by every other kind's query.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char EXTENSION_QUERY[] =
    "SELECT e.oid, e.extname, e.extnamespace, pg_catalog.obj_description(e.oid, 'pg_extension') "
    "FROM pg_catalog.pg_extension e WHERE e.extname <> 'plpgsql'";

int extension_row(reader *r, const pg_value *v) {
    cat_extension *e = cat_push(&r->cat->extensions);
    if (!e) return -1;
    e->oid = oid_of(v[0]);
    e->name = text_of(r, v[1]);
    e->schema = schema_of(r->cat, oid_of(v[2]));
    e->comment = text_of(r, v[3]);
    return 0;
}

}  // namespace

int read_extensions(reader *r) { return run_rows(r, EXTENSION_QUERY, 4, extension_row); }

}  // namespace catalog_read
