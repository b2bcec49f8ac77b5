// The rules of the relations read: the server's CREATE RULE text and state of each, and a view's
// _RETURN rule marked as the view's body (its text is the view's query, read with the view).
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char RULE_QUERY[] =
    "SELECT r.oid, r.ev_class, r.rulename, CASE WHEN r.rulename <> '_RETURN' THEN "
    "pg_catalog.pg_get_ruledef(r.oid) END, r.ev_enabled, r.rulename = '_RETURN', "
    COMMENT_OF("r.oid", "2618", "0") " FROM pg_catalog.pg_rewrite r WHERE "
    "r.ev_class  IN @R";

int rule_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_rule *x = cat_push(&cat->rules);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->rel_oid = oid_of(v[1]);
    x->name = text_of(r, v[2]);
    x->def = text_of(r, v[3]);
    x->enabled = char_of(v[4]);
    x->view_body = flag_of(v[5]);
    x->comment = text_of(r, v[6]);
    return cat_map_put(&cat->rule_map, x->oid, cat->rules.count - 1);
}

}  // namespace

int read_rules(reader *r) { return run_built(r, RULE_QUERY, 7, rule_row); }

}  // namespace catalog_read
