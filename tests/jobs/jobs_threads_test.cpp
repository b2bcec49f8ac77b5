// The job calls from the host's side: answers for bad numbers and unused slots, rejected
// documents, the four slots and their release, whole JSON answers for the longest texts, cancels
// during start-up and while rows stream, freeing a running dump (none of which touches the file
// at out_path), and four dumps at once. Workers run beside the test's thread, so this program
// also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "jobs/jobs.h"
#include "dump_run.h"
#include "fake_server.h"
#include "json_check.h"
#include "test_server.h"

namespace {

// Answers are compared with this text byte for byte, so member order and spacing count as well as
// the values. A freed slot must give the same text as one that was never used.
const char IDLE_PROGRESS[] =
    "{\"state\":0,\"table\":\"\",\"tables_done\":0,\"tables_total\":0,\"rows_written\":0,"
    "\"bytes_written\":0,\"bytes_total\":0,\"elapsed_ms\":0}";

// The fixture names a database after the running test but does not create it; tests that dump from
// the real server call test_create_database or make_big_database first.
class Jobs : public ::testing::Test {
  protected:
    std::string db;
    // Paths in the order they were handed out, which the tests rely on: files.back() belongs to
    // the newest config() call, and files[i] to the i-th. A path may have no file behind it, since
    // unlink's result is ignored.
    std::vector<std::string> files;

    void SetUp() override {
        db = std::string("jobs_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        // Slots are released before the database is dropped and the files unlinked, because
        // freeing waits for a running worker. This also covers a test that left early through a
        // failed ASSERT; freeing an idle slot again does no harm.
        for (int i = 0; i < 4; i++) relsnap_free(i);
        test_drop_database(db);
        for (const std::string &f : files) unlink(f.c_str());
    }
    std::string config(const std::string &tag, const std::string &extra = "") {
        // The path is recorded even when the start that uses it is then refused, so such calls
        // take up an index in files too.
        files.push_back(dump_path(db + "_" + tag));
        std::string members = "\"out_path\":" + json_str(files.back());
        return test_config_super(db, extra.empty() ? members : members + "," + extra);
    }
    // A database with one table of two million rows, so that its dump is still streaming when the
    // test acts on it.
    void make_big_database() {
        test_create_database(db);
        ASSERT_EQ(test_psql(db, "CREATE TABLE big AS SELECT g AS id, md5(g::text) AS t "
                                "FROM generate_series(1, 2000000) g"),
                  0);
    }
    // Waits until the slot's dump has written rows.
    static void wait_for_rows(int slot) {
        // The status check ends the wait when a dump stops before it reports a row, which would
        // otherwise loop forever. It relies on the running states sorting at or below
        // SESSION_DUMPING and the final ones above it.
        while (json_number(relsnap_progress(slot), "rows_written") <= 0 &&
               relsnap_status(slot) <= SESSION_DUMPING)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

}  // namespace

TEST_F(Jobs, BadNumbersAndUnusedSlots) {
    // The valid slots are 0 to 3, so 4 is the first number past the end. Cancel and free have no
    // answer to compare here; they just have to return.
    for (int bad : {4, -1, 100, INT32_MIN}) {
        EXPECT_EQ(relsnap_status(bad), -1);
        EXPECT_STREQ(relsnap_progress(bad), "{\"error\":\"bad session\"}");
        EXPECT_STREQ(relsnap_result(bad), "{\"ok\":false,\"error\":\"bad session\"}");
        relsnap_cancel(bad);
        relsnap_free(bad);
    }
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(relsnap_status(i), SESSION_IDLE);
        EXPECT_STREQ(relsnap_progress(i), IDLE_PROGRESS);
        EXPECT_STREQ(relsnap_result(i), "{\"ok\":false,\"error\":\"not finished\"}");
        // Neither a cancel nor a repeated free may leave a mark on an unused slot: it has to read
        // as idle afterwards.
        relsnap_cancel(i);
        relsnap_free(i);
        relsnap_free(i);
        EXPECT_EQ(relsnap_status(i), SESSION_IDLE);
    }
}

TEST_F(Jobs, RejectedDocuments) {
    struct row {
        const char *doc;
        const char *error;
    } rows[] = {
        {nullptr, "invalid config json: no document"},
        {"[]", "invalid config json: not a JSON object"},
        {"", "invalid config json: empty document"},
        {"{\"user\":\"u\",\"database\":\"d\",\"out_path\":\"/tmp/x\",\"port\":0}",
         "invalid config json: \"port\" must be an integer from 1 to 65535"},
        {"{\"user\":\"u\",\"database\":\"d\"}", "user, database and out_path required"},
        {"{\"user\":\"u\",\"out_path\":\"/tmp/x\"}", "user, database and out_path required"},
        {"{\"database\":\"d\",\"out_path\":\"/tmp/x\"}", "user, database and out_path required"},
        // A descriptor or a path, never both; a descriptor is a number.
        {"{\"user\":\"u\",\"database\":\"d\",\"out_path\":\"/tmp/x\",\"out_fd\":1}",
         "out_path and out_fd cannot be used together"},
        {"{\"user\":\"u\",\"database\":\"d\",\"out_fd\":-1}",
         "invalid config json: \"out_fd\" must be an integer from 0 to 2147483647"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(relsnap_start(r.doc), -1);
        EXPECT_STREQ(relsnap_last_error(), r.error);
    }
    for (int i = 0; i < 4; i++) EXPECT_EQ(relsnap_status(i), SESSION_IDLE);
}

// Finished slots stay claimed until they are freed.
TEST_F(Jobs, FourSlotsThenNoFreeSessionsUntilOneIsFreed) {
    test_create_database(db);
    std::vector<int> slots;
    for (int i = 0; i < 4; i++) slots.push_back(relsnap_start(config(std::to_string(i)).c_str()));
    // Slots are given out lowest first. The order holds even if the first dump ends before the
    // last one starts, as a finished dump still holds its slot.
    EXPECT_EQ(slots, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(relsnap_start(config("x").c_str()), -2);
    EXPECT_STREQ(relsnap_last_error(), "no free sessions");
    for (int s : slots) EXPECT_EQ(dump_wait(s), SESSION_DONE) << relsnap_result(s);
    // Tried again now that all four are done: finishing alone frees nothing.
    EXPECT_EQ(relsnap_start(config("y").c_str()), -2);
    EXPECT_STREQ(relsnap_last_error(), "no free sessions");

    // Copied into a string, so that the later comparison is with the text from before the cancel.
    std::string done = relsnap_result(2);
    relsnap_cancel(2);  // a finished dump keeps its outcome
    EXPECT_EQ(relsnap_status(2), SESSION_DONE);
    EXPECT_EQ(relsnap_result(2), done);
    relsnap_free(2);
    EXPECT_STREQ(relsnap_progress(2), IDLE_PROGRESS);
    // Slot 2 is the one free slot, so the new dump must land there.
    EXPECT_EQ(relsnap_start(config("z").c_str()), 2);
    EXPECT_EQ(dump_wait(2), SESSION_DONE);
}

// A cancel that arrives while the worker is still connecting ends the run cancelled before the
// snapshot: the file at out_path is left alone. The scripted server holds the start-up until
// the cancel is in.
TEST_F(Jobs, CancelDuringStartUp) {
    std::promise<void> accepted, go;
    auto go_future = go.get_future();
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs,
                                [&](int fd) {
                                    accepted.set_value();
                                    go_future.wait();
                                    if (!fake_trust_startup(fd, "15.0-fake")) return;
                                    char type;
                                    std::string payload;
                                    // Whatever comes until Terminate is a finished command.
                                    while (fake_read_msg(fd, &type, &payload) && type == 'Q') {
                                        fake_send(fd, 'C', std::string("SET") + '\0');
                                        fake_send(fd, 'Z', "I");
                                    }
                                }),
              0);
    std::string out = dump_path(db);
    files.push_back(out);
    write_file(out, "earlier\n");
    std::string doc = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                      ",\"user\":\"u\",\"database\":\"fake\",\"out_path\":" + json_str(out) +
                      ",\"tables\":[\"t\"]}";
    int slot = relsnap_start(doc.c_str());
    ASSERT_EQ(slot, 0);
    accepted.get_future().wait();
    relsnap_cancel(slot);
    go.set_value();
    int state = dump_wait(slot);
    EXPECT_EQ(state, SESSION_CANCELLED);
    EXPECT_STREQ(relsnap_result(slot), "{\"ok\":false,\"error\":\"cancelled\"}");
    relsnap_free(slot);
    fake_server_stop(&fs);
    EXPECT_EQ(read_file(out), "earlier\n");
    EXPECT_TRUE(leftover_temp_files(out).empty());
}

// The answers are whole JSON however long their texts and however many of their bytes need an
// escape: the longest current table, out_path and error text, set in idle slots.
TEST_F(Jobs, AnswersHoldTheLongestEscapedTexts) {
    auto repeat = [](const std::string &piece, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; i++) s += piece;
        return s;
    };
    const std::string zero = "\"tables_done\":0,\"tables_total\":0,\"rows_written\":0,"
                             "\"bytes_written\":0,\"bytes_total\":0,\"elapsed_ms\":0}";
    struct row {
        const char *what;
        char fill;
        int state;
        size_t field_cap;
        std::string want;
    } rows[] = {
        {"table of quotes", '"', SESSION_IDLE, sizeof g_jobs[0].progress.current_table,
         "{\"state\":0,\"table\":\"" + repeat("\\\"", 127) + "\"," + zero},
        {"table of control bytes", '\x01', SESSION_IDLE, sizeof g_jobs[0].progress.current_table,
         "{\"state\":0,\"table\":\"" + repeat("\\u0001", 127) + "\"," + zero},
        {"out_path of control bytes", '\x1f', SESSION_DONE, sizeof g_jobs[0].config.out_path,
         "{\"ok\":true,\"out_path\":\"" +
             repeat("\\u001f", sizeof g_jobs[0].config.out_path - 1) +
             "\",\"tables\":0,\"rows\":0,\"bytes\":0,\"elapsed_ms\":0}"},
        {"error of control bytes", '\x02', SESSION_FAILED, sizeof g_jobs[0].progress.error_text,
         "{\"ok\":false,\"error\":\"" + repeat("\\u0002", 511) + "\"}"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        job_slot *s = &g_jobs[1];
        char *field = r.state == SESSION_IDLE ? s->progress.current_table
                      : r.state == SESSION_DONE ? s->config.out_path
                                                : s->progress.error_text;
        memset(field, r.fill, r.field_cap - 1);
        s->progress.state = r.state;
        std::string answer = r.state == SESSION_IDLE ? relsnap_progress(1) : relsnap_result(1);
        relsnap_free(1);
        EXPECT_TRUE(json_valid(answer)) << answer;
        EXPECT_EQ(answer, r.want);
        EXPECT_STREQ(relsnap_progress(1), IDLE_PROGRESS);
    }
}

// The password leaves the slot once the connection is up, and when it fails.
TEST_F(Jobs, PasswordIsWipedFromTheSlot) {
    test_create_database(db);
    const test_server_facts &t = test_server();
    struct row {
        std::string secret;
        int state;
    } rows[] = {{t.scram_secret, SESSION_DONE}, {"wrong", SESSION_FAILED}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.secret);
        files.push_back(dump_path(db + "_password"));
        int slot = relsnap_start(
            test_config(t.scram_user, r.secret, db, "\"out_path\":" + json_str(files.back())).c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        EXPECT_EQ(dump_wait(slot), r.state) << relsnap_result(slot);
        const char *password = g_jobs[slot].config.password;
        EXPECT_EQ(std::string(password, sizeof g_jobs[slot].config.password),
                  std::string(sizeof g_jobs[slot].config.password, '\0'));
        relsnap_free(slot);
    }
}

TEST_F(Jobs, CancelWhileRowsStream) {
    make_big_database();
    int slot = relsnap_start(config("c").c_str());
    ASSERT_EQ(slot, 0);
    wait_for_rows(slot);
    relsnap_cancel(slot);
    int state = dump_wait(slot);
    EXPECT_EQ(state, SESSION_CANCELLED);
    EXPECT_STREQ(relsnap_result(slot), "{\"ok\":false,\"error\":\"cancelled\"}");
    relsnap_free(slot);
    EXPECT_FALSE(file_exists(files.back()));
    EXPECT_TRUE(leftover_temp_files(files.back()).empty());
}

TEST_F(Jobs, FreeOnARunningDump) {
    make_big_database();
    int slot = relsnap_start(config("f").c_str());
    ASSERT_EQ(slot, 0);
    wait_for_rows(slot);
    relsnap_free(slot);  // cancels and waits for the worker
    // There is no dump_wait here: the slot must already be idle when relsnap_free returns.
    EXPECT_EQ(relsnap_status(slot), SESSION_IDLE);
    EXPECT_STREQ(relsnap_progress(slot), IDLE_PROGRESS);
    EXPECT_FALSE(file_exists(files.back()));
    EXPECT_TRUE(leftover_temp_files(files.back()).empty());
}

TEST_F(Jobs, FourDumpsAtOnceWriteTheSameScript) {
    test_create_database(db);
    // Each t value is 20 times 32 characters, so table a alone brings over 12 million bytes to the
    // script.
    ASSERT_EQ(test_psql(db, "CREATE TABLE a (id serial PRIMARY KEY, t text);"
                            "INSERT INTO a (t) SELECT repeat(md5(g::text), 20) "
                            "FROM generate_series(1, 20000) g;"
                            "CREATE TABLE b (x numeric, y bytea);"
                            "INSERT INTO b SELECT g / 7.0, decode(md5(g::text), 'hex') "
                            "FROM generate_series(1, 20000) g;"),
              0);
    std::vector<int> slots;
    for (int i = 0; i < 4; i++)
        slots.push_back(relsnap_start(config(std::to_string(i), "\"rows_per_insert\":37").c_str()));
    // Follow them while they run, as a host would.
    for (bool running = true; running;) {
        // A pass visits all four slots, and the loop ends after one that finds none still running.
        // The progress text is dropped; the call is there to read the counters while the workers
        // change them.
        running = false;
        for (int s : slots) {
            relsnap_progress(s);
            running |= relsnap_status(s) <= SESSION_DUMPING;
        }
    }
    for (int s : slots) {
        EXPECT_EQ(relsnap_status(s), SESSION_DONE) << relsnap_result(s);
        // Two tables of 20000 rows each.
        EXPECT_EQ(json_number(relsnap_result(s), "rows"), 40000);
        relsnap_free(s);
    }
    std::string first = read_file(files[0]);
    EXPECT_GT(first.size(), 1u << 20);
    // Equal files mean that nothing in the script depends on the slot, the out_path or the timing.
    // The comparison sits inside EXPECT_TRUE so that a failure does not print megabytes of script.
    for (int i = 1; i < 4; i++) EXPECT_TRUE(read_file(files[size_t(i)]) == first) << i;
}
