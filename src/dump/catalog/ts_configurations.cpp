// The text search configurations of the selected schemas, each as CREATE TEXT SEARCH
// CONFIGURATION with its parser, then one ALTER ... ADD MAPPING per token type that has
// dictionaries, those in their order, the token types named as the parser names them.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

#define CONFIGURATION_NAME QUALIFIED("n.nspname", "c.cfgname")

#define CONFIGURATION_MAPPINGS                                                                     \
    "COALESCE((SELECT pg_catalog.string_agg('ALTER TEXT SEARCH CONFIGURATION ' || "               \
    CONFIGURATION_NAME " || '\n    ADD MAPPING FOR ' || pg_catalog.quote_ident(tt.alias) || ' "    \
    "WITH ' || m.dicts || ';\n', '' ORDER BY m.maptokentype) FROM (SELECT cm.maptokentype, "       \
    "pg_catalog.string_agg(cm.mapdict::pg_catalog.regdictionary::pg_catalog.text, ', ' ORDER BY " \
    "cm.mapseqno) AS dicts FROM pg_catalog.pg_ts_config_map cm WHERE cm.mapcfg = c.oid GROUP BY " \
    "cm.maptokentype) m JOIN pg_catalog.ts_token_type(c.cfgparser) tt ON tt.tokid = "            \
    "m.maptokentype), '')"

const char CONFIGURATION_QUERY[] =
    "SELECT c.oid, c.cfgnamespace, c.cfgname, " CONFIGURATION_NAME ", 'CREATE TEXT SEARCH "
    "CONFIGURATION ' || " CONFIGURATION_NAME " || ' (\n    PARSER = ' || "
    QUALIFIED_NAME_OF("pg_ts_parser", "prsname", "prsnamespace", "c.cfgparser")
    " || ' );\n' || " CONFIGURATION_MAPPINGS ", "
    DEFINITION_TAIL("pg_catalog.pg_get_userbyid(c.cfgowner)", "3602", "pg_ts_config", "c",
                    "cfgnamespace", "");

}  // namespace

int read_ts_configurations(reader *r) {
    return run_built(r, CONFIGURATION_QUERY, DEFINITION_COLUMNS,
                     definition_row_of<DEF_TS_CONFIGURATION>);
}

}  // namespace catalog_read
