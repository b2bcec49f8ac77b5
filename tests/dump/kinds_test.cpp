// Objects of kinds that the dump does not write fail the run by name, rather than being left out
// of a script reported as done: in a dumped schema whatever their catalog, or of the database;
// what belongs to a schema left out, or what a dump of tables or of rows alone never writes,
// changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "test_server.h"

namespace {

const char k_operator[] =
    "CREATE FUNCTION same(int, int) RETURNS bool LANGUAGE sql AS 'SELECT $1 = $2';"
    "CREATE OPERATOR === (LEFTARG = int, RIGHTARG = int, FUNCTION = same);";

}  // namespace

TEST(ObjectKinds, KindsNotWrittenFailTheRunByName) {
    struct row {
        const char *tag;
        std::string sql, members;
        std::string error;  // "" for a dump that is done
    } rows[] = {
        {"operator", std::string("CREATE TABLE t (a int);") + k_operator, "",
         "cannot dump: operator public.===(integer,integer)"},
        {"text_search", "CREATE SCHEMA cd; CREATE TEXT SEARCH DICTIONARY cd.d (TEMPLATE = simple);",
         "\"schemas\":[\"cd\"]", "cannot dump: text search dictionary cd.d"},
        {"cast_of_the_database",
         "CREATE SCHEMA cd; CREATE TYPE cd.pair AS (a int, b int);"
         "CREATE FUNCTION cd.pair_text(cd.pair) RETURNS text LANGUAGE sql AS 'SELECT ''p''';"
         "CREATE CAST (cd.pair AS text) WITH FUNCTION cd.pair_text(cd.pair);",
         "", "cannot dump: cast from cd.pair to text"},
        {"many",
         std::string(k_operator) +
             "DO $$ BEGIN FOR i IN 1..10 LOOP EXECUTE format('CREATE OPERATOR %s (LEFTARG = int, "
             "RIGHTARG = int, FUNCTION = same)', repeat('@', i + 1)); END LOOP; END $$;",
         "",
         "cannot dump: operator public.===(integer,integer), operator public.@@(integer,integer), "
         "operator public.@@@(integer,integer), operator public.@@@@(integer,integer), "
         "operator public.@@@@@(integer,integer), operator public.@@@@@@(integer,integer), "
         "operator public.@@@@@@@(integer,integer), operator public.@@@@@@@@(integer,integer) "
         "and 3 more"},
        {"subscription_of_the_database",
         "CREATE PUBLICATION elsewhere; CREATE SUBSCRIPTION sub CONNECTION 'dbname=none' "
         "PUBLICATION elsewhere WITH (connect = false);",
         "", "cannot dump: publication elsewhere, subscription sub"},
        {"schema_left_out", "CREATE SCHEMA cd; CREATE TEXT SEARCH DICTIONARY cd.d (TEMPLATE = simple);",
         "", ""},
        {"range_casts_come_with_the_type", "CREATE TYPE r AS RANGE (SUBTYPE = float8);", "", ""},
        {"tables_alone", std::string("CREATE TABLE t (a int);") + k_operator,
         "\"tables\":[\"t\"]", ""},
        {"rows_alone", std::string("CREATE TABLE t (a int);") + k_operator,
         "\"include_schema\":false", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.tag);
        database_pair s("kinds_", r.tag);
        test_create_database(s.source, "TEMPLATE template0 ENCODING 'UTF8'");
        ASSERT_EQ(test_psql(s.source, r.sql), 0);
        std::string members = "\"out_path\":" + json_str(s.script);
        if (!r.members.empty()) members += "," + r.members;
        dump_outcome o = run_dump(test_config_super(s.source, members));
        // A subscription must lose its slot's name before it can go, and its database with it.
        if (r.sql.find("SUBSCRIPTION") != std::string::npos) {
            EXPECT_EQ(test_psql(s.source, "ALTER SUBSCRIPTION sub SET (slot_name = NONE);"
                                          "DROP SUBSCRIPTION sub"),
                      0);
        }
        if (r.error.empty()) {
            EXPECT_EQ(o.state, SESSION_DONE) << o.result;
        } else {
            EXPECT_EQ(o.state, SESSION_FAILED);
            EXPECT_EQ(o.result, "{\"ok\":false,\"error\":" + json_str(r.error) + "}");
            EXPECT_FALSE(file_exists(s.script));
        }
    }
}
