// Fills the catalog model from pg_catalog inside the snapshot in a fixed number of queries, one
// per kind of object, never one per table. Definitions are printed under an empty search_path,
// so every reference in them is qualified; the columns alone with public on it, so a plain
// table's lines stay as they were. A failed query fails the dump: the model would be short.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/quote.h"
#include "dump/parallel.h"

namespace {

struct reader {
    dump_job *s;
    pg_conn *conn;
    catalog *cat;
    bool failed;  // memory ran out while storing a row
    // Queries read ahead elsewhere; with listing set, the queries are only listed into it.
    par_prefetch *ahead = nullptr;
    bool listing = false;
    bool public_path = false;  // the search path is public (else empty)
    bool derived = false;      // the query being built names what earlier queries read
    bool domains_known = false;  // the domains are read: a query that names them is known
    // @R names the relations whose OID is in [oid_from, oid_to): a query ordered by relation
    // can be read in parts, one after another, each ahead on a connection of its own. With
    // own_range, @R names them all and @O keeps the rows whose own OID is in the range instead;
    // with no_domains, @D names none (their rows come in a part of their own).
    uint64_t oid_from = 0, oid_to = UINT64_MAX;
    bool own_range = false, no_domains = false;
    int32_t rank = 0;  // of the queries listed: the readers begin with the highest
};

typedef int (*row_fn)(reader *r, const pg_value *v);

int out_of_memory(dump_job *s) {
    worker_fail(s, "out of memory");
    return -1;
}

// Runs a query whose result has exactly `columns` columns and hands each row to fn. 0, or -1
// after worker_fail.
// The rows of a query that another connection read: handed to fn as if they were read here.
int replay_rows(reader *r, const prefetched *p, int32_t columns, row_fn fn) {
    if (p->meta.column_count != columns) {
        worker_fail(r->s, "bad catalog result");
        return -1;
    }
    pg_value *values = static_cast<pg_value *>(calloc(size_t(columns), sizeof *values));
    if (!values) return out_of_memory(r->s);
    int rc = 0, got;
    size_t at = 0;
    const char *err = nullptr;
    while (rc == 0 && (got = prefetch_next_row(p, &at, values, &err)) == 1)
        if (fn(r, values) != 0 || r->failed) rc = out_of_memory(r->s);
    free(values);
    if (rc == 0 && got == -1) {
        worker_fail(r->s, err);
        rc = -1;
    }
    return rc;
}

int run_rows(reader *r, const char *sql, int32_t columns, row_fn fn) {
    if (r->listing) {
        const bool derived = r->derived;
        r->derived = false;
        return derived || prefetch_add(r->ahead, sql, r->public_path, r->rank) == 0
                   ? 0
                   : out_of_memory(r->s);
    }
    if (prefetched *p = prefetch_find(r->ahead, sql, r->public_path)) {
        int taken = prefetch_take(r->s, p);
        if (taken < 0) return -1;
        if (taken == 0) {
            int rc = replay_rows(r, p, columns, fn);
            prefetch_release(p);
            return rc;
        }
        // Nobody had begun it: it is read here after all.
    }
    pg_meta meta{};
    r->conn->error[0] = '\0';
    int q = pg_query(r->conn, sql, &meta);
    if (q != 1 || meta.column_count != columns) {
        if (q == 1) pg_meta_free(&meta);
        worker_fail(r->s, r->conn->error[0] ? r->conn->error : "bad catalog result");
        return -1;
    }
    pg_value *values = static_cast<pg_value *>(calloc(size_t(columns), sizeof *values));
    if (!values) {
        pg_meta_free(&meta);
        return out_of_memory(r->s);
    }
    int got, rc = 0;
    while ((got = pg_read_row(r->conn, &meta, values)) == 1) {
        if (fn(r, values) != 0 || r->failed) {
            rc = -1;
            break;
        }
    }
    free(values);
    pg_meta_free(&meta);
    if (rc != 0) return out_of_memory(r->s);
    if (got == -1) {
        worker_fail(r->s, r->conn->error[0] ? r->conn->error : "bad catalog result");
        return -1;
    }
    return 0;
}

int run_command(reader *r, const char *sql) {
    // The search path is the only setting the queries change; a read-ahead query runs under
    // the path that the listing had at its place.
    r->public_path = strcmp(sql, "SET search_path = public") == 0;
    if (r->listing || session_command(r->conn, sql) == 0) return 0;
    worker_fail(r->s, r->conn->error);
    return -1;
}

cat_str text_of(reader *r, const pg_value &v) {
    return cat_store(r->cat, v.data, v.data ? size_t(v.len) : 0, &r->failed);
}

// The text of v: the one at known when its bytes are the same, else stored.
cat_str text_as(reader *r, const pg_value &v, cat_str known) {
    const char *k = cat_text(r->cat, known);
    if (known && v.data && strlen(k) == size_t(v.len) && memcmp(k, v.data, size_t(v.len)) == 0)
        return known;
    return text_of(r, v);
}

// Numbers and flags as the server writes them in text form.
int64_t int_of(const pg_value &v) {
    char buf[32];
    size_t n = v.data ? (v.len < sizeof buf - 1 ? size_t(v.len) : sizeof buf - 1) : 0;
    if (n) memcpy(buf, v.data, n);
    buf[n] = '\0';
    return strtoll(buf, nullptr, 10);
}
uint32_t oid_of(const pg_value &v) { return uint32_t(int_of(v)); }
bool flag_of(const pg_value &v) { return v.data && v.len > 0 && v.data[0] == 't'; }
char char_of(const pg_value &v) { return v.data && v.len > 0 ? v.data[0] : '\0'; }

int32_t schema_of(const catalog *cat, uint32_t oid) {
    return cat_map_get(&cat->schema_map, oid);
}

// '{1,2,3}'::pg_catalog.oid[] of the OIDs that pick() gives for the records of a list.
template <typename T, typename F>
int put_oids(dump_text *q, const cat_list<T> &list, F pick) {
    if (text_puts(q, "'{")) return -1;
    bool first = true;
    char num[16];
    for (int32_t i = 0; i < list.count; i++) {
        uint32_t oid = pick(list.at[i]);
        if (oid == 0) continue;
        snprintf(num, sizeof num, first ? "%u" : ",%u", oid);
        first = false;
        if (text_puts(q, num)) return -1;
    }
    return text_puts(q, "}'::pg_catalog.oid[]");
}

// A query built from pieces: literal texts, and where the text holds @S the OID array of the
// selected schemas, where it holds @R or @D the set of the relations or the domains read, where
// @O the bounds of a part on c.oid (nothing for the whole).
int build(reader *r, dump_text *q, const char *sql) {
    const catalog *cat = r->cat;
    q->len = 0;
    for (const char *p = sql;;) {
        const char *at = strchr(p, '@');
        if (!at) return text_puts(q, p);
        if (text_append(q, p, size_t(at - p))) return -1;
        int rc = 0;
        // The long lists as a set the server hashes once: compared with = ANY, each row would
        // search the whole array.
        if (at[1] == 'S')
            rc = put_oids(q, cat->schemas,
                          [](const cat_schema &x) { return x.selected ? x.oid : 0u; });
        else if (at[1] == 'R')
            rc = text_puts(q, "(SELECT pg_catalog.unnest(") ||
                 put_oids(q, cat->relations,
                          [r](const cat_relation &x) {
                              return r->own_range || (x.oid >= r->oid_from && x.oid < r->oid_to)
                                         ? x.oid
                                         : 0u;
                          }) ||
                 text_puts(q, "))");
        else if (at[1] == 'D')
            rc = text_puts(q, "(SELECT pg_catalog.unnest(") ||
                 put_oids(q, cat->types,
                          [r](const cat_type &x) {
                              return x.kind == 'd' && !r->no_domains ? x.oid : 0u;
                          }) ||
                 text_puts(q, "))");
        else if (at[1] == 'O' && r->own_range) {
            char bound[64];
            snprintf(bound, sizeof bound, "c.oid >= %llu AND ",
                     (unsigned long long)r->oid_from);
            rc = text_puts(q, bound);
            snprintf(bound, sizeof bound, "c.oid < %llu AND ", (unsigned long long)r->oid_to);
            if (rc == 0 && r->oid_to <= UINT32_MAX) rc = text_puts(q, bound);
        }
        // The domains come from an earlier query's rows: such a text is not known ahead.
        r->derived = r->derived || (at[1] == 'D' && !r->domains_known && !r->no_domains);
        if (rc) return -1;
        p = at + 2;
    }
}

// Runs a built query. 0, or -1 after worker_fail.
int run_built(reader *r, const char *sql, int32_t columns, row_fn fn) {
    dump_text q{};
    int rc = build(r, &q, sql) != 0 ? out_of_memory(r->s) : run_rows(r, q.data, columns, fn);
    text_release(&q);
    return rc;
}

// --- the selection: schemas, then relations ---

const char SCHEMA_QUERY[] =
    "SELECT n.oid, n.nspname, pg_catalog.obj_description(n.oid, 'pg_namespace'), "
    "COALESCE(t.tables, 0), (SELECT pg_catalog.count(*) FROM pg_catalog.pg_largeobject_metadata) "
    "FROM pg_catalog.pg_namespace n LEFT JOIN (SELECT c.relnamespace, pg_catalog.count(*) AS "
    "tables FROM pg_catalog.pg_class c WHERE c.relkind IN ('r', 'p') GROUP BY 1) t ON "
    "t.relnamespace = n.oid ORDER BY n.nspname";

int schema_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_schema *sc = cat_push(&cat->schemas);
    if (!sc) return -1;
    sc->oid = oid_of(v[0]);
    sc->name = text_of(r, v[1]);
    sc->comment = text_of(r, v[2]);
    sc->tables = int32_t(int_of(v[3]));
    cat->large_objects = int_of(v[4]);
    const char *name = cat_text(cat, sc->name);
    sc->system = strcmp(name, "pg_catalog") == 0 || strcmp(name, "information_schema") == 0 ||
                 strncmp(name, "pg_toast", 8) == 0 || strncmp(name, "pg_temp", 7) == 0;
    sc->is_public = strcmp(name, "public") == 0;
    return cat_map_put(&cat->schema_map, sc->oid, cat->schemas.count - 1);
}

// Storage parameters as name='value' pieces, the TOAST table's with their prefix.
#define OPTIONS_OF(relopts, toastopts)                                                         \
    "pg_catalog.array_to_string(ARRAY(SELECT pg_catalog.quote_ident(o.option_name) || '=' || " \
    "pg_catalog.quote_literal(o.option_value) FROM pg_catalog.pg_options_to_table(" relopts    \
    ") o UNION ALL SELECT 'toast.' || pg_catalog.quote_ident(o.option_name) || '=' || "        \
    "pg_catalog.quote_literal(o.option_value) FROM pg_catalog.pg_options_to_table(" toastopts  \
    ") o), ', ')"

// A comment by its object, catalog and column (0 for the object itself): an index lookup per
// row, where obj_description would run a query of its own for each.
#define COMMENT_OF(oid, klass, sub)                                                                \
    "(SELECT ds.description FROM pg_catalog.pg_description ds WHERE ds.objoid = " oid              \
    " AND ds.classoid = " klass " AND ds.objsubid = " sub ")"

#define NOT_EXTENSION_MEMBER(klass, oid)                                                           \
    " NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e WHERE e.classid = " klass                   \
    " AND e.objid = " oid " AND e.deptype = 'e')"

const char RELATION_COLUMNS[] =
    "SELECT c.oid, c.relnamespace, c.relname, c.relkind, c.relpersistence, c.relispartition, "
    "CASE WHEN c.relispartition THEN pg_catalog.pg_get_expr(c.relpartbound, c.oid) END, "
    "CASE WHEN c.relkind = 'p' THEN pg_catalog.pg_get_partkeydef(c.oid) END, "
    OPTIONS_OF("c.reloptions", "tc.reloptions") ", "
    "CASE WHEN c.relkind IN ('v', 'm') THEN pg_catalog.pg_get_viewdef(c.oid) END, "
    "c.relispopulated, c.relrowsecurity, c.relforcerowsecurity, c.relreplident, "
    COMMENT_OF("c.oid", "1259", "0") ", c.reltype, t.typarray, "
    "(SELECT pg_catalog.string_agg(i.inhparent::pg_catalog.text, ',' ORDER BY i.inhseqno) FROM "
    "pg_catalog.pg_inherits i WHERE i.inhrelid = c.oid) "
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
    cat_relation *rel = cat_push(&cat->relations);
    if (!rel) return -1;
    rel->oid = oid_of(v[0]);
    rel->schema = schema;
    rel->name = text_of(r, v[2]);
    rel->kind = char_of(v[3]);
    rel->list_pos = -1;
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
    rel->replident = char_of(v[13]);
    if (cat_keep_relation_texts(cat, cat_relation_extra{0, text_of(r, v[6]), text_of(r, v[7]),
                                                        text_of(r, v[8]), text_of(r, v[9]),
                                                        text_of(r, v[14])}))
        return -1;
    rel->type_oid = oid_of(v[15]);
    rel->array_oid = oid_of(v[16]);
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

// The tables of the selected schemas as pg_class alone names them, with the same filter as the
// relations' query: nothing in it opens a relation, so it waits for no table's lock.
const char TABLE_LIST_QUERY[] =
    "SELECT c.oid, c.relnamespace, c.relname, c.relkind FROM pg_catalog.pg_class c WHERE"
    NOT_EXTENSION_MEMBER("1259", "c.oid") " AND" NOT_EXTENSION_MEMBER("1247", "c.reltype")
    " AND c.relkind IN ('r', 'p') AND c.relnamespace = ANY(@S)";

int table_list_row(reader *r, const pg_value *v) {
    cat_relation *rel = nullptr;
    return push_relation(r, v, &rel) < 0 ? -1 : 0;
}

// The relations of the selected schemas, or the given tables of public.
int read_relations(reader *r) {
    catalog *cat = r->cat;
    const dump_config *cfg = r->s->config;
    dump_text q{};
    int rc = text_puts(&q, RELATION_COLUMNS);
    if (cat->listed) {
        rc = rc ||
             text_puts(&q, " AND c.relkind IN ('r', 'p', 'v', 'm', 'c') AND c.relnamespace = ANY(");
        rc = rc || put_oids(&q, cat->schemas,
                            [](const cat_schema &x) { return x.selected ? x.oid : 0u; });
        rc = rc || text_puts(&q, ")");
    } else {
        rc = rc || text_puts(&q,
                             " AND c.relkind IN ('r', 'p') AND n.nspname = 'public' AND "
                             "c.relname = ANY(ARRAY[");
        for (int32_t i = 0; rc == 0 && i < cfg->table_count; i++) {
            char lit[2 * CONFIG_NAME_CAP + 4];
            sql_literal(lit, sizeof lit, cfg->tables[i]);
            rc = (i > 0 && text_puts(&q, ",")) || text_puts(&q, lit);
        }
        rc = rc || text_puts(&q, "]::pg_catalog.name[])");
    }
    rc = rc != 0 ? out_of_memory(r->s) : run_rows(r, q.data, 18, relation_row);
    text_release(&q);
    if (rc != 0 || cat->listed) return rc;
    // The given order, and every given name a table.
    for (int32_t i = 0; i < cfg->table_count; i++) {
        bool found = false;
        for (int32_t k = 0; k < cat->relations.count; k++) {
            cat_relation *rel = &cat->relations.at[k];
            if (strcmp(cat_text(cat, rel->name), cfg->tables[i]) != 0) continue;
            if (rel->list_pos < 0) rel->list_pos = i;
            found = true;
        }
        if (!found) {
            char text[SESSION_TEXT_CAP];
            snprintf(text, sizeof text, "\"%s\" is not a table", cfg->tables[i]);
            worker_fail(r->s, text);
            return -1;
        }
    }
    return 0;
}

// --- objects of the selected schemas ---

#define COLLATION_NAME(oid)                                                                  \
    "(SELECT CASE WHEN cn.nspname = 'pg_catalog' THEN pg_catalog.quote_ident(co.collname) "  \
    "ELSE pg_catalog.quote_ident(cn.nspname) || '.' || pg_catalog.quote_ident(co.collname) " \
    "END FROM pg_catalog.pg_collation co JOIN pg_catalog.pg_namespace cn ON cn.oid = "       \
    "co.collnamespace WHERE co.oid = " oid ")"

const char TYPE_QUERY_HEAD[] =
    "SELECT t.oid, t.typnamespace, t.typname, t.typtype, t.typarray, t.typrelid, "
    "CASE WHEN t.typtype = 'e' THEN (SELECT pg_catalog.string_agg(pg_catalog.quote_literal("
    "l.enumlabel), ', ' ORDER BY l.enumsortorder) FROM pg_catalog.pg_enum l WHERE l.enumtypid = "
    "t.oid) END, "
    "CASE WHEN t.typtype = 'd' THEN pg_catalog.format_type(t.typbasetype, t.typtypmod) END, "
    "t.typnotnull, CASE WHEN t.typtype = 'd' THEN pg_catalog.pg_get_expr(t.typdefaultbin, 0) END, "
    "CASE WHEN t.typtype = 'd' AND t.typcollation <> 0 AND t.typcollation <> (SELECT "
    "b.typcollation FROM pg_catalog.pg_type b WHERE b.oid = t.typbasetype) THEN "
    COLLATION_NAME("t.typcollation") " END, "
    "pg_catalog.format_type(g.rngsubtype, NULL), "
    "CASE WHEN NOT (SELECT o.opcdefault FROM pg_catalog.pg_opclass o WHERE o.oid = g.rngsubopc) "
    "THEN (SELECT pg_catalog.quote_ident(n.nspname) || '.' || pg_catalog.quote_ident(o.opcname) "
    "FROM pg_catalog.pg_opclass o JOIN pg_catalog.pg_namespace n ON n.oid = o.opcnamespace "
    "WHERE o.oid = g.rngsubopc) END, "
    "CASE WHEN g.rngcollation <> 0 AND g.rngcollation <> (SELECT b.typcollation FROM "
    "pg_catalog.pg_type b WHERE b.oid = g.rngsubtype) THEN " COLLATION_NAME("g.rngcollation")
    " END, "
    "CASE WHEN g.rngcanonical <> 0 THEN g.rngcanonical::pg_catalog.regproc::pg_catalog.text END, "
    "CASE WHEN g.rngsubdiff <> 0 THEN g.rngsubdiff::pg_catalog.regproc::pg_catalog.text END, ";

const char TYPE_QUERY_MULTIRANGE[] = "m.typname, m.typnamespace, ";
const char TYPE_QUERY_NO_MULTIRANGE[] = "NULL, NULL, ";

const char TYPE_QUERY_TAIL[] =
    COMMENT_OF("t.oid", "1247", "0") " FROM pg_catalog.pg_type t "
    "LEFT JOIN pg_catalog.pg_range g ON g.rngtypid = t.oid @M"
    "WHERE t.typnamespace = ANY(@S) AND (t.typtype IN ('e', 'd', 'r') OR (t.typtype = 'c' AND "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_class c WHERE c.oid = t.typrelid AND c.relkind = 'c'))) "
    "AND" NOT_EXTENSION_MEMBER("1247", "t.oid");

int type_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_type *t = cat_push(&cat->types);
    if (!t) return -1;
    t->oid = oid_of(v[0]);
    t->schema = schema_of(cat, oid_of(v[1]));
    t->name = text_of(r, v[2]);
    t->kind = char_of(v[3]);
    t->array_oid = oid_of(v[4]);
    t->rel_oid = oid_of(v[5]);
    t->labels = text_of(r, v[6]);
    t->base = text_of(r, v[7]);
    t->notnull = flag_of(v[8]);
    t->def = text_of(r, v[9]);
    t->collation = text_of(r, v[10]);
    t->subtype = text_of(r, v[11]);
    t->opclass = text_of(r, v[12]);
    t->range_collation = text_of(r, v[13]);
    t->canonical = text_of(r, v[14]);
    t->diff = text_of(r, v[15]);
    t->multirange = text_of(r, v[16]);
    t->multirange_schema = v[17].data ? schema_of(cat, oid_of(v[17])) : -1;
    t->comment = text_of(r, v[18]);
    int32_t at = cat->types.count - 1;
    if (cat_map_put(&cat->type_map, t->oid, at) ||
        cat_map_put(&cat->type_map, t->array_oid, at))
        return -1;
    return 0;
}

// The options of CREATE AGGREGATE, ",\n    " between them, in the order the command lists them.
#define AGG_FUNC(col, label)                                                                       \
    "CASE WHEN a." col " <> 0 THEN ',\n    " label " = ' || a." col                                \
    "::pg_catalog.regproc::pg_catalog.text ELSE '' END"
#define AGG_MODIFY(col) \
    "CASE a." col " WHEN 'r' THEN 'READ_ONLY' WHEN 's' THEN 'SHAREABLE' ELSE 'READ_WRITE' END"

#define AGGREGATE_OPTIONS                                                                          \
    "(SELECT 'SFUNC = ' || a.aggtransfn::pg_catalog.regproc::pg_catalog.text || ',\n    "          \
    "STYPE = ' || pg_catalog.format_type(a.aggtranstype, NULL) || CASE WHEN "                      \
    "a.aggtransspace <> 0 THEN ',\n    SSPACE = ' || a.aggtransspace ELSE '' END || CASE "         \
    "WHEN a.aggfinalfn <> 0 THEN ',\n    FINALFUNC = ' || "                                        \
    "a.aggfinalfn::pg_catalog.regproc::pg_catalog.text || CASE WHEN a.aggfinalextra THEN "         \
    "',\n    FINALFUNC_EXTRA' ELSE '' END || ',\n    FINALFUNC_MODIFY = ' || "                     \
    AGG_MODIFY("aggfinalmodify")                                                                   \
    " ELSE '' END || "                                                                             \
    AGG_FUNC("aggcombinefn", "COMBINEFUNC")                                                        \
    " || "                                                                                         \
    AGG_FUNC("aggserialfn", "SERIALFUNC")                                                          \
    " || "                                                                                         \
    AGG_FUNC("aggdeserialfn", "DESERIALFUNC")                                                      \
    " || CASE WHEN a.agginitval IS NOT NULL THEN ',\n    INITCOND = ' || "                         \
    "pg_catalog.quote_literal(a.agginitval) ELSE '' END || CASE WHEN a.aggmtransfn <> 0 "          \
    "THEN ',\n    MSFUNC = ' || a.aggmtransfn::pg_catalog.regproc::pg_catalog.text || "            \
    "',\n    MINVFUNC = ' || a.aggminvtransfn::pg_catalog.regproc::pg_catalog.text || "            \
    "',\n    MSTYPE = ' || pg_catalog.format_type(a.aggmtranstype, NULL) || CASE WHEN "            \
    "a.aggmtransspace <> 0 THEN ',\n    MSSPACE = ' || a.aggmtransspace ELSE '' END || "           \
    "CASE WHEN a.aggmfinalfn <> 0 THEN ',\n    MFINALFUNC = ' || "                                 \
    "a.aggmfinalfn::pg_catalog.regproc::pg_catalog.text || CASE WHEN a.aggmfinalextra "            \
    "THEN ',\n    MFINALFUNC_EXTRA' ELSE '' END || ',\n    MFINALFUNC_MODIFY = ' || "              \
    AGG_MODIFY("aggmfinalmodify")                                                                  \
    " ELSE '' END || CASE WHEN a.aggminitval IS NOT NULL THEN ',\n    MINITCOND = ' || "           \
    "pg_catalog.quote_literal(a.aggminitval) ELSE '' END ELSE '' END || CASE WHEN "                \
    "a.aggsortop <> 0 THEN ',\n    SORTOP = OPERATOR(' || (SELECT "                                \
    "pg_catalog.quote_ident(n.nspname) || '.' || o.oprname FROM pg_catalog.pg_operator o "         \
    "JOIN pg_catalog.pg_namespace n ON n.oid = o.oprnamespace WHERE o.oid = a.aggsortop) "         \
    "|| ')' ELSE '' END || CASE WHEN a.aggkind = 'h' THEN ',\n    HYPOTHETICAL' ELSE '' "          \
    "END || CASE p.proparallel WHEN 's' THEN ',\n    PARALLEL = SAFE' WHEN 'r' THEN "             \
    "',\n    PARALLEL = RESTRICTED' ELSE '' END FROM pg_catalog.pg_aggregate a WHERE "            \
    "a.aggfnoid = p.oid)"

// Functions that a type made for itself (a range's constructors) come with the type.
const char FUNCTION_QUERY[] =
    "SELECT p.oid, p.pronamespace, p.proname, p.prokind, CASE WHEN p.prokind <> 'a' THEN "
    "pg_catalog.pg_get_functiondef(p.oid) END, "
    "pg_catalog.pg_get_function_identity_arguments(p.oid), CASE WHEN p.prokind = 'a' THEN "
    "pg_catalog.pg_get_function_arguments(p.oid) END, CASE WHEN p.prokind = 'a' THEN "
    AGGREGATE_OPTIONS " END, " COMMENT_OF("p.oid", "1255", "0") " "
    "FROM pg_catalog.pg_proc p WHERE p.pronamespace = ANY(@S) AND"
    NOT_EXTENSION_MEMBER("1255", "p.oid") " AND NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend i "
    "WHERE i.classid = 1255 AND i.objid = p.oid AND i.deptype = 'i')";

int function_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_function *f = cat_push(&cat->functions);
    if (!f) return -1;
    f->oid = oid_of(v[0]);
    f->schema = schema_of(cat, oid_of(v[1]));
    f->name = text_of(r, v[2]);
    f->kind = char_of(v[3]);
    f->def = text_of(r, v[4]);
    f->identity = text_of(r, v[5]);
    f->arguments = text_of(r, v[6]);
    f->aggregate = text_of(r, v[7]);
    f->comment = text_of(r, v[8]);
    return cat_map_put(&cat->function_map, f->oid, cat->functions.count - 1);
}

const char EXTENSION_QUERY[] =
    "SELECT e.oid, e.extname, e.extnamespace, pg_catalog.obj_description(e.oid, 'pg_extension') "
    "FROM pg_catalog.pg_extension e WHERE e.extname <> 'plpgsql'";

int extension_row(reader *r, const pg_value *v) {
    cat_extension *e = cat_push(&r->cat->extensions);
    if (!e) return -1;
    e->oid = oid_of(v[0]);
    e->name = text_of(r, v[1]);
    e->schema = schema_of(r->cat, oid_of(v[2]));
    e->comment = text_of(r, v[3]);
    return 0;
}

// --- the parts of the relations read ---

// The type as the script has always written it: varchar(n) and char(n) short, every other type
// in the server's own form, which keeps arrays, bit lengths, precisions and user types exact.
// A character column without a length is bpchar: written as char it would restore as char(1).
const char COLUMN_QUERY_HEAD[] =
    "SELECT a.attrelid, a.attnum, a.attname, CASE a.atttypid WHEN 1043 THEN 'varchar' || CASE "
    "WHEN a.atttypmod >= 4 THEN '(' || (a.atttypmod - 4) || ')' ELSE '' END WHEN 1042 THEN CASE "
    "WHEN a.atttypmod >= 4 THEN 'char(' || (a.atttypmod - 4) || ')' ELSE 'bpchar' END ELSE "
    "pg_catalog.format_type(a.atttypid, a.atttypmod) END, a.attnotnull, "
    "pg_catalog.pg_get_expr(d.adbin, d.adrelid), d.oid, a.attidentity, a.attgenerated, "
    "CASE WHEN a.attcollation <> 0 AND a.attcollation <> t.typcollation THEN "
    COLLATION_NAME("a.attcollation") " END, a.attislocal, "
    "CASE WHEN a.attstorage <> t.typstorage THEN a.attstorage END, "
    "COALESCE(a.attstattarget, -1), pg_catalog.array_to_string(ARRAY(SELECT "
    "pg_catalog.quote_ident(o.option_name) || '=' || pg_catalog.quote_literal(o.option_value) "
    "FROM pg_catalog.pg_options_to_table(a.attoptions) o), ', '), ";
const char COLUMN_QUERY_COMPRESSION[] = "a.attcompression, ";
const char COLUMN_QUERY_NO_COMPRESSION[] = "NULL, ";
const char COLUMN_QUERY_TAIL[] =
    COMMENT_OF("a.attrelid", "1259", "a.attnum") " "
    "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
    "WHERE a.attrelid  IN @R AND a.attnum > 0 AND NOT a.attisdropped "
    "ORDER BY a.attrelid, a.attnum";

// A serial column's default, nextval('name'::regclass), keeps only the name: most tables have
// one, and the name is often stored already.
void store_column_default(reader *r, cat_column *c, const pg_value &def) {
    static const char head[] = "nextval('", tail[] = "'::regclass)";
    const size_t h = sizeof head - 1, t = sizeof tail - 1;
    if (def.data && size_t(def.len) > h + t && memcmp(def.data, head, h) == 0 &&
        memcmp(def.data + def.len - t, tail, t) == 0) {
        c->def_nextval = true;
        c->def = cat_store(r->cat, def.data + h, size_t(def.len) - h - t, &r->failed);
        return;
    }
    c->def = text_of(r, def);
}

int column_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_column *c = cat_push(&cat->columns);
    if (!c) return -1;
    c->rel_oid = oid_of(v[0]);
    c->attnum = int16_t(int_of(v[1]));
    c->name = text_of(r, v[2]);
    c->type = text_of(r, v[3]);
    c->notnull = flag_of(v[4]);
    store_column_default(r, c, v[5]);
    c->identity = char_of(v[7]);
    c->generated = char_of(v[8]);
    c->local = flag_of(v[10]);
    cat_column_extra extra{0, text_of(r, v[9]), text_of(r, v[13]), text_of(r, v[15])};
    extra.storage = char_of(v[11]);
    extra.stattarget = int16_t(int_of(v[12]));
    extra.compression = char_of(v[14]);
    if (cat_keep_column_texts(cat, extra)) return -1;
    int32_t at = cat->columns.count - 1;
    int32_t rel = cat_map_get(&cat->relation_map, c->rel_oid);
    if (rel >= 0) {
        cat_relation *owner = &cat->relations.at[rel];
        // The rows come in relation order, so each relation's columns lie together.
        if (owner->column_count == 0) owner->first_column = at;
        owner->column_count++;
    }
    return cat_map_put(&cat->attrdef_map, oid_of(v[6]), at);
}

// A primary key that the table's own line has always written, PRIMARY KEY ("a","b"), gets its
// quoted columns in plain_key: one whose definition says nothing but its columns.
const char CONSTRAINT_QUERY[] =
    "SELECT co.oid, co.conrelid, co.contypid, co.conindid, co.conname, co.contype, "
    "co.convalidated, co.conislocal, co.conparentid <> 0, d.def, CASE WHEN co.contype = 'p' AND "
    "k.plain = d.def THEN k.quoted END, " COMMENT_OF("co.oid", "2606", "0") " "
    "FROM pg_catalog.pg_constraint co CROSS JOIN LATERAL (SELECT "
    "pg_catalog.pg_get_constraintdef(co.oid) AS def) d LEFT JOIN LATERAL (SELECT "
    "pg_catalog.string_agg('\"' || pg_catalog.replace(a.attname, '\"', '\"\"') || '\"', ',' "
    "ORDER BY u.ord) AS quoted, 'PRIMARY KEY (' || pg_catalog.string_agg("
    "pg_catalog.quote_ident(a.attname), ', ' ORDER BY u.ord) || ')' AS plain FROM "
    "pg_catalog.unnest(co.conkey) WITH ORDINALITY u(attnum, ord) JOIN pg_catalog.pg_attribute a "
    "ON a.attrelid = co.conrelid AND a.attnum = u.attnum WHERE co.contype = 'p') k ON true "
    "WHERE (co.conrelid  IN @R OR co.contypid  IN @D) AND co.contype IN "
    "('c', 'f', 'p', 'u', 'x')";

// Whether the text at *at begins with the literal, and then past it.
bool skip_literal(const char **at, const char *end, const char *literal) {
    const size_t n = strlen(literal);
    if (size_t(end - *at) < n || memcmp(*at, literal, n) != 0) return false;
    *at += n;
    return true;
}

// The part of a foreign key's definition that cat_constraint_def does not rebuild. Most read
// FOREIGN KEY (columns) REFERENCES schema.table(columns)... with the table of their referenced
// index, which the indexes read before them name: those keep the columns in plain_key and what
// follows the table in def. Anything else, a name the server quoted say, is kept whole.
void store_constraint_def(reader *r, cat_constraint *c, const pg_value &def) {
    const catalog *cat = r->cat;
    const int32_t x = c->kind == 'f' ? cat_map_get(&cat->index_map, c->index_oid) : -1;
    const cat_relation *rel = x >= 0 ? cat_relation_of(cat, cat->indexes.at[x].rel_oid) : nullptr;
    if (def.data && rel && rel->schema >= 0) {
        const char *at = def.data, *end = def.data + def.len;
        static constexpr std::string_view references = ") REFERENCES ";
        const char *close = skip_literal(&at, end, "FOREIGN KEY (")
                                ? std::search(at, end, references.begin(), references.end())
                                : end;
        const char *tail = close + (close < end ? references.size() : 0);
        if (close > at && close < end &&
            skip_literal(&tail, end, cat_text(cat, cat->schemas.at[rel->schema].name)) &&
            skip_literal(&tail, end, ".") && skip_literal(&tail, end, cat_text(cat, rel->name))) {
            c->plain_key = cat_store(r->cat, at, size_t(close - at), &r->failed);
            c->def = cat_store(r->cat, tail, size_t(end - tail), &r->failed);
            return;
        }
    }
    c->def = text_of(r, def);
}

int constraint_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_constraint *c = cat_push(&cat->constraints);
    if (!c) return -1;
    c->oid = oid_of(v[0]);
    c->rel_oid = oid_of(v[1]);
    c->type_oid = oid_of(v[2]);
    c->index_oid = oid_of(v[3]);
    c->kind = char_of(v[5]);
    // A key's index has the constraint's name, and the indexes are read first.
    const int32_t x = c->kind == 'f' || c->kind == 'c' ? -1
                                                        : cat_map_get(&cat->index_map, c->index_oid);
    c->name = text_as(r, v[4], x >= 0 ? cat->indexes.at[x].name : 0);
    c->validated = flag_of(v[6]);
    c->local = flag_of(v[7]);
    c->cloned = flag_of(v[8]);
    if (c->kind == 'f') {
        store_constraint_def(r, c, v[9]);
    } else {
        c->def = text_of(r, v[9]);
        c->plain_key = text_of(r, v[10]);
    }
    c->comment = text_of(r, v[11]);
    return cat_map_put(&cat->constraint_map, c->oid, cat->constraints.count - 1);
}

// A key's, unique constraint's or exclusion's index is written by its constraint: the server
// need not print it.
const char INDEX_QUERY[] =
    "SELECT i.indexrelid, i.indrelid, c.relname, CASE WHEN NOT i.of_constraint THEN "
    "pg_catalog.pg_get_indexdef(i.indexrelid) END, i.indisclustered, i.indisreplident, (SELECT "
    "h.inhparent FROM pg_catalog.pg_inherits h WHERE h.inhrelid = i.indexrelid), i.of_constraint, "
    COMMENT_OF("i.indexrelid", "1259", "0") " FROM (SELECT x.indexrelid, x.indrelid, "
    "x.indisclustered, x.indisreplident, (x.indexrelid, x.indrelid) IN (SELECT co.conindid, "
    "co.conrelid FROM pg_catalog.pg_constraint co WHERE co.contype IN ('p', 'u', 'x')) AS "
    "of_constraint FROM pg_catalog.pg_index x WHERE x.indrelid  IN @R) i JOIN "
    "pg_catalog.pg_class c ON c.oid = i.indexrelid";

// The part of an index's definition that cat_index_def does not rebuild from its names.
void store_index_def(reader *r, cat_index *x, const pg_value &def) {
    const catalog *cat = r->cat;
    const cat_relation *rel = cat_relation_of(cat, x->rel_oid);
    x->def_head = INDEX_DEF_WHOLE;
    if (def.data && rel && rel->schema >= 0) {
        const char *at = def.data, *end = def.data + def.len;
        const bool unique = skip_literal(&at, end, "CREATE UNIQUE INDEX ");
        if ((unique || skip_literal(&at, end, "CREATE INDEX ")) &&
            skip_literal(&at, end, cat_text(cat, x->name)) && skip_literal(&at, end, " ON ") &&
            skip_literal(&at, end, cat_text(cat, cat->schemas.at[rel->schema].name)) &&
            skip_literal(&at, end, ".") && skip_literal(&at, end, cat_text(cat, rel->name)) &&
            skip_literal(&at, end, " ") && at < end) {
            x->def_head = unique ? INDEX_DEF_UNIQUE : INDEX_DEF_PLAIN;
            x->def = cat_store(r->cat, at, size_t(end - at), &r->failed);
            return;
        }
    }
    x->def = text_of(r, def);
}

int index_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_index *x = cat_push(&cat->indexes);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->rel_oid = oid_of(v[1]);
    x->name = text_of(r, v[2]);
    store_index_def(r, x, v[3]);
    x->clustered = flag_of(v[4]);
    x->replident = flag_of(v[5]);
    x->of_constraint = flag_of(v[7]);
    if (cat_keep_index_texts(cat, cat_index_extra{0, oid_of(v[6]), text_of(r, v[8])})) return -1;
    return cat_map_put(&cat->index_map, x->oid, cat->indexes.count - 1);
}

const char TRIGGER_QUERY_HEAD[] =
    "SELECT t.oid, t.tgrelid, t.tgname, pg_catalog.pg_get_triggerdef(t.oid), t.tgenabled, ";
const char TRIGGER_QUERY_PARENT[] =
    "t.tgparentid, (SELECT p.tgenabled FROM pg_catalog.pg_trigger p WHERE p.oid = "
    "t.tgparentid), ";
const char TRIGGER_QUERY_NO_PARENT[] = "0, NULL, ";
const char TRIGGER_QUERY_TAIL[] =
    COMMENT_OF("t.oid", "2620", "0") " FROM pg_catalog.pg_trigger t WHERE "
    "t.tgrelid  IN @R AND NOT t.tgisinternal";

int trigger_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_trigger *t = cat_push(&cat->triggers);
    if (!t) return -1;
    t->oid = oid_of(v[0]);
    t->rel_oid = oid_of(v[1]);
    t->name = text_of(r, v[2]);
    t->def = text_of(r, v[3]);
    t->enabled = char_of(v[4]);
    t->parent_oid = oid_of(v[5]);
    t->cloned = t->parent_oid != 0;
    t->parent_enabled = char_of(v[6]);
    t->comment = text_of(r, v[7]);
    return cat_map_put(&cat->trigger_map, t->oid, cat->triggers.count - 1);
}

const char RULE_QUERY[] =
    "SELECT r.oid, r.ev_class, r.rulename, CASE WHEN r.rulename <> '_RETURN' THEN "
    "pg_catalog.pg_get_ruledef(r.oid) END, r.ev_enabled, r.rulename = '_RETURN', "
    COMMENT_OF("r.oid", "2618", "0") " FROM pg_catalog.pg_rewrite r WHERE "
    "r.ev_class  IN @R";

int rule_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_rule *x = cat_push(&cat->rules);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->rel_oid = oid_of(v[1]);
    x->name = text_of(r, v[2]);
    x->def = text_of(r, v[3]);
    x->enabled = char_of(v[4]);
    x->view_body = flag_of(v[5]);
    x->comment = text_of(r, v[6]);
    return cat_map_put(&cat->rule_map, x->oid, cat->rules.count - 1);
}

// The roles in their order; PUBLIC as such.
const char POLICY_QUERY[] =
    "SELECT p.oid, p.polrelid, p.polname, p.polcmd, p.polpermissive, (SELECT "
    "pg_catalog.string_agg(CASE WHEN u.r = 0 THEN 'PUBLIC' ELSE "
    "pg_catalog.quote_ident(pg_catalog.pg_get_userbyid(u.r)) END, ', ' ORDER BY u.ord) FROM "
    "pg_catalog.unnest(p.polroles) WITH ORDINALITY u(r, ord)), "
    "pg_catalog.pg_get_expr(p.polqual, p.polrelid), pg_catalog.pg_get_expr(p.polwithcheck, "
    "p.polrelid), " COMMENT_OF("p.oid", "3256", "0") " FROM pg_catalog.pg_policy p "
    "WHERE p.polrelid  IN @R";

int policy_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_policy *p = cat_push(&cat->policies);
    if (!p) return -1;
    p->oid = oid_of(v[0]);
    p->rel_oid = oid_of(v[1]);
    p->name = text_of(r, v[2]);
    p->cmd = char_of(v[3]);
    p->permissive = flag_of(v[4]);
    p->roles = text_of(r, v[5]);
    p->qual = text_of(r, v[6]);
    p->check = text_of(r, v[7]);
    p->comment = text_of(r, v[8]);
    return cat_map_put(&cat->policy_map, p->oid, cat->policies.count - 1);
}

const char STATISTICS_QUERY_HEAD[] =
    "SELECT s.oid, s.stxrelid, s.stxnamespace, s.stxname, "
    "pg_catalog.pg_get_statisticsobjdef(s.oid), ";
const char STATISTICS_QUERY_TARGET[] = "COALESCE(s.stxstattarget, -1), ";
const char STATISTICS_QUERY_NO_TARGET[] = "-1, ";
const char STATISTICS_QUERY_TAIL[] =
    COMMENT_OF("s.oid", "3381", "0") " FROM pg_catalog.pg_statistic_ext s "
    "WHERE s.stxrelid  IN @R";

int statistics_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_statistics *x = cat_push(&cat->statistics);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->rel_oid = oid_of(v[1]);
    x->schema = schema_of(cat, oid_of(v[2]));
    x->name = text_of(r, v[3]);
    x->def = text_of(r, v[4]);
    x->target = int32_t(int_of(v[5]));
    x->comment = text_of(r, v[6]);
    return cat_map_put(&cat->statistics_map, x->oid, cat->statistics.count - 1);
}

// Sequences of the selected schemas, those that the relations' defaults draw on wherever they
// live, and those of the relations' identity and OWNED BY columns. The position of each in the
// same query (sequences are read outside any snapshot anyway); a sequence that was never
// called has none there and gets it from the second query.
const char SEQUENCE_QUERY[] =
    "SELECT c.oid, c.relnamespace, c.relname, pg_catalog.quote_ident(c.relname), "
    "pg_catalog.format_type(s.seqtypid, NULL), s.seqstart, s.seqincrement, s.seqmax, s.seqmin, "
    "s.seqcache, s.seqcycle, c.relpersistence, pg_catalog.has_sequence_privilege(c.oid, 'SELECT'), "
    "CASE WHEN pg_catalog.has_sequence_privilege(c.oid, 'SELECT') THEN "
    "pg_catalog.pg_sequence_last_value(c.oid) END, d.refobjid, d.refobjsubid, d.deptype, "
    COMMENT_OF("c.oid", "1259", "0") " FROM pg_catalog.pg_class c JOIN "
    "pg_catalog.pg_sequence s ON s.seqrelid = c.oid LEFT JOIN pg_catalog.pg_depend d ON "
    "d.classid = 1259 AND d.objid = c.oid AND d.refclassid = 1259 AND d.deptype IN ('a', 'i') "
    "WHERE @Oc.relkind = 'S' AND (c.relnamespace = ANY(@S) OR d.refobjid  IN @R OR c.oid IN "
    "(SELECT x.refobjid FROM pg_catalog.pg_depend x JOIN pg_catalog.pg_attrdef ad ON x.classid = "
    "2604 AND x.objid = ad.oid WHERE x.refclassid = 1259 AND ad.adrelid  IN @R)) AND"
    NOT_EXTENSION_MEMBER("1259", "c.oid");

// The name in the serial default of the column that owns a sequence, or 0: most often the
// sequence's own, which the columns, read first, hold already.
cat_str serial_name(const catalog *cat, uint32_t rel_oid, int64_t attnum) {
    const cat_relation *rel = rel_oid ? cat_relation_of(cat, rel_oid) : nullptr;
    for (int32_t k = 0; rel && k < rel->column_count; k++) {
        const cat_column *c = &cat->columns.at[rel->first_column + k];
        if (c->attnum == attnum) return c->def_nextval ? c->def : 0;
    }
    return 0;
}

int sequence_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_sequence *q = cat_push(&cat->sequences);
    if (!q) return -1;
    q->oid = oid_of(v[0]);
    q->schema = schema_of(cat, oid_of(v[1]));
    q->name = text_as(r, v[2], serial_name(cat, oid_of(v[14]), int_of(v[15])));
    q->ident = text_as(r, v[3], q->name);
    q->type = text_of(r, v[4]);
    q->cycle = flag_of(v[10]);
    q->unlogged = char_of(v[11]) == 'u';
    q->readable = flag_of(v[12]);
    if (q->readable && v[13].data) {
        q->positioned = true;
        q->called = true;
        q->last_value = int_of(v[13]);
    }
    q->owner_rel = oid_of(v[14]);
    q->owner_col = int16_t(int_of(v[15]));
    q->owner_kind = char_of(v[16]);
    q->comment = text_of(r, v[17]);
    const cat_sequence_numbers numbers{int_of(v[5]), int_of(v[6]), int_of(v[7]), int_of(v[8]),
                                       int_of(v[9])};
    if (cat_keep_sequence_numbers(cat, numbers) != 0) return -1;
    return cat_map_put(&cat->sequence_map, q->oid, cat->sequences.count - 1);
}

int uncalled_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    int32_t i = cat_map_get(&cat->sequence_map, oid_of(v[0]));
    if (i < 0 || !v[1].data) return 0;
    cat_sequence *q = &cat->sequences.at[i];
    q->positioned = true;
    q->last_value = int_of(v[1]);
    q->called = flag_of(v[2]);
    return 0;
}

// The readable sequences that were never called, all in one statement.
int read_uncalled_positions(reader *r) {
    catalog *cat = r->cat;
    dump_text q{};
    int rc = 0;
    char head[96];
    for (int32_t i = 0; rc == 0 && i < cat->sequences.count; i++) {
        const cat_sequence *seq = &cat->sequences.at[i];
        if (!seq->readable || seq->positioned || seq->schema < 0) continue;
        snprintf(head, sizeof head, "%sSELECT %u::pg_catalog.oid, last_value, is_called FROM ",
                 q.len ? " UNION ALL " : "", seq->oid);
        const cat_schema *sc = &cat->schemas.at[seq->schema];
        char ident[2 * CONFIG_NAME_CAP + 3];
        sql_ident(ident, sizeof ident, cat_text(cat, sc->name));
        rc = text_puts(&q, head) || text_puts(&q, ident) || text_puts(&q, ".");
        sql_ident(ident, sizeof ident, cat_text(cat, seq->name));
        rc = rc || text_puts(&q, ident);
    }
    if (rc != 0) {
        text_release(&q);
        return out_of_memory(r->s);
    }
    if (q.len) rc = run_rows(r, q.data, 3, uncalled_row);
    text_release(&q);
    return rc;
}

// Dependencies between objects of the database's own (OIDs from 16384 on), of the kinds that
// order the plan; the plan drops those whose ends it does not write.
const char DEPEND_QUERY[] =
    "SELECT d.classid, d.objid, d.refclassid, d.refobjid FROM pg_catalog.pg_depend d WHERE "
    "d.deptype IN ('n', 'a') AND d.objid >= 16384 AND d.refobjid >= 16384 AND d.classid IN "
    "(1247, 1255, 1259, 2604, 2606, 2618, 2620, 3256, 3381) AND d.refclassid IN (1247, 1255, "
    "1259, 2606)";

// Whether a dependency ties a part of a table to the table itself where that part is always
// written with the table: a column's default, a key's constraint or index. The plan would find
// both ends in the table's own item and draw no edge, so such rows (a third of a plain
// database's) are not kept.
bool within_table(const catalog *cat, uint32_t classid, uint32_t objid, uint32_t refclassid,
                  uint32_t refobjid) {
    if (refclassid != CLASS_REL) return false;
    int32_t i;
    if (classid == CLASS_ATTRDEF && (i = cat_map_get(&cat->attrdef_map, objid)) >= 0)
        return cat->columns.at[i].rel_oid == refobjid;
    if (classid == CLASS_CONSTRAINT && (i = cat_map_get(&cat->constraint_map, objid)) >= 0) {
        const cat_constraint *c = &cat->constraints.at[i];
        return !c->type_oid && c->rel_oid == refobjid &&
               (c->kind == 'p' || c->kind == 'u' || c->kind == 'x');
    }
    // An index of a key is written by its constraint, and so with the table.
    if (classid == CLASS_REL && (i = cat_map_get(&cat->index_map, objid)) >= 0)
        return cat->indexes.at[i].of_constraint && cat->indexes.at[i].rel_oid == refobjid;
    return false;
}

int dep_row(reader *r, const pg_value *v) {
    const uint32_t classid = oid_of(v[0]), refclassid = oid_of(v[2]);
    if (within_table(r->cat, classid, oid_of(v[1]), refclassid, oid_of(v[3]))) return 0;
    return cat_keep_dep(r->cat, classid, oid_of(v[1]), refclassid, oid_of(v[3])) < 0 ? -1 : 0;
}

// Joins the pieces of a query that differs with the server's version.
int run_joined(reader *r, const char *a, const char *b, const char *c, int32_t columns, row_fn fn,
               const char *m = nullptr) {
    dump_text q{};
    int rc = text_puts(&q, a) || text_puts(&q, b);
    if (rc == 0 && m) {
        // @M: the join of the multirange type, where the server has one.
        const char *at = strstr(c, "@M");
        rc = text_append(&q, c, size_t(at - c)) || text_puts(&q, m) || text_puts(&q, at + 2);
    } else if (rc == 0) {
        rc = text_puts(&q, c);
    }
    rc = rc != 0 ? out_of_memory(r->s) : run_built(r, q.data, columns, fn);
    text_release(&q);
    return rc;
}

bool has_schemas(const catalog *cat) {
    for (int32_t i = 0; i < cat->schemas.count; i++)
        if (cat->schemas.at[i].selected) return true;
    return false;
}

// Ties each identity column to its sequence. 0, or -1 when memory runs out.
int link_identity_sequences(catalog *cat) {
    for (int32_t i = 0; i < cat->sequences.count; i++) {
        const cat_sequence *q = &cat->sequences.at[i];
        if (q->owner_kind != 'i') continue;
        const cat_relation *rel = cat_relation_of(cat, q->owner_rel);
        for (int32_t k = 0; rel && k < rel->column_count; k++) {
            if (cat->columns.at[rel->first_column + k].attnum != q->owner_col) continue;
            cat_identity_link *link = cat_push(&cat->identity_links);
            if (!link) return -1;
            *link = cat_identity_link{rel->first_column + k, i};
        }
    }
    // In sequence order within a column, so that the last sequence read holds it.
    std::stable_sort(cat->identity_links.at, cat->identity_links.at + cat->identity_links.count,
                     [](const cat_identity_link &a, const cat_identity_link &b) {
                         return a.column < b.column;
                     });
    return 0;
}

}  // namespace

int catalog_read_tables(dump_job *s, pg_conn *conn, catalog *cat) {
    reader r{s, conn, cat, false};
    cat->listed = true;
    cat->server_major = atoi(conn->server_version);
    if (run_rows(&r, SCHEMA_QUERY, 5, schema_row) != 0 || select_schemas(s, cat) != 0) return -1;
    return run_built(&r, TABLE_LIST_QUERY, 4, table_list_row);
}

int catalog_read_selection(dump_job *s, pg_conn *conn, catalog *cat) {
    reader r{s, conn, cat, false};
    cat->listed = s->config->table_count == 0;
    cat->server_major = atoi(conn->server_version);
    if (run_rows(&r, SCHEMA_QUERY, 5, schema_row) != 0) return -1;
    if (cat->listed && select_schemas(s, cat) != 0) return -1;
    return read_relations(&r);
}

// The catalog's largest answers by relation: with readers ahead each is read in parts by ranges
// of relation OIDs, one after another. The columns come ordered by relation, so their parts
// follow one another in the same order; the other answers come in no order, and the plan orders
// them. By own OID, the ranges cut the rows by theirs (the sequences, whose OIDs lie among their
// tables'); with domains, the domains' rows (which name no relation) come in a last part.
enum part_by { BY_RELATION, BY_OWN_OID, WITH_DOMAINS };
template <typename F>
static int read_in_parts(reader &r, F query, part_by by = BY_RELATION, int32_t most = 4) {
    enum { PARTS_MAX = 8 };
    const cat_list<cat_relation> &rels = r.cat->relations;
    const int32_t parts = r.ahead && rels.count >= most ? most : 1;
    uint64_t bounds[PARTS_MAX + 1] = {0};
    bounds[parts] = UINT64_MAX;
    if (parts > 1) {
        uint32_t *oids = static_cast<uint32_t *>(malloc(size_t(rels.count) * sizeof(uint32_t)));
        if (!oids) return out_of_memory(r.s);
        for (int32_t i = 0; i < rels.count; i++) oids[i] = rels.at[i].oid;
        std::sort(oids, oids + rels.count);
        for (int32_t k = 1; k < parts; k++) bounds[k] = oids[int64_t(rels.count) * k / parts];
        free(oids);
    }
    int rc = 0;
    r.own_range = parts > 1 && by == BY_OWN_OID;
    r.no_domains = parts > 1 && by == WITH_DOMAINS;
    r.rank = parts > 1 ? 1 : 0;
    for (int32_t k = 0; rc == 0 && k < parts; k++) {
        r.oid_from = bounds[k];
        r.oid_to = bounds[k + 1];
        rc = query();
    }
    if (rc == 0 && r.no_domains) {
        r.no_domains = false;
        r.oid_from = r.oid_to = 0;
        rc = query();
    }
    r.oid_from = 0;
    r.oid_to = UINT64_MAX;
    r.own_range = r.no_domains = false;
    r.rank = 0;
    return rc;
}

// The queries of the objects, in their order: listed only, when r.listing is set.
static int read_objects(reader &r) {
    catalog *cat = r.cat;
    const bool v13 = cat->server_major >= 13, v14 = cat->server_major >= 14;
    const bool schemas = has_schemas(cat), relations = cat->relations.count > 0;
    if (schemas) {
        if (run_joined(&r, TYPE_QUERY_HEAD, v14 ? TYPE_QUERY_MULTIRANGE : TYPE_QUERY_NO_MULTIRANGE,
                       TYPE_QUERY_TAIL, 19, type_row,
                       v14 ? "LEFT JOIN pg_catalog.pg_type m ON m.oid = g.rngmultitypid " : " ") ||
            run_built(&r, FUNCTION_QUERY, 9, function_row) ||
            run_rows(&r, EXTENSION_QUERY, 4, extension_row))
            return -1;
    }
    // The queries that name the domains can go ahead too, now that they are read.
    if (r.ahead && !r.listing) {
        if (catalog_objects_queries(r.s, cat, r.ahead, true) != 0) return -1;
        prefetch_close(r.ahead);
    }
    if (relations) {
        // The columns' texts in the form that public-unqualified names have always had.
        auto columns = [&r, v14] {
            return run_joined(&r, COLUMN_QUERY_HEAD,
                              v14 ? COLUMN_QUERY_COMPRESSION : COLUMN_QUERY_NO_COMPRESSION,
                              COLUMN_QUERY_TAIL, 16, column_row);
        };
        auto indexes = [&r] { return run_built(&r, INDEX_QUERY, 9, index_row); };
        // The columns and indexes in more parts than the others: they are the most rows.
        if (run_command(&r, "SET search_path = public") ||
            read_in_parts(r, columns, BY_RELATION, 8) || run_command(&r, "SET search_path = ''"))
            return -1;
        if (read_in_parts(r, indexes, BY_RELATION, 8) ||
            run_joined(&r, TRIGGER_QUERY_HEAD, v13 ? TRIGGER_QUERY_PARENT : TRIGGER_QUERY_NO_PARENT,
                       TRIGGER_QUERY_TAIL, 8, trigger_row) ||
            run_built(&r, RULE_QUERY, 7, rule_row) || run_built(&r, POLICY_QUERY, 9, policy_row) ||
            run_joined(&r, STATISTICS_QUERY_HEAD,
                       v13 ? STATISTICS_QUERY_TARGET : STATISTICS_QUERY_NO_TARGET,
                       STATISTICS_QUERY_TAIL, 7, statistics_row))
            return -1;
    }
    auto constraints = [&r] { return run_built(&r, CONSTRAINT_QUERY, 12, constraint_row); };
    auto sequences = [&r] { return run_built(&r, SEQUENCE_QUERY, 18, sequence_row); };
    if ((relations || schemas) && (read_in_parts(r, constraints, WITH_DOMAINS) ||
                                   read_in_parts(r, sequences, BY_OWN_OID)))
        return -1;
    // Which sequences are never called follows from the rows of the one before: never listed.
    if (!r.listing && read_uncalled_positions(&r) != 0) return -1;
    if (!r.listing && link_identity_sequences(cat) != 0) return out_of_memory(r.s);
    return run_rows(&r, DEPEND_QUERY, 4, dep_row);
}

int catalog_read_objects(dump_job *s, pg_conn *conn, catalog *cat, par_prefetch *ahead) {
    reader r{s, conn, cat, false};
    r.ahead = ahead;
    return read_objects(r);
}

int catalog_objects_queries(dump_job *s, catalog *cat, par_prefetch *ahead,
                            bool domains_known) {
    reader r{s, nullptr, cat, false};
    r.ahead = ahead;
    r.listing = true;
    r.domains_known = domains_known;
    return read_objects(r);
}
