// The operator families of the selected schemas: CREATE OPERATOR FAMILY, then ALTER OPERATOR
// FAMILY ... ADD for the members that belong to the family alone (a class's own members come
// with the class). Also the dependencies of every family's and class's members, drawn as the
// dependencies of the family or class itself, which writes them.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

#define FAMILY_NAME QUALIFIED("n.nspname", "f.opfname")
#define FAMILY_SIGNATURE FAMILY_NAME " || ' USING ' || pg_catalog.quote_ident(a.amname)"

// The members of family f that pg_depend ties to it rather than to one of its classes, in the
// order ALTER OPERATOR FAMILY lists them.
#define FAMILY_MEMBERS                                                                             \
    "(SELECT pg_catalog.string_agg(m.item, ' ,\n    ' ORDER BY m.k, m.num, m.item) FROM (SELECT "  \
    "1 AS k, ao.amopstrategy AS num, 'OPERATOR ' || ao.amopstrategy || ' ' || "                   \
    "ao.amopopr::pg_catalog.regoperator::pg_catalog.text || CASE WHEN ao.amoppurpose = 'o' THEN " \
    "' FOR ORDER BY ' || "                                                                        \
    QUALIFIED_NAME_OF("pg_opfamily", "opfname", "opfnamespace", "ao.amopsortfamily")              \
    " ELSE '' END AS item FROM "                                                                 \
    "pg_catalog.pg_amop ao JOIN pg_catalog.pg_depend md ON md.classid = 2602 AND md.objid = "      \
    "ao.oid AND md.refclassid = 2753 AND md.refobjid = f.oid WHERE ao.amopfamily = f.oid UNION "   \
    "ALL SELECT 2, ap.amprocnum, 'FUNCTION ' || ap.amprocnum || ' (' || "                        \
    "ap.amproclefttype::pg_catalog.regtype::pg_catalog.text || ', ' || "                          \
    "ap.amprocrighttype::pg_catalog.regtype::pg_catalog.text || ') ' || "                         \
    "ap.amproc::pg_catalog.regprocedure::pg_catalog.text FROM pg_catalog.pg_amproc ap JOIN "      \
    "pg_catalog.pg_depend md ON md.classid = 2603 AND md.objid = ap.oid AND md.refclassid = 2753 " \
    "AND md.refobjid = f.oid WHERE ap.amprocfamily = f.oid) m)"

const char FAMILY_QUERY[] =
    "SELECT f.oid, f.opfnamespace, f.opfname, " FAMILY_SIGNATURE ", 'CREATE OPERATOR FAMILY ' || "
    FAMILY_SIGNATURE " || ';\n' || COALESCE('ALTER OPERATOR FAMILY ' || " FAMILY_SIGNATURE
    " || ' ADD\n    ' || " FAMILY_MEMBERS " || ';\n', ''), "
    DEFINITION_TAIL("pg_catalog.pg_get_userbyid(f.opfowner)", "2753", "pg_opfamily", "f",
                    "opfnamespace", " JOIN pg_catalog.pg_am a ON a.oid = f.opfmethod");

// What the operators and functions of a family or class need (the operator, the function, the
// types, a sort family), as the dependencies of the family or class that writes them.
const char MEMBER_DEPEND_QUERY[] =
    "SELECT o.refclassid, o.refobjid, d.refclassid, d.refobjid FROM pg_catalog.pg_depend o JOIN "
    "pg_catalog.pg_depend d ON d.classid = o.classid AND d.objid = o.objid AND d.deptype = 'n' "
    "WHERE o.classid IN (2602, 2603) AND o.refclassid IN (2616, 2753) AND o.deptype IN ('a', "
    "'i') AND o.objid >= 16384 AND d.refobjid >= 16384 AND d.refclassid IN (1247, 1255, 2617, "
    "2753)";

int member_dep_row(reader *r, const pg_value *v) {
    cat_dep *d = cat_push(&r->cat->deps);
    if (!d) return -1;
    *d = cat_dep{oid_of(v[0]), oid_of(v[1]), oid_of(v[2]), oid_of(v[3])};
    return 0;
}

}  // namespace

int read_operator_families(reader *r) {
    return run_built(r, FAMILY_QUERY, DEFINITION_COLUMNS, definition_row_of<DEF_OPFAMILY>);
}

int read_operator_members(reader *r) {
    return run_rows(r, MEMBER_DEPEND_QUERY, 4, member_dep_row);
}

}  // namespace catalog_read
