// The dump's size estimates for progress: rows from the server's reltuples and bytes from the
// tables' sizes, in one query over the tables the catalog model holds. A table never analysed
// (reltuples below 0, or 0 rows in a table that has pages) counts by its pages, at the density
// of the analysed ones. The query runs inside the snapshot like every catalog query, so its failure
// fails the dump; the numbers themselves are only estimates.
#include <cstdlib>

#include "dump/catalog.h"
#include "dump/dump_internal.h"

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

int read_estimates(dump_session *s, pg_conn *conn, const catalog *cat) {
    dump_text q{};
    int rc = text_puts(&q,
                       "SELECT c.reltuples, c.relpages, pg_catalog.pg_relation_size(c.oid) FROM "
                       "pg_catalog.pg_class c WHERE c.relkind = 'r' AND c.oid = ANY('{");
    bool first = true;
    for (int32_t i = 0; rc == 0 && i < cat->relations.count; i++) {
        const cat_relation &rel = cat->relations.at[i];
        if (rel.kind != 'r') continue;
        char oid[16];
        snprintf(oid, sizeof oid, "%s%u", first ? "" : ",", rel.oid);
        rc = text_puts(&q, oid);
        first = false;
    }
    rc = rc || text_puts(&q, "}'::pg_catalog.oid[])");
    if (rc != 0) {
        text_release(&q);
        worker_fail(s, "out of memory");
        return -1;
    }
    pg_meta meta{};
    int got = first ? 0 : pg_query(conn, q.data, &meta);
    text_release(&q);
    if (got < 0) {
        worker_fail(s, conn->error);
        return -1;
    }
    if (got == 0 || meta.column_count != 3) {
        pg_meta_free(&meta);
        store_relaxed(s->estimates_known, int32_t(1));
        return 0;
    }
    double analysed_rows = 0, analysed_pages = 0, unanalysed_pages = 0;
    int64_t bytes = 0;
    pg_value v[3];
    int r;
    while ((r = pg_read_row(conn, &meta, v)) == 1) {
        double tuples = double(number(v[0])), pages = double(number(v[1]));
        int64_t size = number(v[2]);
        bytes += size;
        // The statistics' page count is 0 until a first vacuum or analyse: the size tells.
        if (tuples < 0 || (tuples == 0 && size > 0)) {
            unanalysed_pages += double(size) / PAGE_BYTES;
        } else {
            analysed_rows += tuples;
            analysed_pages += pages;
        }
    }
    pg_meta_free(&meta);
    if (r != 0) {
        worker_fail(s, conn->error);
        return -1;
    }
    double density = analysed_pages > 0 ? analysed_rows / analysed_pages : DEFAULT_ROWS_PER_PAGE;
    store_relaxed(s->rows_estimate, int64_t(analysed_rows + unanalysed_pages * density));
    store_relaxed(s->bytes_estimate, bytes);
    store_relaxed(s->estimates_known, int32_t(1));
    return 0;
}
