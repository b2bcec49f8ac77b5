// The kinds of objects that the dump writes, in one table, and the check that nothing else is
// there: every object of a dumped schema (found by its dependency on the schema, whatever its
// catalog, so that a kind newer than this code shows too) or of the database that belongs to no
// extension and is not of a kind below fails the run by name, rather than being left out.
#include "dump/catalog/read.h"

#include <cassert>
#include <cstdio>

namespace catalog_read {

namespace {

// A catalog of pg_catalog: the condition on its row x under which the dump writes the object
// ("": always, nullptr: never), and whether its objects belong to the database rather than to a
// schema (those are looked for in the catalog itself, from the first OID that initdb does not
// use on, and where the catalog is the cluster's, among the rows that scope keeps).
struct object_kind {
    const char *catalog;
    const char *dumped;
    bool database_wide;
    const char *scope = nullptr;
};

// User mappings need a server, which is checked first.
const object_kind k_kinds[] = {
    {"pg_class", "x.relkind IN ('r', 'p', 'v', 'm', 'c', 'S', 'i', 'I', 'f')", false},
    {"pg_type", "x.typtype IN ('b', 'p', 'e', 'd', 'c', 'r', 'm')", false},
    {"pg_proc", "", false},
    {"pg_collation", "", false},
    {"pg_conversion", "", false},
    {"pg_operator", "", false},
    {"pg_opclass", "", false},
    {"pg_opfamily", "", false},
    {"pg_ts_parser", "", false},
    {"pg_ts_template", "", false},
    {"pg_ts_dict", "", false},
    {"pg_ts_config", "", false},
    {"pg_statistic_ext", "", false},
    {"pg_extension", "", true},
    {"pg_event_trigger", "", true},
    {"pg_cast", "", true},
    {"pg_transform", "", true},
    {"pg_am", "", true},
    {"pg_language", nullptr, true},
    {"pg_foreign_data_wrapper", "", true},
    {"pg_foreign_server", "", true},
    {"pg_publication", "", true},
    {"pg_subscription", "", true,
     "x.subdbid = (SELECT b.oid FROM pg_catalog.pg_database b WHERE b.datname = "
     "pg_catalog.current_database())"},
};

// The first OID of the objects that initdb does not make.
constexpr unsigned k_first_normal_oid = 16384;
// A kind's piece of the query holds its catalog's name a few times over.
constexpr size_t PIECE_CAP = 1024;
// Names in the failure's text, at most; the rest are counted.
constexpr int k_names_max = 8;

struct found {
    dump_text names;
    int count;
};

// An object that the server made along with another (a range type's cast to its multirange),
// which comes back with that one.
#define NOT_MADE_WITH(klass, oid)                                                              \
    " NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend i WHERE i.classid = " klass                \
    " AND i.objid = " oid " AND i.deptype = 'i')"

// One kind as a query piece: the objects of the catalog x that the dump writes.
int put_dumped(dump_text *q, const object_kind &k, const char *classid, const char *objid) {
    char piece[PIECE_CAP];
    if (!k.dumped[0]) {
        snprintf(piece, sizeof piece, "%s = 'pg_catalog.%s'::pg_catalog.regclass", classid,
                 k.catalog);
        return text_puts(q, piece);
    }
    const int n = snprintf(piece, sizeof piece,
                           "(%s = 'pg_catalog.%s'::pg_catalog.regclass AND EXISTS (SELECT 1 FROM "
                           "pg_catalog.%s x WHERE x.oid = %s AND %s))",
                           classid, k.catalog, k.catalog, objid, k.dumped);
    assert(n > 0 && size_t(n) < sizeof piece);
    (void)n;
    return text_puts(q, piece);
}

// The objects that no kind writes: of the selected schemas by their dependency on the schema,
// and of the database catalog by catalog. Each row: the object's description, under the empty
// search path that the catalog's reading keeps, so qualified.
int put_unknown_query(dump_text *q) {
    int rc = text_puts(q, "SELECT u.o FROM (SELECT pg_catalog.pg_describe_object(d.classid, "
                          "d.objid, 0) FROM "
                          "pg_catalog.pg_depend d WHERE d.refclassid = "
                          "'pg_catalog.pg_namespace'::pg_catalog.regclass AND d.deptype = 'n' "
                          "AND d.refobjid = ANY(@S) AND d.objsubid = 0 AND"
                          NOT_EXTENSION_MEMBER("d.classid", "d.objid") " AND"
                          NOT_MADE_WITH("d.classid", "d.objid") " AND NOT (false");
    for (const object_kind &k : k_kinds)
        if (k.dumped) rc = rc || text_puts(q, " OR ") || put_dumped(q, k, "d.classid", "d.objid");
    rc = rc || text_puts(q, ")");
    char piece[PIECE_CAP];
    for (const object_kind &k : k_kinds) {
        if (!k.database_wide || k.dumped) continue;
        const int n = snprintf(piece, sizeof piece,
                 " UNION ALL SELECT pg_catalog.pg_describe_object('pg_catalog.%s'::"
                 "pg_catalog.regclass, x.oid, 0) FROM pg_catalog.%s x WHERE x.oid >= %u AND"
                 NOT_EXTENSION_MEMBER("'pg_catalog.%s'::pg_catalog.regclass", "x.oid") " AND"
                 NOT_MADE_WITH("'pg_catalog.%s'::pg_catalog.regclass", "x.oid"),
                 k.catalog, k.catalog, k_first_normal_oid, k.catalog, k.catalog);
        assert(n > 0 && size_t(n) < sizeof piece);
        (void)n;
        rc = rc || text_puts(q, piece);
        if (k.scope) rc = rc || text_puts(q, " AND ") || text_puts(q, k.scope);
    }
    // In one order whatever the database's collation.
    return rc || text_puts(q, ") u(o) ORDER BY u.o COLLATE \"C\"");
}

int unknown_row(reader *r, const pg_value *v) {
    found *f = static_cast<found *>(r->state);
    if (!v[0].data) return 0;
    if (++f->count > k_names_max) return 0;
    if (f->count > 1 && text_puts(&f->names, ", ")) return out_of_memory(r->s);
    return text_append(&f->names, v[0].data, size_t(v[0].len)) ? out_of_memory(r->s) : 0;
}

}  // namespace

int check_object_kinds(reader *r) {
    dump_text q{};
    if (put_unknown_query(&q) != 0) return out_of_memory(r->s);
    found f{{}, 0};
    r->state = &f;
    int rc = run_built(r, q.data, 1, unknown_row);
    r->state = nullptr;
    text_release(&q);
    if (rc == 0 && f.count > 0) {
        char text[SESSION_TEXT_CAP];
        if (f.count > k_names_max)
            snprintf(text, sizeof text, "cannot dump: %s and %d more", f.names.data,
                     f.count - k_names_max);
        else
            snprintf(text, sizeof text, "cannot dump: %s", f.names.data);
        worker_fail(r->s, text);
        rc = -1;
    }
    text_release(&f.names);
    return rc;
}

}  // namespace catalog_read
