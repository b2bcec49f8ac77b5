// The text search parsers of the selected schemas, each as CREATE TEXT SEARCH PARSER with its
// functions. A parser has no owner.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

#define PARSER_NAME QUALIFIED("n.nspname", "p.prsname")
#define PARSER_FUNCTION(label, col) \
    "',\n    " label " = ' || p." col "::pg_catalog.regproc::pg_catalog.text"

const char PARSER_QUERY[] =
    "SELECT p.oid, p.prsnamespace, p.prsname, " PARSER_NAME ", 'CREATE TEXT SEARCH PARSER ' || "
    PARSER_NAME " || ' (\n    START = ' || p.prsstart::pg_catalog.regproc::pg_catalog.text || "
    PARSER_FUNCTION("GETTOKEN", "prstoken") " || " PARSER_FUNCTION("END", "prsend")
    " || CASE WHEN p.prsheadline <> 0 THEN " PARSER_FUNCTION("HEADLINE", "prsheadline")
    " ELSE '' END || " PARSER_FUNCTION("LEXTYPES", "prslextype") " || ' );\n', "
    DEFINITION_TAIL("NULL", "3601", "pg_ts_parser", "p", "prsnamespace", "");

}  // namespace

int read_ts_parsers(reader *r) {
    return run_built(r, PARSER_QUERY, DEFINITION_COLUMNS, definition_row_of<DEF_TS_PARSER>);
}

}  // namespace catalog_read
