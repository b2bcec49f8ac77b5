// The casts the database's own users made (an extension's aside): source and target type as
// the server names them, the function or the method (binary coercible, in and out), and where
// the cast applies. Casts belong to the database; the plan writes those whose types and
// function the script has or the server has built in.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char CAST_QUERY[] =
    "SELECT c.oid, " UNLESS_EXTENSION_MEMBER("1247", "c.castsource") ", "
    UNLESS_EXTENSION_MEMBER("1247", "c.casttarget") ", "
    UNLESS_EXTENSION_MEMBER("1255", "c.castfunc") ", pg_catalog.format_type(c.castsource, "
    "NULL), pg_catalog.format_type(c.casttarget, NULL), CASE WHEN c.castfunc <> 0 THEN "
    "c.castfunc::pg_catalog.regprocedure::pg_catalog.text END, c.castcontext, c.castmethod, "
    COMMENT_OF("c.oid", "2605", "0") " FROM pg_catalog.pg_cast c WHERE c.oid >= 16384 AND"
    NOT_EXTENSION_MEMBER("2605", "c.oid");

int cast_row(reader *r, const pg_value *v) {
    cat_cast *x = cat_push(&r->cat->casts);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->source_oid = oid_of(v[1]);
    x->target_oid = oid_of(v[2]);
    x->function_oid = oid_of(v[3]);
    x->source = text_of(r, v[4]);
    x->target = text_of(r, v[5]);
    x->function = text_of(r, v[6]);
    x->context = char_of(v[7]);
    x->method = char_of(v[8]);
    x->comment = text_of(r, v[9]);
    return 0;
}

}  // namespace

int read_casts(reader *r) { return run_rows(r, CAST_QUERY, 10, cast_row); }

}  // namespace catalog_read
