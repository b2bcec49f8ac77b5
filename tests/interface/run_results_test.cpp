// What the document reader did, as the results of real runs through the job calls show it: the
// keys it does not know listed in the dump's and the restore's result (and no such member when
// there are none), and a path as long as the system takes, used and answered whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "dump_run.h"
#include "json_check.h"

namespace {

dump_outcome run_restore(const std::string &database, const std::string &path,
                         const std::string &extra = "") {
    const std::string members = "\"in_path\":" + json_str(path);
    return run_dump(test_config_super(database, extra.empty() ? members : members + "," + extra));
}

// A database of one small table, of each test's own (the tests run as processes at once).
struct run_results : ::testing::Test {
    std::string db;
    void SetUp() override {
        db = std::string("relsnap_rr_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &c : db) c = char(tolower(static_cast<unsigned char>(c)));
        test_create_database(db);
        ASSERT_EQ(0, test_psql(db, "CREATE TABLE t (a int); INSERT INTO t VALUES (1), (2);"));
    }
    void TearDown() override {
        test_drop_database(db);
        test_drop_database(db + "_into");
    }
};

TEST_F(run_results, UnknownKeysAreListedInTheResult) {
    scratch_dir dir;
    const std::string path = dir / "out.sql";
    const struct {
        const char *label;
        std::string extra, tail;  // tail: how the result ends
    } dumps[] = {
        {"none", "", ""},
        {"three", R"("schema":["cd"],"compress":"zstd","jbos":8)",
         R"(,"unknown_keys":["schema","compress","jbos"]})"},
        {"escaped", R"("jb\u006fs":1,"a\"b\u0001":2)", R"(,"unknown_keys":["jbos","a\"b\u0001"]})"},
    };
    for (const auto &d : dumps) {
        SCOPED_TRACE(d.label);
        const std::string members = "\"out_path\":" + json_str(path);
        dump_outcome o =
            run_dump(test_config_super(db, d.extra.empty() ? members : members + "," + d.extra));
        ASSERT_EQ(SESSION_DONE, o.state) << o.start_error << o.result;
        EXPECT_TRUE(json_valid(o.result)) << o.result;
        if (d.extra.empty()) {
            EXPECT_EQ(std::string::npos, o.result.find("unknown_keys")) << o.result;
        } else {
            ASSERT_GE(o.result.size(), d.tail.size());
            EXPECT_EQ(d.tail, o.result.substr(o.result.size() - d.tail.size())) << o.result;
        }
        EXPECT_NE(std::string::npos, read_file(path).find("CREATE TABLE"));
    }

    // The restore of that script, once with an unknown key and once without.
    const std::string into = db + "_into";
    test_create_database(into);
    dump_outcome plain = run_restore(into, path);
    ASSERT_EQ(SESSION_DONE, plain.state) << plain.start_error << plain.result;
    EXPECT_EQ(std::string::npos, plain.result.find("unknown_keys")) << plain.result;
    test_create_database(into);
    dump_outcome told = run_restore(into, path, R"("in_pth":"/x")");
    ASSERT_EQ(SESSION_DONE, told.state) << told.start_error << told.result;
    EXPECT_TRUE(json_valid(told.result)) << told.result;
    const std::string tail = R"(,"unknown_keys":["in_pth"]})";
    EXPECT_EQ(tail, told.result.substr(told.result.size() - tail.size())) << told.result;
}

// A path of folders whose names are control bytes, near PATH_MAX long: the dump writes that very
// file, its result holds the path escaped whole, and the restore reads it back by it.
TEST_F(run_results, AVeryLongPathIsUsedWhole) {
    scratch_dir dir;
    std::vector<std::string> folders;
    std::string path = dir.path;
    // Room is left for the temporary file beside it: its name adds a dot, 16 digits and ".tmp"
    // and a dot to the file's, and must be a path that the system takes too.
    const size_t length = PATH_MAX - 1 - 22, file = 100;
    while (path.size() + 1 + file < length) {
        size_t room = length - path.size() - 1 - file - 1;
        path += "/" + std::string(room > 250 ? 250 : room, '\x01');
        ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path.size();
        folders.push_back(path);
    }
    path += "/" + std::string(file, '\x02');
    ASSERT_EQ(length, path.size());
    dump_outcome o = run_dump(test_config_super(db, "\"out_path\":" + json_str(path)));
    EXPECT_EQ(SESSION_DONE, o.state) << o.start_error << o.result;
    EXPECT_TRUE(json_valid(o.result));
    EXPECT_NE(std::string::npos, o.result.find("\"out_path\":" + json_str(path) + ","));
    EXPECT_NE(std::string::npos, read_file(path).find("CREATE TABLE"));

    test_create_database(db + "_into");
    dump_outcome r = run_restore(db + "_into", path);
    EXPECT_EQ(SESSION_DONE, r.state) << r.start_error << r.result;
    EXPECT_TRUE(json_valid(r.result));
    EXPECT_NE(std::string::npos, r.result.find("\"in_path\":" + json_str(path) + ","));

    unlink(path.c_str());
    for (auto f = folders.rbegin(); f != folders.rend(); ++f) rmdir(f->c_str());
}

}  // namespace
