// The database's subscriptions: connection string, publications, slot and the options that
// differ from CREATE SUBSCRIPTION's defaults, as its WITH list names them. Only a role that may
// read pg_subscription's connection strings (a superuser) reads them; for another, as for the
// server's own dump, they are left out and counted.
#include "dump/catalog/read.h"

namespace catalog_read {

namespace {

#define THIS_DATABASE                                                                              \
    "s.subdbid = (SELECT d.oid FROM pg_catalog.pg_database d WHERE d.datname = "                   \
    "pg_catalog.current_database())"

const char GATE_QUERY[] =
    "SELECT pg_catalog.has_column_privilege('pg_catalog.pg_subscription', 'subconninfo', "
    "'SELECT'), pg_catalog.count(*) FROM pg_catalog.pg_subscription s WHERE " THIS_DATABASE;

const char SUBSCRIPTION_HEAD[] =
    "SELECT s.oid, s.subname, s.subconninfo, (SELECT pg_catalog.string_agg("
    "pg_catalog.quote_ident(u.p), ', ' ORDER BY u.k) FROM pg_catalog.unnest(s.subpublications) "
    "WITH ORDINALITY u(p, k)), s.subslotname, " COMMENT_OF("s.oid", "6100", "0")
    ", pg_catalog.pg_get_userbyid(s.subowner), ''";
const char SUBSCRIPTION_TAIL[] =
    " || CASE WHEN s.subsynccommit <> 'off' THEN ', synchronous_commit = ' || "
    "pg_catalog.quote_literal(s.subsynccommit) ELSE '' END FROM pg_catalog.pg_subscription s "
    "WHERE " THIS_DATABASE;

// The options each version added, from the oldest.
struct versioned_piece {
    int32_t from, until;  // server majors [from, until)
    const char *sql;
};
const versioned_piece OPTION_PIECES[] = {
    {14, 1000, " || CASE WHEN s.subbinary THEN ', binary = true' ELSE '' END"},
    {14, 16, " || CASE WHEN s.substream THEN ', streaming = on' ELSE '' END"},
    {16, 1000,
     " || CASE s.substream WHEN 't' THEN ', streaming = on' WHEN 'p' THEN ', streaming = "
     "parallel' ELSE '' END"},
    {15, 1000,
     " || CASE WHEN s.subtwophasestate <> 'd' THEN ', two_phase = on' ELSE '' END || CASE "
     "WHEN s.subdisableonerr THEN ', disable_on_error = true' ELSE '' END"},
    {16, 1000,
     " || CASE WHEN s.suborigin <> 'any' THEN ', origin = ' || s.suborigin ELSE '' END || "
     "CASE WHEN NOT s.subpasswordrequired THEN ', password_required = false' ELSE '' END || "
     "CASE WHEN s.subrunasowner THEN ', run_as_owner = true' ELSE '' END"},
    {17, 1000, " || CASE WHEN s.subfailover THEN ', failover = true' ELSE '' END"},
};

// Until the subscriptions themselves are read, the count of them, negative when they can be.
int gate_row(reader *r, const pg_value *v) {
    r->cat->subscriptions_unread = flag_of(v[0]) ? -int_of(v[1]) : int_of(v[1]);
    return 0;
}

int subscription_row(reader *r, const pg_value *v) {
    cat_subscription *s = cat_push(&r->cat->subscriptions);
    if (!s) return -1;
    s->oid = oid_of(v[0]);
    s->name = text_of(r, v[1]);
    s->conninfo = text_of(r, v[2]);
    s->publications = text_of(r, v[3]);
    s->slot = text_of(r, v[4]);
    s->comment = text_of(r, v[5]);
    s->owner = text_of(r, v[6]);
    s->options = text_of(r, v[7]);
    return 0;
}

}  // namespace

int read_subscriptions(reader *r) {
    catalog *cat = r->cat;
    const int32_t major = cat->server_major;
    if (major < 10) return 0;
    if (run_rows(r, GATE_QUERY, 2, gate_row) != 0) return -1;
    // The query follows from the gate's row: never listed.
    if (r->listing || cat->subscriptions_unread >= 0) return 0;
    cat->subscriptions_unread = 0;
    dump_text q{};
    int rc = text_puts(&q, SUBSCRIPTION_HEAD);
    for (const versioned_piece &p : OPTION_PIECES)
        if (rc == 0 && major >= p.from && major < p.until) rc = text_puts(&q, p.sql);
    rc = rc || text_puts(&q, SUBSCRIPTION_TAIL);
    rc = rc != 0 ? out_of_memory(r->s) : run_rows(r, q.data, 8, subscription_row);
    text_release(&q);
    return rc;
}

}  // namespace catalog_read
