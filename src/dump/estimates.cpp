// The dump's size estimates for progress: rows from the server's reltuples and bytes from the
// tables' sizes, in a query over the tables the catalog model holds (in parts by the list of tables
// in a parallel run, which its readers run side by side). A table never analysed
// (reltuples below 0, or 0 rows in a table that has pages) counts by its pages, at the density
// of the analysed ones. The same query gives each table's size in pages, by which parallel readers
// cut it into ranges. It runs inside the snapshot like every catalog query, so its failure fails
// the dump; the numbers themselves are only estimates.
#include <cstdlib>

#include "dump/catalog.h"
#include "dump/parallel.h"

namespace {

// Rows per 8 KiB page when no table of the dump has been analysed: a narrow table's density.
constexpr double DEFAULT_ROWS_PER_PAGE = 60.0;
// The server's page size, as built by default.
constexpr double PAGE_BYTES = 8192.0;

int64_t number(const pg_value &v) {
    if (v.data == nullptr || v.len == 0 || v.len > 30) return 0;
    char text[32];
    memcpy(text, v.data, size_t(v.len));
    text[v.len] = '\0';
    return int64_t(strtod(text, nullptr));
}

}  // namespace

int estimate_parts(const dump_job *s, const catalog *cat) {
    // Cut only where readers run the parts side by side; a part of no table is skipped.
    enum { PARTS = 4 };
    return s->config->jobs > 1 && cat->relations.count >= PARTS ? PARTS : 1;
}

int estimates_query(const dump_job *s, const catalog *cat, int32_t part, int32_t parts,
                    dump_text *q, int32_t *relation_of, int32_t *listed) {
    // Each row names its table by its place in the part's list of OIDs, which maps back to the
    // model's relation. The part holds the tables of its share of the plain relations. A
    // parallel run cuts tables by their size with TOAST: the TOAST table's own file, which
    // costs one look at it where pg_table_size would also look at its index and at every
    // relation's maps.
    int32_t tables = 0;
    for (int32_t i = 0; i < cat->relations.count; i++) tables += cat->relations.at[i].kind == 'r';
    const int64_t first = int64_t(tables) * part / parts, end = int64_t(tables) * (part + 1) / parts;
    int rc = text_puts(q, "SELECT c.reltuples, c.relpages, pg_catalog.pg_relation_size(c.oid), u.n, ") ||
             text_puts(q, s->config->jobs > 1 ? "CASE WHEN c.reltoastrelid <> 0 THEN "
                                               "pg_catalog.pg_relation_size(c.reltoastrelid) END"
                                             : "NULL") ||
             text_puts(q, " FROM pg_catalog.unnest('{");
    *listed = 0;
    int64_t at = 0;
    for (int32_t i = 0; rc == 0 && i < cat->relations.count; i++) {
        const cat_relation &rel = cat->relations.at[i];
        if (rel.kind != 'r') continue;
        if (at++ < first || at > end) continue;
        char oid[16];
        snprintf(oid, sizeof oid, "%s%u", *listed ? "," : "", rel.oid);
        rc = text_puts(q, oid);
        if (relation_of) relation_of[*listed] = i;
        ++*listed;
    }
    rc = rc || text_puts(q,
                         "}'::pg_catalog.oid[]) WITH ORDINALITY AS u(oid, n) JOIN "
                         "pg_catalog.pg_class c ON c.oid = u.oid WHERE c.relkind = 'r'");
    return rc ? -1 : 0;
}

namespace {

struct totals {
    double analysed_rows, analysed_pages, unanalysed_pages;
    int64_t bytes;
};

// One part's rows into the tables' pages and the totals: 0, or -1 after worker_fail.
int read_rows(dump_job *s, pg_conn *conn, catalog *cat, par_prefetch *ahead, const char *sql,
              int32_t listed, const int32_t *relation_of, totals *t) {
    // Read ahead by a reader of a parallel run, or here.
    prefetched *early = prefetch_find(ahead, sql, false);
    int taken = early ? prefetch_take(s, early) : 1;
    pg_meta meta{};
    int got = taken < 0 ? -2 : taken == 0 ? 1 : pg_query(conn, sql, &meta);
    const pg_meta *columns = taken == 0 ? &early->meta : &meta;
    if (got == -1) worker_fail(s, conn->error);
    if (got < 0) return -1;
    int r = 0;
    const char *bad = nullptr;
    if (columns->column_count == 5) {
        pg_value v[5];
        size_t at = 0;
        while ((r = taken == 0 ? prefetch_next_row(early, &at, v, &bad)
                               : pg_read_row(conn, &meta, v)) == 1) {
            double tuples = double(number(v[0])), pages = double(number(v[1]));
            int64_t size = number(v[2]), n = number(v[3]);
            t->bytes += size;
            if (n >= 1 && n <= listed) {
                // The statistics lag behind a table that grew, the file behind none: the larger
                // one sizes the table's ranges.
                cat_relation *rel = &cat->relations.at[relation_of[n - 1]];
                const int64_t file_pages = size / int64_t(PAGE_BYTES);
                rel->pages = int64_t(pages) > file_pages ? int64_t(pages) : file_pages;
                rel->table_bytes = s->config->jobs > 1 ? size + number(v[4]) : 0;
            }
            // The statistics' page count is 0 until a first vacuum or analyse: the size tells.
            if (tuples < 0 || (tuples == 0 && size > 0)) {
                t->unanalysed_pages += double(size) / PAGE_BYTES;
            } else {
                t->analysed_rows += tuples;
                t->analysed_pages += pages;
            }
        }
    }
    pg_meta_free(&meta);
    if (early) prefetch_release(early);
    if (r != 0) {
        worker_fail(s, bad ? bad : conn->error);
        return -1;
    }
    return 0;
}

int read_part(dump_job *s, pg_conn *conn, catalog *cat, par_prefetch *ahead, int32_t part,
              int32_t parts, int32_t *relation_of, totals *t) {
    dump_text q{};
    int32_t listed = 0;
    int rc = 0;
    if (estimates_query(s, cat, part, parts, &q, relation_of, &listed) != 0) {
        worker_fail(s, "out of memory");
        rc = -1;
    } else if (listed > 0) {
        rc = read_rows(s, conn, cat, ahead, q.data, listed, relation_of, t);
    }
    text_release(&q);
    return rc;
}

}  // namespace

int read_estimates(dump_job *s, pg_conn *conn, catalog *cat, par_prefetch *ahead) {
    int32_t *relation_of = static_cast<int32_t *>(
        malloc((size_t(cat->relations.count) + 1) * sizeof(int32_t)));
    if (!relation_of) {
        worker_fail(s, "out of memory");
        return -1;
    }
    totals t{};
    const int32_t parts = estimate_parts(s, cat);
    int rc = 0;
    for (int32_t k = 0; rc == 0 && k < parts; k++)
        rc = read_part(s, conn, cat, ahead, k, parts, relation_of, &t);
    free(relation_of);
    if (rc != 0) return -1;
    double density = t.analysed_pages > 0 ? t.analysed_rows / t.analysed_pages
                                          : DEFAULT_ROWS_PER_PAGE;
    store_relaxed(s->progress->rows_estimate,
                  int64_t(t.analysed_rows + t.unanalysed_pages * density));
    store_relaxed(s->progress->bytes_estimate, t.bytes);
    store_relaxed(s->progress->estimates_known, int32_t(1));
    return 0;
}
