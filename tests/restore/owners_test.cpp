// A restore with skip_owners of a script whose objects belong to a role the target cluster no
// longer has: PostgreSQL's plain dump (its ALTER ... OWNER TO lines, or its SET SESSION
// AUTHORIZATION form) and relsnap's own dump with owners. Without the key the restore fails on
// the missing role; with it the restoring role owns everything, and PostgreSQL's own schema dump
// with owners finds the restore the same as the source once the source's objects are given to
// that role too.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>

#include "dump_run.h"
#include "psql_capture.h"
#include "relsnap.h"
#include "restore_run.h"
#include "schema_oracle.h"
#include "test_server.h"

namespace {

// Objects of every kind that has an owner line, owned by the role; a string and a body that
// only spell an owner change.
std::string fixture(const std::string &role) {
    return "CREATE SCHEMA gone AUTHORIZATION " + role + ";"
           "CREATE TABLE gone.t (id serial PRIMARY KEY, note text DEFAULT 'ALTER TABLE x OWNER "
           "TO y');"
           "INSERT INTO gone.t (note) VALUES ('a'), ('b');"
           "CREATE VIEW gone.v AS SELECT id FROM gone.t;"
           "CREATE FUNCTION gone.f() RETURNS text LANGUAGE sql AS $$SELECT 'ALTER TABLE gone.t "
           "OWNER TO nobody'$$;"
           "CREATE TYPE gone.e AS ENUM ('x');"
           "ALTER TABLE gone.t OWNER TO " + role + "; ALTER VIEW gone.v OWNER TO " + role + ";"
           "ALTER FUNCTION gone.f() OWNER TO " + role + "; ALTER TYPE gone.e OWNER TO " + role +
           ";";
}

// A role of this process (roles belong to the whole cluster), dropped at the end whatever
// failed; the test drops it itself before the restores.
struct gone_role {
    const std::string name = "relsnap_gone_" + std::to_string(getpid());
    gone_role() { test_psql("postgres", "DROP ROLE IF EXISTS " + name + "; CREATE ROLE " + name); }
    ~gone_role() { test_psql("postgres", "DROP ROLE IF EXISTS " + name); }
};

struct owner_case {
    const char *tag;
    const char *pg_dump_options;  // NULL: relsnap's own dump with owners
};

void PrintTo(const owner_case &c, std::ostream *os) { *os << c.tag; }

class RestoreSkipOwners : public ::testing::TestWithParam<owner_case> {};

TEST_P(RestoreSkipOwners, ScriptOfAnotherClusterRestoresAsTheCurrentRole) {
    const owner_case &c = GetParam();
    gone_role gone;
    const std::string &role = gone.name;
    database_pair s("skip_owner_", c.tag);
    test_create_database(s.source, "TEMPLATE template0 ENCODING 'UTF8'");
    test_create_database(s.restored, "TEMPLATE template0 ENCODING 'UTF8'");
    database_pair other("skip_owner_", std::string(c.tag) + "_refused");
    const std::string refused = other.restored;
    test_create_database(refused, "TEMPLATE template0 ENCODING 'UTF8'");
    ASSERT_EQ(test_psql(s.source, fixture(role)), 0);
    if (c.pg_dump_options) {
        ASSERT_EQ(shell(pg_program("pg_dump", s.source) + " " + c.pg_dump_options + " -f '" +
                        s.script + "'"),
                  0);
    } else {
        dump_outcome d = run_dump(test_config_super(
            s.source, "\"out_path\":" + json_str(s.script) + ",\"schemas\":[\"*\"],\"owners\":true"));
        ASSERT_EQ(d.state, SESSION_DONE) << d.result;
    }
    const std::string script = read_file(s.script);
    ASSERT_NE(script.find(role), std::string::npos) << "the script names no owner";
    // The role goes; the source's objects are the superuser's, as the restore's will be.
    ASSERT_EQ(test_psql(s.source, "REASSIGN OWNED BY " + role + " TO CURRENT_USER; DROP OWNED BY " +
                                      role + "; DROP ROLE " + role),
              0);

    dump_outcome plain = run_restore(refused, s.script);
    EXPECT_EQ(plain.state, SESSION_FAILED) << plain.result;
    EXPECT_NE(plain.result.find("does not exist"), std::string::npos) << plain.result;

    dump_outcome r = run_restore(s.restored, s.script, "\"skip_owners\":true");
    ASSERT_EQ(r.state, SESSION_DONE) << r.result;
    oracle_result same = oracle_compare(s.source, s.restored, {}, {true, false});
    EXPECT_GT(same.relations, 0);
    for (const std::string &fault : same.faults) ADD_FAILURE() << fault;
}

INSTANTIATE_TEST_SUITE_P(scripts, RestoreSkipOwners,
                         ::testing::Values(owner_case{"pg_dump", ""},
                                           owner_case{"pg_dump_session",
                                                      "--use-set-session-authorization"},
                                           owner_case{"relsnap", nullptr}),
                         [](const ::testing::TestParamInfo<owner_case> &param) {
                             return std::string(param.param.tag);
                         });

}  // namespace
