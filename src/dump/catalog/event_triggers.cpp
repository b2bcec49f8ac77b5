// The database's event triggers: name, event, the tags of WHEN TAG IN (each quoted as a literal,
// in their order), the function they execute and their state. They belong to no schema; the
// plan writes those whose function the dump writes.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char EVENT_TRIGGER_QUERY[] =
    "SELECT e.oid, e.evtname, e.evtevent, e.evtfoid, e.evtenabled, (SELECT "
    "pg_catalog.string_agg(pg_catalog.quote_literal(t.tag), ', ' ORDER BY t.ord) FROM "
    "pg_catalog.unnest(e.evttags) WITH ORDINALITY t(tag, ord)), " COMMENT_OF("e.oid", "3466", "0")
    ", " OWNER_OF("e.evtowner") " FROM pg_catalog.pg_event_trigger e";

int event_trigger_row(reader *r, const pg_value *v) {
    cat_event_trigger *t = cat_push(&r->cat->event_triggers);
    if (!t) return -1;
    t->oid = oid_of(v[0]);
    t->name = text_of(r, v[1]);
    t->event = text_of(r, v[2]);
    t->function_oid = oid_of(v[3]);
    t->enabled = char_of(v[4]);
    t->tags = text_of(r, v[5]);
    t->comment = text_of(r, v[6]);
    t->owner = text_of(r, v[7]);
    return 0;
}

}  // namespace

int read_event_triggers(reader *r) {
    return run_rows(r, EVENT_TRIGGER_QUERY, 8, event_trigger_row);
}

}  // namespace catalog_read
