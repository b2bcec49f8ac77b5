// The relations: tables, views, materialized views, foreign tables and the relations of
// composite types, with their rare texts (partition bound and key, storage parameters, a view's
// query, the type of a typed table, the comment) and their inheritance parents; and, before the
// snapshot, the bare list of the tables to lock.
#include "dump/catalog/read.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/quote.h"

namespace catalog_read {

namespace {

// Storage parameters as name='value' pieces, the TOAST table's with their prefix.
#define OPTIONS_OF(relopts, toastopts)                                                         \
    "pg_catalog.array_to_string(ARRAY(SELECT pg_catalog.quote_ident(o.option_name) || '=' || " \
    "pg_catalog.quote_literal(o.option_value) FROM pg_catalog.pg_options_to_table(" relopts    \
    ") o UNION ALL SELECT 'toast.' || pg_catalog.quote_ident(o.option_name) || '=' || "        \
    "pg_catalog.quote_literal(o.option_value) FROM pg_catalog.pg_options_to_table(" toastopts  \
    ") o), ', ')"

const char RELATION_COLUMNS[] =
    "SELECT c.oid, c.relnamespace, c.relname, c.relkind, c.relpersistence, c.relispartition, "
    "CASE WHEN c.relispartition THEN pg_catalog.pg_get_expr(c.relpartbound, c.oid) END, "
    "CASE WHEN c.relkind = 'p' THEN pg_catalog.pg_get_partkeydef(c.oid) END, "
    OPTIONS_OF("c.reloptions", "tc.reloptions") ", "
    "CASE WHEN c.relkind IN ('v', 'm') THEN pg_catalog.pg_get_viewdef(c.oid) END, "
    "c.relispopulated, c.relrowsecurity, c.relforcerowsecurity, c.relreplident, "
    COMMENT_OF("c.oid", "1259", "0") ", c.reltype, t.typarray, "
    "(SELECT pg_catalog.string_agg(i.inhparent::pg_catalog.text, ',' ORDER BY i.inhseqno) FROM "
    "pg_catalog.pg_inherits i WHERE i.inhrelid = c.oid), "
    "CASE WHEN c.reloftype <> 0 THEN pg_catalog.format_type(c.reloftype, NULL) END, "
    OWNER_OF("c.relowner") ", c.relacl "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_catalog.pg_type t ON t.oid = c.reltype "
    "LEFT JOIN pg_catalog.pg_class tc ON tc.oid = c.reltoastrelid WHERE"
    NOT_EXTENSION_MEMBER("1259", "c.oid") " AND" NOT_EXTENSION_MEMBER("1247", "c.reltype");

// A relation from the first four columns of its row: OID, schema, name and kind. 1 with *out
// set, 0 for a relation that is not dumped, -1 when memory runs out.
int push_relation(reader *r, const pg_value *v, cat_relation **out) {
    catalog *cat = r->cat;
    // Every relation lies in a schema of the first query; one that does not is not dumped.
    int32_t schema = schema_of(cat, oid_of(v[1]));
    if (schema < 0) return 0;
    // A name of the catalog is at most 63 bytes.
    char name[CONFIG_NAME_CAP];
    const size_t len = v[2].data && v[2].len < sizeof name ? size_t(v[2].len) : 0;
    if (len) memcpy(name, v[2].data, len);
    name[len] = '\0';
    const relation_choice chosen =
        choose_relation(r->s->config, cat, schema, name, char_of(v[3]), r->table_hits);
    if (!chosen.dumped) return 0;
    cat_relation *rel = cat_push(&cat->relations);
    if (!rel) return -1;
    rel->oid = oid_of(v[0]);
    rel->schema = schema;
    rel->name = text_of(r, v[2]);
    rel->kind = char_of(v[3]);
    rel->list_pos = chosen.list_pos;
    rel->no_data = chosen.no_data;
    *out = rel;
    return 1;
}

int relation_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_relation *rel = nullptr;
    const int pushed = push_relation(r, v, &rel);
    if (pushed <= 0) return pushed;
    rel->persistence = char_of(v[4]);
    rel->partition = flag_of(v[5]);
    rel->populated = flag_of(v[10]);
    rel->rls = flag_of(v[11]);
    rel->force_rls = flag_of(v[12]);
    // A foreign table's replica identity is the server's to fix (NOTHING), never to be set.
    rel->replident = rel->kind == 'f' ? 'd' : char_of(v[13]);
    rel->bound = text_of(r, v[6]);
    rel->partkey = text_of(r, v[7]);
    rel->options = text_of(r, v[8]);
    rel->viewdef = text_of(r, v[9]);
    rel->comment = text_of(r, v[14]);
    rel->type_oid = oid_of(v[15]);
    rel->array_oid = oid_of(v[16]);
    rel->of_type = text_of(r, v[18]);
    rel->owner = text_of(r, v[19]);
    rel->acl = text_of(r, v[20]);
    if (v[17].data && v[17].len > 0) {
        int32_t n = 1;
        for (uint64_t i = 0; i < v[17].len; i++) n += v[17].data[i] == ',';
        rel->parents = static_cast<uint32_t *>(calloc(size_t(n), sizeof(uint32_t)));
        if (!rel->parents) return -1;
        const char *p = v[17].data, *end = v[17].data + v[17].len;
        for (int32_t k = 0; k < n && p < end; k++) {
            uint32_t oid = 0;
            while (p < end && *p >= '0' && *p <= '9') oid = oid * 10 + uint32_t(*p++ - '0');
            rel->parents[rel->parent_count++] = oid;
            if (p < end) p++;
        }
    }
    int32_t at = cat->relations.count - 1;
    if (cat_map_put(&cat->relation_map, rel->oid, at) ||
        cat_map_put(&cat->row_type_map, rel->type_oid, at) ||
        cat_map_put(&cat->row_type_map, rel->array_oid, at))
        return -1;
    return 0;
}

// The tables of the selected schemas (of every schema, for given patterns) as pg_class alone
// names them, with the same filter as the relations' query: nothing in it opens a relation, so
// it waits for no table's lock.
const char TABLE_LIST_QUERY[] =
    "SELECT c.oid, c.relnamespace, c.relname, c.relkind FROM pg_catalog.pg_class c WHERE"
    NOT_EXTENSION_MEMBER("1259", "c.oid") " AND" NOT_EXTENSION_MEMBER("1247", "c.reltype")
    " AND c.relkind IN ('r', 'p') AND c.relnamespace = ANY(";

int table_list_row(reader *r, const pg_value *v) {
    cat_relation *rel = nullptr;
    return push_relation(r, v, &rel) < 0 ? -1 : 0;
}

}  // namespace

int read_table_list(reader *r) {
    dump_text q{};
    const catalog *cat = r->cat;
    int rc = text_puts(&q, TABLE_LIST_QUERY) ||
             (cat->listed ? put_selected_schemas(cat, &q) : put_user_schemas(cat, &q)) ||
             text_puts(&q, ")");
    rc = rc != 0 ? out_of_memory(r->s) : run_rows(r, q.data, 4, table_list_row);
    text_release(&q);
    return rc;
}

namespace {

// The given names of public as one array of names.
int put_given_names(const dump_config *cfg, dump_text *q) {
    int rc = text_puts(q, "ARRAY[");
    for (int32_t i = 0; rc == 0 && i < cfg->table_count; i++) {
        char lit[2 * CONFIG_NAME_CAP + 4];
        sql_literal(lit, sizeof lit, cfg->tables[i]);
        rc = (i > 0 && text_puts(q, ",")) || text_puts(q, lit);
    }
    return rc || text_puts(q, "]::pg_catalog.name[]");
}

}  // namespace

// The relations of the selected schemas, the given tables of public, or the tables that the
// list of given patterns holds (its records are then replaced by the whole ones).
int read_relations(reader *r) {
    catalog *cat = r->cat;
    const dump_config *cfg = r->s->config;
    const bool by_name = !cat->listed && tables_by_name(cfg);
    dump_text q{};
    int rc = text_puts(&q, RELATION_COLUMNS);
    if (cat->listed) {
        rc = rc || text_puts(&q, " AND c.relkind IN ('r', 'p', 'v', 'm', 'c', 'f') AND "
                                 "c.relnamespace = ANY(");
        rc = rc || put_selected_schemas(cat, &q);
    } else if (by_name) {
        rc = rc || text_puts(&q, " AND c.relkind IN ('r', 'p') AND n.nspname = 'public' AND "
                                 "c.relname = ANY(");
        rc = rc || put_given_names(cfg, &q);
    } else {
        rc = rc || text_puts(&q, " AND c.relkind IN ('r', 'p') AND c.oid = ANY(");
        rc = rc || put_relations(cat, &q);
        cat->relations.count = 0;
    }
    rc = rc || text_puts(&q, ")");
    // Every given name a table (which the lock alone does not tell), excluded or not.
    bool *hits = by_name ? static_cast<bool *>(calloc(size_t(cfg->table_count), sizeof(bool)))
                         : nullptr;
    r->table_hits = hits;
    rc = rc != 0 || (by_name && !hits) ? out_of_memory(r->s)
                                       : run_rows(r, q.data, 21, relation_row);
    r->table_hits = nullptr;
    text_release(&q);
    for (int32_t i = 0; rc == 0 && by_name && i < cfg->table_count; i++) {
        if (hits[i]) continue;
        char text[SESSION_TEXT_CAP];
        snprintf(text, sizeof text, "\"%s\" is not a table", cfg->tables[i]);
        worker_fail(r->s, text);
        rc = -1;
    }
    free(hits);
    return rc;
}

}  // namespace catalog_read
