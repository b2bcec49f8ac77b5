// Dumps that fail: an output that cannot be opened, a full disk in the middle and at the final flush, a table
// that does not exist, a wrong password, a backend ended from outside, a refused session setting
// or snapshot.
// Each ends failed with its own text, leaves the file at out_path as it was (and no temporary
// file beside it), and leaves no thread or descriptor.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "dump_run.h"
#include "fake_server.h"
#include "test_server.h"

namespace {

class Faults : public ::testing::Test {
  protected:
    std::string db, out;
    int fds = 0, threads = 0;

    void SetUp() override {
        db = std::string("faults_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
        out = dump_path(db);
        test_create_database(db);
        // A first thread, so that a sanitizer's own helper thread already runs when counting.
        std::thread([] {}).join();
        fds = proc_entries("fd");
        threads = proc_entries("task");
    }
    void TearDown() override {
        EXPECT_EQ(proc_entries("fd"), fds);
        EXPECT_EQ(proc_entries("task"), threads);
        test_drop_database(db);
        unlink(out.c_str());
    }
    dump_outcome dump(const std::string &path, const std::string &extra = "") {
        std::string members = "\"out_path\":" + json_str(path);
        return run_dump(test_config_super(db, extra.empty() ? members : members + "," + extra));
    }
    static std::string failure(const std::string &text) {
        return "{\"ok\":false,\"error\":" + json_str(text) + "}";
    }
};

}  // namespace

// An output that cannot be opened is named, with the system's reason.
TEST_F(Faults, OutputThatCannotBeOpened) {
    const std::string base = "/tmp/relsnap_open_" + std::to_string(getpid());
    const std::string plain_file = base + "_file", locked = base + "_locked";
    write_file(plain_file, "x");
    ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
    struct row {
        std::string path, reason;
        bool as_root;  // the case holds for root too (root passes permission bits)
    } rows[] = {
        {base + "_no_such_folder/out.sql", "No such file or directory", true},
        {plain_file + "/out.sql", "Not a directory", true},
        {locked + "/out.sql", "Permission denied", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        if (!r.as_root && geteuid() == 0) continue;
        dump_outcome o = dump(r.path);
        EXPECT_EQ(o.state, SESSION_FAILED);
        EXPECT_EQ(o.result,
                  failure("could not open output file \"" + r.path + "\": " + r.reason));
        EXPECT_FALSE(file_exists(r.path));
    }
    unlink(plain_file.c_str());
    rmdir(locked.c_str());
}

// More than the 1 MiB buffer: the first flush meets the full disk while rows are written.
TEST_F(Faults, DiskFullMidDump) {
    ASSERT_EQ(test_psql(db, "CREATE TABLE t AS SELECT md5(g::text) AS m "
                            "FROM generate_series(1, 50000) g"),
              0);
    dump_outcome o = dump("/dev/full");
    EXPECT_EQ(o.state, SESSION_FAILED);
    EXPECT_EQ(o.result, failure("could not write to output file: No space left on device"));
    EXPECT_EQ(json_number(o.progress, "bytes_written"), 0);
}

// A small dump fits the buffer and meets the full disk only at the final flush.
TEST_F(Faults, DiskFullAtFinalFlush) {
    ASSERT_EQ(test_psql(db, "CREATE TABLE t (x int); INSERT INTO t VALUES (1)"), 0);
    dump_outcome o = dump("/dev/full");
    EXPECT_EQ(o.state, SESSION_FAILED);
    EXPECT_EQ(o.result, failure("could not write to output file: No space left on device"));
    EXPECT_EQ(json_number(o.progress, "tables_done"), 1);
    EXPECT_EQ(json_number(o.progress, "bytes_written"), 0);
}

// Whatever the run was to write of it, even definitions alone or nothing at all.
TEST_F(Faults, TableThatDoesNotExist) {
    ASSERT_EQ(test_psql(db, "CREATE TABLE t (x int)"), 0);
    for (const char *parts : {"", ",\"include_data\":false", ",\"include_schema\":false",
                              ",\"include_schema\":false,\"include_data\":false"}) {
        SCOPED_TRACE(parts);
        write_file(out, "earlier\n");
        dump_outcome o = dump(out, std::string("\"tables\":[\"t\",\"nope\"]") + parts);
        EXPECT_EQ(o.state, SESSION_FAILED);
        EXPECT_EQ(o.result, failure_json("ERROR: relation \"public.nope\" does not exist", "42P01"));
        EXPECT_EQ(read_file(out), "earlier\n");
        EXPECT_TRUE(leftover_temp_files(out).empty());
    }
}

TEST_F(Faults, WrongPassword) {
    const test_server_facts &t = test_server();
    std::string members = "\"out_path\":" + json_str(out);
    dump_outcome o = run_dump(test_config(t.password_user, "wrong", db, members));
    EXPECT_EQ(o.state, SESSION_FAILED);
    EXPECT_EQ(o.result, failure_json(connection_failed("FATAL: password authentication failed for "
                                                       "user \"" + t.password_user + "\""),
                                     "28P01"));
    EXPECT_FALSE(file_exists(out));
}

TEST_F(Faults, BackendEndedMidTable) {
    ASSERT_EQ(test_psql(db, "CREATE TABLE big AS SELECT g AS id FROM generate_series(1, 2000000) g"),
              0);
    write_file(out, "earlier\n");
    std::string members = "\"out_path\":" + json_str(out);
    int slot = relsnap_start(test_config_super(db, members).c_str());
    ASSERT_GE(slot, 0);
    while (json_number(relsnap_progress(slot), "rows_written") <= 0 &&
           relsnap_status(slot) <= SESSION_DUMPING)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(test_psql("postgres", "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                    "WHERE datname = " + sql_lit(db) +
                                    " AND pid <> pg_backend_pid()"),
              0);
    EXPECT_EQ(dump_wait(slot), SESSION_FAILED);
    std::string result = relsnap_result(slot);
    std::string progress = relsnap_progress(slot);
    relsnap_free(slot);
    // The server's own text, or the transport's once the closed socket is met while draining.
    EXPECT_NE(result.find("\"ok\":false,\"error\":\""), std::string::npos);
    EXPECT_EQ(result.find("\"error\":\"\""), std::string::npos) << result;
    EXPECT_GT(json_number(progress, "rows_written"), 0);
    EXPECT_EQ(read_file(out), "earlier\n");
    EXPECT_TRUE(leftover_temp_files(out).empty());
}

// The session settings that values are read in, the snapshot and its output format must hold,
// or the run stops with the server's text before any file is made.
TEST_F(Faults, RefusedSessionSettingOrSnapshot) {
    for (const char *refused : {"DateStyle", "BEGIN", "bytea_output"}) {
        SCOPED_TRACE(refused);
        fake_server fs;
        ASSERT_EQ(fake_server_start(&fs,
                                    [refused](int fd) {
                                        if (!fake_trust_startup(fd)) return;
                                        char type;
                                        std::string q;
                                        while (fake_read_msg(fd, &type, &q) && type == 'Q') {
                                            if (q.find(refused) != std::string::npos)
                                                fake_send(fd, 'E', error_fields("ERROR", "refused"));
                                            else
                                                fake_send(fd, 'C', std::string("SET") + '\0');
                                            fake_send(fd, 'Z', "I");
                                        }
                                    }),
                  0);
        std::string doc = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                          ",\"user\":\"u\",\"database\":\"fake\",\"out_path\":" + json_str(out) +
                          ",\"tables\":[\"t\"]}";
        dump_outcome o = run_dump(doc);
        fake_server_stop(&fs);
        EXPECT_EQ(o.state, SESSION_FAILED);
        EXPECT_EQ(o.result, failure("ERROR: refused"));
        EXPECT_FALSE(file_exists(out));
    }
}
