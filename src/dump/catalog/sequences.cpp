// The sequences the dump writes: those of the selected schemas, those the relations' defaults
// draw on wherever they live, and those of identity and OWNED BY columns, with their numbers,
// owner and position; a second query positions those never called, and each identity column is
// tied to its sequence.
#include "dump/catalog/read.h"

#include <cstdio>

#include "common/quote.h"

namespace catalog_read {

namespace {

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
    COMMENT_OF("c.oid", "1259", "0") ", " OWNER_OF("c.relowner") ", c.relacl "
    "FROM pg_catalog.pg_class c JOIN "
    "pg_catalog.pg_sequence s ON s.seqrelid = c.oid LEFT JOIN pg_catalog.pg_depend d ON "
    "d.classid = 1259 AND d.objid = c.oid AND d.refclassid = 1259 AND d.deptype IN ('a', 'i') "
    "WHERE @Oc.relkind = 'S' AND (c.relnamespace = ANY(@S) OR d.refobjid  IN @R OR c.oid IN "
    "(SELECT x.refobjid FROM pg_catalog.pg_depend x JOIN pg_catalog.pg_attrdef ad ON x.classid = "
    "2604 AND x.objid = ad.oid WHERE x.refclassid = 1259 AND ad.adrelid  IN @R)) AND"
    NOT_EXTENSION_MEMBER("1259", "c.oid");

int sequence_row(reader *r, const pg_value *v) {
    catalog *cat = r->cat;
    cat_sequence *q = cat_push(&cat->sequences);
    if (!q) return -1;
    q->oid = oid_of(v[0]);
    q->schema = schema_of(cat, oid_of(v[1]));
    q->name = text_of(r, v[2]);
    q->ident = text_of(r, v[3]);
    q->type = text_of(r, v[4]);
    q->numbers = cat_sequence_numbers{int_of(v[5]), int_of(v[6]), int_of(v[7]), int_of(v[8]),
                                      int_of(v[9])};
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
    q->owner = text_of(r, v[18]);
    q->acl = text_of(r, v[19]);
    return cat_map_put(&cat->sequence_map, q->oid, cat->sequences.count - 1);
}

int sequence_query(reader *r) { return run_built(r, SEQUENCE_QUERY, 20, sequence_row); }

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

}  // namespace

int read_sequences(reader *r) { return read_in_parts(r, sequence_query, BY_OWN_OID, 4); }

// The readable sequences that were never called, all in one statement.
int read_sequence_positions(reader *r) {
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

int link_identity_sequences(reader *r) {
    catalog *cat = r->cat;
    // In sequence order, so that should two sequences name one column, the last read holds it.
    for (int32_t i = 0; i < cat->sequences.count; i++) {
        const cat_sequence *q = &cat->sequences.at[i];
        if (q->owner_kind != 'i') continue;
        const cat_relation *rel = cat_relation_of(cat, q->owner_rel);
        for (int32_t k = 0; rel && k < rel->column_count; k++) {
            cat_column *c = &cat->columns.at[rel->first_column + k];
            if (c->attnum == q->owner_col) c->identity_sequence = i;
        }
    }
    return 0;
}

}  // namespace catalog_read
