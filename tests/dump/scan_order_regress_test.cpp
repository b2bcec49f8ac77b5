// Two dumps of unchanged data are the same file, even when the server would let a scan of a
// large table join another scan of it where that one stands: a table well above a quarter of
// the server's shared buffers, and a cursor left half-way through it, make a plain SELECT start
// in the middle. The dump must still write the table from its first row.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "test_server.h"

namespace {

const char DB[] = "scan_order_regress";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

TEST(ScanOrder, DumpReadsALargeTableFromItsFirstRow) {
    test_create_database(DB);
    // About 65 MB: above a quarter of the test server's 128 MB of shared buffers.
    ASSERT_EQ(test_psql(DB, "CREATE TABLE big AS SELECT g AS id, repeat('x', 100) AS pad "
                            "FROM generate_series(1, 500000) g"),
              0);
    const std::string move_scan =
        "BEGIN; DECLARE c CURSOR FOR SELECT id FROM big; FETCH 250000 FROM c; COMMIT";
    ASSERT_EQ(test_psql(DB, move_scan), 0);
    // The server does start a plain scan in the middle now; otherwise this test shows nothing.
    ASSERT_NE(trimmed(test_psql_output(DB, "SELECT id FROM big LIMIT 1")), "1");

    std::string first = dump_path(std::string(DB) + "_1"), second = dump_path(std::string(DB) + "_2");
    const std::string members = ",\"tables\":[\"big\"],\"include_schema\":false";
    ASSERT_EQ(test_psql(DB, move_scan), 0);
    dump_outcome a = run_dump(test_config_super(DB, "\"out_path\":" + json_str(first) + members));
    ASSERT_EQ(test_psql(DB, move_scan), 0);
    dump_outcome b = run_dump(test_config_super(DB, "\"out_path\":" + json_str(second) + members));
    EXPECT_EQ(a.state, SESSION_DONE) << a.result;
    EXPECT_EQ(b.state, SESSION_DONE) << b.result;
    std::string script = read_file(first);
    EXPECT_NE(script.find("INSERT INTO \"big\" VALUES\n(1,'xxx"), std::string::npos)
        << script.substr(0, 400);
    EXPECT_TRUE(script == read_file(second));
    unlink(first.c_str());
    unlink(second.c_str());
    test_drop_database(DB);
}
