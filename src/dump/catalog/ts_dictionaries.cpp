// The text search dictionaries of the selected schemas, each as CREATE TEXT SEARCH DICTIONARY
// with its template and its options as the server keeps them.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

#define DICTIONARY_NAME QUALIFIED("n.nspname", "d.dictname")

const char DICTIONARY_QUERY[] =
    "SELECT d.oid, d.dictnamespace, d.dictname, " DICTIONARY_NAME ", 'CREATE TEXT SEARCH "
    "DICTIONARY ' || " DICTIONARY_NAME " || ' (\n    TEMPLATE = ' || "
    QUALIFIED_NAME_OF("pg_ts_template", "tmplname", "tmplnamespace", "d.dicttemplate") " || "
    "CASE WHEN d.dictinitoption IS NOT NULL THEN ',\n    ' || d.dictinitoption ELSE '' END || ' "
    ");\n', " DEFINITION_TAIL("pg_catalog.pg_get_userbyid(d.dictowner)", "3600", "pg_ts_dict", "d",
                            "dictnamespace", "");

}  // namespace

int read_ts_dictionaries(reader *r) {
    return run_built(r, DICTIONARY_QUERY, DEFINITION_COLUMNS,
                     definition_row_of<DEF_TS_DICTIONARY>);
}

}  // namespace catalog_read
