// Cancels and frees at random moments, and several host threads at once. Small dumps of one
// database are started in all four slots again and again; each is cancelled, or freed while it
// runs, after a random pause (fixed seed, printed). Every dump must end (a deadline only detects
// a hang), end in a state its history allows, leave the complete script when done and no file
// otherwise, and give its slot back idle; nothing may accumulate. A last test
// drives the four slots from several host threads under the host rules: one thread owns
// relsnap_start and relsnap_free, which it serialises with every other job call; the others
// poll status and progress (each slot's progress from one thread only) and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "dump_run.h"
#include "json_check.h"
#include "resource_use.h"
#include "test_server.h"

namespace {

// One database per process: CTest runs each test of this program in a process of its own, in
// parallel.
const std::string DB = "cancel_free_storm_" + std::to_string(getpid());
constexpr int SLOTS = 4;
// Only a hang gets anywhere near this.
constexpr auto DEADLINE = std::chrono::seconds(60);

uint32_t storm_seed() {
    const char *s = getenv("RELSNAP_STORM_SEED");
    return s ? uint32_t(strtoul(s, nullptr, 10)) : 20261222u;
}

class Storm : public ::testing::Test {
  protected:
    static std::string ref;
    static std::chrono::microseconds dump_time;

    static void SetUpTestSuite() {
        test_create_database(DB);
        ASSERT_EQ(test_psql(DB, "CREATE TABLE t1 (id serial PRIMARY KEY, name text NOT NULL);"
                                "INSERT INTO t1 (name) SELECT 'name ' || g FROM generate_series(1, 400) g;"
                                "CREATE TABLE t2 AS SELECT g AS n, g * 0.5 AS half, g % 2 = 0 AS even "
                                "FROM generate_series(1, 400) g;"
                                "CREATE TABLE t3 (b bytea, q text);"
                                "INSERT INTO t3 SELECT decode(md5(g::text), 'hex'), 'it''s ' || g "
                                "FROM generate_series(1, 400) g;"
                                "CREATE TABLE t4 (x int); CREATE TABLE t5 (d date DEFAULT now());"
                                "INSERT INTO t5 VALUES ('2020-01-01'), (NULL)"),
                  0);
        std::string path = out_path(99);
        auto t0 = std::chrono::steady_clock::now();
        dump_outcome o = run_dump(config(path));
        dump_time = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - t0);
        ref = read_file(path);
        unlink(path.c_str());
        ASSERT_EQ(o.state, SESSION_DONE) << o.result;
        std::cout << "storm seed " << storm_seed() << " (RELSNAP_STORM_SEED overrides), one dump "
                  << dump_time.count() << " us\n";
    }
    static void TearDownTestSuite() { test_drop_database(DB); }

    static std::string out_path(int n) { return dump_path(DB + "_" + std::to_string(n)); }
    static std::string config(const std::string &path) {
        return test_config_super(DB, "\"out_path\":" + json_str(path) + ",\"include_drop\":true");
    }

    // Waits for a terminal state; false (and a failure) if the dump does not end in time.
    static bool wait_end(int slot, int *state) {
        auto until = std::chrono::steady_clock::now() + DEADLINE;
        while ((*state = relsnap_status(slot)) == SESSION_STARTING || *state == SESSION_DUMPING) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "slot " << slot << " did not end: " << relsnap_progress(slot);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    // The file of a dump that has ended and been freed: the whole script when done, and none at
    // all otherwise, with no temporary file left beside it either way.
    static void check_file(const std::string &path, int state) {
        EXPECT_TRUE(leftover_temp_files(path).empty()) << path;
        if (state != SESSION_DONE) {
            EXPECT_FALSE(file_exists(path)) << path;
            return;
        }
        std::string script = read_file(path);
        unlink(path.c_str());
        EXPECT_TRUE(script == ref) << path << " differs from the complete script";
    }

    // A random pause within about one dump's time, so that cancels and frees land in every
    // phase: connecting, listing tables, opening the file, inside tables, after the end.
    static void pause(std::mt19937 &rng) {
        auto us = std::uniform_int_distribution<long>(0, long(dump_time.count()) * 3 / 2)(rng);
        std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
};

std::string Storm::ref;
std::chrono::microseconds Storm::dump_time{1000};

void expect_idle(int slot) {
    EXPECT_EQ(relsnap_status(slot), SESSION_IDLE);
    EXPECT_EQ(std::string(relsnap_progress(slot)),
              "{\"state\":0,\"table\":\"\",\"tables_done\":0,\"tables_total\":0,\"rows_written\":0,"
              "\"bytes_written\":0,\"bytes_total\":0,\"elapsed_ms\":0}");
}

}  // namespace

TEST_F(Storm, CancelAtRandomMoments) {
    std::mt19937 rng(storm_seed());
    resource_use before;
    for (int round = 0; round < 200 / SLOTS; round++) {
        int slots[SLOTS];
        for (int i = 0; i < SLOTS; i++) {
            unlink(out_path(i).c_str());
            slots[i] = relsnap_start(config(out_path(i)).c_str());
            ASSERT_EQ(slots[i], i) << relsnap_last_error();
        }
        for (int i = 0; i < SLOTS; i++) {
            pause(rng);
            relsnap_cancel(slots[i]);
        }
        for (int i = 0; i < SLOTS; i++) {
            SCOPED_TRACE("round " + std::to_string(round) + " slot " + std::to_string(i));
            int state = 0;
            ASSERT_TRUE(wait_end(slots[i], &state));
            std::string result = relsnap_result(slots[i]);
            if (state == SESSION_DONE) {
                EXPECT_EQ(result.find("{\"ok\":true,"), 0u) << result;
            } else {
                // A cancel seen between tables or rows, or by a read: the same answer.
                EXPECT_EQ(state, SESSION_CANCELLED);
                EXPECT_EQ(result, "{\"ok\":false,\"error\":\"cancelled\"}");
            }
            relsnap_free(slots[i]);
            expect_idle(slots[i]);
            check_file(out_path(i), state);
        }
    }
    resource_use after;
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
}

TEST_F(Storm, FreeAtRandomMoments) {
    std::mt19937 rng(storm_seed() + 1);
    resource_use before;
    for (int round = 0; round < 200 / SLOTS; round++) {
        for (int i = 0; i < SLOTS; i++) {
            unlink(out_path(i).c_str());
            ASSERT_EQ(relsnap_start(config(out_path(i)).c_str()), i) << relsnap_last_error();
        }
        for (int i = 0; i < SLOTS; i++) {
            SCOPED_TRACE("round " + std::to_string(round) + " slot " + std::to_string(i));
            pause(rng);
            // Whatever the moment, free cancels a running worker, waits for it and clears the
            // slot; the file is then closed, so it can be read at once.
            int state = relsnap_status(i);
            relsnap_free(i);
            expect_idle(i);
            // Seen done before the free: the whole script. Otherwise it may have finished after
            // the look or not: the whole script or nothing.
            if (state != SESSION_DONE && file_exists(out_path(i))) state = SESSION_DONE;
            check_file(out_path(i), state);
        }
    }
    resource_use after;
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
}

// The host rules: start and free exclusive against every other job call; progress of a slot
// from one thread at a time; status and cancel from anywhere.
TEST_F(Storm, SeveralHostThreads) {
    std::shared_mutex job_calls;
    std::atomic<bool> stop{false};
    std::atomic<int> generation{0};
    std::atomic<long> polls{0};
    resource_use before;

    // One poller per slot: its progress answers must be whole JSON, and within one session
    // (between two of the owner's starts or frees) the counters never go back.
    std::vector<std::thread> pollers;
    for (int slot = 0; slot < SLOTS; slot++) {
        pollers.emplace_back([&, slot] {
            int seen_gen = -1;
            long long rows = 0, bytes = 0, tables = 0;
            while (!stop.load()) {
                std::shared_lock<std::shared_mutex> lock(job_calls);
                int gen = generation.load();
                std::string p = relsnap_progress(slot);
                int st = relsnap_status(slot);
                lock.unlock();
                polls++;
                if (!json_valid(p) || st < 0 || st > SESSION_FAILED) {
                    ADD_FAILURE() << "slot " << slot << ": " << p;
                    return;
                }
                if (gen != seen_gen) {
                    seen_gen = gen;
                    rows = bytes = tables = 0;
                }
                long long r = json_number(p, "rows_written"), b = json_number(p, "bytes_written"),
                          t = json_number(p, "tables_done");
                if (r < rows || b < bytes || t < tables) {
                    ADD_FAILURE() << "slot " << slot << " went back: " << p;
                    return;
                }
                rows = r;
                bytes = b;
                tables = t;
            }
        });
    }
    // Two threads poll every slot's status and cancel at random.
    std::vector<std::thread> cancellers;
    for (int k = 0; k < 2; k++) {
        cancellers.emplace_back([&, k] {
            std::mt19937 rng(storm_seed() + 10 + uint32_t(k));
            while (!stop.load()) {
                {
                    std::shared_lock<std::shared_mutex> lock(job_calls);
                    int slot = int(rng() % SLOTS);
                    relsnap_status(slot);
                    // About one dump in two gets cancelled, at any point of its run.
                    if (rng() % 40 == 0) relsnap_cancel(slot);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            }
        });
    }

    int ended[2] = {0, 0};  // done, cancelled
    // In a function of its own, so that a failed assertion still reaches the joins below.
    auto rounds = [&] {
    for (int round = 0; round < 20; round++) {
        {
            std::unique_lock<std::shared_mutex> lock(job_calls);
            generation++;
            for (int i = 0; i < SLOTS; i++) {
                unlink(out_path(i).c_str());
                ASSERT_EQ(relsnap_start(config(out_path(i)).c_str()), i) << relsnap_last_error();
            }
        }
        for (int i = 0; i < SLOTS; i++) {
            SCOPED_TRACE("round " + std::to_string(round) + " slot " + std::to_string(i));
            auto until = std::chrono::steady_clock::now() + DEADLINE;
            int st;
            while ((st = relsnap_status(i)) == SESSION_STARTING || st == SESSION_DUMPING) {
                ASSERT_LT(std::chrono::steady_clock::now(), until) << "slot " << i << " hangs";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::string result = relsnap_result(i);
            ended[st == SESSION_DONE ? 0 : 1]++;
            if (st == SESSION_DONE) {
                EXPECT_EQ(result.find("{\"ok\":true,"), 0u) << result;
            } else {
                EXPECT_EQ(st, SESSION_CANCELLED);
                EXPECT_EQ(result, "{\"ok\":false,\"error\":\"cancelled\"}") << st;
            }
        }
        std::unique_lock<std::shared_mutex> lock(job_calls);
        generation++;
        for (int i = 0; i < SLOTS; i++) {
            int state = relsnap_status(i);
            relsnap_free(i);
            check_file(out_path(i), state);
        }
    }
    };
    rounds();
    stop = true;
    for (std::thread &t : pollers) t.join();
    for (std::thread &t : cancellers) t.join();
    EXPECT_GT(polls.load(), 0);
    std::cout << ended[0] << " dumps done, " << ended[1] << " cancelled, " << polls.load()
              << " progress polls\n";
    for (int i = 0; i < SLOTS; i++) expect_idle(i);
    resource_use after;
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
}
