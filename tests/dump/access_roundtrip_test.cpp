// Owners and privileges: a database whose objects belong to roles of the test's own, with grants
// and revoked defaults, column privileges, a grant by another role than the owner and default
// privileges, dumped with the keys owners and privileges and restored through the restore job,
// judged by PostgreSQL's own schema dump with its owner and privilege lines. Without the keys the
// script has none of those lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>

#include "dump_run.h"
#include "psql_capture.h"
#include "relsnap.h"
#include "schema_oracle.h"
#include "test_server.h"

namespace {

const std::string k_fixtures = RELSNAP_SOURCE_DIR "/tests/support/fixtures/";
const std::string k_fixture = k_fixtures + "owners_privileges.sql";

// Three roles of this process (roles belong to the whole cluster), one with a name that needs
// quoting; dropped at the end, after the databases that hold their objects.
struct test_roles {
    const std::string suffix = std::to_string(getpid());
    const std::string a = "relsnap_own_a_" + suffix, b = "relsnap_own_b_" + suffix,
                      c = "relsnap own \"c\" " + suffix;
    test_roles() { drop(); create(); }
    ~test_roles() { drop(); }
    std::string ident(const std::string &role) const {
        std::string q = "\"";
        for (char ch : role) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        return q + "\"";
    }
    void create() const {
        EXPECT_EQ(test_psql("postgres", "CREATE ROLE " + ident(a) + "; CREATE ROLE " + ident(b) +
                                            "; CREATE ROLE " + ident(c) + ";"),
                  0);
    }
    void drop() const {
        for (const std::string *r : {&a, &b, &c})
            test_psql("postgres", "DROP ROLE IF EXISTS " + ident(*r));
    }
};

// The source database with a fixture's objects, for the roles.
void load_fixture(const test_roles &roles, const database_pair &s,
                  const std::string &fixture = k_fixture) {
    test_create_database(s.source, "TEMPLATE template0 ENCODING 'UTF8'");
    test_create_database(s.restored, "TEMPLATE template0 ENCODING 'UTF8'");
    psql_outcome load = test_psql_capture(
        s.source, {"-v", "a=" + roles.a, "-v", "b=" + roles.b, "-v", "c=" + roles.c, "-f", fixture});
    ASSERT_EQ(load.status, 0) << load.err;
}

// A dump of every schema with the given members added: the script, or "" when the dump failed.
std::string dump_with(const database_pair &s, const std::string &members) {
    dump_outcome d = run_dump(test_config_super(
        s.source, "\"out_path\":" + json_str(s.script) + ",\"schemas\":[\"*\"]" + members));
    EXPECT_EQ(d.state, SESSION_DONE) << d.start_error << d.result;
    EXPECT_EQ(d.result.find("unknown_keys"), std::string::npos) << d.result;
    return d.state == SESSION_DONE ? read_file(s.script) : "";
}

struct trip_case {
    const char *tag;
    const char *fixture;
    bool handed_over;  // what the loading role made there given to role a
};

void PrintTo(const trip_case &c, std::ostream *os) { *os << c.tag; }

class AccessRoundTrip : public ::testing::TestWithParam<trip_case> {};

// The fixture of owners and privileges, and the fixture of every kind with each object handed to
// another role than the one that restores (partitions, typed tables, serial and identity
// sequences, views, every kind of type and routine).
TEST_P(AccessRoundTrip, RestoredDatabaseHasTheSourcesOwnersAndPrivileges) {
    const trip_case &c = GetParam();
    test_roles roles;
    database_pair s("access_", c.tag);
    ASSERT_NO_FATAL_FAILURE(load_fixture(roles, s, k_fixtures + c.fixture));
    if (c.handed_over) {
        psql_outcome given = test_psql_capture(
            s.source, {"-v", "a=" + roles.a, "-f", k_fixtures + "hand_over.sql"});
        ASSERT_EQ(given.status, 0) << given.err;
    }
    const std::string script = dump_with(s, ",\"owners\":true,\"privileges\":true");
    EXPECT_NE(script.find(" OWNER TO " + roles.ident(roles.a) + ";\n"), std::string::npos);
    // Handed over, nothing is left to the role that restores.
    if (c.handed_over) {
        EXPECT_EQ(script.find(" OWNER TO " + roles.ident(test_server().superuser)),
                  std::string::npos)
            << script;
    }
    dump_outcome r = run_dump(test_config_super(s.restored, "\"in_path\":" + json_str(s.script)));
    ASSERT_EQ(r.state, SESSION_DONE) << r.result;
    oracle_result same = oracle_compare(s.source, s.restored, {}, {true, true});
    EXPECT_GT(same.relations, 0);
    for (const std::string &fault : same.faults) ADD_FAILURE() << fault;
    // The schema dump leaves large objects out: their owners and privileges are compared here.
    const std::string los =
        "SELECT oid, pg_catalog.pg_get_userbyid(lomowner), lomacl FROM "
        "pg_catalog.pg_largeobject_metadata ORDER BY oid";
    psql_outcome from = test_psql_capture(s.source, {"-At", "-c", los});
    psql_outcome to = test_psql_capture(s.restored, {"-At", "-c", los});
    ASSERT_EQ(from.status, 0) << from.err;
    EXPECT_EQ(from.out, to.out);
}

INSTANTIATE_TEST_SUITE_P(fixtures, AccessRoundTrip,
                         ::testing::Values(trip_case{"grants", "owners_privileges.sql", false},
                                           trip_case{"every_kind", "schema_full.sql", true},
                                           trip_case{"new_kinds", "owners_new_kinds.sql", false}),
                         [](const ::testing::TestParamInfo<trip_case> &param) {
                             return std::string(param.param.tag);
                         });

// Each key brings its own lines and nothing else; with both off (as by default) the script is
// the one a document without them gives, byte for byte.
TEST(AccessLines, EachKeyWritesItsOwnLines) {
    test_roles roles;
    database_pair s("access_", "lines");
    ASSERT_NO_FATAL_FAILURE(load_fixture(roles, s));
    const std::string plain = dump_with(s, "");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.find(" OWNER TO "), std::string::npos);
    EXPECT_EQ(plain.find("GRANT "), std::string::npos);
    struct row {
        const char *members;
        bool owners, privileges;
    } rows[] = {
        {",\"owners\":true,\"privileges\":true", true, true},
        {",\"owners\":true", true, false},
        {",\"privileges\":true", false, true},
        {",\"owners\":false,\"privileges\":false", false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.members);
        const std::string script = dump_with(s, r.members);
        EXPECT_EQ(script.find("ALTER TABLE \"items\" OWNER TO ") != std::string::npos, r.owners);
        EXPECT_EQ(script.find("ALTER SCHEMA \"public\" OWNER TO ") != std::string::npos,
                  r.owners);
        EXPECT_EQ(script.find("\nREVOKE ALL ON FUNCTION \"twice\"(integer) FROM PUBLIC;\n") !=
                      std::string::npos,
                  r.privileges);
        EXPECT_EQ(script.find("ALTER DEFAULT PRIVILEGES FOR ROLE ") != std::string::npos,
                  r.privileges);
        if (!r.owners && !r.privileges) {
            EXPECT_EQ(script, plain);
        }
    }
}

}  // namespace
