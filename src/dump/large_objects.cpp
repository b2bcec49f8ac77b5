// The large objects of the script: each one created by its OID with its comment, then one
// BEGIN ... COMMIT block that writes their bytes through lo_open, lowrite and lo_close, as the
// database's own plain dump writes them. The bytes are read inside the dump's snapshot, a piece
// at a time, and copied as the server's hex text straight into lowrite's bytea literals.
#include <cinttypes>

#include "dump/dump_internal.h"

namespace {

// The bytes each lowrite carries, and each read of an object asks for: a read brings many
// writes' worth in one round trip, and no object is ever held whole.
enum : uint64_t { WRITE_CHUNK = 16384, READ_CHUNK = 1048576 };

int put_oid(dump_text *out, uint32_t oid) {
    char num[16];
    snprintf(num, sizeof num, "%u", oid);
    return text_puts(out, num);
}

int write_failed(dump_job *s) {
    worker_write_failed(s);
    return -1;
}

// One object's bytes from offset on, written as lowrite lines: 1 when the object has more
// after them, 0 at its end, -1 after worker_fail.
int copy_piece(const emit_ctx *e, uint32_t oid, uint64_t offset) {
    char sql[160];
    snprintf(sql, sizeof sql,
             "SELECT pg_catalog.lo_get(%u::pg_catalog.oid, %" PRIu64 "::pg_catalog.int8, %d)",
             oid, offset, int(READ_CHUNK));
    pg_meta meta{};
    pg_value value{};
    e->conn->error[0] = '\0';
    int q = pg_query(e->conn, sql, &meta);
    int got = q == 1 && meta.column_count == 1 ? pg_read_row(e->conn, &meta, &value) : -1;
    // The server's hex form: \x and two digits a byte.
    if (got != 1 || !value.data || value.len < 2 || value.len % 2 != 0) {
        if (q == 1) pg_meta_free(&meta);
        worker_fail(e->s, e->conn->error[0] ? e->conn->error : "bad large object data");
        return -1;
    }
    const char *hex = value.data + 2;
    const uint64_t bytes = (value.len - 2) / 2;
    int rc = 0;
    for (uint64_t at = 0; rc == 0 && at < bytes; at += WRITE_CHUNK) {
        const uint64_t n = bytes - at < WRITE_CHUNK ? bytes - at : WRITE_CHUNK;
        if (dw_puts(e->w, "SELECT pg_catalog.lowrite(0, '\\x") ||
            dw_put(e->w, hex + 2 * at, size_t(2 * n)) || dw_puts(e->w, "');\n"))
            rc = write_failed(e->s);
    }
    // The view into the answer lasts until the next read, which ends it.
    if (rc == 0 && pg_read_row(e->conn, &meta, &value) != 0) {
        worker_fail(e->s, e->conn->error[0] ? e->conn->error : "bad large object data");
        rc = -1;
    }
    pg_meta_free(&meta);
    return rc != 0 ? -1 : bytes == READ_CHUNK ? 1 : 0;
}

}  // namespace

int emit_large_object(const emit_ctx *e, const plan_item *it, dump_text *out) {
    const catalog *cat = e->cat;
    const cat_large_object *x = &cat->large_object_list.at[it->index];
    int rc = text_puts(out, "SELECT pg_catalog.lo_create('") || put_oid(out, x->oid) ||
             text_puts(out, "');\n");
    if (rc == 0 && x->comment)
        rc = text_puts(out, "COMMENT ON LARGE OBJECT ") || put_oid(out, x->oid) ||
             text_puts(out, " IS ") || text_literal(out, cat_text(cat, x->comment)) ||
             text_puts(out, ";\n");
    return rc;
}

int drop_large_object(const catalog *cat, int32_t index, dump_text *out) {
    // lo_unlink has no form that passes over a missing object: the query finds none to call.
    return text_puts(out, "SELECT pg_catalog.lo_unlink(oid) FROM "
                          "pg_catalog.pg_largeobject_metadata WHERE oid = '") ||
           put_oid(out, cat->large_object_list.at[index].oid) || text_puts(out, "';\n");
}

int dump_large_object_data(const emit_ctx *e) {
    const cat_list<cat_large_object> &list = e->cat->large_object_list;
    if (dw_puts(e->w, "BEGIN;\n\n")) return write_failed(e->s);
    for (int32_t i = 0; i < list.count; i++) {
        if (job_cancel_asked(e->s->progress)) return -2;
        const uint32_t oid = list.at[i].oid;
        // The descriptor lo_open gives is 0: the block opens one object at a time.
        if (dw_printf(e->w, "SELECT pg_catalog.lo_open('%u', 131072);\n", oid))
            return write_failed(e->s);
        int more = 1;
        for (uint64_t offset = 0; more == 1; offset += READ_CHUNK)
            more = copy_piece(e, oid, offset);
        if (more < 0) return -1;
        if (dw_puts(e->w, "SELECT pg_catalog.lo_close(0);\n\n")) return write_failed(e->s);
    }
    return dw_puts(e->w, "COMMIT;\n") ? write_failed(e->s) : 0;
}
