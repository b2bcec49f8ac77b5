// The operators of the selected schemas (shells aside: the server makes one where an operator
// names a commutator or negator not made yet, and the later CREATE OPERATOR fills it), each as
// CREATE OPERATOR with its function, argument types, commutator, negator, estimators and flags.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

// An operator of another row as OPERATOR(schema.name), which CREATE OPERATOR takes.
#define OPERATOR_REF(oid)                                                                          \
    "(SELECT 'OPERATOR(' || pg_catalog.quote_ident(rn.nspname) || '.' || ro.oprname || ')' FROM "  \
    "pg_catalog.pg_operator ro JOIN pg_catalog.pg_namespace rn ON rn.oid = ro.oprnamespace "       \
    "WHERE ro.oid = " oid ")"
#define OPERATOR_ARG(col) \
    "CASE WHEN o." col " = 0 THEN 'NONE' ELSE pg_catalog.format_type(o." col ", NULL) END"
#define OPERATOR_NAME "pg_catalog.quote_ident(n.nspname) || '.' || o.oprname"

const char OPERATOR_QUERY[] =
    "SELECT o.oid, o.oprnamespace, o.oprname, " OPERATOR_NAME " || ' (' || " OPERATOR_ARG(
        "oprleft") " || ', ' || " OPERATOR_ARG("oprright") " || ')', "
    "'CREATE OPERATOR ' || " OPERATOR_NAME " || ' (\n    FUNCTION = ' || "
    "o.oprcode::pg_catalog.regproc::pg_catalog.text || CASE WHEN o.oprleft <> 0 THEN ',\n    "
    "LEFTARG = ' || pg_catalog.format_type(o.oprleft, NULL) ELSE '' END || CASE WHEN o.oprright "
    "<> 0 THEN ',\n    RIGHTARG = ' || pg_catalog.format_type(o.oprright, NULL) ELSE '' END || "
    "CASE WHEN o.oprcom <> 0 THEN ',\n    COMMUTATOR = ' || " OPERATOR_REF("o.oprcom")
    " ELSE '' END || CASE WHEN o.oprnegate <> 0 THEN ',\n    NEGATOR = ' || "
    OPERATOR_REF("o.oprnegate") " ELSE '' END || CASE WHEN o.oprcanmerge THEN ',\n    MERGES' "
    "ELSE '' END || CASE WHEN o.oprcanhash THEN ',\n    HASHES' ELSE '' END || CASE WHEN "
    "o.oprrest <> 0 THEN ',\n    RESTRICT = ' || o.oprrest::pg_catalog.regproc::pg_catalog.text "
    "ELSE '' END || CASE WHEN o.oprjoin <> 0 THEN ',\n    JOIN = ' || "
    "o.oprjoin::pg_catalog.regproc::pg_catalog.text ELSE '' END || '\n);\n', "
    DEFINITION_TAIL("pg_catalog.pg_get_userbyid(o.oprowner)", "2617", "pg_operator", "o",
                    "oprnamespace", "") " AND o.oprcode <> 0";

}  // namespace

int read_operators(reader *r) {
    return run_built(r, OPERATOR_QUERY, DEFINITION_COLUMNS, definition_row_of<DEF_OPERATOR>);
}

}  // namespace catalog_read
