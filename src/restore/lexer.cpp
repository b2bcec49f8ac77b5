// The script lexer: a state machine over the quoting forms of SQL (single quotes, E'' strings,
// dollar quotes, quoted names, -- and nested /* */ comments), psql command lines and the rows of
// COPY ... FROM STDIN, fed any slices of the script. It reports where each statement starts and
// ends and what the worker must know of it; it never needs a byte again once it has looked at it.
#include <cassert>
#include <cstring>
#include <iterator>

#include "restore/restore_internal.h"

namespace {

enum {
    S_NORMAL,
    S_WORD,
    S_DASH,          // a '-' that may open a -- comment
    S_SLASH,         // a '/' that may open a /* comment
    S_LINE_COMMENT,
    S_BLOCK,
    S_BLOCK_SLASH,
    S_BLOCK_STAR,
    S_QUOTE,         // '...' taking backslashes as they are
    S_QUOTE_END,     // a quote in it: doubled, or the end
    S_EQUOTE,        // '...' with backslash escapes
    S_EQUOTE_BS,
    S_EQUOTE_END,
    S_IDENT,         // "..."
    S_IDENT_END,
    S_DOLLAR_TAG,    // after '$': the opening tag
    S_DOLLAR,        // inside $tag$ ... $tag$
    S_META,          // psql command: its name
    S_META_ARGS,     // and the rest of its line
    S_COPY_REST,     // the rest of the COPY statement's line
    S_COPY_BOL,      // rows: at the start of a line
    S_COPY_BS,       // a line that began with a backslash
    S_COPY_DOT,      // a line that began with \.
    S_COPY_DOT_CR,
    S_COPY_MID,
    S_COPY_DONE,     // \. seen; LEX_COPY_END to hand out
    S_ERROR,
    S_END
};

const char k_copy_unended[] = "COPY data not ended by \\.";
const char k_copy_trailing[] = "text after COPY ... FROM STDIN on its line";

constexpr bool is_space(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
constexpr bool is_letter(uint8_t c) {
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c >= 0x80;
}
constexpr bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Byte classes between tokens: white space, the start of a word or number, a byte that opens or
// ends something (quotes, comments, psql commands, parentheses, ';'), and any other operator byte.
enum { C_OTHER = 0, C_SPACE, C_WORD, C_SPECIAL };

struct class_table {
    uint8_t of[256];
};

constexpr class_table make_classes() {
    class_table t{};
    for (int c = 0; c < 256; c++) {
        uint8_t b = uint8_t(c);
        t.of[c] = is_space(b)                   ? C_SPACE
                  : is_letter(b) || is_digit(b) ? C_WORD
                                                : C_OTHER;
    }
    for (uint8_t b : {';', '-', '/', '\\', '\'', '"', '$', '(', ')'}) t.of[b] = C_SPECIAL;
    return t;
}

constexpr class_table k_classes = make_classes();
constexpr const uint8_t *k_class = k_classes.of;

inline bool is_word_char(uint8_t c) { return k_class[c] == C_WORD || c == '$'; }
inline uint8_t lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? uint8_t(c | 0x20) : c; }
inline bool is_copy_row_state(int st) { return st >= S_COPY_BOL && st <= S_COPY_MID; }

// The spans counted (the insides of strings and comments) seldom hold a line feed at all.
int64_t count_lines(const uint8_t *p, const uint8_t *end) {
    int64_t n = 0;
    for (const void *q; p < end && (q = memchr(p, '\n', size_t(end - p))) != nullptr; n++)
        p = static_cast<const uint8_t *>(q) + 1;
    return n;
}

// The first `c` in [p, end), or end; the lines passed are added to *line.
const uint8_t *skip_to(const uint8_t *p, const uint8_t *end, uint8_t c, int64_t *line) {
    const void *q = memchr(p, c, size_t(end - p));
    const uint8_t *stop = q != nullptr ? static_cast<const uint8_t *>(q) : end;
    // Before the first line feed there is none to count (the rows of a COPY are skipped so).
    if (c != '\n') *line += count_lines(p, stop);
    return stop;
}

bool token_is(const char *token, const char *word) { return strcmp(token, word) == 0; }

bool word_is(const sql_lexer *lx, const char *word) {
    return lx->token_len < LEX_TOKEN_CAP && token_is(lx->token, word);
}

const char *kept(const sql_lexer *lx, int i, char type) {
    return i < lx->token_count && i < LEX_TOKENS && lx->token_type[i] == type ? lx->tokens[i] : "";
}

void token_put(sql_lexer *lx, uint8_t c) {
    if (lx->token_len < LEX_TOKEN_CAP - 1) lx->token[lx->token_len] = char(c);
    if (lx->token_len < LEX_TOKEN_CAP) lx->token_len++;
}

// Only the first few tokens of a statement are kept: they tell what the statement is.
void token_put_span(sql_lexer *lx, const uint8_t *p, const uint8_t *end) {
    if (lx->token_count >= LEX_TOKENS) return;
    for (; p < end && lx->token_len < LEX_TOKEN_CAP; p++) token_put(lx, *p);
}

// The steps of SELECT pg_catalog.NAME ( literal [, literal]... ), one per token.
enum {
    FORM_NONE = -1,
    FORM_SELECT = 0,
    FORM_SCHEMA,
    FORM_DOT,
    FORM_NAME,
    FORM_OPEN,
    FORM_ARG,
    FORM_SIGN,
    FORM_AFTER_ARG,
    FORM_CLOSED
};
// The functions whose calls run nothing else: setval, set_config of another setting, and the
// large-object calls that write an object's data as dumps do (none of them changes a setting).
struct harmless_function {
    const char *name;
    int32_t min_args, max_args;
};
const harmless_function k_harmless[] = {{"setval", 2, 3},    {"set_config", 3, 3},
                                        {"lo_create", 1, 1}, {"lo_open", 2, 2},
                                        {"lowrite", 2, 2},   {"lo_close", 1, 1}};
enum { CALL_SET_CONFIG = 2 };  // its place in k_harmless, plus one

bool is_number(const char *t) {
    if (*t == '\0') return false;
    for (; *t; t++)
        if (!is_digit(uint8_t(*t))) return false;
    return true;
}

// set_config's first argument, when it names a setting that is neither of those that sway how
// the script is read. A name with anything but letters, digits, '_' and '.' (a backslash the
// server may read as an escape, a doubled quote) or one cut short does not count.
bool names_other_setting(const sql_lexer *lx) {
    if (lx->token_len >= LEX_TOKEN_CAP || lx->token_len == 0) return false;
    char name[LEX_TOKEN_CAP];
    for (int i = 0; i <= lx->token_len; i++) {
        uint8_t c = lower(uint8_t(lx->token[i]));
        if (i < lx->token_len && !is_letter(c) && !is_digit(c) && c != '.') return false;
        if (c >= 0x80) return false;
        name[i] = char(c);
    }
    return !token_is(name, "standard_conforming_strings") && !token_is(name, "client_encoding");
}

bool is_literal(const sql_lexer *lx, char type) {
    return type == 's' || (type == 'w' && (is_number(lx->token) || token_is(lx->token, "true") ||
                                           token_is(lx->token, "false")));
}

// One token further through the form; any token that does not fit ends it.
void call_form_step(sql_lexer *lx, char type) {
    const char *t = lx->token;
    int next = FORM_NONE;
    switch (lx->call_form) {
    case FORM_SELECT:
        if (type == 'w' && token_is(t, "select")) next = FORM_SCHEMA;
        break;
    case FORM_SCHEMA:
        if (type == 'w' && token_is(t, "pg_catalog")) next = FORM_DOT;
        break;
    case FORM_DOT:
        if (type == 'p' && token_is(t, ".")) next = FORM_NAME;
        break;
    case FORM_NAME:
        lx->call_function = 0;
        for (int32_t i = 0; type == 'w' && i < int32_t(std::size(k_harmless)); i++)
            if (token_is(t, k_harmless[i].name)) lx->call_function = i + 1;
        if (lx->call_function != 0) next = FORM_OPEN;
        break;
    case FORM_OPEN:
        if (type == 'p' && token_is(t, "(")) next = FORM_ARG;
        break;
    case FORM_ARG:
    case FORM_SIGN:
        if (lx->call_form == FORM_ARG && type == 'p' && token_is(t, "-")) {
            next = FORM_SIGN;
        } else if (lx->call_form == FORM_ARG ? is_literal(lx, type)
                                             : type == 'w' && is_number(lx->token)) {
            lx->call_args++;
            bool name_ok = lx->call_function != CALL_SET_CONFIG || lx->call_args != 1 ||
                           (type == 's' && names_other_setting(lx));
            if (name_ok) next = FORM_AFTER_ARG;
        }
        break;
    case FORM_AFTER_ARG:
        if (type == 'p' && token_is(t, ",")) next = FORM_ARG;
        if (type == 'p' && token_is(t, ")")) next = FORM_CLOSED;
        break;
    default:
        break;
    }
    lx->call_form = next;
}

// Whether the statement just ended is such a call, whole.
bool harmless_call(const sql_lexer *lx) {
    if (lx->call_form != FORM_CLOSED) return false;
    assert(lx->call_function >= 1 && lx->call_function <= int32_t(std::size(k_harmless)));
    const harmless_function &f = k_harmless[lx->call_function - 1];
    return lx->call_args >= f.min_args && lx->call_args <= f.max_args;
}

void token_end(sql_lexer *lx, char type) {
    lx->token[lx->token_len < LEX_TOKEN_CAP ? lx->token_len : LEX_TOKEN_CAP - 1] = '\0';
    if (lx->call_form != FORM_NONE) call_form_step(lx, type);
    if (lx->token_count < LEX_TOKENS) {
        lx->token_type[lx->token_count] = type;
        memcpy(lx->tokens[lx->token_count], lx->token, LEX_TOKEN_CAP);
    }
    if (lx->alter_cmd) {
        memmove(lx->tail_type, lx->tail_type + 1, LEX_TAIL - 1);
        memmove(lx->tail[0], lx->tail[1], (LEX_TAIL - 1) * LEX_TOKEN_CAP);
        lx->tail_type[LEX_TAIL - 1] = type;
        memcpy(lx->tail[LEX_TAIL - 1], lx->token, LEX_TOKEN_CAP);
        if (lx->tail_count < LEX_TAIL) lx->tail_count++;
    }
    if (lx->token_count < (1 << 30)) lx->token_count++;
    lx->token_len = 0;
}

void punct(sql_lexer *lx, uint8_t c) {
    lx->token_len = 0;
    token_put(lx, c);
    token_end(lx, 'p');
}

void start_at(sql_lexer *lx, uint64_t off, int64_t line) {
    if (lx->started) return;
    lx->started = 1;
    lx->stmt_start = off;
    lx->stmt_line = line;
}

// A word's effect on what the statement is: its first words, the FROM STDIN of a COPY, and the
// BEGIN ... END nesting of a routine body written in SQL.
void word_end(sql_lexer *lx) {
    lx->token[lx->token_len < LEX_TOKEN_CAP ? lx->token_len : LEX_TOKEN_CAP - 1] = '\0';
    int idx = lx->token_count;
    if (idx == 0) {
        lx->copy_cmd = word_is(lx, "copy");
        lx->alter_cmd = word_is(lx, "alter");
    } else if (idx <= 3 && !lx->routine && token_is(kept(lx, 0, 'w'), "create")) {
        if (idx == 1 || (idx == 3 && token_is(kept(lx, 1, 'w'), "or") &&
                         token_is(kept(lx, 2, 'w'), "replace")))
            lx->routine = word_is(lx, "function") || word_is(lx, "procedure");
    } else if (lx->routine && lx->paren_depth == 0) {
        if (word_is(lx, "begin")) {
            lx->begin_depth++;
        } else if (word_is(lx, "case")) {
            // CASE ends with END too; it matters only inside a body.
            if (lx->begin_depth > 0) lx->begin_depth++;
        } else if (word_is(lx, "end")) {
            if (lx->begin_depth > 0) lx->begin_depth--;
        }
    }
    if (lx->copy_cmd && lx->paren_depth == 0) {
        if (lx->after_from && word_is(lx, "stdin")) lx->copy_stdin = 1;
        lx->after_from = word_is(lx, "from");
    }
    token_end(lx, 'w');
}

// A setting's value as the server reads a boolean: a prefix of true, false, yes or no, on, off
// (at least "of"), 1 or 0. -1 for anything else.
int parse_bool(const char *text) {
    char v[LEX_TOKEN_CAP];
    size_t n = strlen(text);
    for (size_t i = 0; i <= n; i++) v[i] = char(lower(uint8_t(text[i])));
    if (n == 0) return -1;
    auto prefix_of = [&](const char *word) { return n <= strlen(word) && memcmp(v, word, n) == 0; };
    if (prefix_of("true") || prefix_of("yes") || token_is(v, "1") || token_is(v, "on")) return 1;
    if (prefix_of("false") || prefix_of("no") || token_is(v, "0") || (n >= 2 && prefix_of("off")))
        return 0;
    return -1;
}

// SET [SESSION | LOCAL] name {= | TO} value, and RESET name / RESET ALL: a change of
// standard_conforming_strings is followed from here on.
int classify_setting(sql_lexer *lx) {
    const char *first = kept(lx, 0, 'w');
    int i = 1;
    bool local = false;
    if (token_is(first, "reset")) {
        const char *name = kept(lx, 1, 'w');
        if (token_is(name, "all") || token_is(name, "standard_conforming_strings")) {
            lx->standard_strings = lx->initial_standard;
            return LEX_SETTING;
        }
        return token_is(name, "client_encoding") ? LEX_SETTING : LEX_PLAIN;
    }
    if (token_is(kept(lx, 1, 'w'), "session") || token_is(kept(lx, 1, 'w'), "local")) {
        local = token_is(kept(lx, 1, 'w'), "local");
        i = 2;
    }
    const char *name = kept(lx, i, 'w');
    if (token_is(name, "client_encoding") || token_is(name, "names")) return LEX_SETTING;
    if (!token_is(name, "standard_conforming_strings")) return LEX_PLAIN;
    if (!token_is(kept(lx, i + 1, 'p'), "=") && !token_is(kept(lx, i + 1, 'w'), "to"))
        return LEX_SETTING;
    int value = -1;
    if (token_is(kept(lx, i + 2, 'w'), "default"))
        value = lx->initial_standard;
    else if (i + 2 < LEX_TOKENS && (lx->token_type[i + 2] == 'w' || lx->token_type[i + 2] == 's'))
        value = parse_bool(lx->tokens[i + 2]);
    // A SET LOCAL ends with its transaction, which is the statement's own unless the whole
    // script is one.
    if (value >= 0 && (!local || lx->local_lasts)) lx->standard_strings = value;
    return LEX_SETTING;
}

int classify(sql_lexer *lx) {
    const char *t0 = kept(lx, 0, 'w');
    const char *t1 = kept(lx, 1, 'w');
    if (lx->copy_cmd && lx->copy_stdin) return LEX_COPY_IN;
    if (token_is(t0, "begin") || token_is(t0, "commit") || token_is(t0, "end") ||
        token_is(t0, "abort"))
        return LEX_TRANSACTION;
    if ((token_is(t0, "start") || token_is(t0, "prepare")) && token_is(t1, "transaction"))
        return LEX_TRANSACTION;
    if (token_is(t0, "rollback")) {
        // ROLLBACK [WORK | TRANSACTION] TO [SAVEPOINT] name stays inside the transaction.
        bool to_savepoint = token_is(t1, "to") ||
                            ((token_is(t1, "work") || token_is(t1, "transaction")) &&
                             token_is(kept(lx, 2, 'w'), "to"));
        return to_savepoint ? LEX_PLAIN : LEX_TRANSACTION;
    }
    if (token_is(t0, "set") || token_is(t0, "reset")) return classify_setting(lx);
    // What the statement runs is not in the script's text: a query's functions and operators,
    // a block of code, a procedure, a prepared statement, a library's start-up, the resets of
    // DISCARD. Code that triggers, defaults and rules run under other statements is not seen
    // here either: the worker checks the session's settings at the start of every Query.
    static const char *const runs_code[] = {"select", "values", "with",  "table", "do",
                                            "call",   "execute", "explain", "load", "discard",
                                            "fetch",  "move"};
    for (const char *word : runs_code)
        if (token_is(t0, word)) return harmless_call(lx) ? LEX_PLAIN : LEX_CALL;
    // COPY (query) TO runs its query.
    if (lx->copy_cmd && token_is(kept(lx, 1, 'p'), "(")) return LEX_CALL;
    return LEX_PLAIN;
}

// A plain BEGIN or COMMIT: its words are all of the statement.
int block_form(const sql_lexer *lx) {
    const char *t0 = kept(lx, 0, 'w');
    const char *t1 = kept(lx, 1, 'w');
    if (lx->token_count == 2 && token_is(t0, "start") && token_is(t1, "transaction"))
        return LEX_BLOCK_BEGIN;
    bool noise = token_is(t1, "work") || token_is(t1, "transaction");
    if (lx->token_count != 1 && !(lx->token_count == 2 && noise)) return LEX_BLOCK_NONE;
    if (token_is(t0, "begin")) return LEX_BLOCK_BEGIN;
    if (token_is(t0, "commit") || token_is(t0, "end")) return LEX_BLOCK_COMMIT;
    return LEX_BLOCK_NONE;
}

void statement_reset(sql_lexer *lx) {
    lx->started = 0;
    lx->paren_depth = 0;
    lx->begin_depth = 0;
    lx->token_count = 0;
    lx->token_len = 0;
    lx->copy_cmd = 0;
    lx->after_from = 0;
    lx->copy_stdin = 0;
    lx->routine = 0;
    lx->alter_cmd = 0;
    lx->tail_count = 0;
    lx->call_form = FORM_SELECT;
    lx->call_function = 0;
    lx->call_args = 0;
}

int set_event(lex_event *ev, int type, uint64_t start, uint64_t end, int64_t line) {
    memset(ev, 0, sizeof *ev);
    ev->type = type;
    ev->start = start;
    ev->end = end;
    ev->line = line;
    return type;
}

// The last kept tokens of an ALTER statement, from its end back (0 the last), or "".
const char *tail_token(const sql_lexer *lx, int back, char type) {
    const int at = LEX_TAIL - 1 - back;
    return back < lx->tail_count && lx->tail_type[at] == type ? lx->tail[at] : "";
}

// ALTER ... OWNER TO role, whatever it names (a table, a function, the database, ...), and SET
// or RESET SESSION AUTHORIZATION. A column, constraint or attribute named owner renamed TO
// another name ends the same way, after RENAME [COLUMN | CONSTRAINT | ATTRIBUTE].
bool sets_owner(const sql_lexer *lx) {
    const char *t0 = kept(lx, 0, 'w');
    if ((token_is(t0, "set") || token_is(t0, "reset")) &&
        token_is(kept(lx, 1, 'w'), "session") && token_is(kept(lx, 2, 'w'), "authorization"))
        return true;
    if (!lx->alter_cmd || lx->tail_count < 3) return false;
    const bool role = lx->tail_type[LEX_TAIL - 1] == 'w' || lx->tail_type[LEX_TAIL - 1] == 'i';
    if (!role || !token_is(tail_token(lx, 1, 'w'), "to") ||
        !token_is(tail_token(lx, 2, 'w'), "owner"))
        return false;
    const char *before = tail_token(lx, 3, 'w');
    for (const char *word : {"rename", "column", "constraint", "attribute"})
        if (token_is(before, word)) return false;
    return true;
}

int statement_event(sql_lexer *lx, uint64_t end, lex_event *ev) {
    int32_t read_in = lx->standard_strings;
    int kind = classify(lx);
    set_event(ev, LEX_STATEMENT, lx->stmt_start, end, lx->stmt_line);
    ev->kind = kind;
    if (kind == LEX_TRANSACTION) ev->block = block_form(lx);
    ev->sets_owner = sets_owner(lx);
    ev->standard = read_in;
    memcpy(ev->name, lx->tokens[0], sizeof ev->name - 1);
    if (lx->token_count == 0 || lx->token_type[0] != 'w') ev->name[0] = '\0';
    statement_reset(lx);
    if (kind == LEX_COPY_IN) {
        lx->state = S_COPY_REST;
        lx->copy_line = ev->line;
    }
    return LEX_STATEMENT;
}

// An error is final: every later call answers with it again.
int error_again(const sql_lexer *lx, lex_event *ev) {
    set_event(ev, LEX_ERROR, lx->pos, lx->pos, lx->error_line);
    ev->error = lx->error_text;
    return LEX_ERROR;
}

int error_event(sql_lexer *lx, const char *text, int64_t line, lex_event *ev) {
    lx->state = S_ERROR;
    lx->error_text = text;
    lx->error_line = line;
    return error_again(lx, ev);
}

int meta_event(sql_lexer *lx, uint64_t end, lex_event *ev) {
    set_event(ev, LEX_META, lx->mark_start, end, lx->mark_line);
    assert(lx->meta_len >= 0 && size_t(lx->meta_len) < sizeof ev->name);
    memcpy(ev->name, lx->meta, size_t(lx->meta_len));
    ev->name[lx->meta_len] = '\0';
    ev->mid_statement = lx->meta_mid;
    lx->state = S_NORMAL;
    return LEX_META;
}

// The rows up to `upto` that have not been handed out yet, as one event; 0 when there are none.
int copy_rows_event(sql_lexer *lx, uint64_t upto, lex_event *ev) {
    if (upto <= lx->copy_from) return 0;
    set_event(ev, LEX_COPY_DATA, lx->copy_from, upto, lx->copy_line);
    lx->copy_from = upto;
    return LEX_COPY_DATA;
}

int copy_end_event(sql_lexer *lx, lex_event *ev) {
    set_event(ev, LEX_COPY_END, lx->line_start, lx->copy_end, lx->copy_line);
    lx->copy_from = lx->copy_end;
    lx->state = S_NORMAL;
    return LEX_COPY_END;
}

// The \. line ends at `end`: the rows before it go out first, then the end itself.
int copy_terminated(sql_lexer *lx, uint64_t end, lex_event *ev) {
    lx->copy_end = end;
    lx->state = S_COPY_DONE;
    if (copy_rows_event(lx, lx->line_start, ev)) return LEX_COPY_DATA;
    return copy_end_event(lx, ev);
}

}  // namespace

void lex_init(sql_lexer *lx, int standard_strings, int local_lasts) {
    memset(lx, 0, sizeof *lx);
    lx->line = 1;
    lx->state = S_NORMAL;
    lx->standard_strings = standard_strings != 0;
    lx->initial_standard = standard_strings != 0;
    lx->local_lasts = local_lasts != 0;
    lx->call_form = FORM_SELECT;
}

uint64_t lex_hold(const sql_lexer *lx) {
    if (is_copy_row_state(lx->state) || lx->state == S_COPY_DONE) return lx->copy_from;
    if (lx->started) return lx->stmt_start;
    if (lx->state == S_DASH || lx->state == S_SLASH || lx->state == S_META ||
        lx->state == S_META_ARGS)
        return lx->mark_start;
    return lx->pos;
}

bool lex_between_statements(const sql_lexer *lx) {
    if (lx->started) return false;
    switch (lx->state) {
    case S_NORMAL:
    case S_DASH:
    case S_SLASH:
    case S_LINE_COMMENT:
    case S_BLOCK:
    case S_BLOCK_SLASH:
    case S_BLOCK_STAR:
    case S_META:
    case S_META_ARGS:
    case S_END: return true;
    default: return false;
    }
}

bool lex_in_block_comment(const sql_lexer *lx) {
    return lx->state == S_BLOCK || lx->state == S_BLOCK_SLASH || lx->state == S_BLOCK_STAR;
}

int lex_next(sql_lexer *lx, const uint8_t *data, uint64_t base, size_t len, lex_event *ev) {
    assert(lx->pos >= base && lx->pos - base <= len);
    const uint8_t *p = data + (lx->pos - base);
    const uint8_t *end = data + len;
    auto off = [&](const uint8_t *q) { return base + uint64_t(q - data); };
    int r = LEX_MORE;
    if (lx->state == S_COPY_DONE) return copy_end_event(lx, ev);
    if (lx->state == S_ERROR) return error_again(lx, ev);
    if (lx->state == S_END) return set_event(ev, LEX_END, lx->pos, lx->pos, lx->line);
    while (p < end && r == LEX_MORE) {
        uint8_t c = *p;
        switch (lx->state) {
        case S_WORD:
            while (p < end && is_word_char(*p)) token_put(lx, lower(*p++));
            if (p == end) break;
            if (*p == '\'' && lx->token_len == 1 &&
                (lx->token[0] == 'e' || lx->token[0] == 'b' || lx->token[0] == 'x')) {
                // A one-letter prefix makes the string: E'' takes escapes, B'' and X'' never do.
                lx->state = lx->token[0] == 'e' ? S_EQUOTE : S_QUOTE;
                lx->token_len = 0;
                p++;
                break;
            }
            word_end(lx);
            lx->state = S_NORMAL;
            [[fallthrough]];
        case S_NORMAL: {
            // The common bytes between tokens stay in this loop; the rest change the state. Past
            // the first tokens of a statement that is no COPY, no routine and no call still of
            // the harmless form, words and operators tell nothing more (its kind is known), so
            // they are passed over, not kept.
            bool skim = lx->token_count >= LEX_TOKENS && !lx->copy_cmd && !lx->routine &&
                        !lx->alter_cmd && lx->call_form == FORM_NONE;
            while (p < end) {
                uint8_t k = k_class[*p];
                if (k == C_SPACE) {
                    lx->line += *p++ == '\n';
                } else if (k == C_OTHER) {
                    start_at(lx, off(p), lx->line);
                    if (skim) p++;
                    else punct(lx, *p++);
                } else if (k == C_WORD && skim) {
                    const uint8_t *w = p;
                    while (p < end && is_word_char(*p)) p++;
                    // A word the slice cuts, or one letter before a quote (E'', B'', X''), is
                    // read the long way.
                    if (p == end || (*p == '\'' && p - w == 1)) {
                        p = w;
                        break;
                    }
                } else {
                    break;
                }
            }
            if (p == end) break;
            c = *p;
            if (k_class[c] == C_WORD) {
                start_at(lx, off(p), lx->line);
                lx->token_len = 0;
                lx->state = S_WORD;
                break;
            }
            if (c == ';' && lx->paren_depth == 0 && lx->begin_depth == 0) {
                p++;
                lx->pos = off(p);
                if (lx->started) r = statement_event(lx, off(p), ev);
                break;
            }
            if (c == '-' || c == '/') {
                lx->mark_start = off(p);
                lx->mark_line = lx->line;
                lx->state = c == '-' ? S_DASH : S_SLASH;
                p++;
                break;
            }
            if (c == '\\') {
                lx->mark_start = off(p);
                lx->mark_line = lx->line;
                lx->meta_mid = lx->started;
                lx->meta[0] = '\\';
                lx->meta_len = 1;
                lx->state = S_META;
                p++;
                break;
            }
            start_at(lx, off(p), lx->line);
            p++;
            if (c == '\'') {
                lx->token_len = 0;
                lx->state = lx->standard_strings ? S_QUOTE : S_EQUOTE;
            } else if (c == '"') {
                lx->token_len = 0;
                lx->state = S_IDENT;
            } else if (c == '$') {
                lx->tag_len = 0;
                lx->state = S_DOLLAR_TAG;
            } else {
                // ( ) and a ';' that does not end the statement.
                if (c == '(') lx->paren_depth++;
                if (c == ')' && lx->paren_depth > 0) lx->paren_depth--;
                punct(lx, c);
            }
            break;
        }
        case S_DASH:
        case S_SLASH:
            if ((lx->state == S_DASH && c == '-') || (lx->state == S_SLASH && c == '*')) {
                lx->state = c == '-' ? S_LINE_COMMENT : S_BLOCK;
                lx->comment_depth = 1;
                p++;
                break;
            }
            start_at(lx, lx->mark_start, lx->mark_line);
            punct(lx, lx->state == S_DASH ? '-' : '/');
            lx->state = S_NORMAL;
            break;
        case S_LINE_COMMENT:
            p = skip_to(p, end, '\n', &lx->line);
            if (p < end) {
                lx->line++;
                p++;
                lx->state = S_NORMAL;
            }
            break;
        case S_BLOCK:
            while (p < end && *p != '/' && *p != '*') lx->line += *p++ == '\n';
            if (p < end) lx->state = *p++ == '/' ? S_BLOCK_SLASH : S_BLOCK_STAR;
            break;
        case S_BLOCK_SLASH:
            if (c == '*') {
                lx->comment_depth++;
                p++;
            }
            lx->state = S_BLOCK;
            break;
        case S_BLOCK_STAR:
            if (c == '*') {
                p++;
            } else if (c == '/') {
                p++;
                lx->state = --lx->comment_depth == 0 ? S_NORMAL : S_BLOCK;
            } else {
                lx->state = S_BLOCK;
            }
            break;
        case S_QUOTE:
        case S_IDENT: {
            uint8_t q = lx->state == S_QUOTE ? '\'' : '"';
            const uint8_t *stop = skip_to(p, end, q, &lx->line);
            token_put_span(lx, p, stop);
            p = stop;
            if (p < end) {
                p++;
                lx->state = lx->state == S_QUOTE ? S_QUOTE_END : S_IDENT_END;
            }
            break;
        }
        case S_QUOTE_END:
        case S_EQUOTE_END:
        case S_IDENT_END: {
            uint8_t q = lx->state == S_IDENT_END ? '"' : '\'';
            if (c == q) {
                if (lx->token_count < LEX_TOKENS) token_put(lx, q);
                p++;
                lx->state = lx->state == S_QUOTE_END ? S_QUOTE
                            : lx->state == S_EQUOTE_END ? S_EQUOTE : S_IDENT;
            } else {
                token_end(lx, lx->state == S_IDENT_END ? 'i' : 's');
                lx->state = S_NORMAL;
            }
            break;
        }
        case S_EQUOTE: {
            const uint8_t *stop = p;
            while (stop < end && *stop != '\'' && *stop != '\\') lx->line += *stop++ == '\n';
            token_put_span(lx, p, stop);
            p = stop;
            if (p < end) lx->state = *p++ == '\'' ? S_EQUOTE_END : S_EQUOTE_BS;
            break;
        }
        case S_EQUOTE_BS:
            // A kept string keeps its escapes as written: what it means is the server's reading.
            if (lx->token_count < LEX_TOKENS) {
                token_put(lx, '\\');
                token_put(lx, c);
            }
            lx->line += c == '\n';
            p++;
            lx->state = S_EQUOTE;
            break;
        case S_DOLLAR_TAG:
            if (c == '$') {
                lx->tag_seen = -1;
                lx->state = S_DOLLAR;
                p++;
            } else if ((is_letter(c) || (is_digit(c) && lx->tag_len > 0)) &&
                       lx->tag_len < LEX_TAG_CAP) {
                lx->tag[lx->tag_len++] = char(c);
                p++;
            } else {
                // Not a dollar quote ($1, or a tag too long to be one this lexer keeps).
                punct(lx, '$');
                lx->state = S_NORMAL;
            }
            break;
        case S_DOLLAR:
            if (lx->tag_seen >= 0) {
                if (lx->tag_seen < lx->tag_len && c == uint8_t(lx->tag[lx->tag_seen])) {
                    lx->tag_seen++;
                    p++;
                    break;
                }
                if (lx->tag_seen == lx->tag_len && c == '$') {
                    p++;
                    lx->token_len = 0;
                    token_end(lx, 'd');
                    lx->state = S_NORMAL;
                    break;
                }
                lx->tag_seen = -1;
            }
            if (c == '$') {
                lx->tag_seen = 0;
                p++;
            } else {
                p = skip_to(p, end, '$', &lx->line);
            }
            break;
        case S_META:
            if (c == '\n' || is_space(c)) {
                lx->state = S_META_ARGS;
                break;
            }
            if (lx->meta_len < int32_t(sizeof lx->meta) - 1) lx->meta[lx->meta_len++] = char(c);
            p++;
            break;
        case S_META_ARGS:
            p = skip_to(p, end, '\n', &lx->line);
            if (p < end) {
                p++;
                lx->line++;
                lx->pos = off(p);
                r = meta_event(lx, off(p), ev);
            }
            break;
        case S_COPY_REST:
            if (c == '\n') {
                lx->line++;
                p++;
                lx->copy_from = off(p);
                lx->state = S_COPY_BOL;
            } else if (is_space(c)) {
                p++;
            } else {
                lx->pos = off(p);
                r = error_event(lx, k_copy_trailing, lx->line, ev);
            }
            break;
        case S_COPY_BOL:
            if (c == '\\') {
                lx->line_start = off(p);
                lx->state = S_COPY_BS;
            } else if (c == '\n') {
                lx->line++;
            } else {
                lx->state = S_COPY_MID;
            }
            p++;
            break;
        case S_COPY_MID:
            p = skip_to(p, end, '\n', &lx->line);
            if (p < end) {
                lx->line++;
                p++;
                lx->state = S_COPY_BOL;
            }
            break;
        case S_COPY_BS:
        case S_COPY_DOT:
        case S_COPY_DOT_CR:
            p++;
            if (c == '\n') {
                lx->line++;
                if (lx->state == S_COPY_BS) {
                    lx->state = S_COPY_BOL;
                } else {
                    lx->pos = off(p);
                    r = copy_terminated(lx, off(p), ev);
                }
            } else if (c == '.' && lx->state == S_COPY_BS) {
                lx->state = S_COPY_DOT;
            } else if (c == '\r' && lx->state == S_COPY_DOT) {
                lx->state = S_COPY_DOT_CR;
            } else {
                lx->state = S_COPY_MID;
            }
            break;
        }
    }
    if (r != LEX_MORE) return r;
    lx->pos = off(p);
    if (is_copy_row_state(lx->state)) {
        // Rows go out as far as they are known not to be the \. line.
        bool maybe_end = lx->state == S_COPY_BS || lx->state == S_COPY_DOT ||
                         lx->state == S_COPY_DOT_CR;
        if (copy_rows_event(lx, maybe_end ? lx->line_start : lx->pos, ev)) return LEX_COPY_DATA;
    }
    return set_event(ev, LEX_MORE, lx->pos, lx->pos, lx->line);
}

int lex_finish(sql_lexer *lx, lex_event *ev) {
    switch (lx->state) {
    case S_END:
        return set_event(ev, LEX_END, lx->pos, lx->pos, lx->line);
    case S_ERROR:
        return error_again(lx, ev);
    case S_COPY_DONE:
        return copy_end_event(lx, ev);
    case S_COPY_DOT:
    case S_COPY_DOT_CR:
        // A \. on the last line, without its line feed, still ends the rows.
        return copy_terminated(lx, lx->pos, ev);
    case S_COPY_REST:
    case S_COPY_BOL:
    case S_COPY_BS:
    case S_COPY_MID:
        return error_event(lx, k_copy_unended, lx->copy_line, ev);
    case S_META:
    case S_META_ARGS:
        return meta_event(lx, lx->pos, ev);
    case S_WORD:
        word_end(lx);
        break;
    case S_DASH:
    case S_SLASH:
        start_at(lx, lx->mark_start, lx->mark_line);
        punct(lx, lx->state == S_DASH ? '-' : '/');
        break;
    case S_QUOTE_END:
    case S_EQUOTE_END:
    case S_IDENT_END:
        token_end(lx, lx->state == S_IDENT_END ? 'i' : 's');
        break;
    default:
        break;
    }
    lx->state = S_END;
    if (!lx->started) return set_event(ev, LEX_END, lx->pos, lx->pos, lx->line);
    // A last statement without its ';' runs as it stands, unless it is a COPY whose rows are
    // missing.
    if (lx->copy_cmd && lx->copy_stdin) return error_event(lx, k_copy_unended, lx->stmt_line, ev);
    return statement_event(lx, lx->pos, ev);
}
