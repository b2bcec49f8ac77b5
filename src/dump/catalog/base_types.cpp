// The base types of the selected schemas, with every property CREATE TYPE takes, written as its
// options in the server's own order, and the functions those name (the plan makes such a type
// through a shell, since its input and output functions take or return it); and the shell
// types that have no definition at all. Array types come with their element type.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

// A support function's option, when the type has one.
#define BASE_FUNC(col, label)                                                                      \
    "CASE WHEN t." col " <> 0 THEN ',\n    " label " = ' || t." col                                \
    "::pg_catalog.regproc::pg_catalog.text ELSE '' END"

const char BASE_TYPE_QUERY_HEAD[] =
    "SELECT t.oid, t.typnamespace, t.typname, t.typtype, t.typarray, "
    "pg_catalog.pg_get_userbyid(t.typowner), t.typacl::pg_catalog.text, "
    "t.typinput::pg_catalog.oid, t.typoutput::pg_catalog.oid, t.typreceive::pg_catalog.oid, "
    "t.typsend::pg_catalog.oid, t.typmodin::pg_catalog.oid, t.typmodout::pg_catalog.oid, "
    "t.typanalyze::pg_catalog.oid, ";
// The subscript function, from 14 on.
const char BASE_TYPE_QUERY_SUBSCRIPT_14[] = "t.typsubscript::pg_catalog.oid, ";
const char BASE_TYPE_QUERY_SUBSCRIPT_OLD[] = "0, ";
const char BASE_TYPE_QUERY_TAIL[] =
    "CASE WHEN t.typtype = 'b' THEN 'INTERNALLENGTH = ' || CASE WHEN t.typlen = -1 THEN "
    "'variable' ELSE t.typlen::pg_catalog.text END || ',\n    INPUT = ' || "
    "t.typinput::pg_catalog.regproc::pg_catalog.text || ',\n    OUTPUT = ' || "
    "t.typoutput::pg_catalog.regproc::pg_catalog.text || "
    BASE_FUNC("typreceive", "RECEIVE") " || " BASE_FUNC("typsend", "SEND") " || "
    BASE_FUNC("typmodin", "TYPMOD_IN") " || " BASE_FUNC("typmodout", "TYPMOD_OUT") " || "
    BASE_FUNC("typanalyze", "ANALYZE") " || "
    "CASE WHEN t.typcollation <> 0 THEN ',\n    COLLATABLE = true' ELSE '' END || "
    "CASE WHEN t.typdefault IS NOT NULL THEN ',\n    DEFAULT = ' || "
    "pg_catalog.quote_literal(t.typdefault) ELSE '' END || @M"
    "CASE WHEN t.typelem <> 0 THEN ',\n    ELEMENT = ' || pg_catalog.format_type(t.typelem, "
    "NULL) ELSE '' END || CASE WHEN t.typcategory <> 'U' THEN ',\n    CATEGORY = ' || "
    "pg_catalog.quote_literal(t.typcategory::pg_catalog.text) ELSE '' END || CASE WHEN t.typispreferred THEN "
    "',\n    PREFERRED = true' ELSE '' END || CASE WHEN t.typdelim <> ',' THEN "
    "',\n    DELIMITER = ' || pg_catalog.quote_literal(t.typdelim::pg_catalog.text) ELSE '' END || "
    "',\n    ALIGNMENT = ' || CASE t.typalign WHEN 'c' THEN 'char' WHEN 's' THEN 'int2' WHEN "
    "'i' THEN 'int4' ELSE 'double' END || ',\n    STORAGE = ' || CASE t.typstorage WHEN 'p' "
    "THEN 'plain' WHEN 'e' THEN 'external' WHEN 'x' THEN 'extended' ELSE 'main' END || CASE "
    "WHEN t.typbyval THEN ',\n    PASSEDBYVALUE' ELSE '' END END, "
    COMMENT_OF("t.oid", "1247", "0") " FROM pg_catalog.pg_type t "
    "WHERE t.typnamespace = ANY(@S) AND ((t.typtype = 'b' AND NOT EXISTS (SELECT 1 FROM "
    "pg_catalog.pg_type a WHERE a.typarray = t.oid)) OR (t.typtype = 'p' AND NOT "
    "t.typisdefined)) AND" NOT_EXTENSION_MEMBER("1247", "t.oid");
const char BASE_TYPE_OPTION_SUBSCRIPT[] = BASE_FUNC("typsubscript", "SUBSCRIPT") " || ";

int base_type_row(reader *r, const pg_value *v) {
    cat_type *t = push_type(r, v);
    if (!t) return -1;
    t->owner = text_of(r, v[5]);
    t->acl = text_of(r, v[6]);
    for (int k = 0; k < 8; k++) t->support[k] = oid_of(v[7 + k]);
    t->properties = text_of(r, v[15]);
    t->comment = text_of(r, v[16]);
    return map_type(r->cat);
}

}  // namespace

int read_base_types(reader *r) {
    const bool v14 = r->cat->server_major >= 14;
    return run_joined(r, BASE_TYPE_QUERY_HEAD,
                      v14 ? BASE_TYPE_QUERY_SUBSCRIPT_14 : BASE_TYPE_QUERY_SUBSCRIPT_OLD,
                      BASE_TYPE_QUERY_TAIL, 17, base_type_row,
                      v14 ? BASE_TYPE_OPTION_SUBSCRIPT : "");
}

}  // namespace catalog_read
