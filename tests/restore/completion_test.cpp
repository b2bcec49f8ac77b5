// Scripts cut short: relsnap's dump and the server's own dump tool's, whole and cut at a
// statement boundary or inside their completion lines, plain, gzip and zstd, small and large
// enough for the scan's read-ahead; and SQL of neither kind, which has no completion line. A
// dump without its line fails before anything is sent (the runs go statement by statement, so
// anything sent would stay); a compressed stream cut short fails with its own text. And the
// reader of the script's ends on a table of small inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

#include "restore/restore_internal.h"
#include "relsnap_version.h"
#include "restore_run.h"

namespace {

const char k_incomplete[] = "script is incomplete: no completion line (cut short?)";

// The source databases and their scripts, made once in each test program (ctest runs every
// case in a program of its own, side by side, so the names hold the process id); the large one
// only for the cases that use it.
struct sources {
    std::string small_db, large_db;
    std::string relsnap, postgresql, large;  // the scripts
    std::string small_relations, large_relations;
};

sources *g_src = nullptr;

std::string dump_script(const std::string &db) {
    const std::string path = dump_path(db);
    dump_outcome o = run_dump(test_config_super(db, "\"out_path\":" + json_str(path)));
    EXPECT_EQ(o.state, SESSION_DONE) << o.result;
    std::string s = read_file(path);
    unlink(path.c_str());
    return s;
}

// Just after the first table's definition: a boundary between statements.
std::string cut_after_first_table(const std::string &s) {
    size_t at = s.find("\n);\n");
    return at == std::string::npos ? s : s.substr(0, at + 4);
}

std::string cut_last(const std::string &s, size_t n) { return s.substr(0, s.size() - n); }

struct cut_case {
    const char *name;
    std::function<std::string(const sources &)> script;
    const char *compress;     // shell command reading the plain script on stdin, or null
    size_t cut_compressed;    // bytes taken off the compressed file's end
    const char *error;        // null: the restore succeeds
    int source;               // 0 small, 1 large: the relations a whole restore gives
};

void PrintTo(const cut_case &c, std::ostream *os) { *os << c.name; }

const std::string k_complete_line = "-- relsnap dump complete\n";

const cut_case k_cases[] = {
    {"relsnap_whole", [](const sources &s) { return s.relsnap; }, nullptr, 0, nullptr, 0},
    {"relsnap_without_final_line_feed",
     [](const sources &s) { return cut_last(s.relsnap, 1); }, nullptr, 0, nullptr, 0},
    {"relsnap_cut_at_a_statement_boundary",
     [](const sources &s) { return cut_after_first_table(s.relsnap); }, nullptr, 0, k_incomplete,
     0},
    {"relsnap_cut_before_its_completion_line",
     [](const sources &s) { return cut_last(s.relsnap, k_complete_line.size()); }, nullptr, 0,
     k_incomplete, 0},
    {"relsnap_cut_inside_its_completion_line",
     [](const sources &s) { return cut_last(s.relsnap, 6); }, nullptr, 0, k_incomplete, 0},
    // The line counts only as a comment after the last statement, not as the last row of rows
    // that were cut.
    {"relsnap_cut_in_rows_that_read_like_the_line",
     [](const sources &s) {
         return cut_after_first_table(s.relsnap) + "COPY a (k) FROM stdin;\n" + k_complete_line;
     },
     nullptr, 0, k_incomplete, 0},
    {"relsnap_large_whole", [](const sources &s) { return s.large; }, nullptr, 0, nullptr, 1},
    {"relsnap_large_cut_at_a_statement_boundary",
     [](const sources &s) { return s.large.substr(0, s.large.rfind(";\n", s.large.size() / 2) + 2); },
     nullptr, 0, k_incomplete, 1},
    {"postgresql_whole", [](const sources &s) { return s.postgresql; }, nullptr, 0, nullptr, 0},
    {"postgresql_cut_at_a_statement_boundary",
     [](const sources &s) { return cut_after_first_table(s.postgresql); }, nullptr, 0,
     k_incomplete, 0},
    {"postgresql_cut_inside_its_completion_lines",
     [](const sources &s) {
         return s.postgresql.substr(0, s.postgresql.find("-- PostgreSQL database dump complete"));
     },
     nullptr, 0, k_incomplete, 0},
    {"other_sql_has_no_completion_line",
     [](const sources &) { return std::string("-- my own script\nCREATE TABLE a (k int);\n"); },
     nullptr, 0, nullptr, -1},
    {"gzip_whole", [](const sources &s) { return s.relsnap; }, "gzip -c", 0, nullptr, 0},
    {"gzip_cut_in_its_stream", [](const sources &s) { return s.relsnap; }, "gzip -c", 20,
     "truncated gzip input", 0},
    {"gzip_of_a_cut_script",
     [](const sources &s) { return cut_after_first_table(s.relsnap); }, "gzip -c", 0,
     k_incomplete, 0},
    {"zstd_whole", [](const sources &s) { return s.relsnap; }, "zstd -q -c", 0, nullptr, 0},
    {"zstd_cut_in_its_stream", [](const sources &s) { return s.relsnap; }, "zstd -q -c", 20,
     "truncated zstd input", 0},
    {"zstd_of_a_cut_script",
     [](const sources &s) { return cut_after_first_table(s.relsnap); }, "zstd -q -c", 0,
     k_incomplete, 0},
};

class CutScripts : public ::testing::TestWithParam<cut_case> {
  protected:
    static void SetUpTestSuite() {
        g_src = new sources;
        sources &s = *g_src;
        s.small_db = "restore_complete_src_" + std::to_string(getpid());
        test_create_database(s.small_db);
        ASSERT_EQ(test_psql(s.small_db,
                            "CREATE TABLE a (k serial PRIMARY KEY, t text);"
                            "INSERT INTO a (t) SELECT 'row ' || i FROM generate_series(1, 50) i;"
                            "CREATE TABLE b (k int REFERENCES a, u text);"
                            "INSERT INTO b VALUES (1, 'x'); CREATE INDEX b_u ON b (u);"),
                  0);
        s.relsnap = dump_script(s.small_db);
        const std::string pg_path = dump_path(s.small_db + "_pg");
        ASSERT_EQ(shell(pg_program("pg_dump", s.small_db) + " -f '" + pg_path + "'"), 0);
        s.postgresql = read_file(pg_path);
        unlink(pg_path.c_str());
        s.small_relations = user_relations(s.small_db);
    }
    static void TearDownTestSuite() {
        test_drop_database(g_src->small_db);
        if (!g_src->large_db.empty()) test_drop_database(g_src->large_db);
        delete g_src;
        g_src = nullptr;
    }

    // Over 2 MiB of script: read ahead by the scan's threads.
    static void make_large() {
        sources &s = *g_src;
        if (!s.large_db.empty()) return;
        s.large_db = "restore_complete_large_" + std::to_string(getpid());
        test_create_database(s.large_db);
        ASSERT_EQ(test_psql(s.large_db,
                            "CREATE TABLE big (k int PRIMARY KEY, t text);"
                            "INSERT INTO big SELECT i, md5(i::text) FROM generate_series(1, 70000) i;"
                            "CREATE TABLE z (k int);"),
                  0);
        s.large = dump_script(s.large_db);
        ASSERT_GT(s.large.size(), size_t(5) << 19);
        s.large_relations = user_relations(s.large_db);
    }

    std::string db, path;
    void SetUp() override {
        db = std::string("restore_complete_") + GetParam().name;
        path = dump_path(db);
        test_create_database(db);
    }
    void TearDown() override {
        test_drop_database(db);
        unlink(path.c_str());
        unlink((path + ".plain").c_str());
    }
};

TEST_P(CutScripts, ADumpWithoutItsCompletionLineIsNotRun) {
    const cut_case &c = GetParam();
    if (c.source == 1) make_large();
    const std::string script = c.script(*g_src);
    if (c.compress == nullptr) {
        write_file(path, script);
    } else {
        write_file(path + ".plain", script);
        ASSERT_EQ(shell(std::string(c.compress) + " < '" + path + ".plain' > '" + path + "'"), 0);
        std::string bytes = read_file(path);
        write_file(path, bytes.substr(0, bytes.size() - c.cut_compressed));
    }
    dump_outcome o = run_restore(db, path, "\"single_transaction\":false");
    ASSERT_GE(o.slot, 0) << o.start_error;
    if (c.error != nullptr) {
        EXPECT_EQ(o.state, SESSION_FAILED);
        EXPECT_EQ(o.result, "{\"ok\":false,\"error\":" + json_str(c.error) + "}");
        EXPECT_EQ(user_relations(db), "\n");
        return;
    }
    EXPECT_EQ(o.state, SESSION_DONE) << o.result;
    const std::string want = c.source == 0   ? g_src->small_relations
                             : c.source == 1 ? g_src->large_relations
                                             : "a:r\n";
    EXPECT_EQ(user_relations(db), want);
}

// The kind and the completion line told from the bytes alone, however they are fed.
struct ends_case {
    const char *name;
    std::string script;
    int kind;
    bool complete;
};

void PrintTo(const ends_case &c, std::ostream *os) { *os << c.name; }

const std::string k_relsnap_head =
    "-- vintrel-relsnap " RELSNAP_VERSION "\n-- Server: x\n\nSET a = 1;\n\n";
const std::string k_pg_head = "--\n-- PostgreSQL database dump\n--\n\nSET a = 1;\n";
const std::string k_pg_tail = "\n--\n-- PostgreSQL database dump complete\n--\n\n";

const ends_case k_ends[] = {
    {"relsnap", k_relsnap_head + "-- relsnap dump complete\n", SCRIPT_RELSNAP, true},
    {"relsnap_other_version", "-- vintrel-relsnap 2.1.0\n-- relsnap dump complete", SCRIPT_RELSNAP,
     true},
    {"relsnap_crlf_and_blank_lines", k_relsnap_head + "-- relsnap dump complete \r\n\r\n  \n",
     SCRIPT_RELSNAP, true},
    {"relsnap_statement_after_the_line", k_relsnap_head + "-- relsnap dump complete\nSET b = 2;\n",
     SCRIPT_RELSNAP, false},
    {"relsnap_line_cut", k_relsnap_head + "-- relsnap dump comp", SCRIPT_RELSNAP, false},
    {"relsnap_header_only", k_relsnap_head, SCRIPT_RELSNAP, false},
    {"relsnap_long", k_relsnap_head + std::string(3 * SCRIPT_TAIL, ';') + "\n-- relsnap dump complete\n",
     SCRIPT_RELSNAP, true},
    {"postgresql", k_pg_head + k_pg_tail, SCRIPT_POSTGRESQL, true},
    {"postgresql_unrestrict", k_pg_head + k_pg_tail + "\\unrestrict abc\n\n", SCRIPT_POSTGRESQL,
     true},
    {"postgresql_crlf", "--\r\n-- PostgreSQL database dump\r\n--\r\n\r\nSET a = 1;\r\n\r\n--\r\n"
                        "-- PostgreSQL database dump complete\r\n--\r\n\r\n",
     SCRIPT_POSTGRESQL, true},
    {"postgresql_cut_in_its_trailer", k_pg_head + "\n--\n-- PostgreSQL database dump complete\n",
     SCRIPT_POSTGRESQL, false},
    {"postgresql_cut", k_pg_head, SCRIPT_POSTGRESQL, false},
    {"other", "-- vintrel-relsnapper\nSELECT 1;\n", SCRIPT_OTHER, true},
    {"other_like_a_dump_header", "-- PostgreSQL database dump\nSELECT 1;\n", SCRIPT_OTHER, true},
    {"empty", "", SCRIPT_OTHER, true},
};

class ScriptEnds : public ::testing::TestWithParam<ends_case> {};

TEST_P(ScriptEnds, KindAndCompletionLineHoweverFed) {
    const ends_case &c = GetParam();
    for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(1000)}) {
        script_ends e{};
        const size_t step = piece == 0 ? c.script.size() : piece;
        for (size_t at = 0; at < c.script.size(); at += step)
            ends_take(&e, reinterpret_cast<const uint8_t *>(c.script.data()) + at,
                      std::min(step, c.script.size() - at));
        EXPECT_EQ(script_kind(&e), c.kind) << "pieces of " << piece;
        EXPECT_EQ(script_complete(&e), c.complete) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptEnds, ::testing::ValuesIn(k_ends),
                         [](const ::testing::TestParamInfo<ends_case> &p) { return p.param.name; });

INSTANTIATE_TEST_SUITE_P(Cases, CutScripts, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<cut_case> &p) { return p.param.name; });

}  // namespace
