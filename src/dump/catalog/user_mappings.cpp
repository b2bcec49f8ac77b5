// The user mappings of the foreign servers, from pg_user_mappings (which shows a mapping's
// options only to those allowed to see them): role (none for PUBLIC) and options, less any
// password, a secret held in the clear that a script must not carry.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char USER_MAPPING_QUERY[] =
    "SELECT u.srvid, CASE WHEN u.umuser <> 0 THEN u.usename END, "
    OPTION_LIST_WHERE("u.umoptions", "o.option_name <> 'password'")
    " FROM pg_catalog.pg_user_mappings u ORDER BY u.srvid, u.usename";

int user_mapping_row(reader *r, const pg_value *v) {
    cat_user_mapping *m = cat_push(&r->cat->user_mappings);
    if (!m) return -1;
    m->server_oid = oid_of(v[0]);
    m->role = text_of(r, v[1]);
    m->options = text_of(r, v[2]);
    return 0;
}

}  // namespace

int read_user_mappings(reader *r) { return run_rows(r, USER_MAPPING_QUERY, 3, user_mapping_row); }

}  // namespace catalog_read
