// The configuration tables and sequences that extensions mark for dumping
// (pg_extension_config_dump): each one's extension, name, the condition that picks the rows to
// keep (as the extension wrote it), the columns its rows are read and inserted by, and for a
// sequence its position. The extension creates them; the script writes only their contents.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char EXTENSION_CONFIG_QUERY[] =
    "SELECT e.oid, c.oid, c.relnamespace, c.relname, c.relkind, x.cond, (SELECT "
    "pg_catalog.string_agg(pg_catalog.quote_ident(a.attname), ',' ORDER BY a.attnum) FROM "
    "pg_catalog.pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
    "AND a.attgenerated = ''), (SELECT pg_catalog.count(*) FROM pg_catalog.pg_attribute a WHERE "
    "a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.attgenerated = ''), EXISTS (SELECT 1 FROM pg_catalog.pg_attribute a WHERE a.attrelid "
    "= c.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.attidentity = 'a'), CASE WHEN "
    "c.relkind = 'S' THEN pg_catalog.pg_sequence_last_value(c.oid) END, (SELECT s.seqstart FROM "
    "pg_catalog.pg_sequence s WHERE s.seqrelid = c.oid) FROM pg_catalog.pg_extension e CROSS "
    "JOIN LATERAL ROWS FROM (pg_catalog.unnest(e.extconfig), pg_catalog.unnest(e.extcondition)) "
    "x(rel, cond) JOIN "
    "pg_catalog.pg_class c ON c.oid = x.rel WHERE e.extname <> 'plpgsql' AND c.relkind IN ('r', "
    "'S') ORDER BY (SELECT n.nspname FROM pg_catalog.pg_namespace n WHERE n.oid = "
    "c.relnamespace), c.relname";

int extension_config_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_extension_config *x = cat_push(&cat->extension_configs);
    if (!x) return -1;
    x->extension_oid = oid_of(v[0]);
    x->oid = oid_of(v[1]);
    x->schema = schema_of(cat, oid_of(v[2]));
    x->name = text_of(r, v[3]);
    x->sequence = char_of(v[4]) == 'S';
    x->condition = text_of(r, v[5]);
    x->columns = text_of(r, v[6]);
    x->column_count = int32_t(int_of(v[7]));
    x->overriding = flag_of(v[8]);
    // A sequence never called is set back to its start, not called.
    x->called = v[9].data != nullptr;
    x->last_value = x->called ? int_of(v[9]) : int_of(v[10]);
    return 0;
}

}  // namespace

int read_extension_configs(reader *r) {
    return run_rows(r, EXTENSION_CONFIG_QUERY, 11, extension_config_row);
}

}  // namespace catalog_read
