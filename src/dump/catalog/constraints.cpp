// The constraints of the relations read and of the domains: checks, foreign keys, primary keys,
// unique constraints and exclusions, each with the server's text of its definition (and a plain
// primary key's quoted columns, the form a table's own line writes, and whether another index
// constraint of its table before it has the same key). A key's or unique constraint's definition
// ends with its index's storage parameters.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

// Whether an index constraint of the same table comes before this one (the primary key first,
// then by name, as the table's own line lists them) on an index of the same key: the same
// columns, operator classes, collations, orderings, expressions and predicate. One CREATE TABLE
// merges two such constraints into one whatever their names, options or deferral.
#define SAME_KEY_BEFORE                                                                         \
    "CROSS JOIN LATERAL (SELECT co.contype IN ('p', 'u', 'x') AND EXISTS (SELECT FROM "          \
    "pg_catalog.pg_constraint o JOIN pg_catalog.pg_index oi ON oi.indexrelid = o.conindid "     \
    "JOIN pg_catalog.pg_index ci ON ci.indexrelid = co.conindid WHERE o.conrelid = co.conrelid " \
    "AND o.contype IN ('p', 'u', 'x') AND o.oid <> co.oid AND (o.contype = 'p' OR (co.contype " \
    "<> 'p' AND o.conname < co.conname)) AND oi.indnkeyatts = ci.indnkeyatts AND "               \
    "oi.indkey = ci.indkey AND oi.indclass = ci.indclass AND oi.indcollation = ci.indcollation " \
    "AND oi.indoption = ci.indoption AND pg_catalog.pg_get_expr(oi.indexprs, oi.indrelid) IS "  \
    "NOT DISTINCT FROM pg_catalog.pg_get_expr(ci.indexprs, ci.indrelid) AND "                    \
    "pg_catalog.pg_get_expr(oi.indpred, oi.indrelid) IS NOT DISTINCT FROM "                      \
    "pg_catalog.pg_get_expr(ci.indpred, ci.indrelid)) AS repeats) s"

// The storage parameters of a key's or unique constraint's index, WITH (name='value', ...), which
// the server's text of those two leaves out (an exclusion's has them); '' when it has none.
#define INDEX_OPTIONS                                                                             \
    "COALESCE(CASE WHEN co.contype IN ('p', 'u') THEN (SELECT ' WITH (' || "                     \
    "pg_catalog.array_to_string(ARRAY(SELECT pg_catalog.quote_ident(o.option_name) || '=' || "   \
    "pg_catalog.quote_literal(o.option_value) FROM pg_catalog.pg_options_to_table(ic.reloptions) " \
    "o), ', ') || ')' FROM pg_catalog.pg_class ic WHERE ic.oid = co.conindid AND ic.reloptions "  \
    "IS NOT NULL) END, '')"

// A primary key that the table's own line has always written, PRIMARY KEY ("a","b"), gets its
// quoted columns in plain_key: one whose definition says nothing but its columns.
const char CONSTRAINT_QUERY[] =
    "SELECT co.oid, co.conrelid, co.contypid, co.conindid, co.conname, co.contype, "
    "co.convalidated, co.conislocal, co.conparentid <> 0, d.def, CASE WHEN co.contype = 'p' AND "
    "k.plain = d.def THEN k.quoted END, " COMMENT_OF("co.oid", "2606", "0") ", s.repeats "
    "FROM pg_catalog.pg_constraint co CROSS JOIN LATERAL (SELECT "
    "pg_catalog.pg_get_constraintdef(co.oid) || " INDEX_OPTIONS " AS def) d LEFT JOIN LATERAL (SELECT "
    "pg_catalog.string_agg('\"' || pg_catalog.replace(a.attname, '\"', '\"\"') || '\"', ',' "
    "ORDER BY u.ord) AS quoted, 'PRIMARY KEY (' || pg_catalog.string_agg("
    "pg_catalog.quote_ident(a.attname), ', ' ORDER BY u.ord) || ')' AS plain FROM "
    "pg_catalog.unnest(co.conkey) WITH ORDINALITY u(attnum, ord) JOIN pg_catalog.pg_attribute a "
    "ON a.attrelid = co.conrelid AND a.attnum = u.attnum WHERE co.contype = 'p') k ON true "
    SAME_KEY_BEFORE " "
    "WHERE (co.conrelid  IN @R OR co.contypid  IN @D) AND co.contype IN "
    "('c', 'f', 'p', 'u', 'x')";

int constraint_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_constraint *c = cat_push(&cat->constraints);
    if (!c) return -1;
    c->oid = oid_of(v[0]);
    c->rel_oid = oid_of(v[1]);
    c->type_oid = oid_of(v[2]);
    c->index_oid = oid_of(v[3]);
    c->name = text_of(r, v[4]);
    c->kind = char_of(v[5]);
    c->validated = flag_of(v[6]);
    c->local = flag_of(v[7]);
    c->cloned = flag_of(v[8]);
    c->def = text_of(r, v[9]);
    c->plain_key = text_of(r, v[10]);
    c->comment = text_of(r, v[11]);
    c->repeats_key = flag_of(v[12]);
    return cat_map_put(&cat->constraint_map, c->oid, cat->constraints.count - 1);
}

int constraint_query(reader *r) { return run_built(r, CONSTRAINT_QUERY, 13, constraint_row); }

}  // namespace

int read_constraints(reader *r) { return read_in_parts(r, constraint_query, WITH_DOMAINS, 4); }

}  // namespace catalog_read
