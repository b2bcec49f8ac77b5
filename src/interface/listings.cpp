// The catalog listings: one query (the tables' after one over the schemas, chosen as a dump
// chooses them), its rows escaped and appended to a growing answer on the heap (g_sync_list) as
// they arrive. Nothing is left out: every entry is written whole, or the call fails. A listing stops with "answer too large" once its answer or the rows it read pass
// LIST_ANSWER_MAX, so that a server sending rows without end cannot keep it busy for ever.
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "dump/dump_internal.h"
#include "interface/interface_internal.h"
#include "relsnap.h"

namespace {

const char k_database_query[] =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";
// The tables of public (the schema of a document that chooses none), and the start of the query
// of chosen schemas, completed by the OID array of the schemas and the order.
const char k_table_query[] =
    "SELECT c.relname, GREATEST(c.reltuples::bigint, 0), pg_total_relation_size(c.oid) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'public' AND c.relkind IN ('r', 'p') ORDER BY c.relname";
const char k_schema_query[] = "SELECT n.oid, n.nspname FROM pg_catalog.pg_namespace n";
const char k_schemas_table_query[] =
    "SELECT c.relname, GREATEST(c.reltuples::bigint, 0), pg_total_relation_size(c.oid), "
    "n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relkind IN ('r', 'p') AND c.relnamespace = ANY(";

enum {
    NAME_MAX_BYTES = 255,
    NAME_ESC_CAP = 6 * NAME_MAX_BYTES + 1,
    // A table's entry: two escaped names and two numbers of at most 30 bytes with their keys.
    ENTRY_CAP = 2 * NAME_ESC_CAP + 128
};

// The name of a row, cut to 255 bytes at a character boundary, escaped whole into esc.
void escape_name(const pg_value &v, char esc[NAME_ESC_CAP]) {
    char name[NAME_MAX_BYTES + 1];
    size_t n = utf8_cut(v.data, size_t(v.len), NAME_MAX_BYTES);
    memcpy(name, v.data, n);
    name[n] = '\0';
    json_escape(name, esc, NAME_ESC_CAP);
}

// A count as the server wrote it when it is a JSON integer of at most 30 bytes, else "0": an
// answer must stay valid JSON whatever text a server sends in a number column.
void number_text(const pg_value &v, char out[32]) {
    bool ok = v.data && v.len >= 1 && v.len <= 30;
    size_t i = ok && v.data[0] == '-' ? 1 : 0;
    if (ok && (i == v.len || (v.data[i] == '0' && v.len > i + 1))) ok = false;
    for (size_t k = i; ok && k < v.len; k++) ok = v.data[k] >= '0' && v.data[k] <= '9';
    if (!ok) {
        memcpy(out, "0", 2);
        return;
    }
    memcpy(out, v.data, size_t(v.len));
    out[v.len] = '\0';
}

// Formats one entry of a listing (the separator first when it is not the first one); returns
// its length. entry holds ENTRY_CAP bytes.
using entry_format = size_t (*)(const pg_value *v, bool first, char *entry);

size_t database_entry(const pg_value *v, bool first, char *entry) {
    char esc[NAME_ESC_CAP];
    escape_name(v[0], esc);
    return size_t(snprintf(entry, ENTRY_CAP, "%s\"%s\"", first ? "" : ",", esc));
}

// A table's entry with its schema's name as escaped.
size_t table_entry_in(const pg_value *v, bool first, char *entry, const char *schema) {
    char esc[NAME_ESC_CAP], rows[32], bytes[32];
    escape_name(v[0], esc);
    number_text(v[1], rows);
    number_text(v[2], bytes);
    return size_t(snprintf(entry, ENTRY_CAP,
                           "%s{\"name\":\"%s\",\"rows\":%s,\"data_bytes\":%s,\"schema\":\"%s\"}",
                           first ? "" : ",", esc, rows, bytes, schema));
}

size_t public_table_entry(const pg_value *v, bool first, char *entry) {
    return table_entry_in(v, first, entry, "public");
}

size_t table_entry(const pg_value *v, bool first, char *entry) {
    char schema[NAME_ESC_CAP];
    escape_name(v[3], schema);
    return table_entry_in(v, first, entry, schema);
}

// What a failed append means for the answer.
const char *append_error(int rc) { return rc == -2 ? "answer too large" : "out of memory"; }

// The session's settings for a listing: 0, or -1 with the server's text in conn->error.
int listing_settings(pg_conn *conn, int32_t lock_timeout) {
    // Names come back in UTF-8 whatever the database's encoding, so that the answer is valid
    // JSON text for names such as a LATIN1 database's café. A SQL_ASCII database's bytes come
    // as they are (the server cannot convert them); the escaper makes those that are not UTF-8
    // U+FFFD. A table's size waits for its lock, no longer than the document's lock_timeout
    // allows.
    pg_meta meta = {nullptr, 0};
    char set_encoding[64];
    snprintf(set_encoding, sizeof set_encoding, "SET client_encoding = '%s'",
             pg_session_encoding(conn));
    int r = pg_query(conn, set_encoding, &meta);
    if (r == 1) pg_meta_free(&meta);
    if (r >= 0 && lock_timeout > 0) {
        char limit[64];
        snprintf(limit, sizeof limit, "SET lock_timeout = %d", int(lock_timeout));
        r = pg_query(conn, limit, &meta);
        if (r == 1) pg_meta_free(&meta);
    }
    return r < 0 ? -1 : 0;
}

// Runs the catalog query on the open connection, its settings made, and streams its rows into
// g_sync_list after head; closes the connection on every path. Returns the answer: the list, or
// the failure answer in g_sync_buf with g_sync_list released. A row whose name is SQL NULL is
// skipped.
const char *run_listing(pg_conn *conn, const char *sql, int32_t columns, const char *head,
                        entry_format format) {
    const char *error = nullptr;
    pg_meta meta = {nullptr, 0};
    int r = pg_query(conn, sql, &meta);
    if (r < 0) error = conn->error;
    if (r == 1 && meta.column_count != columns) error = "column count mismatch";
    int rc = error ? 0 : answer_append(&g_sync_list, head, strlen(head));
    if (rc != 0) error = append_error(rc);
    if (!error && r == 1) {
        pg_value v[4];
        char entry[ENTRY_CAP];
        bool first = true;
        size_t read = 0;
        int row = 0;
        while (!error && (row = pg_read_row(conn, &meta, v)) == 1) {
            // The whole message counts, whatever is taken from it.
            size_t row_len = 0;
            (void)row_encoded(conn, &row_len);
            read += row_len + 5;
            if (read > LIST_ANSWER_MAX) {
                error = "answer too large";
            } else if (v[0].data) {
                rc = answer_append(&g_sync_list, entry, format(v, first, entry));
                if (rc != 0) error = append_error(rc);
                first = false;
            }
        }
        // A stream that broke (lost connection, server error) is not the whole list.
        if (!error && row == -1) error = conn->error;
    }
    if (!error && (rc = answer_append(&g_sync_list, "]}", 2)) != 0) error = append_error(rc);
    pg_meta_free(&meta);
    const char *answer = error ? answer_failure(error) : g_sync_list.data;
    if (error) answer_release(&g_sync_list);
    pg_close(conn);
    return answer;
}

// The schemas that a dump of the document would dump, appended to q as an OID array. 0; -1
// with the failure in why (the server's text, or the pattern that matches no schema).
int put_dumped_schemas(pg_conn *conn, const dump_config *cfg, dump_text *q, char *why,
                       size_t why_cap) {
    catalog cat{};
    pg_meta meta = {nullptr, 0};
    bool failed = false;
    const char *error = nullptr;
    int r = pg_query(conn, k_schema_query, &meta);
    if (r < 0) error = conn->error;
    if (r == 1 && meta.column_count != 2) error = "column count mismatch";
    if (!error && r == 1) {
        pg_value v[2];
        int row = 0;
        while (!failed && (row = pg_read_row(conn, &meta, v)) == 1) {
            cat_schema *sc = cat_push(&cat.schemas);
            failed = !sc;
            if (failed || !v[1].data) continue;
            for (uint64_t k = 0; v[0].data && k < v[0].len; k++)
                sc->oid = sc->oid * 10 + uint32_t(v[0].data[k] - '0');
            sc->name = cat_store(&cat, v[1].data, size_t(v[1].len), &failed);
            const char *name = cat_text(&cat, sc->name);
            sc->system = schema_is_system(name);
            sc->is_public = strcmp(name, "public") == 0;
        }
        if (row == -1) error = conn->error;
    }
    pg_meta_free(&meta);
    if (failed) error = "out of memory";
    int rc = error ? -1 : choose_schemas(cfg, &cat, why, why_cap);
    if (error) snprintf(why, why_cap, "%s", error);
    bool first = true;
    if (rc == 0) rc = text_puts(q, "'{");
    for (int32_t i = 0; rc == 0 && i < cat.schemas.count; i++) {
        if (!cat.schemas.at[i].selected) continue;
        char num[16];
        snprintf(num, sizeof num, first ? "%u" : ",%u", cat.schemas.at[i].oid);
        first = false;
        rc = text_puts(q, num);
    }
    if (rc == 0) rc = text_puts(q, "}'::pg_catalog.oid[])");
    if (rc != 0 && !error && !why[0]) snprintf(why, why_cap, "out of memory");
    catalog_free(&cat);
    return rc;
}

}  // namespace

extern "C" RELSNAP_API const char *relsnap_list_databases(const char *config_json) {
    dump_config cfg;
    pg_conn conn;
    if (sync_connect(config_json, &conn, &cfg) != 0) return answer_failure(g_err);
    if (listing_settings(&conn, cfg.lock_timeout) != 0) {
        const char *answer = answer_failure(conn.error);
        pg_close(&conn);
        return answer;
    }
    return run_listing(&conn, k_database_query, 1, "{\"ok\":true,\"databases\":[",
                       database_entry);
}

extern "C" RELSNAP_API const char *relsnap_list_tables(const char *config_json) {
    dump_config cfg;
    pg_conn conn;
    if (sync_connect(config_json, &conn, &cfg, true) != 0) return answer_failure(g_err);
    if (!cfg.database[0]) {
        config_release(&cfg);
        pg_close(&conn);
        return strcpy(g_sync_buf, "{\"ok\":false,\"error\":\"database required\"}");
    }
    if (listing_settings(&conn, cfg.lock_timeout) != 0) {
        config_release(&cfg);
        const char *answer = answer_failure(conn.error);
        pg_close(&conn);
        return answer;
    }
    if (cfg.schema_count == 0 && cfg.exclude_schemas.count == 0) {
        config_release(&cfg);
        return run_listing(&conn, k_table_query, 3, "{\"ok\":true,\"tables\":[",
                           public_table_entry);
    }
    // The schemas are chosen in the session's encoding, as a dump's are.
    char why[ERR_CAP] = "";
    dump_text sql{};
    const bool ready = text_puts(&sql, k_schemas_table_query) == 0 &&
                       put_dumped_schemas(&conn, &cfg, &sql, why, sizeof why) == 0 &&
                       text_puts(&sql, " ORDER BY n.nspname, c.relname") == 0;
    config_release(&cfg);
    const char *answer = nullptr;
    if (ready) {
        answer = run_listing(&conn, sql.data, 4, "{\"ok\":true,\"tables\":[", table_entry);
    } else {
        answer = answer_failure(why[0] ? why : "out of memory");
        pg_close(&conn);
    }
    text_release(&sql);
    return answer;
}
