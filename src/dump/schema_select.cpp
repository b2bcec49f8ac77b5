// Which schemas and tables a dump covers: the configuration's names and patterns, read the way
// the database's own dump tool reads its -n, -N, -t and -T patterns, matched against the
// catalog's schemas and tables. The system schemas are never covered, and an including pattern
// that covers nothing fails the run, since a dump that silently left a misspelt name out would
// look complete.
#include "dump/dump_internal.h"

namespace {

// One byte of a UTF-8 character after its first.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The pattern's next element at *p: returns '*' or '?' for a wildcard, or 'l' with the literal
// byte in *lit; 0 at the end. Quotes switch the quoted state in *quoted and are not elements.
char next_element(const char **p, bool *quoted, char *lit) {
    for (;;) {
        char c = **p;
        if (c == '\0') return 0;
        (*p)++;
        if (c == '"') {
            if (*quoted && **p == '"') {
                (*p)++;
                *lit = '"';
                return 'l';
            }
            *quoted = !*quoted;
            continue;
        }
        if (!*quoted && (c == '*' || c == '?')) return c;
        *lit = *quoted ? c : fold(c);
        return 'l';
    }
}

// Backtracking match of the rest of the pattern against the rest of the name; a star remembers
// where to resume so that the whole runs in quadratic time at worst.
bool match(const char *p, const char *n) {
    bool quoted = false;
    const char *star_p = nullptr, *star_n = nullptr;
    bool star_quoted = false;
    for (;;) {
        char lit = 0;
        char e = next_element(&p, &quoted, &lit);
        if (e == '*') {
            star_p = p;
            star_n = n;
            star_quoted = quoted;
            continue;
        }
        bool ok = false;
        if (e == 0) {
            if (*n == '\0') return true;
        } else if (e == '?' && *n) {
            n++;
            while (continuation(static_cast<unsigned char>(*n))) n++;
            ok = true;
        } else if (e == 'l' && *n == lit) {
            n++;
            ok = true;
        }
        if (ok) continue;
        if (!star_p || *star_n == '\0') return false;
        // The star takes one more character of the name.
        star_n++;
        while (continuation(static_cast<unsigned char>(*star_n))) star_n++;
        p = star_p;
        n = star_n;
        quoted = star_quoted;
    }
}

// Splits a table pattern at its dot outside double quotes: the schema's part into schema_part
// (empty when there is no dot) and the table's into table_part. false for a pattern with more
// than one such dot.
bool split_table_pattern(const char *pattern, char schema_part[CONFIG_NAME_CAP],
                         char table_part[CONFIG_NAME_CAP]) {
    bool quoted = false;
    const char *dot = nullptr;
    for (const char *p = pattern; *p; p++) {
        if (*p == '"') quoted = !quoted;
        if (*p != '.' || quoted) continue;
        if (dot) return false;
        dot = p;
    }
    schema_part[0] = '\0';
    if (!dot) {
        snprintf(table_part, CONFIG_NAME_CAP, "%s", pattern);
        return true;
    }
    snprintf(schema_part, CONFIG_NAME_CAP, "%.*s", int(dot - pattern), pattern);
    snprintf(table_part, CONFIG_NAME_CAP, "%s", dot + 1);
    return true;
}

// A name that the tables key has always taken as it is, a table of public: nothing in it reads
// as a pattern.
bool plain_name(const char *name) { return !strpbrk(name, "\".*?"); }

int too_many_dots(dump_job *s, const char *pattern) {
    char text[SESSION_TEXT_CAP];
    snprintf(text, sizeof text, "improper qualified name (too many dotted names): %s", pattern);
    worker_fail(s, text);
    return -1;
}

bool any_matches(const pattern_list &patterns, const catalog *cat, int32_t schema,
                 const char *name) {
    for (int32_t k = 0; k < patterns.count; k++)
        if (table_pattern_match(patterns.at[k], cat, schema, name, false)) return true;
    return false;
}

// Marks the schemas that the including patterns select (public without any). 0, or -1 with
// the pattern that matches no schema in why.
int include_schemas(const dump_config *cfg, catalog *cat, char *why, size_t why_cap) {
    if (cfg->schema_count == 0) {
        for (int32_t i = 0; i < cat->schemas.count; i++)
            if (cat->schemas.at[i].is_public) cat->schemas.at[i].selected = true;
        return 0;
    }
    for (int32_t k = 0; k < cfg->schema_count; k++) {
        bool any = false;
        for (int32_t i = 0; i < cat->schemas.count; i++) {
            cat_schema *sc = &cat->schemas.at[i];
            if (sc->system || !match(cfg->schemas[k], cat_text(cat, sc->name))) continue;
            sc->selected = true;
            any = true;
        }
        if (!any) {
            snprintf(why, why_cap, "no schema matches \"%s\"", cfg->schemas[k]);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int schema_pattern_match(const char *pattern, const char *name) { return match(pattern, name); }

int table_pattern_match(const char *pattern, const catalog *cat, int32_t schema,
                        const char *name, bool plain_exact) {
    assert(schema >= 0 && schema < cat->schemas.count);
    const cat_schema *sc = &cat->schemas.at[schema];
    if (plain_exact && plain_name(pattern)) return sc->is_public && strcmp(pattern, name) == 0;
    char schema_part[CONFIG_NAME_CAP], table_part[CONFIG_NAME_CAP];
    if (!split_table_pattern(pattern, schema_part, table_part)) return 0;
    // Unqualified, a pattern names the tables of public, as a plain name always has.
    const bool in_schema =
        schema_part[0] ? match(schema_part, cat_text(cat, sc->name)) : sc->is_public;
    return in_schema && match(table_part, name);
}

bool tables_by_name(const dump_config *cfg) {
    for (int32_t k = 0; k < cfg->table_count; k++)
        if (!plain_name(cfg->tables[k])) return false;
    return cfg->table_count > 0;
}

int table_patterns_valid(dump_job *s) {
    const dump_config *cfg = s->config;
    char schema_part[CONFIG_NAME_CAP], table_part[CONFIG_NAME_CAP];
    for (const pattern_list *l : {&cfg->exclude_tables, &cfg->exclude_table_data})
        for (int32_t k = 0; k < l->count; k++)
            if (!split_table_pattern(l->at[k], schema_part, table_part))
                return too_many_dots(s, l->at[k]);
    for (int32_t k = 0; k < cfg->table_count; k++)
        if (!split_table_pattern(cfg->tables[k], schema_part, table_part) &&
            !plain_name(cfg->tables[k]))
            return too_many_dots(s, cfg->tables[k]);
    return 0;
}

relation_choice choose_relation(const dump_config *cfg, const catalog *cat, int32_t schema,
                                const char *name, char kind, bool *hits) {
    relation_choice c{true, false, -1};
    if (!cat->listed) {
        c.dumped = false;
        for (int32_t k = cfg->table_count - 1; k >= 0; k--) {
            if (!table_pattern_match(cfg->tables[k], cat, schema, name, true)) continue;
            c.dumped = true;
            c.list_pos = k;
            if (hits) hits[k] = true;
        }
    }
    // A composite type's relation is a type, which no table pattern leaves out.
    if (c.dumped && kind != 'c') c.dumped = !any_matches(cfg->exclude_tables, cat, schema, name);
    c.no_data = c.dumped && any_matches(cfg->exclude_table_data, cat, schema, name);
    return c;
}

int table_hits_check(dump_job *s, const bool *hits) {
    const dump_config *cfg = s->config;
    for (int32_t k = 0; k < cfg->table_count; k++) {
        if (hits[k]) continue;
        char text[SESSION_TEXT_CAP];
        snprintf(text, sizeof text, "no table matches \"%s\"", cfg->tables[k]);
        worker_fail(s, text);
        return -1;
    }
    return 0;
}

bool schema_is_system(const char *name) {
    return strcmp(name, "pg_catalog") == 0 || strcmp(name, "information_schema") == 0 ||
           strncmp(name, "pg_toast", 8) == 0 || strncmp(name, "pg_temp", 7) == 0;
}

int choose_schemas(const dump_config *cfg, catalog *cat, char *why, size_t why_cap) {
    if (include_schemas(cfg, cat, why, why_cap) != 0) return -1;
    // An excluding pattern wins over every including one, and may match nothing.
    const pattern_list &out = cfg->exclude_schemas;
    for (int32_t i = 0; i < cat->schemas.count; i++) {
        cat_schema *sc = &cat->schemas.at[i];
        for (int32_t k = 0; !sc->excluded && k < out.count; k++)
            sc->excluded = match(out.at[k], cat_text(cat, sc->name));
        sc->selected = sc->selected && !sc->excluded;
    }
    return 0;
}

int select_schemas(dump_job *s, catalog *cat) {
    char why[SESSION_TEXT_CAP];
    if (choose_schemas(s->config, cat, why, sizeof why) == 0) return 0;
    worker_fail(s, why);
    return -1;
}
