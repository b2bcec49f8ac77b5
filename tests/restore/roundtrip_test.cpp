// Round trips through the restore job. relsnap's own dump of the round-trip fixture, plain, gzip
// and zstd, restored into a database the job creates, equals the source (tables, columns, keys,
// rows, sequences). A plain dump by the server's own dump tool of the fixture and of objects
// beyond tables (routines in both body forms, a rule of several actions, a view, an enum, odd
// names in another schema), in its COPY and its INSERT form, restores to what psql makes of the
// same script: the same schema (the dump tool's schema-only text of both databases) and the same
// rows (a digest per table and the position of each sequence). psql is the reference rather than
// the source, because the INSERT form itself loses a float's -0.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "json_check.h"
#include "psql_capture.h"
#include "restore_run.h"
#include "roundtrip_compare.h"

namespace {

const std::string k_fixtures = RELSNAP_SOURCE_DIR "/tests/support/fixtures/";

void load_fixtures(const std::string &db, const std::vector<std::string> &files) {
    test_create_database(db, "TEMPLATE template0 ENCODING 'UTF8'");
    for (const auto &f : files) {
        psql_outcome load = test_psql_capture(db, {"-f", k_fixtures + f});
        ASSERT_EQ(load.status, 0) << "loading " << f << " failed: " << load.err;
    }
}

long long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// The answers of a restore that succeeded: valid JSON, the whole input counted as applied.
void expect_done(const dump_outcome &o, const std::string &path) {
    ASSERT_EQ(o.state, SESSION_DONE) << o.result;
    EXPECT_TRUE(json_valid(o.result)) << o.result;
    EXPECT_EQ(o.result.rfind("{\"ok\":true,\"in_path\":" + json_str(path) + ",\"statements\":", 0),
              0u)
        << o.result;
    EXPECT_GT(json_number(o.result, "statements"), 0) << o.result;
    EXPECT_EQ(json_number(o.result, "bytes"), file_size(path)) << o.result;
    EXPECT_EQ(json_number(o.progress, "bytes_written"), file_size(path)) << o.progress;
    EXPECT_EQ(json_number(o.progress, "bytes_total"), file_size(path)) << o.progress;
    EXPECT_EQ(json_number(o.progress, "rows_written"), json_number(o.result, "rows"));
}

struct format_case {
    const char *name;
    const char *compress;  // shell command reading the plain script on stdin, or empty
};

void PrintTo(const format_case &f, std::ostream *os) { *os << f.name; }

class OwnDump : public ::testing::TestWithParam<format_case> {};

TEST_P(OwnDump, RestoredDatabaseEqualsSource) {
    const format_case &f = GetParam();
    const std::string source = std::string("restore_rt_own_src_") + f.name;
    const std::string target = std::string("restore_rt_own_dst_") + f.name;
    const std::string script = dump_path(source);
    load_fixtures(source, {"roundtrip_common.sql", "roundtrip_utf8.sql"});
    dump_outcome dump = run_dump(test_config_super(source, "\"out_path\":" + json_str(script)));
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.result;
    std::string input = script;
    if (f.compress[0] != '\0') {
        input = script + "." + f.name;
        ASSERT_EQ(shell(std::string(f.compress) + " < '" + script + "' > '" + input + "'"), 0);
    }
    test_drop_database(target);
    dump_outcome o = run_restore(target, input, "\"create_database\":true");
    expect_done(o, input);
    db_comparison cmp = compare_public_tables(source, target);
    for (const auto &fault : cmp.faults) ADD_FAILURE() << fault;
    EXPECT_EQ(json_number(o.result, "rows"), cmp.source_rows);
    test_drop_database(source);
    test_drop_database(target);
    unlink(script.c_str());
    unlink(input.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, OwnDump,
                         ::testing::Values(format_case{"plain", ""}, format_case{"gzip", "gzip -c"},
                                           format_case{"zstd", "zstd -q -c"}),
                         [](const ::testing::TestParamInfo<format_case> &p) { return p.param.name; });

// The schema as the server's dump tool writes it, without the random key of its psql guard
// lines, which differs from run to run.
std::string schema_text(const std::string &db, const std::string &path) {
    if (shell(pg_program("pg_dump", db) + " --schema-only -f '" + path + "'") != 0)
        return "pg_dump failed";
    std::istringstream in(read_file(path));
    std::string line, text;
    while (std::getline(in, line))
        if (line.rfind("\\restrict", 0) != 0 && line.rfind("\\unrestrict", 0) != 0) text += line + "\n";
    unlink(path.c_str());
    return text;
}

// One line per table and sequence outside the system schemas: its rows' count and digest, or
// its position.
std::string row_digests(const std::string &db) {
    std::string list = test_psql_output(
        db, "SELECT string_agg(format('SELECT %L, count(*)::text, md5(coalesce(string_agg(t::text, "
            "E''\\n'' ORDER BY t::text COLLATE \"C\"), '''')) FROM %s t', c.oid::regclass, "
            "c.oid::regclass), ' UNION ALL ' ORDER BY c.oid::regclass::text) FROM pg_class c JOIN "
            "pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind = 'r' AND n.nspname NOT IN "
            "('pg_catalog', 'information_schema')");
    std::string seqs = test_psql_output(
        db, "SELECT string_agg(format('SELECT %L, last_value::text, is_called::text FROM %s', "
            "c.oid::regclass, c.oid::regclass), ' UNION ALL ' ORDER BY c.oid::regclass::text) FROM "
            "pg_class c WHERE c.relkind = 'S'");
    std::string query = list.substr(0, list.size() - 1);
    if (seqs.size() > 1) query += " UNION ALL " + seqs.substr(0, seqs.size() - 1);
    return test_psql_output(db, query + " ORDER BY 1");
}

struct server_dump_case {
    const char *name;
    const char *options;  // of the server's dump tool
};

void PrintTo(const server_dump_case &c, std::ostream *os) { *os << c.name; }

class ServerDump : public ::testing::TestWithParam<server_dump_case> {};

TEST_P(ServerDump, RestoredDatabaseHasTheSameSchemaAndRows) {
    const server_dump_case &c = GetParam();
    const std::string source = std::string("restore_rt_pgd_src_") + c.name;
    const std::string reference = std::string("restore_rt_pgd_psql_") + c.name;
    const std::string target = std::string("restore_rt_pgd_dst_") + c.name;
    const std::string script = dump_path(source);
    load_fixtures(source, {"roundtrip_common.sql", "roundtrip_utf8.sql", "restore_objects.sql"});
    ASSERT_EQ(shell(pg_program("pg_dump", source) + " " + c.options + " -f '" + script + "'"), 0);
    test_create_database(reference, "TEMPLATE template0");
    psql_outcome by_psql = test_psql_capture(reference, {"-1", "-f", script});
    ASSERT_EQ(by_psql.status, 0) << by_psql.err;
    test_drop_database(target);
    dump_outcome o = run_restore(target, script, "\"create_database\":true");
    expect_done(o, script);
    EXPECT_EQ(schema_text(target, script + ".dst"), schema_text(reference, script + ".ref"));
    std::string digests = row_digests(reference);
    EXPECT_NE(digests.find("\"odd;schema\".\"t;1\"|3|"), std::string::npos) << digests;
    EXPECT_EQ(row_digests(target), digests);
    for (const auto &db : {source, reference, target}) test_drop_database(db);
    unlink(script.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ServerDump,
    ::testing::Values(server_dump_case{"copy", ""},
                      server_dump_case{"inserts", "--inserts --rows-per-insert=50"}),
    [](const ::testing::TestParamInfo<server_dump_case> &p) { return p.param.name; });

}  // namespace
