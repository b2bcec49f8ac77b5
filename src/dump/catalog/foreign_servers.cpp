// The database's foreign servers: name, wrapper, type, version, options, comment, owner and
// ACL. They belong to no schema; one that an extension made comes with the extension.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char SERVER_QUERY[] =
    "SELECT s.oid, s.srvname, s.srvfdw, w.fdwname, s.srvtype, s.srvversion, "
    OPTION_LIST("s.srvoptions") ", " COMMENT_OF("s.oid", "1417", "0")
    ", pg_catalog.pg_get_userbyid(s.srvowner), s.srvacl::pg_catalog.text "
    "FROM pg_catalog.pg_foreign_server s JOIN pg_catalog.pg_foreign_data_wrapper w ON w.oid = "
    "s.srvfdw WHERE" NOT_EXTENSION_MEMBER("1417", "s.oid");

int server_row(reader *r, const pg_value *v) {
    cat_server *s = cat_push(&r->cat->servers);
    if (!s) return -1;
    s->oid = oid_of(v[0]);
    s->name = text_of(r, v[1]);
    s->fdw_oid = oid_of(v[2]);
    s->fdw = text_of(r, v[3]);
    s->type = text_of(r, v[4]);
    s->version = text_of(r, v[5]);
    s->options = text_of(r, v[6]);
    s->comment = text_of(r, v[7]);
    s->owner = text_of(r, v[8]);
    s->acl = text_of(r, v[9]);
    return 0;
}

}  // namespace

int read_servers(reader *r) { return run_rows(r, SERVER_QUERY, 10, server_row); }

}  // namespace catalog_read
