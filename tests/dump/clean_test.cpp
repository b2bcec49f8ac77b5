// Scripts with include_drop, restored through the restore job: they drop what they create and
// nothing else. Over itself the script restores again and again to the source; over a database
// where objects outside the dump depend on dumped ones, the server refuses a drop, the restore
// fails with its text, and the database is as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_run.h"
#include "psql_capture.h"
#include "schema_oracle.h"
#include "test_server.h"

namespace {

const std::string k_fixtures = RELSNAP_SOURCE_DIR "/tests/support/fixtures/";

// Both databases made empty; the script dumped with include_drop, restored through the job.
struct clean_scratch : database_pair {
    explicit clean_scratch(const std::string &tag) : database_pair("clean_", tag) {
        test_create_database(source, "TEMPLATE template0 ENCODING 'UTF8'");
        test_create_database(restored, "TEMPLATE template0 ENCODING 'UTF8'");
    }
    dump_outcome dump(const std::string &members = "") const {
        return run_dump(test_config_super(source, "\"out_path\":" + json_str(script) +
                                                      ",\"include_drop\":true" + members));
    }
    dump_outcome restore() const {
        return run_dump(test_config_super(restored, "\"in_path\":" + json_str(script)));
    }
};

// The schema text and the digests of a database, to tell whether anything in it changed.
std::string state_of(const std::string &db) {
    std::string text, err;
    std::vector<std::string> digests;
    if (!oracle_schema_text(db, {}, &text)) return "schema: " + text;
    if (!oracle_digests(db, {}, &digests, &err)) return "digests: " + err;
    for (const std::string &d : digests) text += d + "\n";
    return text;
}

// The script of every schema restores into an empty database and then twice more over what it
// made, each time to the source.
void expect_restores_over_itself(const clean_scratch &s) {
    dump_outcome d = s.dump(",\"schemas\":[\"*\"]");
    ASSERT_EQ(d.state, SESSION_DONE) << d.start_error << d.result;
    EXPECT_EQ(read_file(s.script).find("CASCADE;"), std::string::npos);
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE(::testing::Message() << "restore " << round);
        dump_outcome r = s.restore();
        ASSERT_EQ(r.state, SESSION_DONE) << r.result;
        oracle_result same = oracle_compare(s.source, s.restored);
        EXPECT_GT(same.relations, 0);
        for (const std::string &fault : same.faults) ADD_FAILURE() << fault;
    }
}

}  // namespace

// Every kind of object of the fixture, in two schemas.
TEST(CleanScript, RestoresOverItselfToTheSource) {
    clean_scratch s("again");
    psql_outcome load = test_psql_capture(s.source, {"-f", k_fixtures + "schema_full.sql"});
    ASSERT_EQ(load.status, 0) << load.err;
    expect_restores_over_itself(s);
}

// Collations, which the tables and domain that use them must be dropped before.
TEST(CleanScript, CollationsRestoreOverThemselves) {
    clean_scratch s("collations");
    psql_outcome load = test_psql_capture(
        s.source, {"-c",
                   "CREATE SCHEMA s; CREATE COLLATION s.ci (provider = icu, deterministic = "
                   "false, locale = 'und-u-ks-level2'); CREATE COLLATION c2 (provider = libc, "
                   "locale = 'C'); CREATE DOMAIN d AS text COLLATE c2;"
                   "CREATE TABLE t (a text COLLATE s.ci, b d); INSERT INTO t VALUES ('x', 'y');"});
    ASSERT_EQ(load.status, 0) << load.err;
    expect_restores_over_itself(s);
}

// Operators, their families and classes, and text search objects, each dropped after what uses
// it: the index on a class, the column default and index on a configuration, the class on its
// operator and family, the configuration on its parser and dictionary.
TEST(CleanScript, OperatorsAndTextSearchRestoreOverThemselves) {
    clean_scratch s("opers");
    psql_outcome load = test_psql_capture(
        s.source,
        {"-c",
         "CREATE SCHEMA s; CREATE FUNCTION s.eq3(int, int) RETURNS boolean LANGUAGE sql "
         "IMMUTABLE AS 'SELECT $1 = $2'; CREATE FUNCTION ne3(int, int) RETURNS boolean LANGUAGE "
         "sql IMMUTABLE AS 'SELECT $1 <> $2';"
         "CREATE OPERATOR s.=== (FUNCTION = s.eq3, LEFTARG = int, RIGHTARG = int, NEGATOR = "
         "OPERATOR(public.!==)); CREATE OPERATOR !== (FUNCTION = ne3, LEFTARG = int, RIGHTARG = "
         "int, NEGATOR = OPERATOR(s.===));"
         "CREATE FUNCTION cmp3(int, int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT "
         "btint4cmp($1, $2)'; CREATE OPERATOR FAMILY s.fam USING btree;"
         "CREATE OPERATOR CLASS s.cls FOR TYPE int USING btree FAMILY s.fam AS OPERATOR 1 <, "
         "OPERATOR 3 s.===, OPERATOR 5 >, FUNCTION 1 cmp3(int, int);"
         "ALTER OPERATOR FAMILY s.fam USING btree ADD FUNCTION 1 (int, bigint) btint48cmp(int, "
         "bigint);"
         "CREATE TEXT SEARCH PARSER s.prs (START = prsd_start, GETTOKEN = prsd_nexttoken, END = "
         "prsd_end, LEXTYPES = prsd_lextype);"
         "CREATE TEXT SEARCH TEMPLATE tmpl (LEXIZE = dsimple_lexize);"
         "CREATE TEXT SEARCH DICTIONARY s.dict (TEMPLATE = tmpl);"
         "CREATE TEXT SEARCH CONFIGURATION cfg (PARSER = s.prs);"
         "ALTER TEXT SEARCH CONFIGURATION cfg ADD MAPPING FOR word WITH s.dict;"
         "CREATE TABLE t (a int, b text, v tsvector DEFAULT to_tsvector('cfg', 'x'));"
         "CREATE INDEX t_a ON t (a s.cls); CREATE INDEX t_b ON t USING gin (to_tsvector('cfg', "
         "b)); INSERT INTO t (a, b) VALUES (1, 'one');"});
    ASSERT_EQ(load.status, 0) << load.err;
    expect_restores_over_itself(s);
}

struct outside_case {
    const char *name;
    const char *sql;      // what a database the script is restored into holds beyond it
    const char *refused;  // the server's text of the drop it refuses
};

class CleanOutside : public ::testing::TestWithParam<outside_case> {};

// The dump holds public; the objects of schema outside depend on public's, and nothing drops them.
TEST_P(CleanOutside, ADependentObjectStopsTheRestoreAndNothingChanges) {
    const outside_case &c = GetParam();
    clean_scratch s(c.name);
    const std::string objects =
        "CREATE TYPE mood AS ENUM ('sad', 'happy');"
        "CREATE TABLE owners (id serial PRIMARY KEY, feeling mood);"
        "CREATE TABLE pets (id int PRIMARY KEY, owner int REFERENCES owners);"
        "CREATE INDEX pets_owner_idx ON pets (owner);"
        "CREATE VIEW pet_owners AS SELECT p.id, o.feeling FROM pets p JOIN owners o "
        "ON o.id = p.owner;"
        "INSERT INTO owners (feeling) VALUES ('happy'); INSERT INTO pets VALUES (1, 1);";
    ASSERT_EQ(test_psql(s.source, objects), 0);
    dump_outcome d = s.dump();
    ASSERT_EQ(d.state, SESSION_DONE) << d.start_error << d.result;
    ASSERT_EQ(s.restore().state, SESSION_DONE);
    ASSERT_EQ(test_psql(s.restored, std::string("CREATE SCHEMA outside;") + c.sql), 0) << c.sql;
    const std::string before = state_of(s.restored);

    dump_outcome r = s.restore();
    EXPECT_EQ(r.state, SESSION_FAILED) << r.result;
    EXPECT_NE(r.result.find(c.refused), std::string::npos) << r.result;
    EXPECT_EQ(state_of(s.restored), before);
}

INSTANTIATE_TEST_SUITE_P(
    objects, CleanOutside,
    ::testing::Values(
        outside_case{"view", "CREATE VIEW outside.v AS SELECT id FROM public.pets",
                     "cannot drop table pets because other objects depend on it"},
        outside_case{"foreign_key",
                     "CREATE TABLE outside.t (owner int REFERENCES public.owners);",
                     "cannot drop table owners because other objects depend on it"},
        outside_case{"column_type", "CREATE TABLE outside.t (feeling public.mood);",
                     "cannot drop type mood because other objects depend on it"}),
    [](const ::testing::TestParamInfo<outside_case> &p) { return std::string(p.param.name); });
