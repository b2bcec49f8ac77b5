// The server lost in the middle of a dump, on a private server that this program starts and
// stops itself (the shared test server is never stopped): an immediate shutdown followed by a
// restart, and the dump's backend killed with SIGKILL, which makes the server end every other
// session too and restart. The dump is held at a known point first: the index of its second
// table's TOAST data is held by another session (an uncommitted REINDEX), so the worker waits
// inside that table's data query, whose first row needs it, with the first table written. Each lost dump ends failed with a text, leaves
// the earlier file at out_path whole and no temporary file, leaves no thread or descriptor, and
// the next dump after the restart works.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dump_run.h"
#include "resource_use.h"
#include "test_server.h"

namespace {

const char DB[] = "server_loss";

std::string run_out(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string shell_quote(const std::string &s) {
    std::string o = "'";
    for (char c : s) o += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return o + "'";
}

// A server of this program's own, from the project's server script.
struct private_server {
    std::string dir, bin;
    int port = 0;

    // The folder is made here, so that a start that fails half-way (a port taken between the
    // script's check and the server's bind) is still stopped and removed; then another try.
    bool start() {
        const std::string script = std::string(RELSNAP_SOURCE_DIR) + "/scripts/pg_server";
        for (int attempt = 0; attempt < 3 && dir.empty(); attempt++) {
            char tmpl[] = "/tmp/relsnap-server-loss.XXXXXX";
            if (!mkdtemp(tmpl)) return false;
            int st = 0;
            run_out(script + " start " + tmpl + " >/dev/null 2>&1", &st);
            if (st == 0)
                dir = tmpl;
            else
                run_out(script + " stop " + tmpl + " >/dev/null 2>&1");
        }
        if (dir.empty()) return false;
        std::string env = read_file(dir + "/env");
        auto value = [&](const std::string &key) {
            size_t at = env.find(key + "='");
            if (at == std::string::npos) return std::string();
            at += key.size() + 2;
            return env.substr(at, env.find('\'', at) - at);
        };
        bin = value("RELSNAP_TEST_PGBIN");
        port = atoi(value("RELSNAP_TEST_PORT").c_str());
        return port > 0 && !bin.empty();
    }
    void remove() {
        if (!dir.empty()) run_out(std::string(RELSNAP_SOURCE_DIR) + "/scripts/pg_server stop " + dir + " >/dev/null 2>&1");
    }
    std::string as_owner(const std::string &cmd) const {
        return geteuid() == 0 ? "runuser -u postgres -- " + cmd : cmd;
    }
    int pg_ctl(const std::string &args) const {
        int st = 0;
        run_out(as_owner(bin + "/pg_ctl -D " + dir + "/data -l " + dir + "/server.log -w -t 60 " + args) +
                    " >/dev/null 2>&1",
                &st);
        return st;
    }
    std::string psql_command(const std::string &db, const std::string &sql) const {
        return bin + "/psql -X -q -At -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(port) +
               " -U postgres -d " + db + " -c " + shell_quote(sql) + " 2>/dev/null";
    }
    std::string psql(const std::string &db, const std::string &sql, int *status = nullptr) const {
        return run_out(psql_command(db, sql), status);
    }
    // Polls the query until it prints `want` (a bounded number of times).
    bool await(const std::string &db, const std::string &sql, const std::string &want) const {
        for (int i = 0; i < 600; i++) {
            if (psql(db, sql) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string config(const std::string &out, const std::string &extra = "") const {
        return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
               ",\"user\":\"postgres\",\"database\":\"" + DB + "\",\"out_path\":" + json_str(out) +
               extra + "}";
    }
};

class ServerLoss : public ::testing::Test {
  protected:
    static private_server srv;
    static std::string first_table;  // the script of a dump of table "a" alone
    std::string out;
    resource_use before;

    static void SetUpTestSuite() {
        ASSERT_TRUE(srv.start());
        int st = 0;
        srv.psql("postgres", std::string("CREATE DATABASE ") + DB, &st);
        ASSERT_EQ(st, 0);
        // "a" scripts to more than the writer's 1 MiB, so some of it is flushed before the stop.
        srv.psql(DB,
                 "CREATE TABLE a AS SELECT g AS id, md5(g::text) AS m FROM generate_series(1, 50000) g;"
                 "CREATE TABLE z_held (t text); ALTER TABLE z_held ALTER COLUMN t SET STORAGE "
                 "EXTERNAL; INSERT INTO z_held VALUES (repeat('z', 4000))",
                 &st);
        ASSERT_EQ(st, 0);
        // Commits are asynchronous on these servers: make them durable before the first
        // immediate stop or crash, which would otherwise lose the tables.
        srv.psql(DB, "CHECKPOINT", &st);
        ASSERT_EQ(st, 0);
        std::string path = dump_path("server_loss_ref");
        dump_outcome o = run_dump(srv.config(path, ",\"tables\":[\"a\"]"));
        first_table = read_file(path);
        unlink(path.c_str());
        ASSERT_EQ(o.state, SESSION_DONE) << o.result;
        ASSERT_GT(first_table.size(), 1048576u);
    }
    static void TearDownTestSuite() { srv.remove(); }

    void SetUp() override {
        ASSERT_FALSE(srv.dir.empty());
        out = dump_path(std::string("server_loss_") +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::thread([] {}).join();
        before = resource_use();
    }
    void TearDown() override {
        EXPECT_EQ(proc_entries("fd"), before.fds);
        EXPECT_EQ(proc_entries("task"), before.threads);
        unlink(out.c_str());
    }

    // Starts a session that holds the index of z_held's TOAST data (an uncommitted REINDEX)
    // until the server ends it (or a minute passes), and returns its pipe once the lock is held.
    static FILE *hold_lock() {
        std::string index = srv.psql(DB, "SELECT i.indexrelid::regclass FROM pg_class c JOIN "
                                         "pg_index i ON i.indrelid = c.reltoastrelid WHERE "
                                         "c.relname = 'z_held'");
        while (!index.empty() && index.back() == '\n') index.pop_back();
        FILE *p = popen(srv.psql_command(DB, "BEGIN; REINDEX INDEX " + index + "; SELECT pg_sleep(60)")
                            .c_str(),
                        "r");
        EXPECT_NE(p, nullptr);
        EXPECT_TRUE(srv.await(DB,
                              "SELECT count(*) FROM pg_locks l WHERE l.relation = '" + index +
                                  "'::regclass AND l.mode = 'AccessExclusiveLock' AND l.granted",
                              "1"));
        return p;
    }

    // Starts the dump over the earlier file and waits until it waits for the lock, inside the
    // data query of z_held.
    int start_held_dump() {
        write_file(out, "earlier\n");
        int slot = relsnap_start(srv.config(out).c_str());
        EXPECT_GE(slot, 0) << relsnap_last_error();
        EXPECT_TRUE(srv.await(DB, HELD_QUERY, "1"));
        return slot;
    }
    static constexpr const char *HELD_QUERY =
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
        "AND query LIKE 'SELECT %z_held%'";

    // What a lost dump must have left: failed with a text after the first table, more than the
    // writer's buffer written, and the earlier file alone.
    void expect_lost(int slot) {
        int state = dump_wait(slot);
        std::string result = relsnap_result(slot);
        std::string progress = relsnap_progress(slot);
        relsnap_free(slot);
        EXPECT_EQ(state, SESSION_FAILED) << result;
        // The server's farewell when it could send one, else the closed socket (over TLS, one
        // closed without the server's close_notify).
        EXPECT_TRUE(result == "{\"ok\":false,\"error\":\"socket read failed\"}" ||
                    result == "{\"ok\":false,\"error\":\"SSL SYSCALL error: EOF detected\"}" ||
                    result.rfind("{\"ok\":false,\"error\":\"FATAL: ", 0) == 0)
            << result;
        EXPECT_EQ(json_number(progress, "tables_done"), 1);
        EXPECT_GE(json_number(progress, "bytes_written"), 1048576);
        EXPECT_EQ(read_file(out), "earlier\n");
        EXPECT_TRUE(leftover_temp_files(out).empty());
    }

    // After the loss: the library works against the server that came back.
    void expect_next_dump_works() {
        dump_outcome o = run_dump(srv.config(out, ",\"tables\":[\"a\"]"));
        EXPECT_EQ(o.state, SESSION_DONE) << o.result;
        EXPECT_TRUE(read_file(out) == first_table);
    }
};

private_server ServerLoss::srv;
std::string ServerLoss::first_table;

}  // namespace

TEST_F(ServerLoss, ImmediateShutdownThenRestart) {
    FILE *lock = hold_lock();
    int slot = start_held_dump();
    ASSERT_EQ(srv.pg_ctl("-m immediate stop"), 0);
    expect_lost(slot);
    if (lock) pclose(lock);

    // While the server is down every call fails at once with the system's reason.
    dump_outcome down = run_dump(srv.config(out));
    EXPECT_EQ(down.state, SESSION_FAILED);
    const std::string refused =
        "{\"ok\":false,\"error\":" +
        json_str(connection_failed("127.0.0.1", srv.port, "Connection refused")) + "}";
    EXPECT_EQ(down.result, refused);
    std::string doc = srv.config(out);
    EXPECT_EQ(std::string(relsnap_list_tables(doc.c_str())), refused);

    ASSERT_EQ(srv.pg_ctl("start"), 0);
    expect_next_dump_works();
}

TEST_F(ServerLoss, BackendKilledAndEverySessionWithIt) {
    FILE *lock = hold_lock();
    int slot = start_held_dump();
    std::string pid = srv.psql(DB, "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                                   "AND query LIKE 'SELECT %z_held%'");
    ASSERT_GT(atoi(pid.c_str()), 0) << pid;
    ASSERT_EQ(kill(pid_t(atoi(pid.c_str())), SIGKILL), 0);
    expect_lost(slot);
    if (lock) pclose(lock);
    // The server ends every session and recovers; wait until it takes connections again.
    ASSERT_TRUE(srv.await(DB, "SELECT 1", "1"));
    expect_next_dump_works();
}
