// The database's own properties: its comment, and the settings stored for it
// (pg_db_role_setting), those of every role first and then those of a role in it, each in its
// order. They belong to the database rather than its schemas.
#include "dump/catalog/read.h"

#include <cstring>

namespace catalog_read {

namespace {

const char DATABASE_QUERY[] =
    "SELECT 0, NULL::pg_catalog.text, pg_catalog.shobj_description(d.oid, 'pg_database'), "
    "0::pg_catalog.int8 FROM pg_catalog.pg_database d WHERE d.datname = "
    "pg_catalog.current_database() UNION ALL SELECT 1, r.rolname::pg_catalog.text, c.setting, "
    "c.n FROM pg_catalog.pg_db_role_setting s LEFT JOIN pg_catalog.pg_roles r ON r.oid = "
    "s.setrole CROSS JOIN LATERAL pg_catalog.unnest(s.setconfig) WITH ORDINALITY c(setting, n) "
    "WHERE s.setdatabase = (SELECT d.oid FROM pg_catalog.pg_database d WHERE d.datname = "
    "pg_catalog.current_database()) ORDER BY 1, 2 NULLS FIRST, 4";

int database_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    if (int_of(v[0]) == 0) {
        cat->database_comment = text_of(r, v[2]);
        return 0;
    }
    // Kept as name=value.
    const char *at = v[2].data ? static_cast<const char *>(memchr(v[2].data, '=', v[2].len))
                               : nullptr;
    if (!at) return 0;
    cat_database_setting *x = cat_push(&cat->database_settings);
    if (!x) return -1;
    x->role = text_of(r, v[1]);
    x->name = cat_store(cat, v[2].data, size_t(at - v[2].data), &r->failed);
    x->value = cat_store(cat, at + 1, size_t(v[2].data + v[2].len - (at + 1)), &r->failed);
    return 0;
}

}  // namespace

int read_database(reader *r) { return run_rows(r, DATABASE_QUERY, 4, database_row); }

}  // namespace catalog_read
