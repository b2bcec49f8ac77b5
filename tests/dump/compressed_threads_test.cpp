// Compressed dumps side by side: every worker compresses with a codec state of its own, so four
// runs at once, two per method, each give a file that reads back as the same script, while the
// host polls their progress, compressed size included, as they go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compressed_file.h"
#include "dump_run.h"
#include "relsnap.h"
#include "test_server.h"

TEST(CompressedThreads, FourRunsAtOnceEachReadBackAsTheScript) {
    const std::string db = "compressed_threads";
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE TABLE a AS SELECT g AS id, md5(g::text) AS h FROM "
                            "generate_series(1, 60000) g"),
              0);
    scratch_dir dir;
    const char *methods[] = {"gzip:1", "zstd:1", "gzip:1", "zstd:1"};
    int slots[4];
    for (int i = 0; i < 4; i++) {
        slots[i] = relsnap_start(
            test_config_super(db, "\"out_path\":" + json_str(dir / std::to_string(i)) +
                                      ",\"compression\":" + json_str(methods[i]))
                .c_str());
        ASSERT_GE(slots[i], 0) << relsnap_last_error();
    }
    long long seen[4] = {0, 0, 0, 0};
    for (bool running = true; running;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running = false;
        for (int i = 0; i < 4; i++) {
            int st = relsnap_status(slots[i]);
            long long n = json_number(relsnap_progress(slots[i]), "compressed_bytes");
            EXPECT_GE(n, seen[i]);
            seen[i] = n;
            running = running || st == SESSION_STARTING || st == SESSION_DUMPING;
        }
    }
    std::vector<std::string> scripts;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(relsnap_status(slots[i]), SESSION_DONE) << relsnap_result(slots[i]);
        relsnap_free(slots[i]);
        const std::string file = read_file(dir / std::to_string(i));
        std::vector<std::string> members;
        ASSERT_TRUE(i % 2 == 0 ? gzip_members(file, &members) : zstd_frames(file, &members));
        EXPECT_GE(members.size(), 3u);
        std::string script;
        for (const std::string &m : members) script += m;
        scripts.push_back(script);
    }
    for (int i = 1; i < 4; i++) EXPECT_TRUE(scripts[i] == scripts[0]) << i;
    test_drop_database(db);
}
