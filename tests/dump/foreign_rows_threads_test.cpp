// A foreign table beside ordinary tables: its rows live elsewhere and are never read, by the
// session's connection or by the parallel readers, and it is not counted among the tables.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "relsnap.h"
#include "schema_oracle.h"
#include "test_server.h"

// A foreign table whose file is not there beside ordinary tables: reading it would fail the
// dump, so a dump that finishes read none of it, by one connection or by several readers, and
// counts only the ordinary tables; the script creates it and holds no row of it.
class ForeignRows : public ::testing::TestWithParam<int> {};

TEST_P(ForeignRows, AForeignTableIsNeverRead) {
    database_pair s("foreign_", "rows_" + std::to_string(GetParam()));
    test_create_database(s.source, "TEMPLATE template0 ENCODING 'UTF8'");
    ASSERT_EQ(test_psql(
        s.source, "CREATE EXTENSION file_fdw; CREATE SERVER files FOREIGN DATA WRAPPER file_fdw;"
                  "CREATE TABLE a (id int); INSERT INTO a SELECT g FROM generate_series(1, 300) g;"
                  "CREATE FOREIGN TABLE b_gone (id int) SERVER files OPTIONS (filename "
                  "'/nonexistent/relsnap/gone.csv', format 'csv');"
                  "CREATE TABLE c (id int); INSERT INTO c VALUES (7);"),
              0);
    const std::string jobs = ",\"jobs\":" + std::to_string(GetParam());
    dump_outcome dump =
        run_dump(test_config_super(s.source, "\"out_path\":" + json_str(s.script) + jobs));
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    EXPECT_EQ(json_number(dump.result, "tables"), 2) << dump.result;
    EXPECT_EQ(json_number(dump.result, "rows"), 301) << dump.result;
    const std::string script = read_file(s.script);
    EXPECT_NE(script.find("CREATE FOREIGN TABLE \"b_gone\""), std::string::npos) << script;
    EXPECT_EQ(script.find("INSERT INTO \"b_gone\""), std::string::npos) << script;
    test_create_database(s.restored, "TEMPLATE template0 ENCODING 'UTF8'");
    std::string failure = oracle_restore(s.restored, s.script);
    ASSERT_TRUE(failure.empty()) << failure;
    EXPECT_EQ(test_psql_output(s.restored, "SELECT (SELECT count(*) FROM a) || '|' || "
                                           "(SELECT count(*) FROM c)"),
              "300|1\n");
}

INSTANTIATE_TEST_SUITE_P(jobs, ForeignRows, ::testing::Values(1, 3));
