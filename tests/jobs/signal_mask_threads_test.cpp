// Every thread the library starts (a job's worker, a syncing dump's flusher, a parallel dump's
// readers) has every signal blocked, so that the host's handlers run on the host's own threads.
// The threads are looked at while the run waits on a lock the test holds: a sequence's lock,
// which the dump's catalog query and the restore's setval wait for with every thread started.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "dump_run.h"
#include "test_server.h"

namespace {

std::set<std::string> task_ids() {
    std::set<std::string> ids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return ids;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
    return ids;
}

// A thread's blocked signals, from its SigBlk line; 0 once it has ended.
unsigned long long blocked_of(const std::string &tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// Every signal a thread can block: not SIGKILL and SIGSTOP, nor the two below SIGRTMIN that the
// C library keeps for itself.
unsigned long long blockable() {
    unsigned long long all = 0;
    for (int sig = 1; sig <= SIGRTMAX; sig++)
        if (sig != SIGKILL && sig != SIGSTOP && (sig < 32 || sig >= SIGRTMIN))
            all |= 1ull << (sig - 1);
    return all;
}

int lock_waiters(const std::string &db) {
    return atoi(test_psql_output("postgres",
                                 "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                                 "'Lock' AND datname = " + sql_lit(db))
                    .c_str());
}

// A connection of the test's own whose open transaction has altered the sequence, holding a
// lock that reading or setting its value waits for.
struct sequence_lock {
    pg_conn conn{};
    bool held = false;
    sequence_lock(const std::string &db, const std::string &sequence) {
        const test_server_facts &t = test_server();
        pg_meta meta{};
        const std::string alter = "ALTER SEQUENCE " + sequence + " RESTART WITH 5";
        held = pg_connect(&conn, t.host.c_str(), t.port, t.superuser.c_str(), "", db.c_str()) == 0 &&
               pg_query(&conn, "BEGIN", &meta) == 0 && pg_query(&conn, alter.c_str(), &meta) == 0;
    }
    void release() { pg_close(&conn); }
    ~sequence_lock() { release(); }
};

struct mask_case {
    const char *name;
    std::string members;  // of the job's document beyond the connection
    size_t threads;       // the library's threads while the run waits
};

void PrintTo(const mask_case &c, std::ostream *os) { *os << c.name; }

class SignalMask : public ::testing::TestWithParam<mask_case> {};

TEST_P(SignalMask, EveryLibraryThreadBlocksEverySignal) {
    const mask_case &c = GetParam();
    const std::string db = std::string("signal_mask_") + c.name;
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE TABLE t (id serial, v text); "
                            "INSERT INTO t (v) SELECT 'row' FROM generate_series(1, 1000)"),
              0);
    const std::string out = dump_path(db);
    const std::string script = out + ".in.sql";
    write_file(script, "SELECT pg_catalog.setval('public.t_id_seq', 7);\n");
    std::string members = c.members;
    for (std::string::size_type at; (at = members.find("@OUT@")) != std::string::npos;)
        members.replace(at, 5, json_str(out));
    for (std::string::size_type at; (at = members.find("@IN@")) != std::string::npos;)
        members.replace(at, 4, json_str(script));

    // A thread of the test's own first: ThreadSanitizer's runtime starts a thread of its own
    // beside the process's first new thread, and that one is not the library's.
    std::thread([] {}).join();
    const std::set<std::string> own = task_ids();
    sequence_lock lock(db, "t_id_seq");
    ASSERT_TRUE(lock.held) << lock.conn.error;
    int slot = relsnap_start(test_config_super(db, members).c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();

    std::set<std::string> library;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        library.clear();
        for (const std::string &id : task_ids())
            if (!own.count(id)) library.insert(id);
        if ((library.size() == c.threads && lock_waiters(db) == 1) ||
            std::chrono::steady_clock::now() > until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(lock_waiters(db), 1) << "the run never waited for the lock";
    EXPECT_EQ(library.size(), c.threads);
    for (const std::string &id : library)
        EXPECT_EQ(blocked_of(id) & blockable(), blockable()) << "thread " << id;

    lock.release();
    EXPECT_EQ(dump_wait(slot), SESSION_DONE) << relsnap_result(slot);
    relsnap_free(slot);
    unlink(out.c_str());
    unlink(script.c_str());
    test_drop_database(db);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SignalMask,
    ::testing::Values(mask_case{"dump", "\"out_path\":@OUT@", 2},
                      mask_case{"parallel_dump", "\"out_path\":@OUT@,\"jobs\":3", 5},
                      mask_case{"restore", "\"in_path\":@IN@", 1}),
    [](const ::testing::TestParamInfo<mask_case> &p) { return p.param.name; });

}  // namespace
