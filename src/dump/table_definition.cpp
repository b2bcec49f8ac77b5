// One table's definition from the server's catalog: the optional DROP line, a CREATE SEQUENCE and
// a setval line per sequence its defaults draw on, and CREATE TABLE with types, defaults, NOT
// NULL and the primary key; and the column list that the table's rows are read by, taken from
// the same catalog view as the definition. Names reach queries only as literals or identifiers
// quoted here, and every optional query is one that cannot raise an error, since an error would
// abort the dump's snapshot transaction for every later table.
#include <cstdlib>

#include "dump/dump_internal.h"

// The whole literal inside nextval('...'), its doubled quotes undoubled: the server's regclass
// text of the sequence, e.g. "O'Hara_id_seq" with its double quotes.
static const char SEQUENCE_QUERY[] =
    "SELECT DISTINCT replace(substring(column_default from 'nextval\\(''((?:[^'']|'''')+)'''), "
    "'''''', '''') FROM information_schema.columns WHERE table_schema='public' AND table_name=%s "
    "AND column_default LIKE 'nextval%%'";

// Finds the sequence whose regclass text is the given literal, only if it is a sequence the user
// may read; the CASE keeps the privilege test away from other relation kinds, where it fails.
static const char SEQUENCE_LOOKUP_QUERY[] =
    "SELECT n.nspname, c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
    "ON n.oid = c.relnamespace WHERE c.oid::pg_catalog.regclass::pg_catalog.text = %s AND "
    "CASE WHEN c.relkind = 'S' THEN pg_catalog.has_sequence_privilege(c.oid, 'SELECT') "
    "ELSE false END";

// Types other than varchar(n), char(n) and numeric(p,s) come from the server's own formatting,
// which keeps arrays, bit lengths, time precisions, interval fields and user types exact. A
// character column without a length is bpchar there: written as char it would restore as
// char(1) and refuse its own values.
static const char COLUMN_QUERY[] =
    "SELECT column_name,  CASE WHEN data_type='character varying' THEN 'varchar(' || "
    "COALESCE(character_maximum_length::text,'') || ')'       WHEN data_type='character' AND "
    "character_maximum_length IS NOT NULL THEN 'char(' || COALESCE(character_maximum_length::text,'') || ')'       WHEN "
    "data_type='numeric' AND numeric_precision IS NOT NULL THEN 'numeric(' || numeric_precision "
    "|| ',' || COALESCE(numeric_scale,0) || ')'       ELSE (SELECT "
    "pg_catalog.format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a JOIN "
    "pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace WHERE n.nspname = table_schema AND c.relname = table_name AND a.attnum = "
    "ordinal_position) END,  is_nullable, column_default FROM information_schema.columns WHERE "
    "table_schema='public' AND table_name=%s ORDER BY ordinal_position";

// The columns of COLUMN_QUERY, names only, for a dump without definitions.
static const char COLUMN_NAME_QUERY[] =
    "SELECT column_name FROM information_schema.columns WHERE table_schema='public' AND "
    "table_name=%s ORDER BY ordinal_position";

static const char PRIMARY_KEY_QUERY[] =
    "SELECT string_agg('\"' || replace(a.attname, '\"', '\"\"') || '\"', ',' ORDER BY k.ord) "
    "FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid JOIN pg_namespace n ON n.oid = "
    "c.relnamespace CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, ord) JOIN "
    "pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum WHERE n.nspname = 'public' AND "
    "c.relname = %s AND i.indisprimary GROUP BY i.indexrelid";

// Room for any name, default and key list a table can have: the server's regclass text of a
// sequence stays under 300 bytes, and a default or key list that did not fit would be cut into a
// script that does not restore.
enum { SEQ_NAME_MAX = 511, QUERY_CAP = 2048, DEFAULT_CAP = 8192, KEY_CAP = 8192 };

static int write_failed(dump_session *s) {
    worker_fail(s, "write failed (disk full?)");
    return -1;
}

// A catalog query that failed inside the snapshot transaction: the transaction is aborted (or
// the connection lost, or the dump cancelled), so passing over it would leave a definition short
// of a part in a dump that then reports success.
static int query_failed(dump_session *s, const pg_conn *conn) {
    worker_fail(s, conn->error[0] ? conn->error : "bad catalog result");
    return -1;
}

static int bad_result(dump_session *s, pg_meta *meta) {
    pg_meta_free(meta);
    worker_fail(s, "bad catalog result");
    return -1;
}

static void copy_value(char *dst, size_t cap, const pg_value *v) {
    size_t n = v->data ? (v->len < cap - 1 ? size_t(v->len) : cap - 1) : 0;
    if (n) memcpy(dst, v->data, n);
    dst[n] = '\0';
}

// The sequence names the table's defaults draw on; a failed query or row read just ends the list.
// Returns the count (names in *list, malloc'ed, freed by the caller) or -1 after worker_fail.
static int fetch_sequence_names(dump_session *s, pg_conn *conn, const char *lit,
                                char (**list)[SEQ_NAME_MAX + 1]) {
    char query[QUERY_CAP];
    pg_meta meta{};
    pg_value v[4]{};
    int count = 0, room = 0;
    *list = nullptr;
    int r;
    snprintf(query, sizeof query, SEQUENCE_QUERY, lit);
    conn->error[0] = '\0';
    r = pg_query(conn, query, &meta);
    if (r == -1) return query_failed(s, conn);
    if (r == 0) return 0;
    if (meta.column_count != 1) return bad_result(s, &meta);
    while ((r = pg_read_row(conn, &meta, v)) == 1) {
        if (!v[0].data || v[0].len == 0 || v[0].len > SEQ_NAME_MAX) continue;
        if (count == room) {
            int grown = room ? room * 2 : 8;
            void *p = realloc(*list, size_t(grown) * sizeof **list);
            if (!p) {
                free(*list);
                *list = nullptr;
                pg_meta_free(&meta);
                worker_fail(s, "out of memory");
                return -1;
            }
            *list = static_cast<char(*)[SEQ_NAME_MAX + 1]>(p);
            room = grown;
        }
        copy_value((*list)[count++], SEQ_NAME_MAX + 1, &v[0]);
    }
    pg_meta_free(&meta);
    if (r == -1) {
        free(*list);
        *list = nullptr;
        return query_failed(s, conn);
    }
    return count;
}

// Reads the sequence's position inside the snapshot transaction. 1 with the texts filled; 0 when
// it is not a sequence the user may read; -1 after worker_fail.
static int read_sequence_position(dump_session *s, pg_conn *conn, const char *seq_lit,
                                  char *last_value, size_t last_cap, int *is_called) {
    char query[QUERY_CAP], nsp[128], rel[128], nsp_id[260], rel_id[260];
    pg_meta meta{};
    pg_value v[4]{};
    int found = 0, r;
    snprintf(query, sizeof query, SEQUENCE_LOOKUP_QUERY, seq_lit);
    conn->error[0] = '\0';
    r = pg_query(conn, query, &meta);
    if (r == -1) return query_failed(s, conn);
    if (r == 0) return 0;
    if (meta.column_count != 2) return bad_result(s, &meta);
    while ((r = pg_read_row(conn, &meta, v)) == 1) {
        if (found || !v[0].data || !v[1].data) continue;
        copy_value(nsp, sizeof nsp, &v[0]);
        copy_value(rel, sizeof rel, &v[1]);
        found = 1;
    }
    pg_meta_free(&meta);
    if (r == -1) return query_failed(s, conn);
    if (!found) return 0;

    sql_ident(nsp_id, sizeof nsp_id, nsp);
    sql_ident(rel_id, sizeof rel_id, rel);
    snprintf(query, sizeof query, "SELECT last_value, is_called FROM %s.%s", nsp_id, rel_id);
    found = 0;
    r = pg_query(conn, query, &meta);
    if (r == 1 && meta.column_count != 2) return bad_result(s, &meta);
    if (r == 1) {
        while ((r = pg_read_row(conn, &meta, v)) == 1) {
            if (found || !v[0].data || !v[1].data || v[0].len == 0) continue;
            copy_value(last_value, last_cap, &v[0]);
            *is_called = v[1].len > 0 && v[1].data[0] == 't';
            found = 1;
        }
        pg_meta_free(&meta);
    }
    // The checks above leave only a concurrent drop to fail here, and that has aborted the
    // transaction: stop now with the server's text rather than at the next query.
    if (r == -1) return query_failed(s, conn);
    return found;
}

static int emit_sequences(dump_session *s, pg_conn *conn, dump_writer *w, const char *lit) {
    char (*names)[SEQ_NAME_MAX + 1] = nullptr;
    int count = fetch_sequence_names(s, conn, lit, &names), rc = 0;
    for (int i = 0; i < count && rc == 0; i++) {
        char seq_lit[2 * SEQ_NAME_MAX + 8], last_value[64];
        int is_called = 0;
        if (dw_printf(w, "CREATE SEQUENCE IF NOT EXISTS %s;\n", names[i])) {
            rc = write_failed(s);
            break;
        }
        sql_literal(seq_lit, sizeof seq_lit, names[i]);
        int got = read_sequence_position(s, conn, seq_lit, last_value, sizeof last_value,
                                         &is_called);
        if (got < 0)
            rc = -1;
        // The script creates the sequence with the default bounds (1 and up): a position below
        // them would fail the restore, so such a sequence starts afresh there instead.
        else if (got == 1 && last_value[0] != '-' && strcmp(last_value, "0") != 0 &&
                 dw_printf(w, "SELECT pg_catalog.setval(%s, %s, %s);\n", seq_lit, last_value,
                           is_called ? "true" : "false"))
            rc = write_failed(s);
    }
    free(names);
    return count < 0 ? -1 : rc;
}

// Adds a quoted column name to the list. 0, or -1 after worker_fail.
static int add_column(dump_session *s, dump_text *columns, int32_t *count, const char *ident) {
    if ((*count > 0 && text_puts(columns, ",")) || text_puts(columns, ident)) {
        worker_fail(s, "out of memory");
        return -1;
    }
    ++*count;
    return 0;
}

// One column line, without its line break; first tells whether a ",\n" goes before it. The
// quoted name is left in ident.
static int put_column_line(dump_writer *w, const pg_value *v, bool first, char *ident,
                           size_t ident_cap) {
    char name[256], type[256], nullable[8], def[DEFAULT_CAP];
    copy_value(name, sizeof name, &v[0]);
    copy_value(type, sizeof type, &v[1]);
    copy_value(nullable, sizeof nullable, &v[2]);
    copy_value(def, sizeof def, &v[3]);
    // varchar() and char() come from a column declared without a length.
    if (char *paren = strstr(type, "()")) memmove(paren, paren + 2, strlen(paren + 2) + 1);
    sql_ident(ident, ident_cap, name);
    // In pieces rather than one formatted line: a long default must not meet a format bound.
    if (dw_puts(w, first ? "  " : ",\n  ") || dw_puts(w, ident) || dw_puts(w, " ") ||
        dw_puts(w, type))
        return -1;
    if (def[0] && (dw_puts(w, " DEFAULT ") || dw_puts(w, def))) return -1;
    return strcmp(nullable, "NO") == 0 ? dw_puts(w, " NOT NULL") : 0;
}

// The CREATE TABLE line and the column lines; *count tells whether any was written.
static int emit_columns(dump_session *s, pg_conn *conn, dump_writer *w, const char *lit,
                        const char *ident, dump_text *columns, int32_t *count) {
    char query[QUERY_CAP], column[520];
    pg_meta meta{};
    pg_value v[4]{};
    int r = 0, rc = 0;
    snprintf(query, sizeof query, COLUMN_QUERY, lit);
    conn->error[0] = '\0';
    if (pg_query(conn, query, &meta) != 1) return query_failed(s, conn);
    if (meta.column_count != 4) return bad_result(s, &meta);
    if (dw_printf(w, "CREATE TABLE %s (\n", ident)) {
        pg_meta_free(&meta);
        return write_failed(s);
    }
    while (rc == 0 && (r = pg_read_row(conn, &meta, v)) == 1) {
        if (put_column_line(w, v, *count == 0, column, sizeof column))
            rc = write_failed(s);
        else
            rc = add_column(s, columns, count, column);
    }
    pg_meta_free(&meta);
    if (rc != 0) return rc;
    if (r == -1) return query_failed(s, conn);
    return 0;
}

int read_column_list(dump_session *s, pg_conn *conn, const char *table, dump_text *columns,
                     int32_t *count) {
    char lit[300], query[QUERY_CAP], name[256], column[520];
    pg_meta meta{};
    pg_value v[1]{};
    int r = 0, rc = 0;
    sql_literal(lit, sizeof lit, table);
    snprintf(query, sizeof query, COLUMN_NAME_QUERY, lit);
    conn->error[0] = '\0';
    if (pg_query(conn, query, &meta) != 1) return query_failed(s, conn);
    if (meta.column_count != 1) return bad_result(s, &meta);
    while (rc == 0 && (r = pg_read_row(conn, &meta, v)) == 1) {
        copy_value(name, sizeof name, &v[0]);
        sql_ident(column, sizeof column, name);
        rc = add_column(s, columns, count, column);
    }
    pg_meta_free(&meta);
    if (rc != 0) return rc;
    if (r == -1) return query_failed(s, conn);
    return 0;
}

int emit_create_table(dump_session *s, pg_conn *conn, dump_writer *w, const char *table,
                      dump_text *columns, int32_t *count) {
    char lit[300], ident[260], query[QUERY_CAP], key[KEY_CAP];
    sql_literal(lit, sizeof lit, table);
    sql_ident(ident, sizeof ident, table);

    if (s->config.include_drop && dw_printf(w, "DROP TABLE IF EXISTS %s CASCADE;\n", ident))
        return write_failed(s);
    if (emit_sequences(s, conn, w, lit) != 0) return -1;
    if (emit_columns(s, conn, w, lit, ident, columns, count) != 0) return -1;

    key[0] = '\0';
    snprintf(query, sizeof query, PRIMARY_KEY_QUERY, lit);
    // No key gives -1 without a text; a failure gives one.
    conn->error[0] = '\0';
    int pk = pg_query_single(conn, query, key, sizeof key);
    if (pk != 0 && conn->error[0]) return query_failed(s, conn);
    if (pk == 0 && key[0] &&
        (dw_puts(w, ",\n  PRIMARY KEY (") || dw_puts(w, key) || dw_puts(w, ")")))
        return write_failed(s);
    // A table without columns is "CREATE TABLE name (\n);", as valid as any other.
    if (dw_puts(w, *count > 0 ? "\n);\n\n" : ");\n\n")) return write_failed(s);
    return 0;
}
