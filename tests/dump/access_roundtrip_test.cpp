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

const std::string k_fixture = RELSNAP_SOURCE_DIR "/tests/support/fixtures/owners_privileges.sql";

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

// The source database with the fixture's objects, for the roles.
void load_fixture(const test_roles &roles, const database_pair &s) {
    test_create_database(s.source, "TEMPLATE template0 ENCODING 'UTF8'");
    test_create_database(s.restored, "TEMPLATE template0 ENCODING 'UTF8'");
    psql_outcome load = test_psql_capture(
        s.source, {"-v", "a=" + roles.a, "-v", "b=" + roles.b, "-v", "c=" + roles.c, "-f", k_fixture});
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

TEST(AccessRoundTrip, RestoredDatabaseHasTheSourcesOwnersAndPrivileges) {
    test_roles roles;
    database_pair s("access_", "trip");
    ASSERT_NO_FATAL_FAILURE(load_fixture(roles, s));
    ASSERT_FALSE(dump_with(s, ",\"owners\":true,\"privileges\":true").empty());
    dump_outcome r = run_dump(test_config_super(s.restored, "\"in_path\":" + json_str(s.script)));
    ASSERT_EQ(r.state, SESSION_DONE) << r.result;
    oracle_result same = oracle_compare(s.source, s.restored, {}, {true, true});
    EXPECT_GT(same.relations, 0);
    for (const std::string &fault : same.faults) ADD_FAILURE() << fault;
}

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
