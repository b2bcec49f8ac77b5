// The script lexer on a table of awkward inputs, fed whole, a byte at a time, in small pieces and
// split in two at every position, giving the same events every way (each call sees a fresh copy
// of only the bytes from the lexer's hold on, so a read of a dropped byte shows under the
// sanitizer); and a table of the transaction statements that open or end a foldable block.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "restore/restore_internal.h"

namespace {

// Events are kept as text so that two runs can be compared with one ==. Only the latest problem is
// kept; an empty string means that none was seen.
struct lexed {
    std::vector<std::string> events;
    std::string problem;  // a broken promise of the lexer, if any
};

std::string describe(const std::string &script, const lex_event &ev) {
    // The event's offsets count from the start of the script, not of the window it was found in,
    // so the text can be cut from the whole script.
    std::string text = script.substr(size_t(ev.start), size_t(ev.end - ev.start));
    std::string line = "L" + std::to_string(ev.line) + " ";
    // Rows and their end marker are described without a line number, so the tables say nothing
    // about the line of those events.
    switch (ev.type) {
    case LEX_STATEMENT: {
        // The letters are indexed by ev.kind and must follow the order of the kind constants. In
        // the tables, C marks COPY from stdin, T transaction control, S a setting that bears on
        // quoting or encoding, R a statement that may run code of its own, and - the rest.
        const char kinds[] = "-CTSR";
        return line + kinds[ev.kind] + " " + text;
    }
    case LEX_COPY_DATA: return "rows " + text;
    case LEX_COPY_END: return "end " + text;
    case LEX_META: return line + "meta " + ev.name + (ev.mid_statement ? " mid" : "");
    case LEX_ERROR: return line + "error " + ev.error;
    default: return "?";
    }
}

// Feeds the script in pieces of `piece` bytes (0: whole), or in two at `split` when piece < 0.
lexed lex_script(const std::string &script, int standard, int local_lasts, int piece,
                 size_t split = 0) {
    lexed out;
    sql_lexer lx;
    lex_init(&lx, standard, local_lasts);
    // Counts the bytes handed over so far. It starts at 0, so the first call gets an empty window
    // and must answer LEX_MORE.
    size_t fed = 0;
    std::string rows;
    uint64_t rows_end = 0;
    // Consecutive row events are one region, however the lexer cut it.
    auto take = [&](int type, const lex_event &ev, uint64_t hold) {
        // The hold passed in was read before the call that produced the event, so this compares
        // the event with exactly the bytes that call could see. Errors are exempt from the range
        // check.
        if (type != LEX_ERROR && (ev.start < hold || ev.end > fed || ev.start > ev.end))
            out.problem = "event outside the bytes held: " + describe(script, ev);
        if (type == LEX_COPY_DATA) {
            // Rows may arrive in one event or many, depending on the cut, but each piece has to
            // begin where the one before it ended. With the rows \"1\\n2\\n\" at offset 20, events
            // 20 to 22 and 22 to 24 join; a second one starting at 23 would be a gap.
            if (!rows.empty() && ev.start != rows_end) out.problem = "rows not contiguous";
            rows += script.substr(size_t(ev.start), size_t(ev.end - ev.start));
            rows_end = ev.end;
            return;
        }
        // Any other event closes the region of rows, so the joined rows are pushed first to keep
        // the order of the script.
        if (!rows.empty()) out.events.push_back("rows " + rows);
        rows.clear();
        out.events.push_back(describe(script, ev));
    };
    for (;;) {
        // The hold is asked for anew before each call because the previous event may have let it
        // move forward. Bytes before it are not offered again.
        uint64_t hold = lex_hold(&lx);
        if (hold > lx.pos) out.problem = "hold lies ahead of the bytes seen";
        // The window covers the script from hold up to fed, and hold is passed along as the offset
        // of its first byte. With hold 8 and fed 12, the lexer gets 4 bytes and is told that they
        // start at 8.
        std::vector<uint8_t> window(script.begin() + long(hold), script.begin() + long(fed));
        lex_event ev;
        int type = lex_next(&lx, window.data(), hold, window.size(), &ev);
        if (type == LEX_MORE) {
            // A request for more with the whole script already fed means that only lex_finish can
            // tell what the remaining bytes are.
            if (fed == script.size()) break;
            // With a split, the first step is split bytes and the second takes the rest: for 12
            // bytes split at 5, fed goes 0, 5, 12. A piece of 0 feeds everything in one step, and
            // the min below trims a step that passes the end.
            size_t step = piece > 0 ? size_t(piece) : piece == 0 || fed >= split ? script.size() : split;
            fed = std::min(script.size(), fed + step);
            continue;
        }
        take(type, ev, hold);
        // An error ends the run at once, without lex_finish. Rows gathered before it are not lost,
        // since take has already pushed them.
        if (type == LEX_ERROR) return out;
    }
    // Finishing may give more than one event, so it is repeated until LEX_END. This is where a
    // last statement without a semicolon comes out, as does the error for COPY rows that were
    // never ended.
    for (;;) {
        uint64_t hold = lex_hold(&lx);
        lex_event ev;
        int type = lex_finish(&lx, &ev);
        if (type == LEX_END) break;
        take(type, ev, hold);
        if (type == LEX_ERROR) break;
    }
    if (!rows.empty()) out.events.push_back("rows " + rows);
    return out;
}

// The name becomes part of the GoogleTest name, so it must be unique in the table and use only
// letters, digits and underscores.
struct lex_case {
    const char *name;
    std::string script;
    std::vector<std::string> events;
    // The initial state of standard_conforming_strings: with 0, a backslash escapes the next
    // character in a plain string, so '\\';' is one string.
    int standard = 1;
    // With 1, a SET LOCAL holds for the statements after it, as when the script runs in a single
    // transaction. With 0 it is over with its own statement, so a following '\\' closes at its
    // second quote.
    int local_lasts = 1;
};

const lex_case k_cases[] = {
    {"semicolon_in_string", "SELECT 'a;b'; SELECT 2;", {"L1 R SELECT 'a;b';", "L1 R SELECT 2;"}},
    {"doubled_quote", "SELECT 'it''s; fine';x", {"L1 R SELECT 'it''s; fine';", "L1 - x"}},
    {"dollar_tags",
     "SELECT $a$ ; $b$ ; $a$;\nSELECT $$;$$;\nSELECT $q1$ $q $q1 ;$q1$;",
     {"L1 R SELECT $a$ ; $b$ ; $a$;", "L2 R SELECT $$;$$;", "L3 R SELECT $q1$ $q $q1 ;$q1$;"}},
    {"dollar_close_after_false_starts", "SELECT $ab$ $a $$ab $a$b$ ;$ab$; SELECT 1;",
     {"L1 R SELECT $ab$ $a $$ab $a$b$ ;$ab$;", "L1 R SELECT 1;"}},
    {"dollar_tag_inside_a_longer_one", "SELECT $ab$ x$a$ab$; SELECT 1;",
     {"L1 R SELECT $ab$ x$a$ab$;", "L1 R SELECT 1;"}},
    {"positional_parameter_and_dollar_in_names", "SELECT $1; SELECT a$b$ FROM t; SELECT 2;",
     {"L1 R SELECT $1;", "L1 R SELECT a$b$ FROM t;", "L1 R SELECT 2;"}},
    {"nested_comments", "/* a /* b; */ c; */ SELECT 1 /* x; /* y */ ; */;\n/*/ ; */ SELECT 2;",
     {"L1 R SELECT 1 /* x; /* y */ ; */;", "L2 R SELECT 2;"}},
    {"escape_string", "SELECT E'\\';'; SELECT e'\\\\'; SELECT 2;",
     {"L1 R SELECT E'\\';';", "L1 R SELECT e'\\\\';", "L1 R SELECT 2;"}},
    {"escape_string_doubled_quote", "SELECT E'a''b\\n;'; SELECT 2;",
     {"L1 R SELECT E'a''b\\n;';", "L1 R SELECT 2;"}},
    // An E that ends a longer word is no prefix: the string is plain and its backslash literal.
    {"e_after_word", "SELECT 1 AS xE'\\'; SELECT 2;", {"L1 R SELECT 1 AS xE'\\';", "L1 R SELECT 2;"}},
    {"bit_strings_never_escape", "SET standard_conforming_strings = off; SELECT B'\\'; SELECT 2;",
     {"L1 S SET standard_conforming_strings = off;", "L1 R SELECT B'\\';", "L1 R SELECT 2;"}},
    {"quoted_names", "SELECT \"a;b\", \"x\"\"; y\" FROM t; SELECT 1;",
     {"L1 R SELECT \"a;b\", \"x\"\"; y\" FROM t;", "L1 R SELECT 1;"}},
    {"line_comment_with_quote", "-- it's a comment; really\nSELECT 1; -- and 'more\nSELECT 2;",
     {"L2 R SELECT 1;", "L3 R SELECT 2;"}},
    {"operators_that_look_like_comments", "SELECT 1 - 2; SELECT 4/2; SELECT 3 -/**/- 1;",
     {"L1 R SELECT 1 - 2;", "L1 R SELECT 4/2;", "L1 R SELECT 3 -/**/- 1;"}},
    {"standard_strings_off_from_script",
     "SET standard_conforming_strings = off;\nSELECT '\\';';\nSET standard_conforming_strings TO 'on';\n"
     "SELECT '\\'; SELECT 2;",
     {"L1 S SET standard_conforming_strings = off;", "L2 R SELECT '\\';';",
      "L3 S SET standard_conforming_strings TO 'on';", "L4 R SELECT '\\';", "L4 R SELECT 2;"}},
    {"standard_strings_off_from_session", "SELECT '\\';'; RESET ALL; SELECT '\\';",
     {"L1 R SELECT '\\';';", "L1 S RESET ALL;", "L1 R SELECT '\\';"}, 0},
    {"set_local_lasts_in_one_transaction",
     "SET LOCAL standard_conforming_strings = off; SELECT '\\';';",
     {"L1 S SET LOCAL standard_conforming_strings = off;", "L1 R SELECT '\\';';"}},
    {"set_local_ends_with_its_statement",
     "SET LOCAL standard_conforming_strings = off; SELECT '\\'; SELECT 2;",
     {"L1 S SET LOCAL standard_conforming_strings = off;", "L1 R SELECT '\\';", "L1 R SELECT 2;"},
     1, 0},
    {"client_encoding_is_a_setting", "SET client_encoding = 'UTF8'; SET NAMES 'LATIN1'; SET x = 1;",
     {"L1 S SET client_encoding = 'UTF8';", "L1 S SET NAMES 'LATIN1';", "L1 - SET x = 1;"}},
    {"empty_statements_and_no_final_semicolon", ";;\n SELECT 1;; ;\nSELECT 2",
     {"L2 R SELECT 1;", "L3 R SELECT 2"}},
    {"lines_inside_strings", "SELECT 'a\nb\nc';\nSELECT \"x\ny\";\n\nSELECT 3;",
     {"L1 R SELECT 'a\nb\nc';", "L4 R SELECT \"x\ny\";", "L7 R SELECT 3;"}},
    {"routine_body_in_sql",
     "CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n SELECT 1;\n SELECT "
     "CASE WHEN true THEN 2 END;\nEND;\nSELECT 3;",
     {"L1 - CREATE OR REPLACE FUNCTION f() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n SELECT 1;\n "
      "SELECT CASE WHEN true THEN 2 END;\nEND;",
      "L6 R SELECT 3;"}},
    {"case_outside_a_body", "SELECT CASE WHEN true THEN 1 END; SELECT 2;",
     {"L1 R SELECT CASE WHEN true THEN 1 END;", "L1 R SELECT 2;"}},
    {"semicolons_in_parentheses",
     "CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO a VALUES (1); INSERT INTO b VALUES (2));"
     " SELECT 1;",
     {"L1 - CREATE RULE r AS ON INSERT TO t DO ALSO (INSERT INTO a VALUES (1); INSERT INTO b "
      "VALUES (2));",
      "L1 R SELECT 1;"}},
    {"transaction_statements",
     "BEGIN; START TRANSACTION; COMMIT; END; ABORT; ROLLBACK; ROLLBACK TO SAVEPOINT a; ROLLBACK "
     "WORK TO a; PREPARE TRANSACTION 'x'; PREPARE p AS SELECT 1; SAVEPOINT a;",
     {"L1 T BEGIN;", "L1 T START TRANSACTION;", "L1 T COMMIT;", "L1 T END;", "L1 T ABORT;",
      "L1 T ROLLBACK;", "L1 - ROLLBACK TO SAVEPOINT a;", "L1 - ROLLBACK WORK TO a;",
      "L1 T PREPARE TRANSACTION 'x';", "L1 - PREPARE p AS SELECT 1;", "L1 - SAVEPOINT a;"}},
    {"copy_rows",
     "COPY t (a, b) FROM stdin;\n1\tx;y\n2\t'\\.\n\\.x\n\\.\nSELECT 1;",
     {"L1 C COPY t (a, b) FROM stdin;", "rows 1\tx;y\n2\t'\\.\n\\.x\n", "end \\.\n",
      "L6 R SELECT 1;"}},
    {"copy_crlf_and_csv", "copy \"T\" from STDIN with (format csv);\r\n\"a\n\\.\"\r\n\\.\r\nx;",
     {"L1 C copy \"T\" from STDIN with (format csv);", "rows \"a\n\\.\"\r\n", "end \\.\r\n",
      "L5 - x;"}},
    {"copy_without_rows", "COPY t FROM stdin;\n\\.\n", {"L1 C COPY t FROM stdin;", "end \\.\n"}},
    {"copy_end_at_end_of_file", "COPY t FROM STDIN;\n1\n\\.",
     {"L1 C COPY t FROM STDIN;", "rows 1\n", "end \\."}},
    {"copy_rows_unended", "SELECT 1;\nCOPY t FROM stdin;\n1\n2\n",
     {"L1 R SELECT 1;", "L2 C COPY t FROM stdin;", "rows 1\n2\n",
      "L2 error COPY data not ended by \\."}},
    {"copy_last_statement_unended", "COPY t FROM stdin",
     {"L1 error COPY data not ended by \\."}},
    {"copy_text_after_statement", "COPY t FROM stdin; SELECT 1;\n\\.\n",
     {"L1 C COPY t FROM stdin;", "L1 error text after COPY ... FROM STDIN on its line"}},
    {"copy_other_directions", "COPY (SELECT 1 FROM stdin) TO STDOUT; COPY t FROM '/x';",
     {"L1 R COPY (SELECT 1 FROM stdin) TO STDOUT;", "L1 - COPY t FROM '/x';"}},
    {"psql_commands",
     "\\restrict abc\nSELECT 1;\n  \\connect other\nSELECT 2 \\gset\n;\\unrestrict abc",
     {"L1 meta \\restrict", "L2 R SELECT 1;", "L3 meta \\connect", "L4 meta \\gset mid",
      "L4 R SELECT 2 \\gset\n;", "L5 meta \\unrestrict"}},
    {"backslash_in_strings_is_no_command", "SELECT '\\connect'; SELECT $$\\i x$$; -- \\c\nSELECT 3;",
     {"L1 R SELECT '\\connect';", "L1 R SELECT $$\\i x$$;", "L2 R SELECT 3;"}},
    {"unterminated_string_runs_to_the_end", "SELECT 1; SELECT 'abc;\ndef",
     {"L1 R SELECT 1;", "L1 R SELECT 'abc;\ndef"}},
    {"comment_only", "-- nothing\n/* here; */\n", {}},
    {"dash_at_end", "SELECT 1 -", {"L1 R SELECT 1 -"}},
    // Statements that run code of their own choice end the worker's batch; the few calls that
    // can only set a sequence or a setting other than the quoting ones do not.
    {"statements_that_run_code",
     "DO $$BEGIN PERFORM 1; END$$; CALL p(); VALUES (1); WITH x AS (SELECT 1) DELETE FROM t;\n"
     "TABLE t; EXPLAIN ANALYZE INSERT INTO t VALUES (1); EXECUTE q(1); LOAD 'x'; DISCARD ALL;\n"
     "FETCH c; MOVE c; COPY (SELECT f()) TO STDOUT; INSERT INTO t VALUES (f()); PREPARE q AS "
     "SELECT f();",
     {"L1 R DO $$BEGIN PERFORM 1; END$$;", "L1 R CALL p();", "L1 R VALUES (1);",
      "L1 R WITH x AS (SELECT 1) DELETE FROM t;", "L2 R TABLE t;",
      "L2 R EXPLAIN ANALYZE INSERT INTO t VALUES (1);", "L2 R EXECUTE q(1);", "L2 R LOAD 'x';",
      "L2 R DISCARD ALL;", "L3 R FETCH c;", "L3 R MOVE c;", "L3 R COPY (SELECT f()) TO STDOUT;",
      "L3 - INSERT INTO t VALUES (f());", "L3 - PREPARE q AS SELECT f();"}},
    {"harmless_calls",
     "SELECT pg_catalog.setval('public.\"S\"', 42, true);\nselect /* c */ PG_CATALOG . setval ( "
     "'s' , -5 ) ;\nSELECT pg_catalog.set_config('search_path', '', false);\n"
     "SELECT pg_catalog.set_config('Search_Path', 'a, b', true)",
     {"L1 - SELECT pg_catalog.setval('public.\"S\"', 42, true);",
      "L2 - select /* c */ PG_CATALOG . setval ( 's' , -5 ) ;",
      "L3 - SELECT pg_catalog.set_config('search_path', '', false);",
      "L4 - SELECT pg_catalog.set_config('Search_Path', 'a, b', true)"}},
    {"calls_that_may_change_the_quoting",
     "SELECT pg_catalog.set_config('standard_conforming_strings', 'off', false);\n"
     "SELECT pg_catalog.set_config('CLIENT_ENCODING', 'LATIN1', false);\n"
     "SELECT pg_catalog.set_config(E'standard\\_conforming_strings', 'off', false);\n"
     "SELECT pg_catalog.set_config('search''path', 'x', false);\n"
     "SELECT set_config('search_path', '', false);\n"
     "SELECT pg_catalog.set_config('search_path', pg_catalog.current_setting('x'), false);\n"
     "SELECT pg_catalog.setval('s', 1), f();\nSELECT pg_catalog.setval('s', 1) FROM t;\n"
     "SELECT pg_catalog.setval('s', 1, true, 4);\nSELECT pg_catalog.setval($$s$$, 1);\n"
     "SELECT pg_catalog.setval('s', 1.5);\nSELECT pg_catalog.nextval('s');",
     {"L1 R SELECT pg_catalog.set_config('standard_conforming_strings', 'off', false);",
      "L2 R SELECT pg_catalog.set_config('CLIENT_ENCODING', 'LATIN1', false);",
      "L3 R SELECT pg_catalog.set_config(E'standard\\_conforming_strings', 'off', false);",
      "L4 R SELECT pg_catalog.set_config('search''path', 'x', false);",
      "L5 R SELECT set_config('search_path', '', false);",
      "L6 R SELECT pg_catalog.set_config('search_path', pg_catalog.current_setting('x'), false);",
      "L7 R SELECT pg_catalog.setval('s', 1), f();", "L8 R SELECT pg_catalog.setval('s', 1) FROM t;",
      "L9 R SELECT pg_catalog.setval('s', 1, true, 4);", "L10 R SELECT pg_catalog.setval($$s$$, 1);",
      "L11 R SELECT pg_catalog.setval('s', 1.5);", "L12 R SELECT pg_catalog.nextval('s');"}},
    // The form is followed past the tokens a statement keeps, and the name in the mode at hand.
    {"harmless_call_with_standard_strings_off",
     "SELECT pg_catalog.set_config('search_path', 'it\\'s', false); SELECT 'a\\';';",
     {"L1 - SELECT pg_catalog.set_config('search_path', 'it\\'s', false);", "L1 R SELECT 'a\\';';"},
     0},
    {"high_bytes_in_names", "SELECT \xc3\xa4$x$ FROM \xe6\x97\xa5; SELECT 'x\xff;';",
     {"L1 R SELECT \xc3\xa4$x$ FROM \xe6\x97\xa5;", "L1 R SELECT 'x\xff;';"}},
};

// Shows a failing case by its name rather than as raw bytes of the struct.
void PrintTo(const lex_case &c, std::ostream *os) { *os << c.name; }

class Lexer : public ::testing::TestWithParam<lex_case> {};

// The whole script is checked against the table first, and the cut runs are then compared with
// that result. A wrong table entry therefore fails once, while a failure in the loops means that
// the lexer depends on where its input was cut.
TEST_P(Lexer, SameEventsHoweverTheScriptIsCut) {
    const lex_case &c = GetParam();
    lexed whole = lex_script(c.script, c.standard, c.local_lasts, 0);
    EXPECT_EQ(whole.problem, "");
    EXPECT_EQ(whole.events, c.events);
    for (int piece : {1, 2, 3, 7}) {
        lexed cut = lex_script(c.script, c.standard, c.local_lasts, piece);
        EXPECT_EQ(cut.problem, "") << "pieces of " << piece;
        EXPECT_EQ(cut.events, whole.events) << "pieces of " << piece;
    }
    // Each position from 1 to the size less 1 is tried, so both parts have at least one byte. A
    // cut between two bytes that belong together, such as a doubled quote or a carriage return and
    // its newline, is thus met for certain.
    for (size_t split = 1; split < c.script.size(); split++) {
        lexed cut = lex_script(c.script, c.standard, c.local_lasts, -1, split);
        EXPECT_EQ(cut.problem, "") << "split at " << split;
        // ASSERT leaves the test at the first split that differs, as neighbouring positions would
        // mostly repeat the same long output.
        ASSERT_EQ(cut.events, whole.events) << "split at " << split;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Lexer, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<lex_case> &p) { return p.param.name; });

// The block form of a script's first statement, the script fed whole.
int first_block(const std::string &script) {
    sql_lexer lx;
    lex_init(&lx, 1, 1);
    lex_event ev;
    const auto *data = reinterpret_cast<const uint8_t *>(script.data());
    int type = lex_next(&lx, data, 0, script.size(), &ev);
    // A statement without its semicolon, such as the bare BEGIN in the table, is only known to be
    // complete once the input is declared over.
    if (type == LEX_MORE) type = lex_finish(&lx, &ev);
    // The block field is read for statements only; -1 reports that the first event was something
    // else.
    return type == LEX_STATEMENT ? ev.block : -1;
}

// Only the plain forms of BEGIN and COMMIT open or end a block that a run in one transaction
// may fold; every option or other word makes them something folding would change.
TEST(LexerBlocks, OnlyThePlainFormsOpenOrEndABlock) {
    // The rejected forms each carry a meaning that would be lost if the statement were dropped: an
    // isolation level or READ ONLY applies to the whole transaction, AND CHAIN opens a new one at
    // once, and COMMIT PREPARED ends a different one. ROLLBACK and ABORT throw work away. One
    // optional WORK or TRANSACTION is accepted but not two, START needs its second word, and a
    // quoted \"begin\" is a name, not a keyword.
    const struct {
        const char *script;
        int block;
    } cases[] = {
        {"BEGIN;", LEX_BLOCK_BEGIN},
        {"begin work;", LEX_BLOCK_BEGIN},
        {"Begin Transaction;", LEX_BLOCK_BEGIN},
        {"START TRANSACTION;", LEX_BLOCK_BEGIN},
        {"BEGIN /* lo */ -- data\n;", LEX_BLOCK_BEGIN},
        {"BEGIN", LEX_BLOCK_BEGIN},
        {"COMMIT;", LEX_BLOCK_COMMIT},
        {"COMMIT WORK;", LEX_BLOCK_COMMIT},
        {"END;", LEX_BLOCK_COMMIT},
        {"end transaction;", LEX_BLOCK_COMMIT},
        {"BEGIN ISOLATION LEVEL SERIALIZABLE;", LEX_BLOCK_NONE},
        {"BEGIN READ ONLY;", LEX_BLOCK_NONE},
        {"BEGIN WORK WORK;", LEX_BLOCK_NONE},
        {"START TRANSACTION READ ONLY;", LEX_BLOCK_NONE},
        {"START;", LEX_BLOCK_NONE},
        {"COMMIT AND CHAIN;", LEX_BLOCK_NONE},
        {"COMMIT PREPARED 'x';", LEX_BLOCK_NONE},
        {"END IF;", LEX_BLOCK_NONE},
        {"ROLLBACK;", LEX_BLOCK_NONE},
        {"ABORT;", LEX_BLOCK_NONE},
        {"PREPARE TRANSACTION 'x';", LEX_BLOCK_NONE},
        {"\"begin\";", LEX_BLOCK_NONE},
        {"SELECT 1;", LEX_BLOCK_NONE},
    };
    for (const auto &c : cases) EXPECT_EQ(first_block(c.script), c.block) << c.script;
}

// Whether the lexer marks a script's first statement as one that sets an owner, fed in pieces of
// every size (the tokens that tell it may be cut anywhere).
bool first_sets_owner(const std::string &script, size_t piece) {
    sql_lexer lx;
    lex_init(&lx, 1, 1);
    // Zeroed so that the fields have defined values before the first call.
    lex_event ev{};
    const auto *data = reinterpret_cast<const uint8_t *>(script.data());
    // Starting from LEX_MORE lets the loop run, and sends an empty script straight to lex_finish.
    int type = LEX_MORE;
    // Each call gets just the next piece with its offset, not a window from lex_hold as in
    // lex_script. The 15 bytes of \"SET ROLE alice;\" in pieces of 7 go in as 7, 7 and 1, and the
    // loop stops at the first event.
    for (size_t at = 0; at < script.size() && type == LEX_MORE; at += piece) {
        const size_t n = std::min(piece, script.size() - at);
        type = lex_next(&lx, data + at, at, n, &ev);
    }
    if (type == LEX_MORE) type = lex_finish(&lx, &ev);
    // Any first event that is not a statement counts as setting no owner.
    return type == LEX_STATEMENT && ev.sets_owner;
}

// The owner statements of relsnap's scripts and of PostgreSQL's dumps, whatever they name and
// however long the name; never a statement that only mentions an owner in a name, a string or a
// body, nor a rename of something called owner.
TEST(LexerOwners, OnlyWholeOwnerStatementsSetAnOwner) {
    // The session authorization forms count because they decide who owns what is created
    // afterwards, and SET SESSION search_path shows that their first two words are not enough. In
    // the RENAME rows the words owner TO x do appear, but owner is there the old name of a column,
    // constraint or attribute. OWNER TO x followed by a comma and another action is refused too,
    // since the statement then does more than set an owner.
    const struct {
        const char *script;
        bool sets_owner;
    } cases[] = {
        {"ALTER TABLE \"t\" OWNER TO \"alice\";", true},
        {"ALTER TABLE public.t OWNER TO alice;", true},
        {"alter function public.f(integer, text, \"my type\"[], numeric(10,2)) owner to bob;", true},
        {"ALTER AGGREGATE \"s\".\"a\"(*) OWNER TO \"r \"\"q\"\"\";", true},
        {"ALTER SCHEMA public OWNER TO pg_database_owner;", true},
        {"ALTER DATABASE d OWNER TO CURRENT_USER;", true},
        {"ALTER EVENT TRIGGER e OWNER TO x;", true},
        {"ALTER LARGE OBJECT 16384 OWNER TO x;", true},
        {"SET SESSION AUTHORIZATION alice;", true},
        {"SET SESSION AUTHORIZATION DEFAULT;", true},
        {"RESET SESSION AUTHORIZATION;", true},
        {"ALTER TABLE t RENAME owner TO x;", false},
        {"ALTER TABLE t RENAME COLUMN owner TO x;", false},
        {"ALTER TABLE t RENAME CONSTRAINT owner TO x;", false},
        {"ALTER TYPE t RENAME ATTRIBUTE owner TO x;", false},
        {"ALTER TABLE t OWNER TO x, ADD COLUMN c int;", false},
        {"ALTER TABLE t ADD CONSTRAINT c CHECK (owner = 'OWNER TO x');", false},
        {"ALTER ROLE x SET search_path TO owner;", false},
        {"COMMENT ON TABLE t IS 'ALTER TABLE t OWNER TO x';", false},
        {"CREATE FUNCTION f() RETURNS void LANGUAGE sql AS $$ALTER TABLE t OWNER TO x$$;", false},
        {"SELECT 'owner' AS owner, 1 AS to, 2 AS x;", false},
        {"GRANT SELECT ON t TO owner;", false},
        {"SET SESSION search_path TO owner;", false},
        {"SET ROLE alice;", false},
    };
    // The largest piece, 4096, is longer than any script in the table and so feeds it whole; the
    // small ones cut through the keywords and names.
    for (const auto &c : cases)
        for (size_t piece : {size_t(1), size_t(3), size_t(7), size_t(4096)})
            EXPECT_EQ(first_sets_owner(c.script, piece), c.sets_owner) << c.script << " / " << piece;
}

}  // namespace
