// A dump whose tables change while it starts writes a script of one state of them: the
// definitions and the rows of the same moment. Each case changes the tables from one state to
// another (a column renamed, a column dropped and added again, a table created or dropped, a
// table renamed into another's place); a finished script must restore without error into an
// empty database and give back one of the case's states exactly (its tables, each column's name
// and default, every row). Once the change is held at the moment the dump waits for its locks,
// once in a loop of changes beside a loop of dumps.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "dump_run.h"
#include "test_server.h"

namespace {

struct race {
    const char *name;
    const char *setup;
    const char *tables;  // every table that the changes touch
    // Each turns one state into the next; run one after the other, they come back to the first.
    std::vector<const char *> changes;
};

const race k_races[] = {
    {"rename_column",
     "CREATE TABLE t (a int DEFAULT 1, b int DEFAULT 2); INSERT INTO t VALUES (1, 2), (1, 2)", "t",
     {"ALTER TABLE t RENAME a TO tmp; ALTER TABLE t RENAME b TO a; ALTER TABLE t RENAME tmp TO b",
      "ALTER TABLE t RENAME a TO tmp; ALTER TABLE t RENAME b TO a; ALTER TABLE t RENAME tmp TO b"}},
    {"drop_and_add_column",
     "CREATE TABLE t (id int, x int DEFAULT 7); INSERT INTO t (id) VALUES (1), (2)", "t",
     {"ALTER TABLE t DROP COLUMN x, ADD COLUMN x int DEFAULT 13",
      "ALTER TABLE t DROP COLUMN x, ADD COLUMN x int DEFAULT 7"}},
    {"create_table",
     "CREATE TABLE t (id int); INSERT INTO t VALUES (1)", "t",
     {"CREATE TABLE t2 (id int DEFAULT 5); INSERT INTO t2 DEFAULT VALUES", "DROP TABLE t2"}},
    {"drop_table",
     "CREATE TABLE t (id int); INSERT INTO t VALUES (1);"
     "CREATE TABLE t2 (id int DEFAULT 5); INSERT INTO t2 DEFAULT VALUES", "t2",
     {"DROP TABLE t2", "CREATE TABLE t2 (id int DEFAULT 5); INSERT INTO t2 DEFAULT VALUES"}},
    {"rename_table",
     "CREATE TABLE t (id int DEFAULT 1); INSERT INTO t DEFAULT VALUES;"
     "CREATE TABLE u (id int DEFAULT 2); INSERT INTO u DEFAULT VALUES", "t, u",
     {"ALTER TABLE t RENAME TO tmp; ALTER TABLE u RENAME TO t; ALTER TABLE tmp RENAME TO u",
      "ALTER TABLE t RENAME TO tmp; ALTER TABLE u RENAME TO t; ALTER TABLE tmp RENAME TO u"}},
};

void PrintTo(const race &r, std::ostream *os) { *os << r.name; }

// The state of a database: the tables of public, each with its columns' names and defaults and
// its rows as text, in order.
std::string state_of(const std::string &db) {
    std::string tables = test_psql_output(
        db, "SELECT string_agg(relname, ' ' ORDER BY relname) FROM pg_class WHERE "
            "relnamespace = 'public'::regnamespace AND relkind = 'r'");
    std::string out;
    size_t at = 0;
    if (!tables.empty() && tables.back() == '\n') tables.pop_back();
    while (at < tables.size()) {
        size_t end = tables.find(' ', at);
        if (end == std::string::npos) end = tables.size();
        const std::string t = tables.substr(at, end - at);
        out += test_psql_output(
            db, "SELECT " + sql_lit(t) + " || '(' || (SELECT string_agg(a.attname || '=' || "
                "COALESCE(pg_get_expr(d.adbin, d.adrelid), ''), ',' ORDER BY a.attnum) FROM "
                "pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = "
                "a.attnum WHERE a.attrelid = " + sql_lit("public." + t) + "::regclass AND "
                "a.attnum > 0 AND NOT a.attisdropped) || '): ' || COALESCE((SELECT "
                "string_agg(r::text, ';' ORDER BY r::text) FROM public." + t + " r), '')");
        at = end + 1;
    }
    return out;
}

class SchemaRace : public ::testing::TestWithParam<race> {
  protected:
    std::string db, out, restored;
    std::set<std::string> states;  // every state the changes go through

    void SetUp() override {
        // The two tests of a case run side by side: each has a database of its own.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        db = std::string("race_") + GetParam().name +
             (test.find("Loop") != std::string::npos ? "_loop" : "_held");
        restored = db + "_restored";
        out = dump_path(db);
        test_create_database(db);
        ASSERT_EQ(test_psql(db, GetParam().setup), 0);
        // Each state in turn, and back to the first.
        states.insert(state_of(db));
        for (const char *change : GetParam().changes) {
            ASSERT_EQ(test_psql(db, change), 0) << change;
            states.insert(state_of(db));
        }
        ASSERT_EQ(states.size(), GetParam().changes.size());
    }
    void TearDown() override {
        test_drop_database(db);
        unlink(out.c_str());
    }
    std::string config() { return test_config_super(db, "\"out_path\":" + json_str(out)); }

    // A finished script restores without error into an empty database and gives back one of
    // the states. Empty when it does, else what it gave.
    std::string check_script() {
        test_create_database(restored);
        std::string wrong;
        if (test_psql_file(restored, out) != 0) {
            wrong = "the script does not restore";
        } else {
            std::string got = state_of(restored);
            if (!states.count(got)) wrong = got;
        }
        test_drop_database(restored);
        return wrong;
    }
};

// The change commits while the dump waits for the locks of its tables, which the session that
// makes it holds: the dump's script shows the state after it.
TEST_P(SchemaRace, ChangeWhileTheDumpWaitsForItsLocks) {
    // The writer takes its locks, then waits for the gate's table (of a schema not dumped).
    ASSERT_EQ(test_psql(db, "CREATE SCHEMA gate; CREATE TABLE gate.g ()"), 0);
    const std::string gate_lock = "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                                  "l.database WHERE d.datname = current_database() AND "
                                  "l.relation = 'gate.g'::regclass AND ";
    const std::string change = GetParam().changes[0];
    background_psql gate, writer;
    gate.start(db, "BEGIN; LOCK TABLE gate.g IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(600)",
               "relsnap_gate_" + db);
    ASSERT_TRUE(await_output(db, gate_lock + "l.granted", "1"));
    writer.start(db, std::string("BEGIN; LOCK TABLE ") + GetParam().tables +
                         " IN ACCESS EXCLUSIVE MODE; LOCK TABLE gate.g; " + change + "; COMMIT",
                 "relsnap_writer_" + db);
    ASSERT_TRUE(await_output(db, gate_lock + "NOT l.granted", "1"));
    int slot = relsnap_start(config().c_str());
    ASSERT_GE(slot, 0) << relsnap_last_error();
    ASSERT_TRUE(await_output(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = " +
                                     sql_lit(db) + " AND wait_event_type = 'Lock' AND query "
                                     "LIKE 'LOCK TABLE%'",
                             "1"));
    gate.end();
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(dump_wait(slot), SESSION_DONE) << relsnap_result(slot);
    relsnap_free(slot);
    EXPECT_EQ(check_script(), "");
}

// Changes without end on one connection, dumps one after another on the library's: no
// finished script is wrong, and a failed run says why.
TEST_P(SchemaRace, ChangesInALoopBesideDumps) {
    enum { DUMPS = 12 };
    // Rounds enough to outlast the dumps; a table holds no more than 1600 columns, dropped ones
    // included.
    std::string loop = "DO $$ BEGIN FOR i IN 1..700 LOOP ";
    for (const char *change : GetParam().changes) loop += std::string("EXECUTE ") +
                                                          sql_lit(change) + "; COMMIT; ";
    loop += "END LOOP; END $$";
    background_psql changer;
    changer.start(db, loop, "relsnap_changer_" + db);
    int done = 0;
    std::vector<std::string> wrong;
    for (int i = 0; i < DUMPS; i++) {
        dump_outcome o = run_dump(config());
        if (o.state == SESSION_DONE) {
            done++;
            std::string w = check_script();
            if (!w.empty()) wrong.push_back(w);
        } else {
            EXPECT_EQ(o.state, SESSION_FAILED);
            EXPECT_NE(o.result.find("\"error\":\""), std::string::npos) << o.result;
        }
    }
    changer.end();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << done << " finished scripts wrong, "
                               << "the first: " << wrong[0];
    std::cout << GetParam().name << ": " << done << " of " << int(DUMPS) << " dumps finished\n";
}

INSTANTIATE_TEST_SUITE_P(Races, SchemaRace, ::testing::ValuesIn(k_races),
                         [](const ::testing::TestParamInfo<race> &p) { return p.param.name; });

}  // namespace
