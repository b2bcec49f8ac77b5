// The columns of the relations read, in relation and attnum order: name, type as the script
// writes it, the server's text of the default or generation expression, identity, collation,
// whether it is its own and whether a parent has it, storage, statistics target, options,
// compression and comment.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

// The type as the script has always written it: varchar(n) and char(n) short, every other type
// in the server's own form, which keeps arrays, bit lengths, precisions and user types exact.
// A character column without a length is bpchar: written as char it would restore as char(1).
const char COLUMN_QUERY_HEAD[] =
    "SELECT a.attrelid, a.attnum, a.attname, CASE a.atttypid WHEN 1043 THEN 'varchar' || CASE "
    "WHEN a.atttypmod >= 4 THEN '(' || (a.atttypmod - 4) || ')' ELSE '' END WHEN 1042 THEN CASE "
    "WHEN a.atttypmod >= 4 THEN 'char(' || (a.atttypmod - 4) || ')' ELSE 'bpchar' END ELSE "
    "pg_catalog.format_type(a.atttypid, a.atttypmod) END, a.attnotnull, "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid), d.oid, a.attidentity, a.attgenerated, "
    "CASE WHEN a.attcollation <> 0 AND a.attcollation <> t.typcollation THEN "
    COLLATION_NAME("a.attcollation") " END, a.attislocal, a.attinhcount > 0, "
    "CASE WHEN a.attstorage <> t.typstorage THEN a.attstorage END, "
    "COALESCE(a.attstattarget, -1), pg_catalog.array_to_string(ARRAY(SELECT "
    "pg_catalog.quote_ident(o.option_name) || '=' || pg_catalog.quote_literal(o.option_value) "
    "FROM pg_catalog.pg_options_to_table(a.attoptions) o), ', '), ";
const char COLUMN_QUERY_COMPRESSION[] = "a.attcompression, ";
const char COLUMN_QUERY_NO_COMPRESSION[] = "NULL, ";
const char COLUMN_QUERY_TAIL[] =
    COMMENT_OF("a.attrelid", "1259", "a.attnum") ", a.attacl "
    "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE a.attrelid  IN @R AND a.attnum > 0 AND NOT a.attisdropped "
    "ORDER BY a.attrelid, a.attnum";

int column_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_column *c = cat_push(&cat->columns);
    if (!c) return -1;
    c->rel_oid = oid_of(v[0]);
    c->attnum = int16_t(int_of(v[1]));
    c->name = text_of(r, v[2]);
    c->type = text_of(r, v[3]);
    c->notnull = flag_of(v[4]);
    c->def = text_of(r, v[5]);
    c->identity = char_of(v[7]);
    c->generated = char_of(v[8]);
    c->collation = text_of(r, v[9]);
    c->local = flag_of(v[10]);
    c->inherited = flag_of(v[11]);
    c->storage = char_of(v[12]);
    c->stattarget = int16_t(int_of(v[13]));
    c->options = text_of(r, v[14]);
    c->compression = char_of(v[15]);
    c->comment = text_of(r, v[16]);
    c->acl = text_of(r, v[17]);
    c->identity_sequence = -1;
    const int32_t at = cat->columns.count - 1;
    const int32_t rel = cat_map_get(&cat->relation_map, c->rel_oid);
    if (rel >= 0) {
        cat_relation *owner = &cat->relations.at[rel];
        // The rows come in relation order, so each relation's columns lie together.
        if (owner->column_count == 0) owner->first_column = at;
        owner->column_count++;
    }
    return cat_map_put(&cat->attrdef_map, oid_of(v[6]), at);
}

int column_query(reader *r) {
    const bool v14 = r->cat->server_major >= 14;
    return run_joined(r, COLUMN_QUERY_HEAD,
                      v14 ? COLUMN_QUERY_COMPRESSION : COLUMN_QUERY_NO_COMPRESSION,
                      COLUMN_QUERY_TAIL, 18, column_row);
}

}  // namespace

// In more parts than the others: the columns are the most rows.
int read_columns(reader *r) { return read_in_parts(r, column_query, BY_RELATION, 8); }

}  // namespace catalog_read
