// Where the script goes. A regular file at out_path (or none) is replaced only when the run is
// done: until then the earlier file is whole and the script grows in a temporary file beside it,
// which leaves with the run; a new file gets the mode of a plain create, a replaced one keeps its
// own, and a link keeps pointing at the file it named. A pipe is written directly: a reader that
// goes away fails the run (and raises no SIGPIPE in the host), and a pipe nobody reads yet is
// waited for with the cancel flag watched.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "dump_run.h"
#include "test_server.h"

namespace {

class Output : public ::testing::Test {
  protected:
    std::string db;
    scratch_dir dir;

    void SetUp() override {
        db = std::string("output_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        test_create_database(db);
        ASSERT_FALSE(dir.path.empty());
    }
    void TearDown() override { test_drop_database(db); }
    void sql(const std::string &text) { ASSERT_EQ(test_psql(db, text), 0) << text; }
    std::string config(const std::string &path, const std::string &extra = "") {
        return test_config_super(db, "\"out_path\":" + json_str(path) + extra);
    }
    static mode_t mode_of(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

}  // namespace

// Held on the position of the sequence of a's default, the earlier file is whole and
// the temporary file (with the earlier file's mode) is the only other entry; once done, the
// script alone is left, with the same mode. With and without the flush to disk.
TEST_F(Output, TheFileIsReplacedOnlyWhenDone) {
    sql("CREATE SEQUENCE s; CREATE TABLE a (id int DEFAULT nextval('s')); INSERT INTO a VALUES (5)");
    const std::string out = dir / "out.sql";
    for (const char *sync : {"true", "false"}) {
        SCOPED_TRACE(std::string("sync ") + sync);
        write_file(out, "earlier\n");
        ASSERT_EQ(chmod(out.c_str(), 0640), 0);
        background_psql holder;
        holder.start(db, "BEGIN; ALTER SEQUENCE s RENAME TO s_held; SELECT pg_sleep(600)",
                     "relsnap_hold_" + db);
        ASSERT_TRUE(await_output(db, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                                     "l.relation WHERE c.relname = 's' AND l.granted AND "
                                     "l.mode = 'AccessExclusiveLock'",
                                 "1"));
        int slot = relsnap_start(config(out, std::string(",\"sync\":") + sync).c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        ASSERT_TRUE(await_output(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = " +
                                         sql_lit(db) + " AND wait_event_type = 'Lock' AND query "
                                         "LIKE '%pg_sequence_last_value%'",
                                 "1"));
        EXPECT_EQ(relsnap_status(slot), SESSION_DUMPING);
        EXPECT_EQ(read_file(out), "earlier\n");
        std::vector<std::string> temps = leftover_temp_files(out);
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_EQ(folder_entries(dir.path).size(), 2u);
        EXPECT_EQ(mode_of(dir / temps[0]), 0640u);
        holder.end();
        EXPECT_EQ(dump_wait(slot), SESSION_DONE) << relsnap_result(slot);
        relsnap_free(slot);
        EXPECT_EQ(folder_entries(dir.path), std::vector<std::string>{"out.sql"});
        EXPECT_NE(read_file(out).find("INSERT INTO \"a\" VALUES\n(5);\n"), std::string::npos);
        EXPECT_EQ(mode_of(out), 0640u);
    }
}

// A new file, a link to a file and a link to a file yet to be made: the script ends up in the
// file, and every link is still a link.
TEST_F(Output, NewFilesAndLinks) {
    sql("CREATE TABLE t (x int); INSERT INTO t VALUES (1)");
    struct row {
        const char *what;
        const char *link_to;    // out.sql is a link to this, when set
        bool target_exists;     // ... and it exists beforehand, mode 0600
        const char *script_in;  // where the script must be
        mode_t mode;
    } rows[] = {
        {"no file yet", nullptr, false, "out.sql", 0640},
        {"a link to a file", "real.sql", true, "real.sql", 0600},
        {"a link to a missing file", "made.sql", false, "made.sql", 0640},
    };
    mode_t old_mask = umask(027);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir d;
        const std::string out = d / "out.sql";
        if (r.link_to) {
            ASSERT_EQ(symlink(r.link_to, out.c_str()), 0);
        }
        if (r.target_exists) {
            write_file(d / r.link_to, "earlier\n");
            ASSERT_EQ(chmod((d / r.link_to).c_str(), 0600), 0);
        }
        dump_outcome o = run_dump(config(out));
        EXPECT_EQ(o.state, SESSION_DONE) << o.result;
        EXPECT_NE(read_file(d / r.script_in).find("INSERT INTO \"t\" VALUES\n(1);\n"),
                  std::string::npos);
        EXPECT_EQ(mode_of(d / r.script_in), r.mode);
        struct stat st;
        ASSERT_EQ(lstat(out.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), r.link_to != nullptr);
        EXPECT_EQ(folder_entries(d.path).size(), r.link_to ? 2u : 1u);
    }
    umask(old_mask);
}

// The reader takes a little and goes away: the run fails as on a full disk, and the host, whose
// SIGPIPE does what it does by default (end the process), lives on.
TEST_F(Output, PipeWhoseReaderGoesAway) {
    sql("CREATE TABLE big AS SELECT g AS id, md5(g::text) AS m FROM generate_series(1, 60000) g");
    signal(SIGPIPE, SIG_DFL);
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread reader([&fifo] {
        int fd = open(fifo.c_str(), O_RDONLY);
        char buf[4096];
        if (fd >= 0 && read(fd, buf, sizeof buf) >= 0) close(fd);
    });
    dump_outcome o = run_dump(config(fifo));
    reader.join();
    EXPECT_EQ(o.state, SESSION_FAILED);
    EXPECT_EQ(o.result, "{\"ok\":false,\"error\":\"could not write to output file: Broken pipe\"}");
    EXPECT_EQ(folder_entries(dir.path), std::vector<std::string>{"pipe"});
}

// Nobody reads the pipe: the run waits for a reader, and a cancel still ends it.
TEST_F(Output, PipeWithoutReaderWaitsAndCancels) {
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int slot = relsnap_start(config(fifo).c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    // Past the connection and the snapshot, into the wait (or not yet: a cancel ends it anyway).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(relsnap_status(slot), SESSION_STARTING);
    relsnap_cancel(slot);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (relsnap_status(slot) == SESSION_STARTING && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int state = relsnap_status(slot);
    if (state == SESSION_STARTING) {
        // A worker stuck in the open: a reader lets it go, so that the slot can be freed.
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        relsnap_free(slot);
        close(fd);
        FAIL() << "the run did not end on the cancel";
    }
    EXPECT_EQ(state, SESSION_CANCELLED);
    EXPECT_STREQ(relsnap_result(slot), "{\"ok\":false,\"error\":\"cancelled\"}");
    relsnap_free(slot);
}
