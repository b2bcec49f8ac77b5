// The triggers of the relations read (not the server's internal ones): the server's CREATE
// TRIGGER text, the state, and for a partition's copy the trigger it copies and that one's state.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char TRIGGER_QUERY_HEAD[] =
    "SELECT t.oid, t.tgrelid, t.tgname, pg_catalog.pg_get_triggerdef(t.oid), t.tgenabled, ";
const char TRIGGER_QUERY_PARENT[] =
    "t.tgparentid, (SELECT p.tgenabled FROM pg_catalog.pg_trigger p WHERE p.oid = "
    "t.tgparentid), ";
const char TRIGGER_QUERY_NO_PARENT[] = "0, NULL, ";
const char TRIGGER_QUERY_TAIL[] =
    COMMENT_OF("t.oid", "2620", "0") " FROM pg_catalog.pg_trigger t WHERE "
    "t.tgrelid  IN @R AND NOT t.tgisinternal";

int trigger_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_trigger *t = cat_push(&cat->triggers);
    if (!t) return -1;
    t->oid = oid_of(v[0]);
    t->rel_oid = oid_of(v[1]);
    t->name = text_of(r, v[2]);
    t->def = text_of(r, v[3]);
    t->enabled = char_of(v[4]);
    t->parent_oid = oid_of(v[5]);
    t->cloned = t->parent_oid != 0;
    t->parent_enabled = char_of(v[6]);
    t->comment = text_of(r, v[7]);
    return cat_map_put(&cat->trigger_map, t->oid, cat->triggers.count - 1);
}

}  // namespace

int read_triggers(reader *r) {
    const bool v13 = r->cat->server_major >= 13;
    return run_joined(r, TRIGGER_QUERY_HEAD, v13 ? TRIGGER_QUERY_PARENT : TRIGGER_QUERY_NO_PARENT,
                      TRIGGER_QUERY_TAIL, 8, trigger_row);
}

}  // namespace catalog_read
