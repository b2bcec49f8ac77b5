// The database's own comment and settings (for every role and for a role in it) come back in the
// database that a restore creates for the script, under that database's name, as PostgreSQL's own
// dump with --create shows them; a run of the same script into a database that exists, by
// psql or by a restore that does not create it, neither fails nor changes that database.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "psql_capture.h"
#include "test_server.h"

namespace {

// The lines of the server's dump with --create that hold the database's comment and settings,
// its name replaced by DB.
std::string properties(const std::string &db) {
    const test_server_facts &t = test_server();
    psql_outcome r = program_capture({t.pgbin + "/pg_dump", "-h", t.host, "-p",
                                      std::to_string(t.port), "-U", t.superuser, "--create",
                                      "--schema-only", "-d", db});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string kept;
    for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
        end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        if (line.rfind("COMMENT ON DATABASE ", 0) != 0 && line.rfind("ALTER DATABASE ", 0) != 0 &&
            line.rfind("ALTER ROLE ", 0) != 0)
            continue;
        for (size_t k; (k = line.find(db)) != std::string::npos;) line.replace(k, db.size(), "DB");
        if (line.find("OWNER TO") == std::string::npos) kept += line + "\n";
    }
    return kept;
}

TEST(DatabaseProperties, OnlyADatabaseTheRestoreCreatesGetsThem) {
    database_pair dbs("dump_dbprops_", "trip");
    const std::string existing = "dump_dbprops_existing", role = "dump dbprops role";
    test_create_database(dbs.source);
    test_create_database(existing);
    ASSERT_EQ(test_psql("postgres", "DROP ROLE IF EXISTS \"" + role + "\"; CREATE ROLE \"" + role +
                                        "\""),
              0);
    // A comment and values that would end a line or a literal, a list of names, a percent sign.
    ASSERT_EQ(test_psql(dbs.source,
                        "CREATE TABLE t (a int);"
                        "COMMENT ON DATABASE " + dbs.source +
                            " IS E'it''s\\nmine''); DROP TABLE t; --';"
                            "ALTER DATABASE " + dbs.source +
                            " SET search_path = public, \"My S\";"
                            "ALTER DATABASE " + dbs.source + " SET work_mem = '8MB';"
                            "ALTER DATABASE " + dbs.source +
                            " SET \"my.opt\" = E'a''b\\\\c%s\\nEND; DROP TABLE t;';"
                            "ALTER ROLE \"" + role + "\" IN DATABASE " + dbs.source +
                            " SET statement_timeout = '5s';"),
              0);
    const std::string want = properties(dbs.source);
    ASSERT_NE(want.find("ALTER ROLE \"" + role + "\" IN DATABASE DB SET statement_timeout"),
              std::string::npos)
        << want;
    const std::string untouched = properties(existing);

    dump_outcome d =
        run_dump(test_config_super(dbs.source, "\"out_path\":" + json_str(dbs.script)));
    ASSERT_EQ(d.state, SESSION_DONE) << d.start_error << d.result;

    struct run_case {
        const char *name;
        bool creates;
    } cases[] = {{"restore that creates the database", true},
                 {"restore into a database that exists", false},
                 {"psql into a database that exists", false}};
    for (const run_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.creates ? dbs.restored : existing;
        if (c.name[0] == 'p') {
            psql_outcome p = test_psql_capture(target, {"-f", dbs.script});
            EXPECT_EQ(p.status, 0) << p.err;
        } else {
            if (c.creates) test_drop_database(target);
            dump_outcome r = run_dump(test_config_super(
                target, "\"in_path\":" + json_str(dbs.script) +
                            (c.creates ? ",\"create_database\":true" : "")));
            ASSERT_EQ(r.state, SESSION_DONE) << r.result;
        }
        EXPECT_EQ(properties(target), c.creates ? want : untouched);
        EXPECT_EQ(test_psql_output(target, "SELECT count(*) FROM t"), "0\n");
        if (!c.creates) {
            ASSERT_EQ(test_psql(target, "DROP TABLE t"), 0);
        }
    }
    test_drop_database(existing);
    test_drop_database(dbs.source);
    test_drop_database(dbs.restored);
    EXPECT_EQ(test_psql("postgres", "DROP ROLE \"" + role + "\""), 0);
}

}  // namespace
