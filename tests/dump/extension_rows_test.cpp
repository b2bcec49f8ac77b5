// The contents of an extension's configuration tables and sequences: the rows its condition
// keeps and the sequence's position, written after the extension with the rows, and restored
// into a database whose extension made the tables (as its own script would) to what the
// database's own dump shows of the source. Made without an extension file of its own: a stock
// extension adopts the tables, and pg_extension is marked as the extension's script would.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "psql_capture.h"
#include "test_server.h"

namespace {

// What the extension's script would make: the tables with the row it ships, the sequence, and
// their mark as configuration (the builtin rows are the extension's, left out of dumps).
const char k_extension_made[] =
    "CREATE SCHEMA ex; CREATE EXTENSION citext WITH SCHEMA ex;"
    "CREATE TABLE ex.conf (id int PRIMARY KEY, name text, builtin bool DEFAULT false,"
    "  twice int GENERATED ALWAYS AS (id * 2) STORED);"
    "CREATE TABLE ex.\"All rows\" (k text, n int GENERATED ALWAYS AS IDENTITY);"
    "CREATE SEQUENCE ex.conf_seq; CREATE SEQUENCE ex.unused_seq START 7;"
    "INSERT INTO ex.conf VALUES (1, 'system', true);"
    "ALTER EXTENSION citext ADD TABLE ex.conf; ALTER EXTENSION citext ADD TABLE ex.\"All rows\";"
    "ALTER EXTENSION citext ADD SEQUENCE ex.conf_seq;"
    "ALTER EXTENSION citext ADD SEQUENCE ex.unused_seq;"
    "UPDATE pg_catalog.pg_extension SET extconfig = ARRAY['ex.conf'::regclass::oid,"
    "  'ex.conf_seq'::regclass::oid, 'ex.\"All rows\"'::regclass::oid,"
    "  'ex.unused_seq'::regclass::oid], extcondition = ARRAY['WHERE NOT builtin', '', '', '']"
    "  WHERE extname = 'citext';";

std::string server_dump(const std::string &db, const std::string &flag) {
    psql_outcome r = program_capture({test_server().pgbin + "/pg_dump", "-h", test_server().host,
                                      "-p", std::to_string(test_server().port), "-U",
                                      test_server().superuser, flag, "-d", db});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string kept;
    // The random key lines differ between any two dumps.
    for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
        end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        const std::string line = r.out.substr(at, end - at);
        if (line.rfind("\\restrict", 0) != 0 && line.rfind("\\unrestrict", 0) != 0)
            kept += line + "\n";
    }
    return kept;
}

TEST(ExtensionRows, KeptRowsAndPositionsRestore) {
    database_pair dbs("dump_extrows_", "trip");
    test_create_database(dbs.source);
    ASSERT_EQ(test_psql(dbs.source, std::string(k_extension_made) +
                                        "INSERT INTO ex.conf (id, name) VALUES (2, 'mine'),"
                                        "  (3, 'it''s');"
                                        "INSERT INTO ex.\"All rows\" (k) VALUES ('a'), ('b');"
                                        "SELECT setval('ex.conf_seq', 42);"
                                        "CREATE TABLE t (a int); INSERT INTO t VALUES (5);"),
              0);
    const std::string rows =
        "INSERT INTO \"ex\".\"All rows\" (k,n) OVERRIDING SYSTEM VALUE VALUES\n"
        "('a',1),\n('b',2);\n\n"
        "INSERT INTO \"ex\".\"conf\" (id,name,builtin) VALUES\n"
        "(2,'mine',false),\n(3,'it''s',false);\n\n"
        "SELECT pg_catalog.setval('\"ex\".\"conf_seq\"', 42, true);\n"
        "SELECT pg_catalog.setval('\"ex\".\"unused_seq\"', 7, false);\n";
    struct rows_case {
        const char *members;
        bool written;
    } cases[] = {
        {"", true},
        {",\"jobs\":2", true},
        {",\"include_schema\":false", true},
        {",\"include_data\":false", false},
        {",\"tables\":[\"t\"]", false},
    };
    for (const rows_case &c : cases) {
        SCOPED_TRACE(c.members);
        dump_outcome d = run_dump(
            test_config_super(dbs.source, "\"out_path\":" + json_str(dbs.script) + c.members));
        ASSERT_EQ(d.state, SESSION_DONE) << d.start_error << d.result;
        const std::string script = read_file(dbs.script);
        EXPECT_EQ(script.find(rows) != std::string::npos, c.written) << script;
        EXPECT_EQ(script.find("'system'"), std::string::npos) << script;
    }

    ASSERT_EQ(run_dump(test_config_super(dbs.source, "\"out_path\":" + json_str(dbs.script)))
                  .state,
              SESSION_DONE);
    test_create_database(dbs.restored);
    ASSERT_EQ(test_psql(dbs.restored, k_extension_made), 0);
    dump_outcome r =
        run_dump(test_config_super(dbs.restored, "\"in_path\":" + json_str(dbs.script)));
    ASSERT_EQ(r.state, SESSION_DONE) << r.result;
    EXPECT_EQ(server_dump(dbs.restored, "--data-only"), server_dump(dbs.source, "--data-only"));
    EXPECT_EQ(server_dump(dbs.restored, "--schema-only"),
              server_dump(dbs.source, "--schema-only"));
    const std::string all = "SELECT string_agg(c::text, ',' ORDER BY id) FROM ex.conf c";
    EXPECT_EQ(test_psql_output(dbs.restored, all), test_psql_output(dbs.source, all));
}

}  // namespace
