// The text search templates of the selected schemas, each as CREATE TEXT SEARCH TEMPLATE with
// its functions. A template has no owner.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

#define TEMPLATE_NAME QUALIFIED("n.nspname", "t.tmplname")

const char TEMPLATE_QUERY[] =
    "SELECT t.oid, t.tmplnamespace, t.tmplname, " TEMPLATE_NAME ", 'CREATE TEXT SEARCH TEMPLATE "
    "' || " TEMPLATE_NAME " || ' (\n    ' || CASE WHEN t.tmplinit <> 0 THEN 'INIT = ' || "
    "t.tmplinit::pg_catalog.regproc::pg_catalog.text || ',\n    ' ELSE '' END || 'LEXIZE = ' || "
    "t.tmpllexize::pg_catalog.regproc::pg_catalog.text || ' );\n', "
    DEFINITION_TAIL("NULL", "3764", "pg_ts_template", "t", "tmplnamespace", "");

}  // namespace

int read_ts_templates(reader *r) {
    return run_built(r, TEMPLATE_QUERY, DEFINITION_COLUMNS, definition_row_of<DEF_TS_TEMPLATE>);
}

}  // namespace catalog_read
