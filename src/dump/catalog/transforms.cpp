// The transforms the database's own users made (an extension's aside): the type and language,
// and the functions from and to SQL, either of which may be missing. Like casts they belong to
// the database; the plan writes those whose type and functions the script has.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

#define TRANSFORM_FUNC(col)                                                                        \
    "CASE WHEN t." col " <> 0 THEN t." col "::pg_catalog.regprocedure::pg_catalog.text END"

const char TRANSFORM_QUERY[] =
    "SELECT t.oid, " UNLESS_EXTENSION_MEMBER("1247", "t.trftype") ", "
    UNLESS_EXTENSION_MEMBER("1255", "t.trffromsql::pg_catalog.oid") ", "
    UNLESS_EXTENSION_MEMBER("1255", "t.trftosql::pg_catalog.oid") ", "
    "pg_catalog.format_type(t.trftype, NULL), "
    "l.lanname, " TRANSFORM_FUNC("trffromsql") ", " TRANSFORM_FUNC("trftosql") ", "
    COMMENT_OF("t.oid", "3576", "0") " FROM pg_catalog.pg_transform t JOIN "
    "pg_catalog.pg_language l ON l.oid = t.trflang WHERE t.oid >= 16384 AND"
    NOT_EXTENSION_MEMBER("3576", "t.oid");

int transform_row(reader *r, const pg_value *v) {
    cat_transform *x = cat_push(&r->cat->transforms);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->type_oid = oid_of(v[1]);
    x->from_oid = oid_of(v[2]);
    x->to_oid = oid_of(v[3]);
    x->type = text_of(r, v[4]);
    x->language = text_of(r, v[5]);
    x->from_sql = text_of(r, v[6]);
    x->to_sql = text_of(r, v[7]);
    x->comment = text_of(r, v[8]);
    return 0;
}

}  // namespace

int read_transforms(reader *r) { return run_rows(r, TRANSFORM_QUERY, 9, transform_row); }

}  // namespace catalog_read
