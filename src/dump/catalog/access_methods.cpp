// The access methods the database defines (an extension's aside): name, type and handler; and
// the access method of each relation read whose is not heap, which its CREATE names. Access
// methods belong to the database, not to a schema, and have no owner.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char ACCESS_METHOD_QUERY[] =
    "SELECT a.oid, a.amname, a.amtype, "
    UNLESS_EXTENSION_MEMBER("1255", "a.amhandler::pg_catalog.oid") ", "
    "a.amhandler::pg_catalog.regproc::pg_catalog.text, " COMMENT_OF("a.oid", "2601", "0")
    " FROM pg_catalog.pg_am a WHERE a.oid >= 16384 AND" NOT_EXTENSION_MEMBER("2601", "a.oid");

int access_method_row(reader *r, const pg_value *v) {
    cat_access_method *x = cat_push(&r->cat->access_methods);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->name = text_of(r, v[1]);
    x->type = char_of(v[2]);
    x->handler_oid = oid_of(v[3]);
    x->handler = text_of(r, v[4]);
    x->comment = text_of(r, v[5]);
    return cat_map_put(&r->cat->access_method_map, x->oid, r->cat->access_methods.count - 1);
}

// heap is every database's default, which CREATE TABLE takes when it names none.
const char RELATION_ACCESS_METHOD_QUERY[] =
    "SELECT c.oid, a.amname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_am a ON a.oid = "
    "c.relam WHERE c.oid IN @R AND a.amname <> 'heap'";

int relation_access_method_row(reader *r, const pg_value *v) {
    const int32_t i = cat_map_get(&r->cat->relation_map, oid_of(v[0]));
    if (i >= 0) r->cat->relations.at[i].access_method = text_of(r, v[1]);
    return 0;
}

}  // namespace

int read_access_methods(reader *r) {
    return run_rows(r, ACCESS_METHOD_QUERY, 6, access_method_row);
}

int read_relation_access_methods(reader *r) {
    return run_built(r, RELATION_ACCESS_METHOD_QUERY, 2, relation_access_method_row);
}

}  // namespace catalog_read
