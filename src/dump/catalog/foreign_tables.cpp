// What the foreign tables among the relations read add to them: their server and options,
// owner and ACL, and each column's options (kept on the column). Read after the columns; the
// rows of a foreign table live elsewhere and are never read.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char FOREIGN_TABLE_QUERY[] =
    "SELECT ft.ftrelid, ft.ftserver, s.srvname, " OPTION_LIST("ft.ftoptions")
    ", pg_catalog.pg_get_userbyid(c.relowner), c.relacl::pg_catalog.text "
    "FROM pg_catalog.pg_foreign_table ft JOIN pg_catalog.pg_class c ON c.oid = ft.ftrelid "
    "JOIN pg_catalog.pg_foreign_server s ON s.oid = ft.ftserver WHERE ft.ftrelid IN @R";

const char FOREIGN_COLUMN_QUERY[] =
    "SELECT a.attrelid, a.attnum, " OPTION_LIST("a.attfdwoptions")
    " FROM pg_catalog.pg_foreign_table ft JOIN pg_catalog.pg_attribute a ON a.attrelid = "
    "ft.ftrelid WHERE ft.ftrelid IN @R AND a.attnum > 0 AND NOT a.attisdropped AND "
    "a.attfdwoptions IS NOT NULL";

int foreign_table_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_foreign_table *t = cat_push(&cat->foreign_tables);
    if (!t) return -1;
    t->rel_oid = oid_of(v[0]);
    t->server_oid = oid_of(v[1]);
    t->server = text_of(r, v[2]);
    t->options = text_of(r, v[3]);
    t->owner = text_of(r, v[4]);
    t->acl = text_of(r, v[5]);
    return cat_map_put(&cat->foreign_table_map, t->rel_oid, cat->foreign_tables.count - 1);
}

int foreign_column_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    const int32_t rel = cat_map_get(&cat->relation_map, oid_of(v[0]));
    if (rel < 0) return 0;
    const cat_relation *owner = &cat->relations.at[rel];
    const int16_t attnum = int16_t(int_of(v[1]));
    for (int32_t k = 0; k < owner->column_count; k++) {
        cat_column *c = &cat->columns.at[owner->first_column + k];
        if (c->attnum == attnum) c->fdw_options = text_of(r, v[2]);
    }
    return 0;
}

}  // namespace

int read_foreign_tables(reader *r) {
    return run_built(r, FOREIGN_TABLE_QUERY, 6, foreign_table_row) ||
           run_built(r, FOREIGN_COLUMN_QUERY, 3, foreign_column_row);
}

}  // namespace catalog_read
