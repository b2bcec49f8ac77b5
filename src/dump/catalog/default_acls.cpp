// The default privileges (ALTER DEFAULT PRIVILEGES) of the database: those of the selected
// schemas and those of no schema, each with its role, kind of object and ACL as the server
// prints it; which of them a script writes is the plan's choice.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char DEFAULT_ACL_QUERY[] =
    "SELECT " OWNER_OF("d.defaclrole") ", d.defaclnamespace, d.defaclobjtype, d.defaclacl "
    "FROM pg_catalog.pg_default_acl d WHERE d.defaclnamespace = 0 OR d.defaclnamespace = "
    "ANY(@S) ORDER BY 1, 2, 3";

int default_acl_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_default_acl *d = cat_push(&cat->default_acls);
    if (!d) return -1;
    d->role = text_of(r, v[0]);
    const uint32_t schema = oid_of(v[1]);
    d->schema = schema ? schema_of(cat, schema) : -1;
    d->objtype = char_of(v[2]);
    d->acl = text_of(r, v[3]);
    return 0;
}

}  // namespace

int read_default_acls(reader *r) { return run_built(r, DEFAULT_ACL_QUERY, 4, default_acl_row); }

}  // namespace catalog_read
