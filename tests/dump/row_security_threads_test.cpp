// A table that a row-level security policy filters for the dumping role is never dumped short:
// the run fails with the server's text, on one connection and with four readers, for a role that
// the policy restricts and for the owner of a table with FORCE ROW LEVEL SECURITY. The roles that
// the policy does not apply to (the owner without FORCE, a superuser) dump every row. The readers
// of a parallel run are threads of the library, so this program also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "test_server.h"

namespace {

enum class who { reader, owner, superuser };

struct rls_case {
    const char *name;
    who user;
    bool force;
    int jobs;
    bool refused;  // the run fails with the server's text instead of dumping every row
};

void PrintTo(const rls_case &c, std::ostream *os) { *os << c.name; }

const rls_case k_cases[] = {
    {"policy_one_job", who::reader, false, 1, true},
    {"policy_four_jobs", who::reader, false, 4, true},
    {"forced_owner_one_job", who::owner, true, 1, true},
    {"forced_owner_four_jobs", who::owner, true, 4, true},
    {"owner_without_force", who::owner, false, 1, false},
    {"superuser_four_jobs", who::superuser, true, 4, false},
};

// The roles are the cluster's, so each test program names its own.
const std::string READER = "relsnap_rls_reader_" + std::to_string(getpid());
const std::string OWNER = "relsnap_rls_owner_" + std::to_string(getpid());

class RowSecurity : public ::testing::TestWithParam<rls_case> {
  protected:
    std::string db, out;

    void SetUp() override {
        const rls_case &c = GetParam();
        db = std::string("dump_rls_") + c.name;
        out = dump_path(db);
        ASSERT_EQ(test_psql("postgres", "CREATE ROLE " + READER + " LOGIN; CREATE ROLE " + OWNER +
                                            " LOGIN"),
                  0);
        test_create_database(db);
        // Ten rows, of which the policy shows five.
        ASSERT_EQ(test_psql(db, "CREATE TABLE t (id int); "
                                "INSERT INTO t SELECT generate_series(1, 10); "
                                "ALTER TABLE t OWNER TO " + OWNER + "; "
                                "ALTER TABLE t ENABLE ROW LEVEL SECURITY; " +
                                (c.force ? "ALTER TABLE t FORCE ROW LEVEL SECURITY; " : "") +
                                "CREATE POLICY first_five ON t USING (id <= 5); "
                                "GRANT SELECT ON t TO " + READER),
                  0);
    }
    void TearDown() override {
        test_drop_database(db);
        test_psql("postgres", "DROP ROLE IF EXISTS " + READER + "; DROP ROLE IF EXISTS " + OWNER);
        unlink(out.c_str());
    }
};

TEST_P(RowSecurity, PolicyFailsTheRunInsteadOfHidingRows) {
    const rls_case &c = GetParam();
    const std::string members =
        "\"out_path\":" + json_str(out) + ",\"jobs\":" + std::to_string(c.jobs);
    const std::string doc = c.user == who::superuser
                                ? test_config_super(db, members)
                                : test_config(c.user == who::reader ? READER : OWNER, "", db,
                                              members);
    dump_outcome o = run_dump(doc);
    if (c.refused) {
        EXPECT_EQ(o.state, SESSION_FAILED) << o.result;
        EXPECT_NE(o.result.find("query would be affected by row-level security policy for "
                                "table \\\"t\\\""),
                  std::string::npos)
            << o.result;
        EXPECT_FALSE(file_exists(out));
    } else {
        EXPECT_EQ(o.state, SESSION_DONE) << o.result;
        EXPECT_EQ(json_number(o.result, "rows"), 10) << o.result;
        if (c.jobs > 1) {
            EXPECT_EQ(json_number(o.result, "jobs"), c.jobs) << o.result;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Roles, RowSecurity, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<rls_case> &p) {
                             return p.param.name;
                         });

}  // namespace
