// A dump's progress carries estimates of its whole size once its catalog is read: rows from the
// server's statistics, or from the pages of a table never analysed, and bytes from the tables'
// sizes; a slot that holds no dump has none.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "test_server.h"

namespace {

TEST(DumpEstimates, RowsAndBytesForAnalysedAndUnanalysedTables) {
    const std::string db = "dump_estimates";
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE TABLE analysed AS SELECT g AS id, md5(g::text) AS h FROM "
                            "generate_series(1, 20000) g; ANALYZE analysed;"
                            "CREATE TABLE fresh AS SELECT g AS id, md5(g::text) AS h FROM "
                            "generate_series(1, 10000) g;"),
              0);
    const long long size = atoll(test_psql_output(db, "SELECT pg_relation_size('analysed') + "
                                                      "pg_relation_size('fresh')").c_str());
    std::string out = dump_path("estimates");
    dump_outcome o = run_dump(test_config_super(db, "\"out_path\":" + json_str(out)));
    unlink(out.c_str());
    ASSERT_EQ(o.state, SESSION_DONE) << o.result;
    long long rows = json_number(o.progress, "rows_estimate");
    // The analysed table counts exactly; the fresh one by its pages at the same density.
    EXPECT_GE(rows, 25000) << o.progress;
    EXPECT_LE(rows, 35000) << o.progress;
    EXPECT_EQ(json_number(o.progress, "bytes_estimate"), size) << o.progress;
    EXPECT_EQ(std::string(relsnap_progress(0)).find("estimate"), std::string::npos);
    test_drop_database(db);
}

}  // namespace
