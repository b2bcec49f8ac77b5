// Reads the catalog model inside the snapshot in a fixed number of queries, one per kind (each
// kind's query and row decoder in a file of its own here), never one per table. Definitions are
// printed under an empty search_path, so every reference in them is qualified; the columns alone
// under public, so a plain table's lines stay as they were. A failed query fails the dump.
#include "dump/catalog/read.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "dump/parallel.h"

namespace catalog_read {

int out_of_memory(dump_job *s) {
    worker_fail(s, "out of memory");
    return -1;
}

namespace {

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

}  // namespace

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
    assert(r->conn);  // only a listing reads without a connection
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

// Numbers and flags as the server writes them in text form.
int64_t int_of(const pg_value &v) {
    char buf[32];
    size_t n = v.data ? (v.len < sizeof buf - 1 ? size_t(v.len) : sizeof buf - 1) : 0;
    if (n) memcpy(buf, v.data, n);
    buf[n] = '\0';
    return strtoll(buf, nullptr, 10);
}

namespace {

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

}  // namespace

int put_selected_schemas(const catalog *cat, dump_text *q) {
    return put_oids(q, cat->schemas, [](const cat_schema &x) { return x.selected ? x.oid : 0u; });
}

int put_user_schemas(const catalog *cat, dump_text *q) {
    return put_oids(q, cat->schemas, [](const cat_schema &x) { return x.system ? 0u : x.oid; });
}

int put_relations(const catalog *cat, dump_text *q) {
    return put_oids(q, cat->relations, [](const cat_relation &x) { return x.oid; });
}

namespace {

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
            rc = put_selected_schemas(cat, q);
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

}  // namespace

int run_built(reader *r, const char *sql, int32_t columns, row_fn fn) {
    dump_text q{};
    int rc = build(r, &q, sql) != 0 ? out_of_memory(r->s) : run_rows(r, q.data, columns, fn);
    text_release(&q);
    return rc;
}

int run_joined(reader *r, const char *a, const char *b, const char *c, int32_t columns, row_fn fn,
               const char *m) {
    dump_text q{};
    int rc = text_puts(&q, a) || text_puts(&q, b);
    if (rc == 0 && m) {
        // @M: the join of the multirange type, where the server has one.
        const char *at = strstr(c, "@M");
        assert(at);
        rc = text_append(&q, c, size_t(at - c)) || text_puts(&q, m) || text_puts(&q, at + 2);
    } else if (rc == 0) {
        rc = text_puts(&q, c);
    }
    rc = rc != 0 ? out_of_memory(r->s) : run_built(r, q.data, columns, fn);
    text_release(&q);
    return rc;
}

int read_in_parts(reader *r, int (*query)(reader *), part_by by, int32_t most) {
    enum { PARTS_MAX = 8 };
    assert(most <= PARTS_MAX);
    const cat_list<cat_relation> &rels = r->cat->relations;
    const int32_t parts = r->ahead && rels.count >= most ? most : 1;
    uint64_t bounds[PARTS_MAX + 1] = {0};
    bounds[parts] = UINT64_MAX;
    if (parts > 1) {
        uint32_t *oids = static_cast<uint32_t *>(malloc(size_t(rels.count) * sizeof(uint32_t)));
        if (!oids) return out_of_memory(r->s);
        for (int32_t i = 0; i < rels.count; i++) oids[i] = rels.at[i].oid;
        std::sort(oids, oids + rels.count);
        for (int32_t k = 1; k < parts; k++) bounds[k] = oids[int64_t(rels.count) * k / parts];
        free(oids);
    }
    int rc = 0;
    r->own_range = parts > 1 && by == BY_OWN_OID;
    r->no_domains = parts > 1 && by == WITH_DOMAINS;
    r->rank = parts > 1 ? 1 : 0;
    for (int32_t k = 0; rc == 0 && k < parts; k++) {
        r->oid_from = bounds[k];
        r->oid_to = bounds[k + 1];
        rc = query(r);
    }
    if (rc == 0 && r->no_domains) {
        r->no_domains = false;
        r->oid_from = r->oid_to = 0;
        rc = query(r);
    }
    r->oid_from = 0;
    r->oid_to = UINT64_MAX;
    r->own_range = r->no_domains = false;
    r->rank = 0;
    return rc;
}

namespace {

bool has_schemas(const catalog *cat) {
    for (int32_t i = 0; i < cat->schemas.count; i++)
        if (cat->schemas.at[i].selected) return true;
    return false;
}

// The queries of the objects, in their order: listed only, when r->listing is set.
int read_objects(reader *r) {
    catalog *cat = r->cat;
    const bool schemas = has_schemas(cat), relations = cat->relations.count > 0;
    if (schemas && (read_types(r) || read_base_types(r) || read_functions(r) ||
                    read_extensions(r) || read_collations(r)))
        return -1;
    if (schemas && read_definitions(r)) return -1;
    // The extensions' configuration rows are data, written with the extensions they belong to.
    if (schemas && read_extension_configs(r)) return -1;
    // Only a schema dump of the schemas, not of a list of tables, writes event triggers, casts,
    // transforms and the database's own properties.
    if (schemas && cat->listed && r->s->config->include_schema &&
        (read_event_triggers(r) || read_casts(r) || read_transforms(r) || read_database(r)))
        return -1;
    // Large objects are data: a dump with rows writes them, unless it names its tables.
    if (cat->listed && cat->large_objects > 0 && r->s->config->include_data &&
        read_large_objects(r))
        return -1;
    if (schemas && read_conversions(r)) return -1;
    if (schemas && cat->listed && r->s->config->include_schema && r->s->config->privileges &&
        read_default_acls(r))
        return -1;
    if (cat->database_wide && r->s->config->include_schema &&
        (read_fdws(r) || read_servers(r) || read_user_mappings(r)))
        return -1;
    // The queries that name the domains can go ahead too, now that they are read.
    if (r->ahead && !r->listing) {
        if (catalog_objects_queries(r->s, cat, r->ahead, true) != 0) return -1;
        prefetch_close(r->ahead);
    }
    if (relations) {
        // The columns' texts in the form that public-unqualified names have always had.
        if (run_command(r, "SET search_path = public") || read_columns(r) ||
            run_command(r, "SET search_path = ''"))
            return -1;
        if (read_indexes(r) || read_triggers(r) || read_rules(r) || read_policies(r) ||
            read_statistics(r) || read_relation_access_methods(r) || read_foreign_tables(r))
            return -1;
    }
    if ((relations || schemas) &&
        (read_constraints(r) || read_sequences(r) || read_access_methods(r)))
        return -1;
    if (cat->database_wide && r->s->config->include_schema &&
        (read_publications(r) || read_subscriptions(r)))
        return -1;
    // Which sequences are never called follows from the rows of the one before: never listed.
    if (!r->listing && (read_sequence_positions(r) || link_identity_sequences(r))) return -1;
    // Last before the dependencies: a label names an object of any kind read before it.
    if (r->s->config->include_schema && read_security_labels(r)) return -1;
    // What the schemas and the database hold that no kind writes fails a dump of definitions.
    if (!r->listing && cat->listed && r->s->config->include_schema && check_object_kinds(r))
        return -1;
    return read_dependencies(r);
}

}  // namespace

}  // namespace catalog_read

using catalog_read::reader;

int catalog_read_tables(dump_job *s, pg_conn *conn, catalog *cat) {
    reader r{s, conn, cat, false};
    const int32_t given = s->config->table_count;
    cat->listed = given == 0;
    cat->server_major = atoi(conn->server_version);
    if (table_patterns_valid(s) != 0 || catalog_read::read_schemas(&r) != 0) return -1;
    if (cat->listed && select_schemas(s, cat) != 0) return -1;
    bool *hits = given ? static_cast<bool *>(calloc(size_t(given), sizeof(bool))) : nullptr;
    if (given && !hits) return catalog_read::out_of_memory(s);
    r.table_hits = hits;
    int rc = catalog_read::read_table_list(&r);
    if (rc == 0 && hits) rc = table_hits_check(s, hits);
    free(hits);
    return rc;
}

int catalog_read_selection(dump_job *s, pg_conn *conn, catalog *cat) {
    reader r{s, conn, cat, false};
    cat->listed = s->config->table_count == 0;
    cat->server_major = atoi(conn->server_version);
    if (table_patterns_valid(s) != 0 || catalog_read::read_schemas(&r) != 0) return -1;
    if (cat->listed && select_schemas(s, cat) != 0) return -1;
    // As the database's own dump writes its objects of no schema only when no -n or -t narrows
    // it: here with the default selection or one holding the pattern *.
    cat->database_wide = cat->listed && s->config->schema_count == 0;
    for (int32_t k = 0; cat->listed && k < s->config->schema_count; k++)
        cat->database_wide = cat->database_wide || strcmp(s->config->schemas[k], "*") == 0;
    // Given patterns name the tables that this snapshot's list matches, read then by OID.
    if (!cat->listed && !tables_by_name(s->config) && catalog_read::read_table_list(&r) != 0)
        return -1;
    return catalog_read::read_relations(&r);
}

int catalog_read_objects(dump_job *s, pg_conn *conn, catalog *cat, par_prefetch *ahead) {
    reader r{s, conn, cat, false};
    r.ahead = ahead;
    return catalog_read::read_objects(&r);
}

int catalog_objects_queries(dump_job *s, catalog *cat, par_prefetch *ahead,
                            bool domains_known) {
    reader r{s, nullptr, cat, false};
    r.ahead = ahead;
    r.listing = true;
    r.domains_known = domains_known;
    return catalog_read::read_objects(&r);
}
