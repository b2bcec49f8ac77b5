// The database's own comment and settings, for a restore that creates the database: one DO
// block that applies them to the database it runs in, under whatever name that one has, and
// does nothing unless the session says that the restore created it (relsnap.create_database,
// which the restore sets). A plain run of the script, or a restore into a database that
// exists, leaves that database as it was. Every name and value is a literal of the block,
// quoted again by the server as it builds each statement.
#include <cstring>

#include "dump/dump_internal.h"

namespace {

// The settings whose value is a list of names, each element a literal of its own in SET ... TO
// (as the server takes them): their stored form is the list as one text.
bool list_setting(const char *name) {
    static const char *const lists[] = {"local_preload_libraries", "search_path",
                                        "session_preload_libraries", "shared_preload_libraries",
                                        "temp_tablespaces", "unix_socket_directories"};
    for (const char *l : lists)
        if (strcasecmp(name, l) == 0) return true;
    return false;
}

// || pg_catalog.quote_literal('element'), for each element of a list kept as the server keeps
// it: names between commas, each double-quoted (with "" for ") or bare.
int put_list(const char *value, dump_text *out) {
    dump_text element{};
    int rc = 0;
    bool first = true;
    const char *p = value;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        element.len = 0;
        rc = text_append(&element, "", 0);
        if (*p == '"') {
            for (p++; rc == 0 && *p && !(*p == '"' && p[1] != '"'); p++) {
                if (*p == '"') p++;
                rc = text_append(&element, p, 1);
            }
            if (*p == '"') p++;
        } else {
            const char *start = p;
            while (*p && *p != ',') p++;
            const char *end = p;
            while (end > start && (end[-1] == ' ' || end[-1] == '\t')) end--;
            if (rc == 0) rc = text_append(&element, start, size_t(end - start));
        }
        rc = rc || (!first && text_puts(out, " || ', '")) ||
             text_puts(out, " || pg_catalog.quote_literal(") ||
             text_literal(out, element.data ? element.data : "") || text_puts(out, ")");
        first = false;
        while (*p == ' ' || *p == '\t') p++;
        if (rc != 0 || *p != ',') break;
        p++;
    }
    text_release(&element);
    return rc;
}

int put_setting(const catalog *cat, const cat_database_setting *x, dump_text *out) {
    const char *role = cat_text(cat, x->role), *name = cat_text(cat, x->name);
    int rc = text_puts(out, "EXECUTE ");
    if (rc == 0 && role[0])
        rc = text_puts(out, "'ALTER ROLE ' || pg_catalog.quote_ident(") ||
             text_literal(out, role) || text_puts(out, ") || ' IN DATABASE ' || d");
    else if (rc == 0)
        rc = text_puts(out, "'ALTER DATABASE ' || d");
    rc = rc || text_puts(out, " || ' SET ' || pg_catalog.quote_ident(") ||
         text_literal(out, name) || text_puts(out, ") || ' TO '");
    if (rc == 0 && list_setting(name))
        rc = put_list(cat_text(cat, x->value), out);
    else if (rc == 0)
        rc = text_puts(out, " || pg_catalog.quote_literal(") ||
             text_literal(out, cat_text(cat, x->value)) || text_puts(out, ")");
    return rc || text_puts(out, ";\n");
}

}  // namespace

int emit_database(const emit_ctx *e, dump_text *out) {
    const catalog *cat = e->cat;
    dump_text body{};
    int rc = text_puts(&body,
                       "DECLARE d text := pg_catalog.quote_ident(pg_catalog.current_database());\n"
                       "BEGIN\n"
                       "IF pg_catalog.current_setting('relsnap.create_database', true) IS "
                       "DISTINCT FROM 'on' THEN RETURN; END IF;\n");
    if (rc == 0 && cat->database_comment)
        rc = text_puts(&body, "EXECUTE 'COMMENT ON DATABASE ' || d || ' IS ' || "
                              "pg_catalog.quote_literal(") ||
             text_literal(&body, cat_text(cat, cat->database_comment)) ||
             text_puts(&body, ");\n");
    for (int32_t i = 0; rc == 0 && i < cat->database_settings.count; i++)
        rc = put_setting(cat, &cat->database_settings.at[i], &body);
    rc = rc || text_puts(&body, "END") || text_puts(out, "DO ") || text_literal(out, body.data) ||
         text_puts(out, ";\n");
    text_release(&body);
    return rc;
}
