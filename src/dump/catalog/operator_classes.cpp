// The operator classes of the selected schemas, each as CREATE OPERATOR CLASS with its type,
// access method, family (always named: the script makes every family first), storage type and
// the operators and functions bound to it.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

#define CLASS_NAME QUALIFIED("n.nspname", "c.opcname")
#define CLASS_AM "pg_catalog.quote_ident(a.amname)"

// STORAGE, the operators and the functions that pg_depend binds to class c, in the order CREATE
// OPERATOR CLASS lists them; a class with none says its storage, which the command needs one
// item for.
#define CLASS_MEMBERS                                                                              \
    "COALESCE((SELECT pg_catalog.string_agg(m.item, ' ,\n    ' ORDER BY m.k, m.num, m.item) "     \
    "FROM (SELECT 0 AS k, 0 AS num, 'STORAGE ' || pg_catalog.format_type(c.opckeytype, NULL) AS " \
    "item WHERE c.opckeytype <> 0 UNION ALL SELECT 1, ao.amopstrategy, 'OPERATOR ' || "           \
    "ao.amopstrategy || ' ' || ao.amopopr::pg_catalog.regoperator::pg_catalog.text || CASE WHEN " \
    "ao.amoppurpose = 'o' THEN ' FOR ORDER BY ' || "                                              \
    QUALIFIED_NAME_OF("pg_opfamily", "opfname", "opfnamespace", "ao.amopsortfamily")              \
    " ELSE '' END FROM pg_catalog.pg_amop ao "                                                   \
    "JOIN pg_catalog.pg_depend md ON md.classid = 2602 AND md.objid = ao.oid AND md.refclassid " \
    "= 2616 AND md.refobjid = c.oid WHERE ao.amopfamily = c.opcfamily UNION ALL SELECT 2, "       \
    "ap.amprocnum, 'FUNCTION ' || ap.amprocnum || ' (' || "                                      \
    "ap.amproclefttype::pg_catalog.regtype::pg_catalog.text || ', ' || "                          \
    "ap.amprocrighttype::pg_catalog.regtype::pg_catalog.text || ') ' || "                         \
    "ap.amproc::pg_catalog.regprocedure::pg_catalog.text FROM pg_catalog.pg_amproc ap JOIN "      \
    "pg_catalog.pg_depend md ON md.classid = 2603 AND md.objid = ap.oid AND md.refclassid = 2616 " \
    "AND md.refobjid = c.oid WHERE ap.amprocfamily = c.opcfamily) m), 'STORAGE ' || "             \
    "pg_catalog.format_type(c.opcintype, NULL))"

const char CLASS_QUERY[] =
    "SELECT c.oid, c.opcnamespace, c.opcname, " CLASS_NAME " || ' USING ' || " CLASS_AM ", "
    "'CREATE OPERATOR CLASS ' || " CLASS_NAME " || '\n    ' || CASE WHEN c.opcdefault THEN "
    "'DEFAULT ' ELSE '' END || 'FOR TYPE ' || pg_catalog.format_type(c.opcintype, NULL) || ' "
    "USING ' || " CLASS_AM " || ' FAMILY ' || "
    QUALIFIED_NAME_OF("pg_opfamily", "opfname", "opfnamespace", "c.opcfamily")
    " || ' AS\n    ' || " CLASS_MEMBERS " || ';\n', "
    DEFINITION_TAIL("pg_catalog.pg_get_userbyid(c.opcowner)", "2616", "pg_opclass", "c",
                    "opcnamespace", " JOIN pg_catalog.pg_am a ON a.oid = c.opcmethod");

}  // namespace

int read_operator_classes(reader *r) {
    return run_built(r, CLASS_QUERY, DEFINITION_COLUMNS, definition_row_of<DEF_OPCLASS>);
}

}  // namespace catalog_read
