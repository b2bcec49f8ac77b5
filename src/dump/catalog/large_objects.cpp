// The database's large objects: each one's OID, owner, access list and comment, in OID order.
// Their bytes are not read here: the script's data block reads them object by object as it
// writes them, inside the same snapshot.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char LARGE_OBJECT_QUERY[] =
    "SELECT m.oid, pg_catalog.pg_get_userbyid(m.lomowner), m.lomacl::pg_catalog.text, " COMMENT_OF(
        "m.oid", "2613", "0") " FROM pg_catalog.pg_largeobject_metadata m ORDER BY m.oid";

int large_object_row(reader *r, const pg_value *v) {
    cat_large_object *x = cat_push(&r->cat->large_object_list);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->owner = text_of(r, v[1]);
    x->acl = text_of(r, v[2]);
    x->comment = text_of(r, v[3]);
    return 0;
}

}  // namespace

int read_large_objects(reader *r) { return run_rows(r, LARGE_OBJECT_QUERY, 4, large_object_row); }

}  // namespace catalog_read
