// Owners and privileges, for every kind alike: the owner line after an object's CREATE, and the
// GRANT and REVOKE lines that take a new object's default ACL (the kind's, for its owner) to the
// ACL the server printed for it, computed the way the server's own dump computes them: the
// default's entries the ACL lacks are revoked, then its own entries are granted, in their order.
// An entry granted by another role than the owner is granted as that role.
#include <cstdlib>

#include "dump/dump_internal.h"

namespace {

enum { ROLE_CAP = 256, LETTERS_CAP = 64, ITEM_TEXT_CAP = 2 * ROLE_CAP + LETTERS_CAP + 8 };

// One entry of an ACL: grantee=letters/grantor, the grantee empty for PUBLIC; a letter followed
// by '*' is held with its grant option.
struct acl_entry {
    char grantee[ROLE_CAP], grantor[ROLE_CAP];
    char letters[LETTERS_CAP];
};

struct acl_list {
    acl_entry *at;
    int32_t count, cap;
};

void list_release(acl_list *l) {
    free(l->at);
    *l = acl_list{};
}

int list_push(acl_list *l, const acl_entry &e) {
    if (l->count == l->cap) {
        const int32_t room = l->cap ? l->cap * 2 : 8;
        void *grown = realloc(l->at, size_t(room) * sizeof *l->at);
        if (!grown) return -1;
        l->at = static_cast<acl_entry *>(grown);
        l->cap = room;
    }
    l->at[l->count++] = e;
    return 0;
}

// A role name of an entry as the server writes it: in double quotes (each one inside doubled)
// where it holds anything but letters, digits and '_'. Up to stop; *p moves past it.
void read_role(const char **p, char stop, char *out) {
    const char *s = *p;
    size_t n = 0;
    bool quoted = false;
    for (; *s; s++) {
        if (*s == '"') {
            if (quoted && s[1] == '"') {
                s++;
            } else {
                quoted = !quoted;
                continue;
            }
        } else if (!quoted && *s == stop) {
            break;
        }
        if (n < ROLE_CAP - 1) out[n++] = *s;
    }
    out[n] = '\0';
    *p = s;
}

// grantee=letters/grantor. false when the text has another form.
bool parse_entry(const char *text, acl_entry *e) {
    const char *p = text;
    read_role(&p, '=', e->grantee);
    if (*p != '=') return false;
    p++;
    size_t n = 0;
    while (*p && *p != '/')
        if (n < LETTERS_CAP - 1) e->letters[n++] = *p++;
        else p++;
    e->letters[n] = '\0';
    if (*p != '/') return false;
    p++;
    read_role(&p, '\0', e->grantor);
    return true;
}

// The entries of an array text {a,"b c",...}, as the server prints aclitem[]: an element in
// double quotes takes backslash escapes. 0, or -1 when memory runs out or the text is not one.
int parse_acl(const char *text, acl_list *out) {
    const char *p = text;
    if (*p != '{') return -1;
    p++;
    char item[ITEM_TEXT_CAP];
    while (*p && *p != '}') {
        size_t n = 0;
        if (*p == '"') {
            for (p++; *p && *p != '"'; p++) {
                if (*p == '\\' && p[1]) p++;
                if (n < sizeof item - 1) item[n++] = *p;
            }
            if (*p == '"') p++;
        } else {
            while (*p && *p != ',' && *p != '}')
                if (n < sizeof item - 1) item[n++] = *p++;
                else p++;
        }
        item[n] = '\0';
        acl_entry e{};
        if (!parse_entry(item, &e) || list_push(out, e) != 0) return -1;
        if (*p == ',') p++;
    }
    return 0;
}

bool same_entry(const acl_entry &a, const acl_entry &b) {
    return strcmp(a.grantee, b.grantee) == 0 && strcmp(a.grantor, b.grantor) == 0 &&
           strcmp(a.letters, b.letters) == 0;
}

bool holds(const acl_list &l, const acl_entry &e) {
    for (int32_t i = 0; i < l.count; i++)
        if (same_entry(l.at[i], e)) return true;
    return false;
}

struct privilege_word {
    char letter;
    const char *word;
};

// A kind's privileges in the order that its GRANT lists them, the owner's default letters (as
// the server orders them in an ACL) and PUBLIC's.
struct kind_rules {
    const char *word, *plural;
    const privilege_word *order;
    const char *owner_letters, *public_letters;
};

const privilege_word k_relation[] = {{'r', "SELECT"},     {'a', "INSERT"},   {'x', "REFERENCES"},
                                     {'d', "DELETE"},     {'t', "TRIGGER"},  {'D', "TRUNCATE"},
                                     {'m', "MAINTAIN"},   {'w', "UPDATE"},   {0, nullptr}};
const privilege_word k_sequence[] = {{'r', "SELECT"}, {'U', "USAGE"}, {'w', "UPDATE"}, {0, nullptr}};
const privilege_word k_execute[] = {{'X', "EXECUTE"}, {0, nullptr}};
const privilege_word k_usage[] = {{'U', "USAGE"}, {0, nullptr}};
const privilege_word k_schema[] = {{'C', "CREATE"}, {'U', "USAGE"}, {0, nullptr}};
const privilege_word k_large_object[] = {{'r', "SELECT"}, {'w', "UPDATE"}, {0, nullptr}};

const kind_rules k_rules[] = {
    {"TABLE", "TABLES", k_relation, "arwdDxt", nullptr},
    {"SEQUENCE", "SEQUENCES", k_sequence, "rwU", nullptr},
    {"FUNCTION", "FUNCTIONS", k_execute, "X", "X"},
    {"PROCEDURE", "PROCEDURES", k_execute, "X", "X"},
    {"TYPE", "TYPES", k_usage, "U", "U"},
    {"SCHEMA", "SCHEMAS", k_schema, "UC", nullptr},
    {"LANGUAGE", "LANGUAGES", k_usage, "U", "U"},
    {"FOREIGN DATA WRAPPER", "FOREIGN DATA WRAPPERS", k_usage, "U", nullptr},
    {"FOREIGN SERVER", "FOREIGN SERVERS", k_usage, "U", nullptr},
    {"LARGE OBJECT", "LARGE OBJECTS", k_large_object, "rw", nullptr},
};
static_assert(sizeof k_rules / sizeof k_rules[0] == ACL_KINDS, "a rule per kind");

// Whether a privilege applies: MAINTAIN exists from PostgreSQL 17 on, and a column has only
// SELECT, INSERT, REFERENCES and UPDATE.
bool applies(const catalog *cat, const privilege_word &p, bool column) {
    if (p.letter == 'm' && cat->server_major < 17) return false;
    if (column) return p.letter == 'r' || p.letter == 'a' || p.letter == 'x' || p.letter == 'w';
    return true;
}

// Appends a privilege (with the column after it) to a comma-separated list.
int add_word(dump_text *list, const char *word, const char *column) {
    return (list->len > 0 && text_puts(list, ",")) || text_puts(list, word) ||
           (column && (text_puts(list, "(") || text_ident(list, column) || text_puts(list, ")")));
}

// An entry's privileges as GRANT lists them, those without and those with grant option; ALL
// where the entry holds every privilege of the kind alike.
int privilege_words(const catalog *cat, const kind_rules &k, const acl_entry &e,
                    const char *column, dump_text *plain, dump_text *with_option) {
    bool all_plain = true, all_option = true;
    for (const privilege_word *p = k.order; p->letter; p++) {
        if (!applies(cat, *p, column != nullptr)) continue;
        const char *at = strchr(e.letters, p->letter);
        if (!at) {
            all_plain = all_option = false;
        } else if (at[1] == '*') {
            if (add_word(with_option, p->word, column)) return -1;
            all_plain = false;
        } else {
            if (add_word(plain, p->word, column)) return -1;
            all_option = false;
        }
    }
    if (all_option || all_plain) {
        dump_text *all = all_option ? with_option : plain;
        (all_option ? plain : with_option)->len = 0;
        all->len = 0;
        return add_word(all, "ALL", column);
    }
    return 0;
}

int put_grantee(dump_text *out, const char *grantee) {
    return grantee[0] ? text_ident(out, grantee) : text_puts(out, "PUBLIC");
}

// prefix VERB privileges ON KIND name TO|FROM grantee[ WITH GRANT OPTION];
int acl_statement(const acl_object *o, const char *verb, const dump_text &privileges,
                  const char *to, const char *grantee, bool option, dump_text *out) {
    const kind_rules &k = k_rules[o->kind];
    return text_puts(out, o->prefix ? o->prefix : "") || text_puts(out, verb) ||
           text_append(out, privileges.data, privileges.len) || text_puts(out, " ON ") ||
           text_puts(out, o->name[0] ? k.word : k.plural) ||
           (o->name[0] && (text_puts(out, " ") || text_puts(out, o->name))) ||
           text_puts(out, to) || put_grantee(out, grantee) ||
           text_puts(out, option ? " WITH GRANT OPTION;\n" : ";\n");
}

// The default ACL of the kind for the owner, as the server computes it.
int default_acl(const catalog *cat, const acl_object *o, acl_list *base) {
    const kind_rules &k = k_rules[o->kind];
    acl_entry e{};
    snprintf(e.grantee, sizeof e.grantee, "%s", o->owner);
    snprintf(e.grantor, sizeof e.grantor, "%s", o->owner);
    snprintf(e.letters, sizeof e.letters, "%s%s", k.owner_letters,
             o->kind == ACL_RELATION && cat->server_major >= 17 ? "m" : "");
    if (list_push(base, e) != 0) return -1;
    if (!k.public_letters) return 0;
    e.grantee[0] = '\0';
    snprintf(e.letters, sizeof e.letters, "%s", k.public_letters);
    return list_push(base, e);
}

int write_changes(const catalog *cat, const acl_object *o, const acl_list &acl,
                  const acl_list &base, dump_text *out) {
    const kind_rules &k = k_rules[o->kind];
    dump_text plain{}, option{}, later{};
    int rc = 0;
    for (int32_t i = 0; rc == 0 && i < base.count; i++) {
        if (holds(acl, base.at[i])) continue;
        plain.len = option.len = 0;
        rc = privilege_words(cat, k, base.at[i], o->column, &plain, &option);
        if (rc == 0 && plain.len > 0)
            rc = acl_statement(o, "REVOKE ", plain, " FROM ", base.at[i].grantee, false, out);
    }
    for (int32_t i = 0; rc == 0 && i < acl.count; i++) {
        const acl_entry &e = acl.at[i];
        if (holds(base, e)) continue;
        plain.len = option.len = 0;
        rc = privilege_words(cat, k, e, o->column, &plain, &option);
        if (rc != 0 || (plain.len == 0 && option.len == 0)) continue;
        // What another role granted is granted by that role, after the owner's own grants
        // (which may be what gave it the grant option).
        const bool as_other = e.grantor[0] && strcmp(e.grantor, o->owner) != 0;
        dump_text *to = as_other ? &later : out;
        if (as_other)
            rc = text_puts(to, "SET SESSION AUTHORIZATION ") || text_ident(to, e.grantor) ||
                 text_puts(to, ";\n");
        if (rc == 0 && plain.len > 0)
            rc = acl_statement(o, "GRANT ", plain, " TO ", e.grantee, false, to);
        if (rc == 0 && option.len > 0)
            rc = acl_statement(o, "GRANT ", option, " TO ", e.grantee, true, to);
        if (rc == 0 && as_other) rc = text_puts(to, "RESET SESSION AUTHORIZATION;\n");
    }
    if (rc == 0 && later.len > 0) rc = text_append(out, later.data, later.len);
    text_release(&plain);
    text_release(&option);
    text_release(&later);
    return rc;
}

}  // namespace

int owner_line(const char *kind, const char *name, const char *owner, dump_text *out) {
    if (!owner || !owner[0]) return 0;
    return text_puts(out, "ALTER ") || text_puts(out, kind) || text_puts(out, " ") ||
           text_puts(out, name) || text_puts(out, " OWNER TO ") || text_ident(out, owner) ||
           text_puts(out, ";\n");
}

int privilege_lines(const catalog *cat, const acl_object *o, dump_text *out) {
    // No ACL is the kind's default: nothing to change.
    if (!o->acl || !o->acl[0]) return 0;
    acl_list acl{}, base{};
    int rc = parse_acl(o->acl, &acl);
    if (rc == 0) rc = o->base ? parse_acl(o->base, &base) : default_acl(cat, o, &base);
    if (rc == 0) rc = write_changes(cat, o, acl, base, out);
    list_release(&acl);
    list_release(&base);
    return rc;
}
