// Dumps read by several connections (jobs > 1) against the real server: the script is byte for
// byte the one jobs 1 writes, with tables cut into many small ctid chunks, whatever the batch
// size, empty pages or columns, and with pieces spilled while the output waits; rows that change
// during the run are seen as of the snapshot; compressed runs read back as that script; cancel,
// free, a lost connection (a worker's or the main one's) and a locked-out worker end the run at
// once and leave no file, temporary file or connection behind; workers the server turns away are
// done without. The data stay small: this program also runs under TSan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "compressed_file.h"
#include "dump_run.h"
#include "json_check.h"
#include "pg_client.h"
#include "relsnap.h"
#include "resource_use.h"
#include "roundtrip_compare.h"
#include "test_server.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The promised second for cancel and free, with room for a loaded machine and the sanitizers.
constexpr double k_stop_seconds = 1.5;
// A run that outlives a lost connection or a refused lock by this much is taken as hung.
constexpr auto k_fail_bound = std::chrono::seconds(10);

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A database of the test's own (CTest runs the tests of this program side by side).
struct database {
    std::string name;
    explicit database(const std::string &tag)
        : name("par_" + tag + "_" + std::to_string(getpid())) {
        test_create_database(name);
    }
    ~database() { test_drop_database(name); }
};

// Tables that make a dump's rows fall into many chunks of 4 or 16 pages in every awkward way:
// a narrow table of hundreds of pages; text, NULLs and bytea past the writer's 1 MiB buffer;
// emptied pages in the middle (vacuumed) and at the end (dead rows); tables of exactly 4, 5,
// 8 and 9 pages (one row per page); a table without columns; an empty one; one whose INSERTs
// name their columns and override the identity; several small ones.
void load_fixture(const std::string &db) {
    std::string sql =
        "CREATE TABLE narrow (id serial PRIMARY KEY);"
        "INSERT INTO narrow SELECT FROM generate_series(1, 30000);"
        "CREATE TABLE texty (id int, note text, raw bytea, maybe int);"
        "INSERT INTO texty SELECT g, repeat(md5(g::text), 3) || ' it''s ' || g,"
        " decode(md5(g::text), 'hex'), CASE WHEN g % 3 = 0 THEN NULL ELSE g END"
        " FROM generate_series(1, 8000) g;"
        "CREATE TABLE holes (id int, pad text) WITH (autovacuum_enabled = off);"
        "INSERT INTO holes SELECT g, md5(g::text) FROM generate_series(1, 20000) g;"
        "DELETE FROM holes WHERE id BETWEEN 4000 AND 16000;"
        "CREATE TABLE nocols ();"
        "INSERT INTO nocols SELECT FROM generate_series(1, 2000);"
        "CREATE TABLE empty_one (id int, v text);"
        "CREATE TABLE headed (a int, twice int GENERATED ALWAYS AS (a * 2) STORED,"
        " id int GENERATED ALWAYS AS IDENTITY);"
        "INSERT INTO headed (a) SELECT g FROM generate_series(1, 5000) g;";
    for (int pages : {4, 5, 8, 9})
        sql += "CREATE TABLE edge" + std::to_string(pages) +
               " (id int, pad text) WITH (fillfactor = 10, autovacuum_enabled = off);"
               "INSERT INTO edge" + std::to_string(pages) + " SELECT g, repeat(chr(64 + g), 1000)"
               " FROM generate_series(1, " + std::to_string(pages) + ") g;";
    for (char c = 'a'; c <= 'e'; c++)
        sql += std::string("CREATE TABLE small_") + c + " (k text PRIMARY KEY, n int);"
               "INSERT INTO small_" + c + " VALUES ('" + c + "1', 1), ('" + c + "2', NULL);";
    ASSERT_EQ(test_psql(db, sql), 0);
    ASSERT_EQ(test_psql(db, "VACUUM holes"), 0);
    // Dead rows at the end, left in place: the last chunk reads only pages of dead rows.
    ASSERT_EQ(test_psql(db, "DELETE FROM holes WHERE id > 19000"), 0);
    ASSERT_EQ(test_psql_output(db, "SELECT string_agg((pg_relation_size(c) / 8192)::text, ',' "
                                   "ORDER BY c) FROM unnest(array['edge4','edge5','edge8',"
                                   "'edge9']::regclass[]) c"),
              "4,5,8,9\n");
}

std::string config_for(const std::string &db, const std::string &out, const std::string &extra) {
    return test_config_super(db, "\"out_path\":" + json_str(out) + (extra.empty() ? "" : ",") +
                                     extra);
}

std::string parallel(int jobs, int chunk_pages) {
    return "\"jobs\":" + std::to_string(jobs) + ",\"chunk_pages\":" + std::to_string(chunk_pages);
}

// Runs a dump to its end while watching its progress: every answer whole JSON, no counter going
// back, never more tables done than there are.
dump_outcome run_watched(const std::string &config) {
    dump_outcome o;
    o.slot = relsnap_start(config.c_str());
    if (o.slot < 0) {
        o.start_error = relsnap_last_error();
        return o;
    }
    long long rows = 0, bytes = 0, done = 0;
    for (;;) {
        int st = relsnap_status(o.slot);
        std::string p = relsnap_progress(o.slot);
        EXPECT_TRUE(json_valid(p)) << p;
        long long r = json_number(p, "rows_written"), b = json_number(p, "bytes_written"),
                  t = json_number(p, "tables_done");
        EXPECT_TRUE(r >= rows && b >= bytes && t >= done) << "went back: " << p;
        EXPECT_LE(t, json_number(p, "tables_total")) << p;
        rows = r;
        bytes = b;
        done = t;
        if (st != SESSION_STARTING && st != SESSION_DUMPING) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    o.state = relsnap_status(o.slot);
    o.result = relsnap_result(o.slot);
    o.progress = relsnap_progress(o.slot);
    relsnap_free(o.slot);
    return o;
}

// Terms for pg_locks, which shows the locks of every database.
const std::string k_this_database =
    "l.database = (SELECT oid FROM pg_database WHERE datname = current_database())";

// The client backends of the database other than the one asking and the tests' own named psql
// sessions: what is left of a run's connections.
const char k_run_backends[] =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
    "backend_type = 'client backend' AND pid <> pg_backend_pid() AND "
    "application_name NOT LIKE 'par_test_%'";

// True once the server shows none of them (it may take a moment to see a socket close).
bool no_run_backends(const std::string &db) {
    auto t0 = clock_type::now();
    do {
        if (test_psql_output(db, k_run_backends) == "0\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (seconds_since(t0) < 3.0);
    return false;
}

// Holds sequence s of db in a session of its own, so that a run stops in its catalog read, on
// the sequence's position, until the holder ends. False when the lock was not seen taken.
bool hold_sequence(background_psql &holder, const std::string &db) {
    holder.start(db, "BEGIN; ALTER SEQUENCE s RENAME TO s_held; SELECT pg_sleep(600)",
                 "par_test_holder_" + db);
    return await_output(db,
                        "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                        "WHERE c.relname = 's' AND l.granted AND l.mode = 'AccessExclusiveLock' "
                        "AND " + k_this_database,
                        "1");
}

// Whether a run on db is seen waiting for the held sequence.
bool run_waits_on_sequence(const std::string &db) {
    return await_output(db,
                        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                        "AND wait_event_type = 'Lock' AND query LIKE '%pg_sequence_last_value%'",
                        "1");
}

// The result's "jobs": the connections that read rows. A run that asked for one connection
// may leave the member out.
long long readers(const std::string &result, int asked) {
    long long n = json_number(result, "jobs");
    return n == -1 && asked == 1 ? 1 : n;
}

struct script_case {
    int jobs, chunk_pages, rows_per_insert;
    const char *parts;  // more members of the document: which parts, which tables
};

std::ostream &operator<<(std::ostream &os, const script_case &c) {
    return os << "jobs " << c.jobs << ", chunk_pages " << c.chunk_pages << ", rows_per_insert "
              << c.rows_per_insert << " " << c.parts;
}

}  // namespace

// Every case against the jobs 1 script of the same parts and batch size: the same bytes, the
// same counts in the result and the last progress, and the connections asked for reading.
TEST(ParallelScript, SameBytesAsOneConnection) {
    database db("script");
    load_fixture(db.name);
    scratch_dir dir;
    const std::string out = dir / "out.sql";
    const char *all = "\"include_schema\":true";
    const char *data_only = "\"include_schema\":false";
    const char *schema_only = "\"include_data\":false";
    const char *given =
        "\"tables\":[\"texty\",\"edge9\",\"narrow\",\"headed\"],\"include_drop\":true";
    const char *quiet = "\"include_schema\":false,\"disable_triggers\":true";
    const char *clean = "\"include_drop\":true";
    const script_case cases[] = {
        {1, 4, 100, all},          // chunk_pages alone changes nothing
        {2, 4, 7, all},            // batches of 7 run across every chunk's end
        {3, 16, 100, all},
        {8, 4, 1, all},            // a statement per row
        {3, 4, 4, all},            // batches that end where a chunk of 4 one-row pages ends
        {8, 16, 7, all},
        {3, 4, 100, data_only},
        {8, 4, 7, data_only},
        {2, 1024, 100, all},       // no table past one chunk: whole tables per worker
        {8, 4, 100, schema_only},  // nothing for the workers to read
        {3, 4, 7, given},          // the given order, not the names'
        {4, 4, 7, quiet},          // each table's rows between its trigger switches
        {4, 16, 100, clean},       // the drops before everything
    };
    std::map<std::string, dump_outcome> refs;
    std::map<std::string, std::string> ref_scripts;
    for (const script_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c);
        const std::string what =
            "\"rows_per_insert\":" + std::to_string(c.rows_per_insert) + "," + c.parts;
        if (!refs.count(what)) {
            dump_outcome r = run_dump(config_for(db.name, out, what));
            ASSERT_EQ(r.state, SESSION_DONE) << r.result;
            EXPECT_EQ(readers(r.result, 1), 1) << r.result;
            refs[what] = r;
            ref_scripts[what] = read_file(out);
            unlink(out.c_str());
        }
        const dump_outcome &ref = refs[what];
        const std::string &script = ref_scripts[what];

        dump_outcome o = run_watched(config_for(db.name, out, what + "," +
                                                                  parallel(c.jobs, c.chunk_pages)));
        ASSERT_EQ(o.state, SESSION_DONE) << o.result;
        const std::string got = read_file(out);
        unlink(out.c_str());
        if (got != script) {
            size_t at = 0;
            while (at < got.size() && at < script.size() && got[at] == script[at]) at++;
            size_t from = at < 200 ? 0 : at - 200;
            ADD_FAILURE() << got.size() << " bytes against " << script.size()
                          << ", first difference at byte " << at << ":\n--- jobs 1:\n"
                          << script.substr(from, 400) << "\n--- this run:\n"
                          << got.substr(from, 400);
        }
        for (const char *key_name : {"tables", "rows", "bytes"})
            EXPECT_EQ(json_number(o.result, key_name), json_number(ref.result, key_name))
                << key_name << ": " << o.result;
        if (c.parts != schema_only) {
            EXPECT_EQ(readers(o.result, c.jobs), c.jobs) << o.result;
        }
        EXPECT_EQ(json_number(o.progress, "rows_written"), json_number(ref.result, "rows"));
        EXPECT_EQ(json_number(o.progress, "bytes_written"), (long long)script.size());
        EXPECT_EQ(json_number(o.progress, "tables_done"), json_number(o.progress, "tables_total"))
            << o.progress;
        EXPECT_TRUE(folder_entries(dir.path).empty());
    }
    EXPECT_TRUE(no_run_backends(db.name));
}

// The text after key (a quoted name, up to its closing quote, or a number) in the entry that
// starts at at.
std::string member_text(const std::string &entry, const std::string &key) {
    const size_t at = entry.find("\"" + key + "\":");
    if (at == std::string::npos) return "(none)";
    const size_t from = at + key.size() + 3;
    if (entry[from] == '"') return entry.substr(from + 1, entry.find('"', from + 1) - from - 1);
    return entry.substr(from, entry.find_first_of(",}", from) - from);
}

// The progress answer names each table as it finishes, with its own rows and its number, in the
// script's order, whatever the number of connections and however the tables are cut; every
// answer along the way agrees with the ones before it.
TEST(ParallelProgress, FinishedTablesComeInTheScriptsOrderWithTheirRows) {
    database db("finished");
    load_fixture(db.name);
    // Each table's own rows, as the server counts them: "name=rows" lines.
    const std::string counting = test_psql_output(
        db.name, "SELECT string_agg(format('SELECT %L || ''='' || count(*) FROM public.%I', "
                 "relname, relname), ' UNION ALL ') FROM pg_class WHERE relkind = 'r' AND "
                 "relnamespace = 'public'::regnamespace");
    std::map<std::string, std::string> rows_of;
    std::istringstream counts(test_psql_output(db.name, counting));
    for (std::string line; std::getline(counts, line);)
        if (size_t eq = line.find('='); eq != std::string::npos)
            rows_of[line.substr(0, eq)] = line.substr(eq + 1);
    // Fewer than the answer keeps at once: every answer lists every table finished so far.
    ASSERT_EQ(rows_of.size(), 15u) << counting;
    scratch_dir dir;
    const std::string out = dir / "out.sql";
    struct run_case {
        int jobs, chunk_pages;
    } cases[] = {{1, 4}, {3, 4}, {8, 16}};
    for (const run_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "jobs " << c.jobs << ", chunk_pages " << c.chunk_pages);
        const int slot =
            relsnap_start(config_for(db.name, out, parallel(c.jobs, c.chunk_pages)).c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        std::map<long long, std::string> seen;  // number -> "schema.table=rows"
        for (bool last = false; !last;) {
            last = relsnap_status(slot) >= SESSION_DONE;
            const std::string p = relsnap_progress(slot);
            long long previous = 0;
            for (size_t at = 0; (at = p.find("{\"number\":", at)) != std::string::npos; at++) {
                const std::string entry = p.substr(at, p.find('}', at) - at + 1);
                const long long number = atoll(member_text(entry, "number").c_str());
                // From the first on: the list holds every table finished so far.
                EXPECT_EQ(number, previous + 1) << "not in order: " << p;
                previous = number;
                const std::string text = member_text(entry, "schema") + "." +
                                         member_text(entry, "table") + "=" +
                                         member_text(entry, "rows");
                EXPECT_EQ(seen.emplace(number, text).first->second, text) << p;
                EXPECT_LE(number, json_number(p, "tables_done")) << p;
            }
            if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(relsnap_status(slot), SESSION_DONE) << relsnap_result(slot);
        relsnap_free(slot);
        const std::string script = read_file(out);
        unlink(out.c_str());
        // The tables in the order the script defines them.
        std::vector<std::string> expected;
        const std::string created = "\nCREATE TABLE \"";
        for (size_t at = 0; (at = script.find(created, at)) != std::string::npos; at++) {
            const size_t from = at + created.size();
            const std::string name = script.substr(from, script.find('"', from) - from);
            expected.push_back("public." + name + "=" + rows_of[name]);
        }
        ASSERT_EQ(expected.size(), rows_of.size()) << script.substr(0, 2000);
        std::vector<std::string> got;
        for (long long n = 1; n <= (long long)expected.size(); n++)
            got.push_back(seen.count(n) ? seen[n] : "(missing)");
        EXPECT_EQ(got, expected);
        EXPECT_EQ(seen.size(), expected.size());
    }
}

// The catalog read ahead in parts by ranges of relation OIDs (four, eight for the columns and
// indexes) and the sizes in four parts by the list of tables: sixteen relations made in four
// groups of four, so that each part holds whole groups' objects. The first group has keys,
// foreign keys, checks, a serial, an identity and an index; the second nothing but columns (its
// constraint, index and sequence parts are empty); the third a key, a foreign key, an index, a
// comment and a view; the fourth serials, a unique key and a table never analysed. A domain's
// check comes in the constraints' own last part, and a sequence made before every table in the
// first. Every number of jobs writes the jobs 1 script and estimates the same size.
TEST(ParallelScript, CatalogReadInPartsAsInOne) {
    database db("parts");
    ASSERT_EQ(test_psql(db.name,
                        "CREATE SEQUENCE early START 5; SELECT nextval('early');"
                        "CREATE DOMAIN positive AS integer CHECK (VALUE > 0);"
                        "CREATE TABLE a1 (id serial PRIMARY KEY, n positive, note text "
                        " CHECK (note <> ''));"
                        "CREATE TABLE a2 (id int PRIMARY KEY, a1 int REFERENCES a1, u text UNIQUE);"
                        "CREATE TABLE a3 (id bigserial, v text); CREATE INDEX a3_v ON a3 (v);"
                        "CREATE TABLE a4 (id int GENERATED ALWAYS AS IDENTITY, w int);"
                        "CREATE TABLE b1 (x int); CREATE TABLE b2 (x text); CREATE TABLE b3 ();"
                        "CREATE TABLE b4 (y numeric DEFAULT 1.5);"
                        "CREATE TABLE c1 (k text PRIMARY KEY);"
                        "CREATE TABLE c2 (k text REFERENCES c1, z int DEFAULT nextval('early'));"
                        "CREATE TABLE c3 (m int); CREATE INDEX c3_m ON c3 (m) WHERE m > 2;"
                        "COMMENT ON TABLE c3 IS 'third';"
                        "CREATE VIEW c4 AS SELECT k FROM c1;"
                        "CREATE TABLE d1 (id serial, t text UNIQUE);"
                        "CREATE TABLE d2 (id smallserial PRIMARY KEY);"
                        "CREATE TABLE d3 (id int, CHECK (id > 0)); CREATE TABLE d4 (r int);"
                        // The server's own ANALYZE would change the estimates between runs.
                        "DO $$DECLARE t regclass; BEGIN FOR t IN SELECT oid FROM pg_class "
                        " WHERE relnamespace = 'public'::regnamespace AND relkind = 'r' LOOP "
                        " EXECUTE format('ALTER TABLE %s SET (autovacuum_enabled = off)', t);"
                        " END LOOP; END$$;"
                        "INSERT INTO a1 (n, note) SELECT g, 'n' || g FROM generate_series(1, 50) g;"
                        "INSERT INTO a2 SELECT g, g, 'u' || g FROM generate_series(1, 30) g;"
                        "INSERT INTO a4 (w) VALUES (1), (2); INSERT INTO b3 DEFAULT VALUES;"
                        "INSERT INTO c1 VALUES ('x'), ('y'); INSERT INTO c2 VALUES ('x');"
                        "INSERT INTO d1 (t) SELECT md5(g::text) FROM generate_series(1, 400) g;"
                        "INSERT INTO d4 SELECT g FROM generate_series(1, 3000) g;"
                        "ANALYZE a1, a2, a4, b3, c1, c2, d1;"),
              0);
    scratch_dir dir;
    const std::string out = dir / "out.sql";
    dump_outcome ref = run_dump(config_for(db.name, out, ""));
    ASSERT_EQ(ref.state, SESSION_DONE) << ref.result;
    const std::string script = read_file(out);
    unlink(out.c_str());
    for (const char *made : {"positive_check", "a2_a1_fkey", "c2_k_fkey", "d3_id_check", "a3_v", "c3_m",
                             "'third'", "setval('early', 6", "d2_id_seq", "ALWAYS AS IDENTITY"})
        EXPECT_NE(script.find(made), std::string::npos) << made;
    for (int jobs : {2, 4, 8}) {
        SCOPED_TRACE(jobs);
        dump_outcome o = run_watched(config_for(db.name, out, parallel(jobs, 4)));
        ASSERT_EQ(o.state, SESSION_DONE) << o.result;
        EXPECT_TRUE(read_file(out) == script) << "not the jobs 1 script";
        unlink(out.c_str());
        for (const char *estimate : {"rows_estimate", "bytes_estimate"})
            EXPECT_EQ(json_number(o.progress, estimate), json_number(ref.progress, estimate))
                << estimate << ": " << o.progress;
    }
    EXPECT_TRUE(no_run_backends(db.name));
}

// The spill files: the pieces of readers behind the one the writer waits on. The script goes to
// a pipe that is not read until the readers have had time to get far ahead, so that their
// pieces must spill (the test sees the files open while it waits); the script that then comes
// out is the jobs 1 script, and no spill file outlives the run.
TEST(ParallelScript, PiecesSpilledWhileTheOutputWaitsComeOutInOrder) {
    database db("spill");
    load_fixture(db.name);
    scratch_dir dir;
    const std::string what = "\"rows_per_insert\":1,\"include_schema\":false";
    const std::string ref_out = dir / "ref.sql";
    dump_outcome r = run_dump(config_for(db.name, ref_out, what));
    ASSERT_EQ(r.state, SESSION_DONE) << r.result;
    const std::string script = read_file(ref_out);
    unlink(ref_out.c_str());

    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A direct output's readers spill into TMPDIR: here, where the test can tell their files.
    const char *was = getenv("TMPDIR");
    const std::string tmpdir_before = was ? was : "";
    setenv("TMPDIR", dir.path.c_str(), 1);
    auto spill_files = [&dir] {
        int n = 0;
        for (const std::string &fd : folder_entries("/proc/self/fd")) {
            char target[PATH_MAX];
            ssize_t len = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
            if (len <= 0) continue;
            target[len] = '\0';
            n += std::string(target).rfind(dir.path + "/", 0) == 0 && !strstr(target, "pipe");
        }
        return n;
    };
    int slot = relsnap_start(config_for(db.name, fifo, what + "," + parallel(4, 4)).c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    int fd = open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Nothing is read until the readers have read every row (or the bound has passed): all
    // but the first table's are then waiting, most of them spilled.
    const long long rows = json_number(r.result, "rows");
    auto t0 = clock_type::now();
    while (json_number(relsnap_progress(slot), "rows_written") < rows &&
           seconds_since(t0) < 10.0 &&
           (relsnap_status(slot) == SESSION_STARTING || relsnap_status(slot) == SESSION_DUMPING))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(spill_files(), 0) << "no reader spilled";
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(fd);
    while (relsnap_status(slot) == SESSION_STARTING || relsnap_status(slot) == SESSION_DUMPING)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(relsnap_status(slot), SESSION_DONE) << relsnap_result(slot);
    relsnap_free(slot);
    if (was)
        setenv("TMPDIR", tmpdir_before.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_TRUE(got == script) << got.size() << " bytes against " << script.size();
    EXPECT_EQ(spill_files(), 0);
    EXPECT_EQ(folder_entries(dir.path), std::vector<std::string>{"pipe"});
    EXPECT_TRUE(no_run_backends(db.name));
}

// Rows inserted into one table and updated in another (each UPDATE puts the new row on another
// page) after the run opened its snapshot: the script holds exactly the rows as they were then,
// each once, with its old values. The run is held in its catalog read (on a sequence that
// another session holds) until a first burst of changes is committed, which adds as many pages
// again and moves every row; the changes go on while the workers read.
TEST(ParallelScript, RowsAsOfTheSnapshotWhileTheyChange) {
    database src("changing"), dst("changing_dst");
    ASSERT_EQ(test_psql(src.name,
                        "CREATE SEQUENCE s;"
                        "CREATE TABLE grow (id int DEFAULT nextval('s'), v text);"
                        "INSERT INTO grow SELECT g, md5(g::text) FROM generate_series(1, 20000) g;"
                        "CREATE TABLE upd (id int PRIMARY KEY, v int NOT NULL);"
                        "INSERT INTO upd SELECT g, 0 FROM generate_series(1, 20000) g"),
              0);
    const std::string grow_digest =
        "SELECT count(*) || ':' || md5(string_agg(id || '=' || v, ',' ORDER BY id)) FROM grow";
    const std::string upd_digest =
        "SELECT count(*) || ':' || count(DISTINCT id) || ':' || sum(v) || ':' || "
        "md5(string_agg(id || '=' || v, ',' ORDER BY id)) FROM upd";
    const std::string grow_before = test_psql_output(src.name, grow_digest);
    const std::string upd_before = test_psql_output(src.name, upd_digest);
    ASSERT_EQ(upd_before.substr(0, 14), "20000:20000:0:") << upd_before;

    background_psql holder, changer;
    ASSERT_TRUE(hold_sequence(holder, src.name)) << "the sequence is not held";
    scratch_dir dir;
    const std::string out = dir / "out.sql";
    int slot = relsnap_start(config_for(src.name, out, parallel(4, 4)).c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    ASSERT_TRUE(run_waits_on_sequence(src.name))
        << "the run does not wait on the sequence: " << relsnap_result(slot);
    EXPECT_EQ(relsnap_status(slot), SESSION_DUMPING);
    changer.start(src.name,
                  "DO $$ BEGIN "
                  "INSERT INTO grow SELECT g, 'new' FROM generate_series(100001, 120000) g;"
                  "UPDATE upd SET v = v + 1; COMMIT;"
                  "FOR i IN 1..5000 LOOP "
                  "INSERT INTO grow SELECT 200000 + i * 10 + g, 'new' FROM generate_series(0, 9) g;"
                  "UPDATE upd SET v = v + 1 WHERE id % 100 = i % 100; COMMIT; END LOOP; END $$",
                  "par_test_changer_" + src.name);
    ASSERT_TRUE(await_output(src.name, "SELECT count(*) >= 40000 FROM grow", "t"))
        << "the first changes were not committed";
    holder.end();
    const int state = dump_wait(slot);
    const std::string result = relsnap_result(slot);
    relsnap_free(slot);
    std::cout << "rows after the run: " << test_psql_output(src.name, "SELECT count(*) FROM grow");
    changer.end();
    ASSERT_EQ(state, SESSION_DONE) << result;
    EXPECT_EQ(json_number(result, "rows"), 40000) << result;
    EXPECT_EQ(json_number(result, "jobs"), 4) << result;

    ASSERT_EQ(test_psql_file(dst.name, out), 0);
    EXPECT_EQ(test_psql_output(dst.name, grow_digest), grow_before);
    EXPECT_EQ(test_psql_output(dst.name, upd_digest), upd_before);
}

namespace {

struct method_case {
    const char *compression;
    const char *decompress;  // the command that reads the file back
};

void PrintTo(const method_case &c, std::ostream *os) { *os << c.compression; }

class ParallelCompressed : public ::testing::TestWithParam<method_case> {};

}  // namespace

// jobs 4 compressed: the file is whole members or frames of at most 1 MiB of script each, its
// stream is the uncompressed jobs 1 script, and psql restores it to the same tables.
TEST_P(ParallelCompressed, ReadsBackAsTheOneConnectionScriptAndRestores) {
    const method_case &c = GetParam();
    database src(std::string("packed_") + c.compression),
        dst(std::string("packed_dst_") + c.compression);
    load_fixture(src.name);
    scratch_dir dir;
    const std::string plain_path = dir / "plain.sql", packed_path = dir / "dump.packed";
    dump_outcome plain = run_dump(config_for(src.name, plain_path, ""));
    ASSERT_EQ(plain.state, SESSION_DONE) << plain.result;
    dump_outcome packed = run_watched(config_for(
        src.name, packed_path,
        parallel(4, 4) + ",\"compression\":" + json_str(c.compression)));
    ASSERT_EQ(packed.state, SESSION_DONE) << packed.result;
    const std::string script = read_file(plain_path), file = read_file(packed_path);
    ASSERT_GT(script.size(), size_t(1) << 20);

    int status = -1;
    const std::string unpacked =
        command_output(std::string(c.decompress) + " " + packed_path, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(unpacked == script) << unpacked.size() << " bytes against " << script.size();
    std::vector<std::string> members;
    ASSERT_TRUE(c.compression[0] == 'g' ? gzip_members(file, &members)
                                        : zstd_frames(file, &members));
    EXPECT_GE(members.size(), 2u);
    for (const std::string &m : members) EXPECT_LE(m.size(), size_t(1) << 20);
    EXPECT_EQ(json_number(packed.result, "bytes"), (long long)script.size()) << packed.result;
    EXPECT_EQ(json_number(packed.result, "compressed_bytes"), (long long)file.size())
        << packed.result;
    EXPECT_EQ(json_number(packed.result, "jobs"), 4) << packed.result;

    ASSERT_EQ(system((std::string(c.decompress) + " " + packed_path + " | " +
                      psql_command(dst.name) + " >/dev/null")
                         .c_str()),
              0);
    db_comparison cmp = compare_public_tables(src.name, dst.name);
    for (const auto &fault : cmp.faults) ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(methods, ParallelCompressed,
                         ::testing::Values(method_case{"gzip", "gzip -dc"},
                                           method_case{"zstd", "zstd -dc"}),
                         [](const ::testing::TestParamInfo<method_case> &p) {
                             return std::string(p.param.compression);
                         });

// Cancels and frees at random moments of runs of four workers (fixed seed): each ends within
// the promised second, cancelled or done, and leaves either the whole script or nothing in its
// folder, no connection on the server, and no thread or descriptor in the process.
TEST(ParallelStop, CancelAndFreeAtRandomMoments) {
    database db("stop");
    load_fixture(db.name);
    scratch_dir dir;
    const std::string out = dir / "out.sql", config = config_for(db.name, out, parallel(4, 4));
    auto t0 = clock_type::now();
    dump_outcome ref = run_dump(config);
    const long run_us = long(seconds_since(t0) * 1e6);
    ASSERT_EQ(ref.state, SESSION_DONE) << ref.result;
    const std::string script = read_file(out);
    unlink(out.c_str());
    std::mt19937 rng(20260311u);
    std::cout << "one run " << run_us << " us\n";
    resource_use before;
    for (int round = 0; round < 12; round++) {
        const bool by_free = round % 2 == 1;
        SCOPED_TRACE(::testing::Message() << "round " << round << (by_free ? " free" : " cancel"));
        int slot = relsnap_start(config.c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<long>(0, run_us)(rng)));
        int state = relsnap_status(slot);
        auto stop = clock_type::now();
        if (by_free) {
            relsnap_free(slot);
            EXPECT_LT(seconds_since(stop), k_stop_seconds);
        } else {
            relsnap_cancel(slot);
            while ((state = relsnap_status(slot)) == SESSION_STARTING || state == SESSION_DUMPING) {
                if (seconds_since(stop) > 30) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_LT(seconds_since(stop), k_stop_seconds);
            const std::string result = relsnap_result(slot);
            // A cancel met inside a read ends the run as failed, with the same answer.
            if (state == SESSION_DONE) {
                EXPECT_EQ(result.find("{\"ok\":true,"), 0u) << result;
            } else {
                EXPECT_EQ(result, "{\"ok\":false,\"error\":\"cancelled\"}") << state;
            }
            relsnap_free(slot);
        }
        // Done before the stop, or (a free) finished after the look: the whole script alone.
        if (file_exists(out)) {
            EXPECT_TRUE(state == SESSION_DONE || by_free) << state;
            EXPECT_TRUE(read_file(out) == script);
            unlink(out.c_str());
        } else {
            EXPECT_NE(state, SESSION_DONE);
        }
        EXPECT_TRUE(folder_entries(dir.path).empty());
        EXPECT_TRUE(no_run_backends(db.name));
    }
    resource_use after;
    EXPECT_EQ(after.fds, before.fds);
    EXPECT_EQ(after.threads, before.threads);
}

namespace {

struct lost_case {
    const char *who;
    const char *backend;  // the terms that pick its backend among the database's others
    bool after_rows;      // ended once rows are written, rather than at its first sight
};

}  // namespace

// A backend of the run ended from outside while the workers read a table in chunks: a worker's,
// or the main connection's (the first to connect), which holds the run's table locks and must
// not be lost unseen. Either fails the run with a text, within a few seconds, leaves the
// earlier file as it was, and closes the run's other connections.
TEST(ParallelStop, LostConnectionFailsTheRun) {
    database db("lost");
    ASSERT_EQ(test_psql(db.name, "CREATE TABLE big AS SELECT g AS id, md5(g::text) AS m FROM "
                                 "generate_series(1, 100000) g"),
              0);
    const test_server_facts &t = test_server();
    pg_conn observer{};
    ASSERT_EQ(pg_connect(&observer, t.host.c_str(), t.port, t.superuser.c_str(), "",
                         db.name.c_str()),
              0)
        << observer.error;
    char set[16];
    pg_query_single(&observer, "SELECT set_config('application_name', 'par_test_observer', false)",
                    set, sizeof set);
    scratch_dir dir;
    const std::string out = dir / "out.sql";
    // A chunk's query names its first page; the main connection's queries never do.
    const lost_case cases[] = {
        {"worker", "AND query LIKE '%ctid >= ''(%' LIMIT 1", false},
        {"main", "ORDER BY backend_start LIMIT 1", true},
    };
    for (const lost_case &c : cases) {
        SCOPED_TRACE(c.who);
        write_file(out, "earlier\n");
        int slot = relsnap_start(config_for(db.name, out, parallel(4, 4)).c_str());
        ASSERT_GE(slot, 0) << relsnap_last_error();
        const std::string kill = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                 "datname = current_database() AND backend_type = 'client "
                                 "backend' AND pid <> pg_backend_pid() AND application_name "
                                 "NOT LIKE 'par_test_%' " + std::string(c.backend);
        char killed[16] = "";
        long long rows_then = -1;
        while (relsnap_status(slot) <= SESSION_DUMPING) {
            rows_then = json_number(relsnap_progress(slot), "rows_written");
            if ((!c.after_rows || rows_then > 0) &&
                pg_query_single(&observer, kill.c_str(), killed, sizeof killed) == 0)
                break;
        }
        auto t0 = clock_type::now();
        EXPECT_STREQ(killed, "t") << "ended before its backend was: " << relsnap_result(slot);
        std::cout << c.who << " ended after " << rows_then << " of 100000 rows\n";
        while (relsnap_status(slot) <= SESSION_DUMPING && clock_type::now() - t0 < k_fail_bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int state = relsnap_status(slot);
        const std::string result = relsnap_result(slot);
        relsnap_free(slot);
        EXPECT_EQ(state, SESSION_FAILED) << result;
        EXPECT_EQ(result.find("{\"ok\":false,\"error\":\""), 0u) << result;
        EXPECT_EQ(result.find("\"error\":\"\""), std::string::npos) << result;
        EXPECT_EQ(result.find("\"error\":\"cancelled\""), std::string::npos) << result;
        EXPECT_TRUE(read_file(out) == "earlier\n");
        EXPECT_EQ(folder_entries(dir.path), std::vector<std::string>{"out.sql"});
        EXPECT_TRUE(no_run_backends(db.name));
    }
    pg_close(&observer);
}

namespace {

struct room_case {
    const char *what;
    bool limited;  // a role of its own that may hold two connections; else the SCRAM role
    int jobs;
};

}  // namespace

// Workers that the server turns away (a role's CONNECTION LIMIT) are done without: the run
// ends done with the jobs 1 script and says how many connections read. Where there is room,
// every worker asked for reads, also one that logs in with a password.
TEST(ParallelConnections, WorkersTheServerRefusesAreDoneWithout) {
    const test_server_facts &t = test_server();
    const std::string limited = "par_test_limited_" + std::to_string(getpid());
    ASSERT_EQ(test_psql("postgres", "DROP ROLE IF EXISTS " + limited + "; CREATE ROLE " +
                                        limited + " LOGIN CONNECTION LIMIT 2"),
              0);
    {
        database db("room");
        load_fixture(db.name);
        ASSERT_EQ(test_psql(db.name, "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + limited +
                                         ", " + t.scram_user + "; GRANT SELECT ON ALL SEQUENCES "
                                         "IN SCHEMA public TO " + limited + ", " + t.scram_user),
                  0);
        scratch_dir dir;
        const std::string out = dir / "out.sql";
        for (const room_case &c : {room_case{"connection limit 2", true, 8},
                                   room_case{"password login", false, 4}}) {
            SCOPED_TRACE(c.what);
            const std::string user = c.limited ? limited : t.scram_user;
            const std::string password = c.limited ? "" : t.scram_secret;
            const std::string members = "\"out_path\":" + json_str(out);
            dump_outcome ref = run_dump(test_config(user, password, db.name, members));
            ASSERT_EQ(ref.state, SESSION_DONE) << ref.result;
            const std::string script = read_file(out);
            unlink(out.c_str());
            dump_outcome o = run_watched(
                test_config(user, password, db.name, members + "," + parallel(c.jobs, 4)));
            ASSERT_EQ(o.state, SESSION_DONE) << o.result;
            EXPECT_TRUE(read_file(out) == script);
            unlink(out.c_str());
            const long long jobs = json_number(o.result, "jobs");
            if (c.limited) {
                EXPECT_GE(jobs, 1) << o.result;
                EXPECT_LT(jobs, c.jobs) << o.result;
            } else {
                EXPECT_EQ(jobs, c.jobs) << o.result;
            }
        }
        EXPECT_TRUE(no_run_backends(db.name));
    }
    test_psql("postgres", "DROP ROLE IF EXISTS " + limited);
}

// A session that asks for ACCESS EXCLUSIVE on a table while the run holds its lock on it queues
// behind the run; a worker's own lock on that table would queue behind the request, and the
// run would wait on itself. The run is held (its catalog read waits on a sequence that another
// session holds) until the request is queued; then it must end within a bound: failed with the
// server's text when a worker cannot lock the table. The request is granted once the run ends.
TEST(ParallelLocks, AWorkerThatCannotLockFailsTheRun) {
    database db("locks");
    ASSERT_EQ(test_psql(db.name, "CREATE SEQUENCE s; CREATE TABLE a_big (id int DEFAULT "
                                 "nextval('s'), m text); INSERT INTO a_big SELECT g, md5(g::text) "
                                 "FROM generate_series(1, 20000) g;"
                                 "CREATE TABLE z_late (x int); INSERT INTO z_late VALUES (1), (2)"),
              0);
    scratch_dir dir;
    const std::string out = dir / "out.sql";
    write_file(out, "earlier\n");
    background_psql holder, locker;
    ASSERT_TRUE(hold_sequence(holder, db.name)) << "the sequence is not held";
    int slot = relsnap_start(config_for(db.name, out, parallel(2, 4)).c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    ASSERT_TRUE(run_waits_on_sequence(db.name))
        << "the run does not wait on the sequence: " << relsnap_result(slot);
    EXPECT_EQ(relsnap_status(slot), SESSION_DUMPING);
    locker.start(db.name, "BEGIN; LOCK TABLE z_late IN ACCESS EXCLUSIVE MODE; COMMIT",
                 "par_test_locker_" + db.name);
    ASSERT_TRUE(await_output(db.name, "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                                      "l.relation WHERE c.relname = 'z_late' AND NOT l.granted "
                                      "AND l.mode = 'AccessExclusiveLock' AND " + k_this_database,
                             "1"))
        << "the request for z_late is not queued";
    holder.end();
    auto t0 = clock_type::now();
    while (relsnap_status(slot) <= SESSION_DUMPING && clock_type::now() - t0 < k_fail_bound * 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int state = relsnap_status(slot);
    const std::string result = relsnap_result(slot);
    relsnap_free(slot);
    EXPECT_EQ(state, SESSION_FAILED) << result;
    EXPECT_EQ(result,
              failure_json("ERROR: could not obtain lock on relation \"public.z_late\"", "55P03"));
    EXPECT_TRUE(read_file(out) == "earlier\n");
    EXPECT_EQ(folder_entries(dir.path), std::vector<std::string>{"out.sql"});
    EXPECT_TRUE(no_run_backends(db.name));
    EXPECT_TRUE(await_output(db.name, "SELECT count(*) FROM pg_stat_activity WHERE "
                                      "application_name = " + sql_lit(locker.app),
                             "0"));
    EXPECT_EQ(locker.wait(), 0);
}

namespace {

// relsnap_last_error() of a start that is refused; a run that starts is freed at once.
std::string start_refusal(const std::string &config) {
    int slot = relsnap_start(config.c_str());
    if (slot == -1) return relsnap_last_error();
    relsnap_free(slot);
    return "started: " + std::to_string(slot);
}

}  // namespace

// jobs and chunk_pages are whole numbers in their ranges, refused otherwise before anything
// starts; the ends of the ranges are taken.
TEST(ParallelConfig, RangesAreTakenOrRefused) {
    database db("config");
    ASSERT_EQ(
        test_psql(db.name, "CREATE TABLE t AS SELECT g AS id FROM generate_series(1, 3000) g"), 0);
    scratch_dir dir;
    const std::string out = dir / "out.sql";
    const std::string jobs_refusal =
        "invalid config json: \"jobs\" must be an integer from 1 to 32";
    for (const char *value : {"0", "33", "\"4\"", "2.5", "-1", "true"}) {
        EXPECT_EQ(start_refusal(config_for(db.name, out, std::string("\"jobs\":") + value)),
                  jobs_refusal)
            << value;
    }
    const std::string pages_refusal = "invalid config json: \"chunk_pages\" must be ";
    for (const char *value : {"0", "1048577", "\"16\"", "1.5"}) {
        EXPECT_EQ(start_refusal(config_for(db.name, out, std::string("\"chunk_pages\":") + value))
                      .rfind(pages_refusal, 0),
                  0u)
            << value;
    }
    EXPECT_TRUE(folder_entries(dir.path).empty());

    dump_outcome ref = run_dump(config_for(db.name, out, ""));
    ASSERT_EQ(ref.state, SESSION_DONE) << ref.result;
    const std::string script = read_file(out);
    for (auto [jobs, pages] : {std::pair{32, 1}, std::pair{1, 1}, std::pair{2, 1048576}}) {
        SCOPED_TRACE(parallel(jobs, pages));
        unlink(out.c_str());
        dump_outcome o = run_watched(config_for(db.name, out, parallel(jobs, pages)));
        ASSERT_EQ(o.state, SESSION_DONE) << o.result;
        EXPECT_TRUE(read_file(out) == script);
        EXPECT_GE(readers(o.result, jobs), 1) << o.result;
        EXPECT_LE(readers(o.result, jobs), jobs) << o.result;
    }
    EXPECT_TRUE(no_run_backends(db.name));
}
