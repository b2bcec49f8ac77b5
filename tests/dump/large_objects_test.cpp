// Large objects round trip: a dump's script restores them with the same bytes and comments,
// through the restore job and through psql in one transaction, and its include_drop script
// restores again over what it made. The fixture holds an object longer than one lowrite and one
// read of the dump, an empty one, bytes that need quoting, and comments.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "psql_capture.h"
#include "test_server.h"

namespace {

// Each large object: its oid, its data's digest and length, and its comment.
std::string large_objects(const std::string &db) {
    return test_psql_output(
        db, "SELECT string_agg(m.oid::text || ':' || md5(pg_catalog.lo_get(m.oid)) || ':' || "
            "pg_catalog.length(pg_catalog.lo_get(m.oid)) || ':' || "
            "coalesce(pg_catalog.obj_description(m.oid, 'pg_largeobject'), '-'), ',' ORDER BY "
            "m.oid) FROM pg_catalog.pg_largeobject_metadata m");
}

TEST(LargeObjectDump, RestoresTheSameBytesAndComments) {
    database_pair dbs("dump_lo_", "trip");
    const std::string by_psql = "dump_lo_trip_psql";
    test_create_database(dbs.source);
    ASSERT_EQ(test_psql(dbs.source,
                        "CREATE TABLE doc (id int, body oid);"
                        "SELECT pg_catalog.lo_from_bytea(70001, 'hello');"
                        // Past one read of the dump (1 MiB) and many lowrites.
                        "SELECT pg_catalog.lo_from_bytea(70002, pg_catalog.convert_to("
                        "repeat('a;''$$\\b', 150001), 'UTF8'));"
                        "SELECT pg_catalog.lo_create(70003);"
                        "COMMENT ON LARGE OBJECT 70003 IS 'it''s empty';"
                        "COMMENT ON LARGE OBJECT 70001 IS 'greeting';"
                        "INSERT INTO doc VALUES (1, 70001), (2, 70002);"),
              0);
    const std::string want = large_objects(dbs.source);
    ASSERT_NE(want.find("70002:"), std::string::npos) << want;
    ASSERT_NE(want.find(":1050007:-"), std::string::npos) << want;
    ASSERT_NE(want.find("70003:d41d8cd98f00b204e9800998ecf8427e:0:it's empty"), std::string::npos)
        << want;

    dump_outcome d = run_dump(test_config_super(
        dbs.source, "\"out_path\":" + json_str(dbs.script) + ",\"include_drop\":true"));
    ASSERT_EQ(d.state, SESSION_DONE) << d.start_error << d.result;
    EXPECT_EQ(json_number(d.result, "large_objects"), 3) << d.result;

    dump_outcome r = run_dump(test_config_super(
        dbs.restored, "\"in_path\":" + json_str(dbs.script) + ",\"create_database\":true"));
    ASSERT_EQ(r.state, SESSION_DONE) << r.result;
    EXPECT_EQ(large_objects(dbs.restored), want);
    // Its drops make room for it again: the script restores over what it made.
    r = run_dump(test_config_super(dbs.restored, "\"in_path\":" + json_str(dbs.script)));
    ASSERT_EQ(r.state, SESSION_DONE) << r.result;
    EXPECT_EQ(large_objects(dbs.restored), want);
    EXPECT_EQ(test_psql_output(dbs.restored, "SELECT string_agg(id || ':' || body, ',' ORDER BY "
                                             "id) FROM doc"),
              "1:70001,2:70002\n");

    test_drop_database(by_psql);
    test_create_database(by_psql);
    psql_outcome p = test_psql_capture(by_psql, {"-1", "-f", dbs.script});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(large_objects(by_psql), want);
    test_drop_database(by_psql);
}

}  // namespace
