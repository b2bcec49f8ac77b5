// Progress of a restore as a host polls it from its own thread: for a compressed script the
// bytes count the compressed file, from 0 up to its size and never back, the rows only grow,
// and the finished run has counted every byte and row.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "restore_run.h"

namespace {

TEST(RestoreProgress, CompressedBytesGrowToTheFileSize) {
    const std::string db = "restore_progress", plain = dump_path(db), path = plain + ".gz";
    write_file(plain, long_script());
    ASSERT_EQ(shell("gzip -c '" + plain + "' > '" + path + "'"), 0);
    test_create_database(db);
    int slot = relsnap_start(test_config_super(db, "\"in_path\":" + json_str(path)).c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    long long total = -1, last_bytes = 0, last_rows = 0;
    int between = 0;
    int state;
    while ((state = relsnap_status(slot)) == SESSION_STARTING || state == SESSION_DUMPING) {
        std::string p = relsnap_progress(slot);
        long long bytes = json_number(p, "bytes_written"), rows = json_number(p, "rows_written");
        total = json_number(p, "bytes_total");
        EXPECT_GE(bytes, last_bytes) << p;
        EXPECT_LE(bytes, total) << p;
        EXPECT_GE(rows, last_rows) << p;
        if (bytes > 0 && bytes < total) between++;
        last_bytes = bytes;
        last_rows = rows;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string p = relsnap_progress(slot);
    EXPECT_EQ(relsnap_result(slot), std::string("{\"ok\":true,\"in_path\":") + json_str(path) +
                                         ",\"statements\":2503,\"rows\":300000,\"bytes\":" +
                                         std::to_string(total) + ",\"elapsed_ms\":" +
                                         std::to_string(json_number(p, "elapsed_ms")) + "}");
    EXPECT_EQ(json_number(p, "bytes_written"), total);
    EXPECT_EQ(json_number(p, "rows_written"), 300000);
    EXPECT_GT(between, 0) << "no progress seen between the start and the end";
    relsnap_free(slot);
    test_drop_database(db);
    unlink(plain.c_str());
    unlink(path.c_str());
}

}  // namespace
