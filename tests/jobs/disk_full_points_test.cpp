// A disk that fills at different points of a dump: a small tmpfs mounted for each case (root
// only; skipped otherwise) holds the output, where an earlier file already is. Whatever the
// point, the dump ends failed with the text of the write that met the full disk, the earlier
// file is left whole and nothing else stays in the folder, the byte count never claims more than
// the disk could take, and no thread or descriptor stays behind. With room enough, even exactly
// enough for the script beside the earlier file, the dump is done and the file is the complete
// script.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_run.h"
#include "resource_use.h"
#include "test_server.h"

namespace {

const char DB[] = "disk_full_points";
constexpr long PAGE = 4096;
constexpr long MIB = 1048576;

long round_up(long n) { return (n + PAGE - 1) / PAGE * PAGE; }

class DiskFullPoints : public ::testing::Test {
  protected:
    static std::string big_ref, small_ref;

    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        test_create_database(DB);
        // "a" alone scripts to well over 1 MiB, so its rows take several flushes; "b" is small
        // enough to stay in the buffer until the final flush.
        ASSERT_EQ(test_psql(DB, "CREATE TABLE a AS SELECT g AS id, md5(g::text) AS m "
                                "FROM generate_series(1, 60000) g;"
                                "CREATE TABLE b (id int PRIMARY KEY, pad text);"
                                "INSERT INTO b SELECT g, repeat('x', 100) FROM generate_series(1, 2000) g"),
                  0);
        big_ref = reference("");
        small_ref = reference(",\"tables\":[\"b\"]");
        ASSERT_GT(long(big_ref.size()), 2 * MIB);
        ASSERT_LT(long(small_ref.size()), MIB / 2);
    }
    static void TearDownTestSuite() {
        if (geteuid() == 0) test_drop_database(DB);
    }

    static std::string config(const std::string &path, const std::string &extra) {
        return test_config_super(DB, "\"out_path\":" + json_str(path) + extra);
    }
    static std::string reference(const std::string &extra) {
        std::string path = dump_path(std::string(DB) + "_ref");
        dump_outcome o = run_dump(config(path, extra));
        EXPECT_EQ(o.state, SESSION_DONE) << o.result;
        std::string script = read_file(path);
        unlink(path.c_str());
        return script;
    }

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    }
};

std::string DiskFullPoints::big_ref, DiskFullPoints::small_ref;

struct fill_case {
    const char *what;
    bool small;     // only table "b"
    long size;      // tmpfs size in bytes beside the earlier file's page; 0: the reference
                    // rounded up to whole pages
    int state;
    const char *error;  // expected error text when failed
};

}  // namespace

TEST_F(DiskFullPoints, EveryPointKeepsTheEarlierFile) {
    static const char k_full[] = "could not write to output file: No space left on device";
    const fill_case cases[] = {
        {"full at the first flush, in the rows of the first table", false, PAGE, SESSION_FAILED,
         k_full},
        {"full at a later flush", false, MIB + 16 * PAGE, SESSION_FAILED, k_full},
        {"full at the final flush", true, 16 * PAGE, SESSION_FAILED, k_full},
        {"exactly enough room", true, 0, SESSION_DONE, nullptr},
        {"room enough", false, 0, SESSION_DONE, nullptr},
    };
    for (const fill_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string &ref = c.small ? small_ref : big_ref;
        long size = c.size != 0 ? c.size : round_up(long(ref.size()));
        char dir[] = "/tmp/relsnap_disk_full_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::string opts = "size=" + std::to_string(size + PAGE);
        ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, opts.c_str()), 0) << strerror(errno);
        std::string path = std::string(dir) + "/out.sql";
        write_file(path, "earlier\n");

        resource_use before;
        dump_outcome o = run_dump(config(path, c.small ? ",\"tables\":[\"b\"]" : ""));
        std::string script = read_file(path);
        std::vector<std::string> entries = folder_entries(dir);
        EXPECT_EQ(proc_entries("fd"), before.fds);
        EXPECT_EQ(proc_entries("task"), before.threads);
        umount2(dir, 0);
        rmdir(dir);

        EXPECT_EQ(o.state, c.state) << o.result;
        EXPECT_EQ(entries, std::vector<std::string>{"out.sql"});
        long long bytes = json_number(o.progress, "bytes_written");
        if (c.state == SESSION_DONE) {
            EXPECT_TRUE(script == ref) << "the file has " << script.size() << " of " << ref.size() << " bytes";
            EXPECT_EQ(bytes, (long long)ref.size());
            continue;
        }
        EXPECT_EQ(o.result, std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}");
        EXPECT_EQ(script, "earlier\n");
        // Only whole successful writes are counted; the one that met the full disk is not.
        EXPECT_GE(bytes, 0);
        EXPECT_LT(bytes, (long long)size);
        long long done = json_number(o.progress, "tables_done");
        long long total = json_number(o.progress, "tables_total");
        // The small script fits the buffer: the full disk is met at the final flush, once every
        // table is done.
        if (c.small)
            EXPECT_EQ(done, total);
        else
            EXPECT_LT(done, total);
    }
}
