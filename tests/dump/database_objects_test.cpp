// The database's own objects of no schema in a dump: which selections write them, a user
// mapping's password that never reaches the script, and subscriptions, which only a superuser
// reads (foreign tables' rows: foreign_rows_threads_test.cpp).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "dump_run.h"
#include "relsnap.h"
#include "schema_oracle.h"
#include "test_server.h"

namespace {

struct foreign_scratch : database_pair {
    explicit foreign_scratch(const std::string &tag) : database_pair("foreign_", tag) {}
};

void load_sql(const foreign_scratch &s, const std::string &sql) {
    test_create_database(s.source, "TEMPLATE template0 ENCODING 'UTF8'");
    ASSERT_EQ(test_psql(s.source, sql), 0) << sql;
}

dump_outcome dump_with(const foreign_scratch &s, const std::string &members) {
    std::string all = "\"out_path\":" + json_str(s.script);
    if (!members.empty()) all += "," + members;
    return run_dump(test_config_super(s.source, all));
}

struct selection_case {
    const char *tag;
    const char *members;  // what the dump is asked for, besides its file
    bool database_wide;   // the wrappers, servers, mappings and publications are written
};

void PrintTo(const selection_case &c, std::ostream *os) { *os << c.members; }

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.tag;
}

}  // namespace

// As the database's own dump does without and with -n or -t: the default selection and one
// holding * write the wrappers, servers, mappings and publications; a selection of named
// schemas and a list of tables write none of them.
class DatabaseWideKinds : public ::testing::TestWithParam<selection_case> {};

TEST_P(DatabaseWideKinds, ComeWithTheWholeDatabaseOnly) {
    const selection_case &c = GetParam();
    foreign_scratch s(std::string("pick_") + c.tag);
    ASSERT_NO_FATAL_FAILURE(
        load_sql(s, "CREATE FOREIGN DATA WRAPPER w; CREATE SERVER srv FOREIGN DATA WRAPPER w;"
                    "CREATE USER MAPPING FOR PUBLIC SERVER srv; CREATE SCHEMA far;"
                    "CREATE FOREIGN TABLE far.ft (a int) SERVER srv;"
                    "CREATE TABLE t (a int); INSERT INTO t VALUES (1);"
                    "CREATE PUBLICATION pub FOR TABLE t;"));
    dump_outcome dump = dump_with(s, c.members);
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    const std::string script = read_file(s.script);
    for (const char *line : {"CREATE FOREIGN DATA WRAPPER \"w\";\n",
                             "CREATE SERVER \"srv\" FOREIGN DATA WRAPPER \"w\";\n",
                             "CREATE USER MAPPING FOR PUBLIC SERVER \"srv\";\n",
                             "CREATE PUBLICATION \"pub\" WITH (publish = ",
                             "ALTER PUBLICATION \"pub\" ADD TABLE ONLY \"t\";\n"})
        EXPECT_EQ(script.find(line) != std::string::npos, c.database_wide) << line << script;
    EXPECT_NE(script.find("INSERT INTO \"t\""), std::string::npos) << script;
}

INSTANTIATE_TEST_SUITE_P(
    selections, DatabaseWideKinds,
    ::testing::Values(selection_case{"default", "", true},
                      selection_case{"star", "\"schemas\":[\"*\"]", true},
                      selection_case{"star_and_name", "\"schemas\":[\"public\",\"*\"]", true},
                      selection_case{"named", "\"schemas\":[\"public\",\"far\"]", false},
                      selection_case{"tables", "\"tables\":[\"t\"]", false}),
    case_name<selection_case>);

// A mapping's password is a secret stored in the clear: the script leaves it out and keeps the
// mapping's other options, and the restored mapping has those alone.
TEST(ForeignMappings, PasswordStaysOutOfTheScript) {
    foreign_scratch s("mapping");
    ASSERT_NO_FATAL_FAILURE(load_sql(
        s, "CREATE FOREIGN DATA WRAPPER w; CREATE SERVER srv FOREIGN DATA WRAPPER w;"
           "CREATE USER MAPPING FOR CURRENT_USER SERVER srv OPTIONS (\"user\" 'u', password "
           "'very-secret-1', sslmode 'require');"
           "CREATE USER MAPPING FOR PUBLIC SERVER srv OPTIONS (password 'very-secret-2');"
           "CREATE TABLE t (a int);"));
    dump_outcome dump = dump_with(s, "");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    const std::string script = read_file(s.script);
    EXPECT_EQ(script.find("very-secret"), std::string::npos) << script;
    EXPECT_EQ(script.find("password '"), std::string::npos) << script;
    test_create_database(s.restored, "TEMPLATE template0 ENCODING 'UTF8'");
    std::string failure = oracle_restore(s.restored, s.script);
    ASSERT_TRUE(failure.empty()) << failure;
    // The options in name order, the order the script gives them.
    EXPECT_EQ(test_psql_output(s.restored,
                               "SELECT (umuser = 0)::text || '|' || coalesce(array_to_string("
                               "umoptions, ','), '') FROM pg_user_mappings ORDER BY umuser = 0"),
              "false|sslmode=require,user=u\ntrue|\n");
}


namespace {

// Drops the subscriptions of both databases first: a database that has one cannot be dropped.
// Each is let go of its slot, so that dropping it reaches for no publisher.
struct subscription_scratch : foreign_scratch {
    using foreign_scratch::foreign_scratch;
    ~subscription_scratch() {
        for (const std::string &db : {source, restored})
            test_psql(db, "DO $$DECLARE s record; BEGIN FOR s IN SELECT subname FROM "
                          "pg_subscription WHERE subdbid = (SELECT oid FROM pg_database WHERE "
                          "datname = current_database()) LOOP EXECUTE format('ALTER SUBSCRIPTION "
                          "%I DISABLE', s.subname); EXECUTE format('ALTER SUBSCRIPTION %I SET "
                          "(slot_name = NONE)', s.subname); EXECUTE format('DROP SUBSCRIPTION "
                          "%I', s.subname); END LOOP; END$$");
    }
};

struct subscription_case {
    const char *tag;
    const char *sql;
    bool clean;  // dumped with include_drop, and restored a second time over itself
};

void PrintTo(const subscription_case &c, std::ostream *os) { *os << c.sql; }

}  // namespace

// Subscriptions come back as the server's dump makes them: not connected (so disabled), with
// their connection string, publications, slot (or none) and every option that differs from the
// default, and their comments; the restore prints alike under PostgreSQL's schema dump.
class Subscriptions : public ::testing::TestWithParam<subscription_case> {};

TEST_P(Subscriptions, RestoreAsTheServersDumpMakesThem) {
    const subscription_case &c = GetParam();
    subscription_scratch s(std::string("sub_") + c.tag);
    ASSERT_NO_FATAL_FAILURE(load_sql(s, std::string("CREATE TABLE t (a int);") + c.sql));
    dump_outcome dump = dump_with(s, c.clean ? "\"include_drop\":true" : "");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    EXPECT_EQ(dump.result.find("subscriptions_not_dumped"), std::string::npos) << dump.result;
    test_create_database(s.restored, "TEMPLATE template0 ENCODING 'UTF8'");
    std::string failure = oracle_restore(s.restored, s.script);
    ASSERT_TRUE(failure.empty()) << failure;
    if (c.clean) {
        failure = oracle_restore(s.restored, s.script);
        EXPECT_TRUE(failure.empty()) << failure;
    }
    oracle_result r = oracle_compare(s.source, s.restored);
    for (const std::string &fault : r.faults) ADD_FAILURE() << fault;
    EXPECT_EQ(test_psql_output(s.restored, "SELECT count(*) FROM pg_subscription WHERE subenabled"),
              "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    kinds, Subscriptions,
    ::testing::Values(
        subscription_case{
            "options",
            "CREATE SUBSCRIPTION s1 CONNECTION 'host=nowhere dbname=x application_name=''a b''' "
            "PUBLICATION p1, \"P Two\" WITH (connect = false, slot_name = 'the_slot', binary = "
            "true, streaming = on, two_phase = true, disable_on_error = true, "
            "synchronous_commit = 'local');"
            "CREATE SUBSCRIPTION \"S Two\" CONNECTION 'dbname=y' PUBLICATION p WITH (connect = "
            "false, slot_name = NONE, enabled = false);"
            "COMMENT ON SUBSCRIPTION s1 IS 'from far';",
            false},
        subscription_case{"clean",
                          "CREATE SUBSCRIPTION s1 CONNECTION 'dbname=y' PUBLICATION p WITH "
                          "(connect = false, slot_name = NONE);",
                          true}),
    case_name<subscription_case>);

// A role that cannot read the connection strings (only a superuser can) dumps the database
// without its subscriptions, as the server's dump does, and the result counts them.
TEST(SubscriptionsUnread, ARoleThatCannotReadThemLeavesThemOutAndCountsThem) {
    subscription_scratch s("sub_unread");
    ASSERT_NO_FATAL_FAILURE(load_sql(
        s, "CREATE SUBSCRIPTION s1 CONNECTION 'dbname=y' PUBLICATION p WITH (connect = false, "
           "slot_name = NONE); CREATE SUBSCRIPTION s2 CONNECTION 'dbname=z' PUBLICATION p WITH "
           "(connect = false, slot_name = NONE);"));
    const test_server_facts &t = test_server();
    dump_outcome dump = run_dump(test_config(t.scram_user, t.scram_secret, s.source,
                                             "\"out_path\":" + json_str(s.script)));
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    EXPECT_EQ(json_number(dump.result, "subscriptions_not_dumped"), 2) << dump.result;
    EXPECT_EQ(read_file(s.script).find("SUBSCRIPTION"), std::string::npos);
}
