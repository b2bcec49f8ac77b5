// Which schemas a dump covers: the configuration's names and patterns, read the way the
// database's own dump tool reads its -n patterns, matched against the catalog's schemas. The
// system schemas are never covered, and a pattern that covers nothing fails the run, since a
// dump that silently left a misspelt schema out would look complete.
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

}  // namespace

int schema_pattern_match(const char *pattern, const char *name) { return match(pattern, name); }

int select_schemas(dump_job *s, catalog *cat) {
    const dump_config *cfg = s->config;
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
            char text[SESSION_TEXT_CAP];
            snprintf(text, sizeof text, "no schema matches \"%s\"", cfg->schemas[k]);
            worker_fail(s, text);
            return -1;
        }
    }
    return 0;
}
