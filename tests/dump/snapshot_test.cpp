// The dump's snapshot holds while it runs: every table is locked from the start, so an ALTER or
// TRUNCATE of a table still to come waits for the dump, and the script's definitions match its
// rows; a change that commits while the dump waits for its locks is in the snapshot, which is
// taken after them; the run's lock_timeout bounds every wait for a lock, and its expiry fails the
// run with the server's text; the locks go in statements of many names. A dump is held at a
// known point by another session that holds the sequence a table's default draws on: the worker
// then waits in that sequence's read, after its locks were taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dump_run.h"
#include "fake_server.h"
#include "test_server.h"

namespace {

class Snapshot : public ::testing::Test {
  protected:
    std::string db, out;

    void SetUp() override {
        db = std::string("snapshot_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
        out = dump_path(db);
        test_create_database(db);
    }
    void TearDown() override {
        test_drop_database(db);
        unlink(out.c_str());
    }
    void sql(const std::string &text) { ASSERT_EQ(test_psql(db, text), 0) << text; }
    std::string config(const std::string &extra) {
        return test_config_super(db, "\"out_path\":" + json_str(out) + extra);
    }
    // Waits until one backend of the database waits for a lock in a query starting with prefix.
    bool await_lock_wait(const std::string &prefix) {
        return await_output(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = " +
                                    sql_lit(db) + " AND wait_event_type = 'Lock' AND query LIKE " +
                                    sql_lit(prefix + "%"),
                            "1");
    }
    bool await_granted(const std::string &relation, const std::string &mode) {
        return await_output(db, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                                "l.relation WHERE c.relname = " + sql_lit(relation) +
                                    " AND l.mode = " + sql_lit(mode) + " AND l.granted",
                            "1");
    }
};

}  // namespace

// The dump holds its locks while it waits on a's sequence; the ALTER of b and the TRUNCATE of c
// wait for it, and the script has b as it was and c's rows.
TEST_F(Snapshot, ChangesWaitForTheDumpsLocks) {
    sql("CREATE SEQUENCE s; CREATE TABLE a (id int DEFAULT nextval('s')); INSERT INTO a VALUES (1);"
        "CREATE TABLE b (x int); INSERT INTO b VALUES (10), (20);"
        "CREATE TABLE c (y int); INSERT INTO c VALUES (30);");
    background_psql holder, alter, truncate;
    holder.start(db, "BEGIN; ALTER SEQUENCE s RENAME TO s_held; SELECT pg_sleep(600)",
                 "relsnap_hold_" + db);
    ASSERT_TRUE(await_granted("s", "AccessExclusiveLock"));
    int slot = relsnap_start(config("").c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    ASSERT_TRUE(await_lock_wait("%pg_sequence_last_value"));
    alter.start(db, "ALTER TABLE b ADD COLUMN z int DEFAULT 7", "relsnap_alter_" + db);
    truncate.start(db, "TRUNCATE c", "relsnap_truncate_" + db);
    EXPECT_TRUE(await_output(db, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                                 "l.relation WHERE c.relname IN ('b', 'c') AND NOT l.granted",
                             "2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(relsnap_status(slot), SESSION_DUMPING);
    holder.end();
    EXPECT_EQ(dump_wait(slot), SESSION_DONE) << relsnap_result(slot);
    relsnap_free(slot);
    EXPECT_EQ(alter.wait(), 0);
    EXPECT_EQ(truncate.wait(), 0);
    std::string script = read_file(out);
    EXPECT_NE(script.find("CREATE TABLE \"b\" (\n  \"x\" integer\n);\n\n"
                          "INSERT INTO \"b\" VALUES\n(10),\n(20);\n\n"
                          "CREATE TABLE \"c\" (\n  \"y\" integer\n);\n\n"
                          "INSERT INTO \"c\" VALUES\n(30);\n\n"),
              std::string::npos)
        << script;
}

// A TRUNCATE that commits while the dump waits for its lock: the tables, listed or given, are
// locked before the snapshot is taken, so the script has the new row.
TEST_F(Snapshot, RewriteBeforeTheLockIsSeen) {
    sql("CREATE TABLE a (x int); INSERT INTO a VALUES (1);"
        "CREATE TABLE b (y int); INSERT INTO b VALUES (2);");
    const std::string advisory = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND ";
    for (const char *tables : {"", ",\"tables\":[\"a\",\"b\"]"}) {
        SCOPED_TRACE(tables);
        background_psql gate, writer;
        gate.start(db, "SELECT pg_advisory_lock(42); SELECT pg_sleep(600)", "relsnap_gate_" + db);
        ASSERT_TRUE(await_output(db, advisory + "granted", "1"));
        writer.start(db, "BEGIN; TRUNCATE b; INSERT INTO b VALUES (99); "
                         "SELECT pg_advisory_lock(42); COMMIT",
                     "relsnap_writer_" + db);
        ASSERT_TRUE(await_output(db, advisory + "NOT granted", "1"));
        int slot = relsnap_start(config(tables).c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        EXPECT_TRUE(await_lock_wait("LOCK TABLE"));
        gate.end();
        EXPECT_EQ(writer.wait(), 0);
        EXPECT_EQ(dump_wait(slot), SESSION_DONE) << relsnap_result(slot);
        relsnap_free(slot);
        EXPECT_NE(read_file(out).find("INSERT INTO \"b\" VALUES\n(99);\n\n"), std::string::npos)
            << read_file(out);
    }
}

// A lock that cannot be had in time fails the run with the server's text, whether the tables
// were given or listed, and the file that was there stays as it was.
TEST_F(Snapshot, LockTimeoutFailsTheRun) {
    sql("CREATE TABLE t (x int); CREATE TABLE u (x int)");
    background_psql holder;
    holder.start(db, "BEGIN; LOCK TABLE u IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600)",
                 "relsnap_hold_" + db);
    ASSERT_TRUE(await_granted("u", "AccessExclusiveLock"));
    for (const char *tables : {",\"tables\":[\"t\",\"u\"]", ""}) {
        SCOPED_TRACE(tables);
        write_file(out, "earlier\n");
        dump_outcome o = run_dump(config(std::string(",\"lock_timeout\":200") + tables));
        EXPECT_EQ(o.state, SESSION_FAILED);
        EXPECT_EQ(o.result, failure_json("ERROR: canceling statement due to lock timeout", "55P03"));
        EXPECT_EQ(read_file(out), "earlier\n");
        EXPECT_TRUE(leftover_temp_files(out).empty());
    }
}

// The bound the run's lock_timeout sets on it, with the second the bound promises and room for
// the sanitizers' slower start.
int64_t lock_bound_ms(int64_t lock_timeout_ms) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return lock_timeout_ms + 3000;
#else
    return lock_timeout_ms + 1000;
#endif
}

// A table held by another session fails the run within lock_timeout, wherever the dump would
// first wait for it: a table of the dump (listed or given) that a view reads too, or a table
// outside the dump that a view of it reads, whose definition the catalog prints. Nothing waits
// before the locks are asked for, and nothing after them without the bound.
TEST_F(Snapshot, LockTimeoutBoundsEveryWait) {
    sql("CREATE SCHEMA other; CREATE TABLE other.x (a int);"
        "CREATE TABLE t (a int); CREATE TABLE u (a int);"
        "CREATE VIEW v AS SELECT u.a FROM u JOIN other.x USING (a)");
    struct row {
        const char *held;
        const char *tables;
    } rows[] = {{"u", ""}, {"u", ",\"tables\":[\"t\",\"u\"]"}, {"other.x", ""}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.held) + r.tables);
        background_psql holder;
        holder.start(db,
                     std::string("BEGIN; LOCK TABLE ") + r.held +
                         " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600)",
                     "relsnap_hold_" + db);
        ASSERT_TRUE(await_granted(strchr(r.held, '.') ? "x" : r.held, "AccessExclusiveLock"));
        const auto t0 = std::chrono::steady_clock::now();
        int slot = relsnap_start(config(std::string(",\"lock_timeout\":500") + r.tables).c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        // A run still waiting long past the bound is cancelled, so that the test ends.
        int st;
        while ((st = relsnap_status(slot)) == SESSION_STARTING || st == SESSION_DUMPING) {
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(20))
                relsnap_cancel(slot);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        EXPECT_EQ(st, SESSION_FAILED);
        EXPECT_EQ(std::string(relsnap_result(slot)),
                  failure_json("ERROR: canceling statement due to lock timeout", "55P03"));
        EXPECT_LE(ms, lock_bound_ms(500));
        relsnap_free(slot);
        holder.end();
    }
}

// A thousand long names lock in a few statements of many names each, in the given order, with
// the run's lock_timeout set before them (and not lifted after them). Played by the scripted
// server, which records every query.
TEST(SnapshotLocks, ManyTablesInFewStatements) {
    std::vector<std::string> tables;
    std::string list;
    for (int i = 0; i < 1000; i++) {
        tables.push_back("t" + std::to_string(1000 + i) + std::string(55, 'x'));
        list += (i ? "," : "") + json_str(tables.back());
    }
    std::vector<std::string> queries;
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs,
                                [&queries](int fd) {
                                    if (!fake_trust_startup(fd)) return;
                                    char type;
                                    std::string q;
                                    while (fake_read_msg(fd, &type, &q) && type == 'Q') {
                                        queries.push_back(q.substr(0, q.size() - 1));
                                        fake_send(fd, 'C', std::string("SET") + '\0');
                                        fake_send(fd, 'Z', "T");
                                    }
                                }),
              0);
    std::string out = dump_path("snapshot_many_locks");
    dump_outcome o = run_dump("{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(fs.port) +
                              ",\"user\":\"u\",\"database\":\"fake\",\"out_path\":" +
                              json_str(out) + ",\"include_schema\":false,\"include_data\":false,"
                              "\"lock_timeout\":250,\"tables\":[" + list + "]}");
    fake_server_stop(&fs);
    unlink(out.c_str());
    EXPECT_EQ(o.state, SESSION_DONE) << o.result;

    std::vector<std::string> locked, around;
    for (const std::string &q : queries) {
        if (q.rfind("SET lock_timeout", 0) == 0) around.push_back(q);
        if (q.rfind("LOCK TABLE ", 0) != 0) continue;
        around.push_back("LOCK");
        EXPECT_LT(q.size(), 40000u);
        const std::string tail = " IN ACCESS SHARE MODE";
        ASSERT_EQ(q.substr(q.size() - tail.size()), tail);
        std::string names = q.substr(std::string("LOCK TABLE ").size());
        names.resize(names.size() - tail.size());
        for (size_t at = 0; at < names.size();) {
            const std::string head = "ONLY \"public\".\"";
            ASSERT_EQ(names.compare(at, head.size(), head), 0) << names.substr(at, 80);
            size_t end = names.find('"', at + head.size());
            locked.push_back(names.substr(at + head.size(), end - at - head.size()));
            at = end + 1 + (end + 1 < names.size() ? 2 : 0);  // past `", `
        }
    }
    EXPECT_EQ(locked, tables);
    ASSERT_GE(around.size(), 4u);
    EXPECT_LE(around.size(), 12u);
    // Set once, before the locks, and kept for the rest of the session.
    EXPECT_EQ(around.front(), "SET lock_timeout = 250");
    EXPECT_EQ(std::count(around.begin(), around.end(), "SET lock_timeout = 250"), 1);
    EXPECT_EQ(around.back(), "LOCK");
}
