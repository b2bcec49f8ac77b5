// The functions, procedures and aggregates of the selected schemas: the server's CREATE OR
// REPLACE text of each function, an aggregate's arguments and options, identity arguments for
// COMMENT and DROP.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

// The options of CREATE AGGREGATE, ",\n    " between them, in the order the command lists them.
#define AGG_FUNC(col, label)                                                                       \
    "CASE WHEN a." col " <> 0 THEN ',\n    " label " = ' || a." col                                \
    "::pg_catalog.regproc::pg_catalog.text ELSE '' END"
// Gives only the value, so the caller writes the "FINALFUNC_MODIFY = " before it. The value is
// spelled out even where it is the default, because that default depends on the aggregate's kind:
// READ_ONLY for an ordinary one, READ_WRITE for an ordered-set one. The argument must be a string
// literal, since it is pasted into the SQL after "a.".
#define AGG_MODIFY(col) \
    "CASE a." col " WHEN 'r' THEN 'READ_ONLY' WHEN 's' THEN 'SHAREABLE' ELSE 'READ_WRITE' END"

// A scalar subquery that relies on the enclosing query naming pg_proc p. SFUNC and STYPE open the
// list; each later option brings its own leading comma, so one left out leaves no gap. The ELSE ''
// branches matter: in SQL, || with a NULL gives NULL, and one missing option would wipe out the
// whole text. With transition function int4pl, state type integer, initial value 0 and nothing
// else set, the result is SFUNC = int4pl, STYPE = integer, INITCOND = '0'. The moving-aggregate
// options are nested under aggmtransfn, as they mean nothing without it.
#define AGGREGATE_OPTIONS                                                                          \
    "(SELECT 'SFUNC = ' || a.aggtransfn::pg_catalog.regproc::pg_catalog.text || ',\n    "          \
    "STYPE = ' || pg_catalog.format_type(a.aggtranstype, NULL) || CASE WHEN "                      \
    "a.aggtransspace <> 0 THEN ',\n    SSPACE = ' || a.aggtransspace ELSE '' END || CASE "         \
    "WHEN a.aggfinalfn <> 0 THEN ',\n    FINALFUNC = ' || "                                        \
    "a.aggfinalfn::pg_catalog.regproc::pg_catalog.text || CASE WHEN a.aggfinalextra THEN "         \
    "',\n    FINALFUNC_EXTRA' ELSE '' END || ',\n    FINALFUNC_MODIFY = ' || "                     \
    AGG_MODIFY("aggfinalmodify")                                                                   \
    " ELSE '' END || "                                                                             \
    AGG_FUNC("aggcombinefn", "COMBINEFUNC")                                                        \
    " || "                                                                                         \
    AGG_FUNC("aggserialfn", "SERIALFUNC")                                                          \
    " || "                                                                                         \
    AGG_FUNC("aggdeserialfn", "DESERIALFUNC")                                                      \
    " || CASE WHEN a.agginitval IS NOT NULL THEN ',\n    INITCOND = ' || "                         \
    "pg_catalog.quote_literal(a.agginitval) ELSE '' END || CASE WHEN a.aggmtransfn <> 0 "          \
    "THEN ',\n    MSFUNC = ' || a.aggmtransfn::pg_catalog.regproc::pg_catalog.text || "            \
    "',\n    MINVFUNC = ' || a.aggminvtransfn::pg_catalog.regproc::pg_catalog.text || "            \
    "',\n    MSTYPE = ' || pg_catalog.format_type(a.aggmtranstype, NULL) || CASE WHEN "            \
    "a.aggmtransspace <> 0 THEN ',\n    MSSPACE = ' || a.aggmtransspace ELSE '' END || "           \
    "CASE WHEN a.aggmfinalfn <> 0 THEN ',\n    MFINALFUNC = ' || "                                 \
    "a.aggmfinalfn::pg_catalog.regproc::pg_catalog.text || CASE WHEN a.aggmfinalextra "            \
    "THEN ',\n    MFINALFUNC_EXTRA' ELSE '' END || ',\n    MFINALFUNC_MODIFY = ' || "              \
    AGG_MODIFY("aggmfinalmodify")                                                                  \
    " ELSE '' END || CASE WHEN a.aggminitval IS NOT NULL THEN ',\n    MINITCOND = ' || "           \
    "pg_catalog.quote_literal(a.aggminitval) ELSE '' END ELSE '' END || CASE WHEN "                \
    "a.aggsortop <> 0 THEN ',\n    SORTOP = OPERATOR(' || (SELECT "                                \
    "pg_catalog.quote_ident(n.nspname) || '.' || o.oprname FROM pg_catalog.pg_operator o "         \
    "JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace WHERE o.oid = a.aggsortop) "         \
    "|| ')' ELSE '' END || CASE WHEN a.aggkind = 'h' THEN ',\n    HYPOTHETICAL' ELSE '' "          \
    "END || CASE p.proparallel WHEN 's' THEN ',\n    PARALLEL = SAFE' WHEN 'r' THEN "             \
    "',\n    PARALLEL = RESTRICTED' ELSE '' END FROM pg_catalog.pg_aggregate a WHERE "            \
    "a.aggfnoid = p.oid)"

// Functions that a type made for itself (a range's constructors) come with the type.
const char FUNCTION_QUERY[] =
    "SELECT p.oid, p.pronamespace, p.proname, p.prokind, CASE WHEN p.prokind <> 'a' THEN "
    "pg_catalog.pg_get_functiondef(p.oid) END, "
    "pg_catalog.pg_get_function_identity_arguments(p.oid), CASE WHEN p.prokind = 'a' THEN "
    "pg_catalog.pg_get_function_arguments(p.oid) END, CASE WHEN p.prokind = 'a' THEN "
    AGGREGATE_OPTIONS " END, " COMMENT_OF("p.oid", "1255", "0") ", " OWNER_OF("p.proowner") ", "
    "p.proacl "
    "FROM pg_catalog.pg_proc p WHERE p.pronamespace = ANY(@S) AND"
    NOT_EXTENSION_MEMBER("1255", "p.oid") " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend i "
    "WHERE i.classid = 1255 AND i.objid = p.oid AND i.deptype = 'i')";

// Runs once per row of FUNCTION_QUERY and reads the values by position, so a column added to or
// moved in the SELECT list must be matched here and in the count that read_functions passes.
int function_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_function *f = cat_push(&cat->functions);
    if (!f) return -1;
    f->oid = oid_of(v[0]);
    f->schema = schema_of(cat, oid_of(v[1]));
    f->name = text_of(r, v[2]);
    // The letter 'a' marks an aggregate and decides which of the texts below the query fills: def
    // for everything else, arguments and aggregate for aggregates alone.
    f->kind = char_of(v[3]);
    // NULL from the query for an aggregate, because pg_get_functiondef raises an error on one and
    // would fail the whole query.
    f->def = text_of(r, v[4]);
    f->identity = text_of(r, v[5]);
    f->arguments = text_of(r, v[6]);
    f->aggregate = text_of(r, v[7]);
    f->comment = text_of(r, v[8]);
    f->owner = text_of(r, v[9]);
    // In the server a null ACL stands for the default privileges, while an empty one grants
    // nothing.
    f->acl = text_of(r, v[10]);
    // The record just pushed is the last in the list, so its index is count - 1: 0 for the first
    // function. Nothing may be pushed to functions between the two steps, or the OID would map to
    // another record.
    return cat_map_put(&cat->function_map, f->oid, cat->functions.count - 1);
}

}  // namespace

// Goes through run_built, as the other queries holding @S or @R do. The 11 is the number of
// columns selected, v[0] to v[10] in function_row.
int read_functions(reader *r) { return run_built(r, FUNCTION_QUERY, 11, function_row); }

}  // namespace catalog_read
