// Objects of kinds that the dump does not write fail the run by name, rather than being left out
// of a script reported as done: in a dumped schema whatever their catalog, or of the database;
// what belongs to a schema left out, or what a dump of tables or of rows alone never writes,
// changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "dump_run.h"
#include "test_server.h"

namespace {

// A procedural language that no extension made, of a handler of the server's own library: a kind
// the dump does not write.
const char k_language[] =
    "CREATE FUNCTION lang_handler() RETURNS language_handler LANGUAGE c "
    "AS '$libdir/plpgsql', 'plpgsql_call_handler';"
    "CREATE LANGUAGE mylang HANDLER lang_handler;";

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
        {"language", std::string("CREATE TABLE t (a int);") + k_language, "",
         "cannot dump: language mylang"},
        {"many",
         std::string(k_language) +
             "DO $$ BEGIN FOR i IN 1..10 LOOP EXECUTE format('CREATE LANGUAGE %s HANDLER "
             "lang_handler', 'lang_' || chr(96 + i)); END LOOP; END $$;",
         "",
         "cannot dump: language lang_a, language lang_b, language lang_c, language lang_d, "
         "language lang_e, language lang_f, language lang_g, language lang_h and 3 more"},
        // Kinds that the dump writes pass, in a dumped schema or of the database.
        {"operator", std::string("CREATE TABLE t (a int);") + k_operator, "", ""},
        {"text_search", "CREATE SCHEMA cd; CREATE TEXT SEARCH DICTIONARY cd.d (TEMPLATE = simple);",
         "\"schemas\":[\"cd\"]", ""},
        {"cast_of_the_database",
         "CREATE SCHEMA cd; CREATE TYPE cd.pair AS (a int, b int);"
         "CREATE FUNCTION cd.pair_text(cd.pair) RETURNS text LANGUAGE sql AS 'SELECT ''p''';"
         "CREATE CAST (cd.pair AS text) WITH FUNCTION cd.pair_text(cd.pair);",
         "", ""},
        {"subscription_of_the_database",
         "CREATE PUBLICATION elsewhere; CREATE SUBSCRIPTION sub CONNECTION 'dbname=none' "
         "PUBLICATION elsewhere WITH (connect = false);",
         "", ""},
        {"schema_left_out", "CREATE SCHEMA cd; CREATE TEXT SEARCH DICTIONARY cd.d (TEMPLATE = simple);",
         "", ""},
        {"range_casts_come_with_the_type", "CREATE TYPE r AS RANGE (SUBTYPE = float8);", "", ""},
        {"tables_alone", std::string("CREATE TABLE t (a int);") + k_language,
         "\"tables\":[\"t\"]", ""},
        {"rows_alone", std::string("CREATE TABLE t (a int);") + k_language,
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
