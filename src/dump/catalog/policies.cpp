// The row security policies of the relations read: command, permissive or not, roles, and the
// server's text of the USING and WITH CHECK expressions.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

// The roles in their order; PUBLIC as such.
const char POLICY_QUERY[] =
    "SELECT p.oid, p.polrelid, p.polname, p.polcmd, p.polpermissive, (SELECT "
    "pg_catalog.string_agg(CASE WHEN u.r = 0 THEN 'PUBLIC' ELSE "
    "pg_catalog.quote_ident(pg_catalog.pg_get_userbyid(u.r)) END, ', ' ORDER BY u.ord) FROM "
    "pg_catalog.unnest(p.polroles) WITH ORDINALITY u(r, ord)), "
    "pg_catalog.pg_get_expr(p.polqual, p.polrelid), pg_catalog.pg_get_expr(p.polwithcheck, "
    "p.polrelid), " COMMENT_OF("p.oid", "3256", "0") " FROM pg_catalog.pg_policy p "
    "WHERE p.polrelid  IN @R";

int policy_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_policy *p = cat_push(&cat->policies);
    if (!p) return -1;
    p->oid = oid_of(v[0]);
    p->rel_oid = oid_of(v[1]);
    p->name = text_of(r, v[2]);
    p->cmd = char_of(v[3]);
    p->permissive = flag_of(v[4]);
    p->roles = text_of(r, v[5]);
    p->qual = text_of(r, v[6]);
    p->check = text_of(r, v[7]);
    p->comment = text_of(r, v[8]);
    return cat_map_put(&cat->policy_map, p->oid, cat->policies.count - 1);
}

}  // namespace

int read_policies(reader *r) { return run_built(r, POLICY_QUERY, 9, policy_row); }

}  // namespace catalog_read
