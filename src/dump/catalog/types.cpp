// The types a schema defines: enums (their labels in order), domains (base, default, collation,
// NOT NULL; their checks are constraints), composite types and ranges (subtype, operator class,
// collation, functions, and the multirange type where the server has one).
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

// Collations and the operator class come back only where they differ from the default of the base
// type or subtype, so NULL means there is nothing to write. For a type that is no range the left
// join leaves g all NULL, and each range column then comes out NULL too.
const char TYPE_QUERY_HEAD[] =
    "SELECT t.oid, t.typnamespace, t.typname, t.typtype, t.typarray, t.typrelid, "
    "CASE WHEN t.typtype = 'e' THEN (SELECT pg_catalog.string_agg(pg_catalog.quote_literal("
    "l.enumlabel), ', ' ORDER BY l.enumsortorder) FROM pg_catalog.pg_enum l WHERE l.enumtypid = "
    "t.oid) END, "
    "CASE WHEN t.typtype = 'd' THEN pg_catalog.format_type(t.typbasetype, t.typtypmod) END, "
    "t.typnotnull, CASE WHEN t.typtype = 'd' THEN pg_catalog.pg_get_expr(t.typdefaultbin, 0) END, "
    "CASE WHEN t.typtype = 'd' AND t.typcollation <> 0 AND t.typcollation <> (SELECT "
    "b.typcollation FROM pg_catalog.pg_type b WHERE b.oid = t.typbasetype) THEN "
    COLLATION_NAME("t.typcollation") " END, "
    "pg_catalog.format_type(g.rngsubtype, NULL), "
    "CASE WHEN NOT (SELECT o.opcdefault FROM pg_catalog.pg_opclass o WHERE o.oid = g.rngsubopc) "
    "THEN (SELECT pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(o.opcname) "
    "FROM pg_catalog.pg_opclass o JOIN pg_catalog.pg_namespace n ON n.oid = o.opcnamespace "
    "WHERE o.oid = g.rngsubopc) END, "
    "CASE WHEN g.rngcollation <> 0 AND g.rngcollation <> (SELECT b.typcollation FROM "
    "pg_catalog.pg_type b WHERE b.oid = g.rngsubtype) THEN " COLLATION_NAME("g.rngcollation")
    " END, "
    "CASE WHEN g.rngcanonical <> 0 THEN g.rngcanonical::pg_catalog.regproc::pg_catalog.text END, "
    "CASE WHEN g.rngsubdiff <> 0 THEN g.rngsubdiff::pg_catalog.regproc::pg_catalog.text END, ";

// The alias m exists only through the join that read_types puts at @M, so this piece and that join
// must be chosen together. Both variants give two columns, which keeps the later indexes the same.
const char TYPE_QUERY_MULTIRANGE[] = "m.typname, m.typnamespace, ";
const char TYPE_QUERY_NO_MULTIRANGE[] = "NULL, NULL, ";

// Each table also has a row type of kind 'c'; the relkind test keeps only the composite types made
// on their own. Array and multirange types are not selected: they are reached through typarray and
// rngmultitypid of the type they belong to.
const char TYPE_QUERY_TAIL[] =
    COMMENT_OF("t.oid", "1247", "0") ", " OWNER_OF("t.typowner") ", t.typacl "
    "FROM pg_catalog.pg_type t "
    "LEFT JOIN pg_catalog.pg_range g ON g.rngtypid = t.oid @M"
    "WHERE t.typnamespace = ANY(@S) AND (t.typtype IN ('e', 'd', 'r') OR (t.typtype = 'c' AND "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_class c WHERE c.oid = t.typrelid AND c.relkind = 'c'))) "
    "AND" NOT_EXTENSION_MEMBER("1247", "t.oid");

int type_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_type *t = push_type(r, v);
    if (!t) return -1;
    t->rel_oid = oid_of(v[5]);
    t->labels = text_of(r, v[6]);
    t->base = text_of(r, v[7]);
    t->notnull = flag_of(v[8]);
    t->def = text_of(r, v[9]);
    t->collation = text_of(r, v[10]);
    t->subtype = text_of(r, v[11]);
    t->opclass = text_of(r, v[12]);
    t->range_collation = text_of(r, v[13]);
    t->canonical = text_of(r, v[14]);
    t->diff = text_of(r, v[15]);
    t->multirange = text_of(r, v[16]);
    // Without a multirange the schema is -1 directly, rather than a lookup of OID 0.
    t->multirange_schema = v[17].data ? schema_of(cat, oid_of(v[17])) : -1;
    t->comment = text_of(r, v[18]);
    t->owner = text_of(r, v[19]);
    t->acl = text_of(r, v[20]);
    return map_type(cat);
}

}  // namespace

// Appends a type and fills it from the first five columns (OID, schema, name, kind, array type),
// so a query that uses it must begin with these in this order. Returns null when the push fails;
// the caller still has to call map_type.
cat_type *push_type(reader *r, const pg_value *v) {
    cat_type *t = cat_push(&r->cat->types);
    if (!t) return nullptr;
    t->oid = oid_of(v[0]);
    t->schema = schema_of(r->cat, oid_of(v[1]));
    t->name = text_of(r, v[2]);
    t->kind = char_of(v[3]);
    t->array_oid = oid_of(v[4]);
    return t;
}

// Maps the type pushed last, so no other type may be pushed between push_type and this call.
int map_type(catalog *cat) {
    const int32_t at = cat->types.count - 1;
    const cat_type *t = &cat->types.at[at];
    if (cat_map_put(&cat->type_map, t->oid, at)) return -1;
    // The array type's OID leads to its element type's record, so a caller that must tell them
    // apart compares the record's oid. An array OID of 0 is skipped, as types without one would
    // all share that key.
    return t->array_oid ? cat_map_put(&cat->type_map, t->array_oid, at) : 0;
}

int read_types(reader *r) {
    const bool v14 = r->cat->server_major >= 14;
    // The 21 columns are 16 from the head, 2 for the multirange and 3 from the tail. The join text
    // ends in a space because WHERE follows @M directly.
    return run_joined(r, TYPE_QUERY_HEAD, v14 ? TYPE_QUERY_MULTIRANGE : TYPE_QUERY_NO_MULTIRANGE,
                      TYPE_QUERY_TAIL, 21, type_row,
                      v14 ? "LEFT JOIN pg_catalog.pg_type m ON m.oid = g.rngmultitypid " : " ");
}

}  // namespace catalog_read
