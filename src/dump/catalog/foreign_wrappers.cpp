// The database's foreign-data wrappers: name, handler and validator (as regproc prints them,
// qualified outside pg_catalog), options, comment, owner and ACL. They belong to no schema; one
// that an extension made comes with the extension.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char FDW_QUERY[] =
    "SELECT f.oid, f.fdwname, f.fdwhandler, CASE WHEN f.fdwhandler <> 0 THEN "
    "f.fdwhandler::pg_catalog.regproc::pg_catalog.text END, f.fdwvalidator, CASE WHEN "
    "f.fdwvalidator <> 0 THEN f.fdwvalidator::pg_catalog.regproc::pg_catalog.text END, "
    OPTION_LIST("f.fdwoptions") ", " COMMENT_OF("f.oid", "2328", "0")
    ", pg_catalog.pg_get_userbyid(f.fdwowner), f.fdwacl::pg_catalog.text "
    "FROM pg_catalog.pg_foreign_data_wrapper f WHERE" NOT_EXTENSION_MEMBER("2328", "f.oid");

int fdw_row(reader *r, const pg_value *v) {
    cat_fdw *f = cat_push(&r->cat->fdws);
    if (!f) return -1;
    f->oid = oid_of(v[0]);
    f->name = text_of(r, v[1]);
    f->handler_oid = oid_of(v[2]);
    f->handler = text_of(r, v[3]);
    f->validator_oid = oid_of(v[4]);
    f->validator = text_of(r, v[5]);
    f->options = text_of(r, v[6]);
    f->comment = text_of(r, v[7]);
    f->owner = text_of(r, v[8]);
    f->acl = text_of(r, v[9]);
    return 0;
}

}  // namespace

int read_fdws(reader *r) { return run_rows(r, FDW_QUERY, 10, fdw_row); }

}  // namespace catalog_read
