// The catalog listings: one query, its rows escaped and appended to a growing answer on the heap
// (g_sync_list) as they arrive. Nothing is left out: every entry is written whole, or the call
// fails. A listing stops with "answer too large" once its answer or the rows it read pass
// LIST_ANSWER_MAX, so that a server sending rows without end cannot keep it busy for ever.
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "interface/interface_internal.h"
#include "relsnap.h"

namespace {

const char k_database_query[] =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";
const char k_table_query[] =
    "SELECT c.relname, GREATEST(c.reltuples::bigint, 0), pg_total_relation_size(c.oid) "
    "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = 'public' AND c.relkind = 'r' ORDER BY c.relname";

enum { NAME_MAX_BYTES = 255, NAME_ESC_CAP = 6 * NAME_MAX_BYTES + 1 };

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
// its length. entry holds at least 2 * NAME_ESC_CAP bytes.
using entry_format = size_t (*)(const pg_value *v, bool first, char *entry);

size_t database_entry(const pg_value *v, bool first, char *entry) {
    char esc[NAME_ESC_CAP];
    escape_name(v[0], esc);
    return size_t(snprintf(entry, 2 * NAME_ESC_CAP, "%s\"%s\"", first ? "" : ",", esc));
}

size_t table_entry(const pg_value *v, bool first, char *entry) {
    char esc[NAME_ESC_CAP], rows[32], bytes[32];
    escape_name(v[0], esc);
    number_text(v[1], rows);
    number_text(v[2], bytes);
    return size_t(snprintf(entry, 2 * NAME_ESC_CAP,
                           "%s{\"name\":\"%s\",\"rows\":%s,\"data_bytes\":%s}", first ? "" : ",",
                           esc, rows, bytes));
}

// What a failed append means for the answer.
const char *append_error(int rc) { return rc == -2 ? "answer too large" : "out of memory"; }

// Runs the catalog query on the open connection and streams its rows into g_sync_list after
// head; closes the connection on every path. Returns the answer: the list, or the failure answer
// in g_sync_buf with g_sync_list released. A row whose name is SQL NULL is skipped.
const char *run_listing(pg_conn *conn, const char *sql, int32_t columns, const char *head,
                        entry_format format, int32_t lock_timeout) {
    const char *error = nullptr;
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
    if (r >= 0) r = pg_query(conn, sql, &meta);
    if (r < 0) error = conn->error;
    if (r == 1 && meta.column_count != columns) error = "column count mismatch";
    int rc = error ? 0 : answer_append(&g_sync_list, head, strlen(head));
    if (rc != 0) error = append_error(rc);
    if (!error && r == 1) {
        pg_value v[3];
        char entry[2 * NAME_ESC_CAP];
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

}  // namespace

extern "C" RELSNAP_API const char *relsnap_list_databases(const char *config_json) {
    dump_config cfg;
    pg_conn conn;
    if (sync_connect(config_json, &conn, &cfg) != 0) return answer_failure(g_err);
    return run_listing(&conn, k_database_query, 1, "{\"ok\":true,\"databases\":[",
                       database_entry, cfg.lock_timeout);
}

extern "C" RELSNAP_API const char *relsnap_list_tables(const char *config_json) {
    dump_config cfg;
    pg_conn conn;
    if (sync_connect(config_json, &conn, &cfg) != 0) return answer_failure(g_err);
    if (!cfg.database[0]) {
        pg_close(&conn);
        return strcpy(g_sync_buf, "{\"ok\":false,\"error\":\"database required\"}");
    }
    return run_listing(&conn, k_table_query, 3, "{\"ok\":true,\"tables\":[", table_entry,
                       cfg.lock_timeout);
}
