// The database's publications (the actions they publish, FOR ALL TABLES, whether partitions
// publish as their root) and their members: the tables read, each with its column list and row
// filter, and the selected schemas published whole. Pieces the server lacks read as defaults.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

int publication_row(reader *r, const pg_value *v) {
    cat_publication *p = cat_push(&r->cat->publications);
    if (!p) return -1;
    p->oid = oid_of(v[0]);
    p->name = text_of(r, v[1]);
    p->all_tables = flag_of(v[2]);
    p->publish = text_of(r, v[3]);
    p->via_root = flag_of(v[4]);
    p->comment = text_of(r, v[5]);
    p->owner = text_of(r, v[6]);
    return 0;
}

// Tables and schemas alike: a schema's row names no table and has no column list or filter.
int member_row(reader *r, const pg_value *v) {
    cat_publication_member *m = cat_push(&r->cat->publication_members);
    if (!m) return -1;
    m->pub_oid = oid_of(v[0]);
    m->rel_oid = oid_of(v[1]);
    m->schema = schema_of(r->cat, oid_of(v[2]));
    m->columns = text_of(r, v[3]);
    m->qual = text_of(r, v[4]);
    return 0;
}

const char PUBLICATION_HEAD[] =
    "SELECT p.oid, p.pubname, p.puballtables, pg_catalog.concat_ws(', ', CASE WHEN p.pubinsert "
    "THEN 'insert' END, CASE WHEN p.pubupdate THEN 'update' END, CASE WHEN p.pubdelete THEN "
    "'delete' END, ";
const char PUBLICATION_TAIL[] =
    ", " COMMENT_OF("p.oid", "6104", "0") ", pg_catalog.pg_get_userbyid(p.pubowner) "
    "FROM pg_catalog.pg_publication p";

const char MEMBER_HEAD[] = "SELECT pr.prpubid, pr.prrelid, 0, ";
// Column lists and row filters, from PostgreSQL 15 on.
const char MEMBER_FILTERED[] =
    "(SELECT pg_catalog.string_agg(pg_catalog.quote_ident(a.attname), ', ' ORDER BY k.ord) "
    "FROM pg_catalog.unnest(pr.prattrs::pg_catalog.int2[]) WITH ORDINALITY k(n, ord) JOIN "
    "pg_catalog.pg_attribute a ON a.attrelid = pr.prrelid AND a.attnum = k.n), "
    "pg_catalog.pg_get_expr(pr.prqual, pr.prrelid)";
const char MEMBER_WHOLE[] = "NULL, NULL";
const char MEMBER_TAIL[] = " FROM pg_catalog.pg_publication_rel pr WHERE pr.prrelid IN @R";

const char SCHEMA_MEMBER_QUERY[] =
    "SELECT pn.pnpubid, 0, pn.pnnspid, NULL, NULL FROM pg_catalog.pg_publication_namespace pn "
    "WHERE pn.pnnspid = ANY(@S)";

}  // namespace

int read_publications(reader *r) {
    const int32_t v = r->cat->server_major;
    if (v < 10) return 0;
    dump_text q{};
    const char *truncate = v >= 11 ? "CASE WHEN p.pubtruncate THEN 'truncate' END), " : "NULL), ";
    int rc = text_puts(&q, PUBLICATION_HEAD) || text_puts(&q, truncate) ||
             text_puts(&q, v >= 13 ? "p.pubviaroot" : "false") || text_puts(&q, PUBLICATION_TAIL);
    rc = rc != 0 ? out_of_memory(r->s) : run_rows(r, q.data, 7, publication_row);
    text_release(&q);
    if (rc == 0)
        rc = run_joined(r, MEMBER_HEAD, v >= 15 ? MEMBER_FILTERED : MEMBER_WHOLE, MEMBER_TAIL, 5,
                        member_row);
    if (rc == 0 && v >= 15) rc = run_built(r, SCHEMA_MEMBER_QUERY, 5, member_row);
    return rc;
}

}  // namespace catalog_read
