// The collations of the selected schemas (an extension's members aside): provider, whether they
// are deterministic, and their locales as the server keeps them, in the columns each version has.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

const char COLLATION_QUERY_HEAD[] =
    "SELECT c.oid, c.collnamespace, c.collname, ";
// Provider and determinism: from 10 and 12 on; libc and deterministic before.
const char COLLATION_QUERY_PROVIDER_12[] = "c.collprovider, c.collisdeterministic, ";
const char COLLATION_QUERY_PROVIDER_10[] = "c.collprovider, true, ";
const char COLLATION_QUERY_PROVIDER_OLD[] = "'c', true, ";
// The ICU locale has a column of its own from 15 on (renamed for every provider in 17); before,
// an ICU collation keeps its locale in collcollate.
const char COLLATION_QUERY_LOCALE_17[] = "c.collcollate, c.collctype, c.colllocale, ";
const char COLLATION_QUERY_LOCALE_15[] = "c.collcollate, c.collctype, c.colliculocale, ";
const char COLLATION_QUERY_LOCALE_OLD[] = "c.collcollate, c.collctype, NULL, ";
const char COLLATION_QUERY_TAIL[] =
    COMMENT_OF("c.oid", "3456", "0") ", " OWNER_OF("c.collowner") " "
    "FROM pg_catalog.pg_collation c "
    "WHERE c.collnamespace = ANY(@S) AND" NOT_EXTENSION_MEMBER("3456", "c.oid");

int collation_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_collation *x = cat_push(&cat->collations);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->schema = schema_of(cat, oid_of(v[1]));
    x->name = text_of(r, v[2]);
    x->provider = char_of(v[3]);
    x->deterministic = flag_of(v[4]);
    x->collate = text_of(r, v[5]);
    x->ctype = text_of(r, v[6]);
    x->locale = text_of(r, v[7]);
    x->comment = text_of(r, v[8]);
    x->owner = text_of(r, v[9]);
    return cat_map_put(&cat->collation_map, x->oid, cat->collations.count - 1);
}

}  // namespace

int read_collations(reader *r) {
    const int32_t major = r->cat->server_major;
    dump_text q{};
    int rc = text_puts(&q, COLLATION_QUERY_HEAD) ||
             text_puts(&q, major >= 12   ? COLLATION_QUERY_PROVIDER_12
                           : major >= 10 ? COLLATION_QUERY_PROVIDER_10
                                         : COLLATION_QUERY_PROVIDER_OLD);
    rc = rc != 0 ? out_of_memory(r->s)
                 : run_joined(r, q.data,
                              major >= 17   ? COLLATION_QUERY_LOCALE_17
                              : major >= 15 ? COLLATION_QUERY_LOCALE_15
                                            : COLLATION_QUERY_LOCALE_OLD,
                              COLLATION_QUERY_TAIL, 10, collation_row);
    text_release(&q);
    return rc;
}

}  // namespace catalog_read
