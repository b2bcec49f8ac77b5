// The encoding conversions of the selected schemas (an extension's aside): the two encodings by
// name, the function, whether it is the default for the pair, and the owner.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char CONVERSION_QUERY[] =
    "SELECT c.oid, c.connamespace, c.conname, pg_catalog.pg_get_userbyid(c.conowner), "
    "pg_catalog.pg_encoding_to_char(c.conforencoding), "
    "pg_catalog.pg_encoding_to_char(c.contoencoding), "
    UNLESS_EXTENSION_MEMBER("1255", "c.conproc::pg_catalog.oid") ", "
    "c.conproc::pg_catalog.regproc::pg_catalog.text, c.condefault, "
    COMMENT_OF("c.oid", "2607", "0") " FROM pg_catalog.pg_conversion c WHERE c.connamespace = "
    "ANY(@S) AND" NOT_EXTENSION_MEMBER("2607", "c.oid");

int conversion_row(reader *r, const pg_value *v) {
    cat_conversion *x = cat_push(&r->cat->conversions);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->schema = schema_of(r->cat, oid_of(v[1]));
    x->name = text_of(r, v[2]);
    x->owner = text_of(r, v[3]);
    x->from_encoding = text_of(r, v[4]);
    x->to_encoding = text_of(r, v[5]);
    x->function_oid = oid_of(v[6]);
    x->function = text_of(r, v[7]);
    x->is_default = flag_of(v[8]);
    x->comment = text_of(r, v[9]);
    return 0;
}

}  // namespace

int read_conversions(reader *r) { return run_built(r, CONVERSION_QUERY, 10, conversion_row); }

}  // namespace catalog_read
