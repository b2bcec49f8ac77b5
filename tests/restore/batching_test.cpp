// How the restore cuts a script into Queries, seen by a scripted server that records each Query's
// statements: plain statements and the calls that dumps write share one; a statement that runs
// code of its own choice, or sets the quoting, ends its Query; in one transaction each Query
// starts with the check of the settings it was read in (and, after a call that turned
// standard_conforming_strings off, checks for off); statement by statement there is no check.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_server.h"
#include "restore_run.h"

namespace {

const char k_check_start[] = "SELECT pg_catalog.current_setting(CASE WHEN";

// Answers every statement of every Query (statements end with ";\n" in these scripts) and
// records each Query as its statements' first words, the check as check:on or check:off. A SET
// or set_config of standard_conforming_strings reports it off, as a server does.
void recording_server(int fd, std::vector<std::string> *queries) {
    if (!fake_trust_startup(fd)) return;
    char type;
    std::string q, status = "I";
    while (fake_read_msg(fd, &type, &q) && type == 'Q') {
        const std::string sql = q.substr(0, q.find('\0'));
        std::string out, words;
        for (size_t at = 0; at < sql.size();) {
            size_t end = sql.find(";\n", at);
            if (end == std::string::npos) end = sql.size();
            std::string stmt = sql.substr(at, end - at);
            at = end + 2;
            stmt.erase(0, stmt.find_first_not_of(" \n"));
            if (stmt.empty()) continue;
            std::string word = stmt.substr(0, stmt.find_first_of(" \n("));
            if (stmt.rfind(k_check_start, 0) == 0)
                word = stmt.find("'off')") != std::string::npos ? "check:off" : "check:on";
            words += (words.empty() ? "" : " ") + word;
            if (word == "SHOW") {
                const char *value = stmt.find("encoding") != stmt.npos ? "UTF8" : "on";
                out += fake_frame('T', row_description({"v"})) + fake_frame('D', data_row({value}));
            }
            if (stmt.find("standard_conforming_strings = off") != std::string::npos ||
                stmt.find("set_config('standard_conforming_strings'") != std::string::npos)
                out += fake_frame('S', std::string("standard_conforming_strings\0off\0", 32));
            status = word == "BEGIN" ? "T" : word == "COMMIT" ? "I" : status;
            out += fake_frame('C', word + '\0');
        }
        queries->push_back(words);
        if (!fake_send_raw(fd, out + fake_frame('Z', status))) return;
    }
}

struct batching_case {
    const char *name;
    std::string script;
    bool single_transaction;
    std::vector<std::string> queries;  // the script's Queries, after the run's own
};

void PrintTo(const batching_case &c, std::ostream *os) { *os << c.name; }

const std::string k_insert = "INSERT INTO a VALUES (1);\n";

const batching_case k_cases[] = {
    {"plain_statements_share_a_query", "CREATE TABLE a (x int);\n" + k_insert + k_insert, true,
     {"check:on CREATE INSERT INSERT"}},
    {"dump_calls_share_it",
     k_insert + "SELECT pg_catalog.setval('public.s', 5, true);\n"
                "SELECT pg_catalog.set_config('search_path', '', false);\n" + k_insert,
     true, {"check:on INSERT SELECT SELECT INSERT"}},
    // A block folded into the run's transaction: its BEGIN and COMMIT are not sent, and the
    // Query before each ends there.
    {"a_folded_block_is_not_sent",
     k_insert + "BEGIN;\n" + k_insert + k_insert + "COMMIT;\n" + k_insert, true,
     {"check:on INSERT", "check:on INSERT INSERT", "check:on INSERT"}},
    // As the server's dump writes a large object and its data.
    {"large_object_calls_share_it",
     k_insert + "SELECT pg_catalog.lo_create('16391');\nBEGIN;\n"
                "SELECT pg_catalog.lo_open('16391', 131072);\n"
                "SELECT pg_catalog.lowrite(0, '\\x68656c6c6f');\nSELECT pg_catalog.lo_close(0);\n"
                "COMMIT;\n" + k_insert,
     true, {"check:on INSERT SELECT", "check:on SELECT SELECT SELECT", "check:on INSERT"}},
    // Not of their form: another argument count, an expression.
    {"other_large_object_calls_end_it",
     "SELECT pg_catalog.lo_open('1');\nSELECT pg_catalog.lowrite(0, 'a' || 'b');\n" + k_insert,
     true, {"check:on SELECT", "check:on SELECT", "check:on INSERT"}},
    {"a_query_ends_it", k_insert + "SELECT f();\n" + k_insert, true,
     {"check:on INSERT SELECT", "check:on INSERT"}},
    {"code_blocks_and_procedures_end_it",
     k_insert + "DO $$BEGIN PERFORM 1; END$$;\nCALL p();\n" + k_insert, true,
     {"check:on INSERT DO", "check:on CALL", "check:on INSERT"}},
    {"a_setting_ends_it",
     k_insert + "SET standard_conforming_strings = off;\nINSERT INTO a VALUES ('a\\'b;');\n", true,
     {"check:on INSERT SET", "check:off INSERT"}},
    // The text after the call is read as the server then reports: one INSERT, not two.
    {"a_call_that_sets_the_quoting",
     "SELECT set_config('standard_conforming_strings', 'off', false);\n"
     "INSERT INTO a VALUES ('a\\'; INSERT INTO a VALUES (2); ');\n",
     true, {"check:on SELECT", "check:off INSERT"}},
    {"statement_by_statement", k_insert + "SELECT f();\n" + k_insert, false,
     {"INSERT", "SELECT", "INSERT"}},
};

class Batching : public ::testing::TestWithParam<batching_case> {};

TEST_P(Batching, QueriesEndWhereTheQuotingMayChange) {
    const batching_case &c = GetParam();
    const std::string path = dump_path(std::string("restore_batching_") + c.name);
    write_file(path, c.script);
    std::vector<std::string> queries;
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs, [&](int fd) { recording_server(fd, &queries); }), 0);
    const std::string doc = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                            ",\"user\":\"u\",\"database\":\"fake\",\"in_path\":" +
                            json_str(path) + ",\"single_transaction\":" +
                            (c.single_transaction ? "true" : "false") + "}";
    dump_outcome o = run_dump(doc);
    fake_server_stop(&fs);
    unlink(path.c_str());
    EXPECT_EQ(o.state, SESSION_DONE) << o.result;
    // The run's own first: its three session settings, the two SHOWs, BEGIN in one
    // transaction, the maintenance settings; and its COMMIT last.
    const size_t own = c.single_transaction ? 7 : 6;
    ASSERT_GE(queries.size(), own + (c.single_transaction ? 1 : 0));
    EXPECT_EQ(queries[own - 1], "SELECT");
    std::vector<std::string> script(queries.begin() + long(own),
                                    queries.end() - (c.single_transaction ? 1 : 0));
    EXPECT_EQ(queries.back() == "COMMIT", c.single_transaction);
    EXPECT_EQ(script, c.queries);
}

INSTANTIATE_TEST_SUITE_P(Cases, Batching, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<batching_case> &p) {
                             return p.param.name;
                         });

}  // namespace
