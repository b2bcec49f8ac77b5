// The script a dump writes, byte for byte, for small fixtures: header and settings, table
// definitions with sequences, defaults, NOT NULL and keys, quoted names, the batching of rows,
// the options, the order of tables and the completion line at the end. Each test works in a
// database of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compressed_file.h"
#include "dump_run.h"
#include "relsnap_version.h"
#include "test_server.h"

namespace {

const char k_complete[] = "-- relsnap dump complete\n";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class DumpLayout : public ::testing::Test {
  protected:
    std::string db, out;

    void SetUp() override {
        db = std::string("dump_layout_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
        out = dump_path(db);
        test_create_database(db);
    }
    void TearDown() override {
        test_drop_database(db);
        unlink(out.c_str());
    }

    void sql(const std::string &text) { ASSERT_EQ(test_psql(db, text), 0) << text; }

    std::string header() const {
        return "-- vintrel-relsnap " RELSNAP_VERSION "\n-- Server: PostgreSQL " +
               trimmed(test_psql_output("postgres", "SHOW server_version")) +
               "\n-- Database: " + db +
               "\n\nSET client_encoding = 'UTF8';\nSET standard_conforming_strings = on;\n"
               "SELECT pg_catalog.set_config('search_path', 'public', false);\n\n";
    }

    // The script at out, which ends with the completion line after everything else, without
    // that line.
    std::string script() const {
        std::string s = read_file(out);
        const std::string tail = k_complete;
        bool complete = s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(),
                                                             tail) == 0;
        EXPECT_TRUE(complete) << s;
        return complete ? s.substr(0, s.size() - tail.size()) : s;
    }

    // Runs a dump that must succeed and returns the script before its completion line.
    std::string dump(const std::string &extra = "", dump_outcome *outcome = nullptr) {
        std::string members = "\"out_path\":" + json_str(out);
        if (!extra.empty()) members += "," + extra;
        dump_outcome o = run_dump(test_config_super(db, members));
        EXPECT_EQ(o.state, SESSION_DONE) << o.result << o.start_error;
        if (outcome) *outcome = o;
        return script();
    }
};

}  // namespace

TEST_F(DumpLayout, EmptyDatabaseGivesHeaderAndSettingsOnly) {
    dump_outcome o;
    EXPECT_EQ(dump("", &o), header());
    EXPECT_EQ(read_file(out), header() + k_complete);
    EXPECT_EQ(json_number(o.progress, "tables_total"), 0);
    EXPECT_EQ(json_number(o.progress, "tables_done"), 0);
    EXPECT_EQ(o.result, "{\"ok\":true,\"out_path\":" + json_str(out) +
                            ",\"tables\":0,\"rows\":0,\"bytes\":" +
                            std::to_string(header().size() + strlen(k_complete)) +
                            ",\"elapsed_ms\":" +
                            std::to_string(json_number(o.result, "elapsed_ms")) + "}");
}

TEST_F(DumpLayout, DefinitionWithSequencesAndKey) {
    sql("CREATE TABLE items (id serial, b varchar(100) NOT NULL, a char(1), v varchar, "
        "price numeric(10,2) DEFAULT 0, num numeric, made timestamp without time zone, "
        "note text DEFAULT 'n/a', other integer DEFAULT nextval('items_id_seq'), "
        "PRIMARY KEY (b, a));"
        "INSERT INTO items (b, a) VALUES ('x', 'y'), ('it''s', 'z');"
        "CREATE TABLE fresh (id bigserial PRIMARY KEY);");
    EXPECT_EQ(dump(), header() +
                          "CREATE SEQUENCE IF NOT EXISTS fresh_id_seq;\n"
                          "SELECT pg_catalog.setval('fresh_id_seq', 1, false);\n"
                          "CREATE TABLE \"fresh\" (\n"
                          "  \"id\" bigint DEFAULT nextval('fresh_id_seq'::regclass) NOT NULL,\n"
                          "  PRIMARY KEY (\"id\")\n"
                          ");\n\n\n"
                          "CREATE SEQUENCE IF NOT EXISTS items_id_seq AS integer;\n"
                          "SELECT pg_catalog.setval('items_id_seq', 4, true);\n"
                          "CREATE TABLE \"items\" (\n"
                          "  \"id\" integer DEFAULT nextval('items_id_seq'::regclass) NOT NULL,\n"
                          "  \"b\" varchar(100) NOT NULL,\n"
                          "  \"a\" char(1) NOT NULL,\n"
                          "  \"v\" varchar,\n"
                          "  \"price\" numeric(10,2) DEFAULT 0,\n"
                          "  \"num\" numeric,\n"
                          "  \"made\" timestamp without time zone,\n"
                          "  \"note\" text DEFAULT 'n/a'::text,\n"
                          "  \"other\" integer DEFAULT nextval('items_id_seq'::regclass),\n"
                          "  PRIMARY KEY (\"b\",\"a\")\n"
                          ");\n\n"
                          "INSERT INTO \"items\" VALUES\n"
                          "(1,'x','y',NULL,0.00,NULL,NULL,'n/a',2),\n"
                          "(3,'it''s','z',NULL,0.00,NULL,NULL,'n/a',4);\n\n"
                          "ALTER SEQUENCE fresh_id_seq OWNED BY \"fresh\".\"id\";\n"
                          "ALTER SEQUENCE items_id_seq OWNED BY \"items\".\"id\";\n\n");
}

// Types that the catalog's data_type text does not give exactly come from the server's format.
TEST_F(DumpLayout, ColumnTypesAreExact) {
    sql("CREATE TYPE mood AS ENUM ('sad', 'happy');"
        "CREATE TABLE typed (ints integer[], texts varchar(3)[], bits bit(3), vbits varbit(5), "
        "ts timestamp(3), tm time(2), iv interval hour to minute, m mood, f real, "
        "d double precision, bp bpchar);"
        "INSERT INTO typed VALUES ('{1,NULL}', '{\"a''b\",\"c\\\\d\"}', B'101', B'11', "
        "'2020-01-02 03:04:05.678', '10:11:12.34', '3 hours 4 minutes', 'happy', 'NaN', "
        "'-Infinity', 'abc');");
    EXPECT_EQ(dump(), header() +
                          "CREATE TYPE \"mood\" AS ENUM ('sad', 'happy');\n\n"
                          "CREATE TABLE \"typed\" (\n"
                          "  \"ints\" integer[],\n"
                          "  \"texts\" character varying(3)[],\n"
                          "  \"bits\" bit(3),\n"
                          "  \"vbits\" bit varying(5),\n"
                          "  \"ts\" timestamp(3) without time zone,\n"
                          "  \"tm\" time(2) without time zone,\n"
                          "  \"iv\" interval hour to minute,\n"
                          "  \"m\" mood,\n"
                          "  \"f\" real,\n"
                          "  \"d\" double precision,\n"
                          "  \"bp\" bpchar\n"
                          ");\n\n"
                          "INSERT INTO \"typed\" VALUES\n"
                          "('{1,NULL}','{a''b,\"c\\\\d\"}','101','11','2020-01-02 03:04:05.678',"
                          "'10:11:12.34','03:04:00','happy','NaN','-Infinity','abc');\n\n");
}

TEST_F(DumpLayout, QuotedNames) {
    sql("CREATE TABLE \"we\"\"ird 'na\\me \xc3\xbc\" (\"c\"\"ol'\\x\" serial PRIMARY KEY, "
        "\"O'Hara\" text);"
        "INSERT INTO \"we\"\"ird 'na\\me \xc3\xbc\" (\"O'Hara\") VALUES ('v');"
        "CREATE TABLE \"O'Hara\" (id serial);");
    EXPECT_EQ(dump("\"include_drop\":true"),
              header() +
                  "DROP TABLE IF EXISTS \"we\"\"ird 'na\\me \xc3\xbc\";\n"
                  "DROP SEQUENCE IF EXISTS \"we\"\"ird 'na\\me \xc3\xbc_c\"\"ol'\\x_seq\";\n"
                  "DROP TABLE IF EXISTS \"O'Hara\";\n"
                  "DROP SEQUENCE IF EXISTS \"O'Hara_id_seq\";\n\n"
                  "CREATE SEQUENCE IF NOT EXISTS \"O'Hara_id_seq\" AS integer;\n"
                  "SELECT pg_catalog.setval('\"O''Hara_id_seq\"', 1, false);\n"
                  "CREATE TABLE \"O'Hara\" (\n"
                  "  \"id\" integer DEFAULT nextval('\"O''Hara_id_seq\"'::regclass) NOT NULL\n"
                  ");\n\n\n"
                  "CREATE SEQUENCE IF NOT EXISTS \"we\"\"ird 'na\\me \xc3\xbc_c\"\"ol'\\x_seq\" AS integer;\n"
                  "SELECT pg_catalog.setval(E'\"we\"\"ird ''na\\\\me \xc3\xbc_c\"\"ol''\\\\x_seq\"', "
                  "1, true);\n"
                  "CREATE TABLE \"we\"\"ird 'na\\me \xc3\xbc\" (\n"
                  "  \"c\"\"ol'\\x\" integer DEFAULT nextval('\"we\"\"ird ''na\\me "
                  "\xc3\xbc_c\"\"ol''\\x_seq\"'::regclass) NOT NULL,\n"
                  "  \"O'Hara\" text,\n"
                  "  PRIMARY KEY (\"c\"\"ol'\\x\")\n"
                  ");\n\n"
                  "INSERT INTO \"we\"\"ird 'na\\me \xc3\xbc\" VALUES\n"
                  "(1,'v');\n\n"
                  "ALTER SEQUENCE \"O'Hara_id_seq\" OWNED BY \"O'Hara\".\"id\";\n"
                  "ALTER SEQUENCE \"we\"\"ird 'na\\me \xc3\xbc_c\"\"ol'\\x_seq\" OWNED BY "
                  "\"we\"\"ird 'na\\me \xc3\xbc\".\"c\"\"ol'\\x\";\n\n");
}

TEST_F(DumpLayout, RowsAreBatchedByRowsPerInsert) {
    sql("CREATE TABLE n (i int, t text);"
        "INSERT INTO n SELECT g, NULL FROM generate_series(1, 3) g;"
        "CREATE TABLE r250 (i int); INSERT INTO r250 SELECT generate_series(1, 250);"
        "CREATE TABLE r200 (i int); INSERT INTO r200 SELECT generate_series(1, 200);"
        "CREATE TABLE empty (i int);");
    const std::string data_only = "\"include_schema\":false";
    EXPECT_EQ(dump(data_only + ",\"rows_per_insert\":1,\"tables\":[\"n\"]"),
              header() +
                  "INSERT INTO \"n\" VALUES\n(1,NULL);\n"
                  "INSERT INTO \"n\" VALUES\n(2,NULL);\n"
                  "INSERT INTO \"n\" VALUES\n(3,NULL);\n\n");

    auto batches = [](const std::string &table, int rows, int per) {
        std::string s;
        for (int i = 1; i <= rows; i++) {
            s += (i - 1) % per == 0 ? "INSERT INTO \"" + table + "\" VALUES\n(" : ",\n(";
            s += std::to_string(i) + ")";
            if (i % per == 0 || i == rows) s += ";\n";
        }
        return s + "\n";
    };
    dump_outcome o;
    EXPECT_EQ(dump(data_only + ",\"tables\":[\"r250\",\"r200\",\"empty\"]", &o),
              header() + batches("r250", 250, 100) + batches("r200", 200, 100) + "\n");
    EXPECT_EQ(json_number(o.result, "rows"), 450);
}

TEST_F(DumpLayout, Options) {
    sql("CREATE TABLE t (k int NOT NULL); INSERT INTO t VALUES (7);");
    const std::string def = "CREATE TABLE \"t\" (\n  \"k\" integer NOT NULL\n);\n\n";
    const std::string data = "INSERT INTO \"t\" VALUES\n(7);\n\n";
    const std::string drop = "DROP TABLE IF EXISTS \"t\";\n\n";
    struct row {
        std::string options, body;
    } rows[] = {
        {"\"include_drop\":false", def + data},
        {"\"include_drop\":true", drop + def + data},
        {"\"include_schema\":false", data},
        {"\"include_data\":false", def},
        {"\"include_data\":false,\"include_drop\":true", drop + def},
        // Rows alone create nothing, so there is nothing to drop.
        {"\"include_schema\":false,\"include_drop\":true", data},
        {"\"include_schema\":false,\"include_data\":false", ""},
        {"\"include_schema\":false,\"disable_triggers\":true",
         "ALTER TABLE \"t\" DISABLE TRIGGER ALL;\n" + data +
             "ALTER TABLE \"t\" ENABLE TRIGGER ALL;\n\n"},
        // With the schema the triggers come after the rows, and nothing is switched.
        {"\"disable_triggers\":true", def + data},
    };
    for (const row &r : rows) {
        dump_outcome o;
        EXPECT_EQ(dump(r.options, &o), header() + r.body) << r.options;
        EXPECT_EQ(json_number(o.progress, "tables_done"), 1) << r.options;
        EXPECT_EQ(json_number(o.progress, "tables_total"), 1) << r.options;
    }
}

// A parallel dump and a compressed one write the same script, its completion line included, as
// the plain dump on one connection; compressed, the line is in the last member or frame.
TEST_F(DumpLayout, ParallelAndCompressedDumpsEndWithTheCompletionLine) {
    sql("CREATE TABLE a (k int PRIMARY KEY); INSERT INTO a SELECT generate_series(1, 3000);"
        "CREATE TABLE b (t text); INSERT INTO b VALUES ('x');");
    const std::string plain = dump();
    ASSERT_EQ(plain.compare(plain.size() - 2, 2, "\n\n"), 0);
    const char *const kinds[] = {"\"jobs\":4", "\"compression\":\"gzip\"",
                                 "\"compression\":\"zstd\"",
                                 "\"compression\":\"zstd\",\"jobs\":4"};
    for (const char *options : kinds) {
        std::string members = "\"out_path\":" + json_str(out) + "," + options;
        dump_outcome o = run_dump(test_config_super(db, members));
        ASSERT_EQ(o.state, SESSION_DONE) << options << o.result;
        std::string bytes = read_file(out), whole;
        std::vector<std::string> pieces;
        if (std::string(options).find("gzip") != std::string::npos)
            ASSERT_TRUE(gzip_members(bytes, &pieces)) << options;
        else if (std::string(options).find("zstd") != std::string::npos)
            ASSERT_TRUE(zstd_frames(bytes, &pieces)) << options;
        else
            pieces.push_back(bytes);
        for (const std::string &p : pieces) whole += p;
        EXPECT_EQ(whole, plain + k_complete) << options;
        const std::string &last = pieces.back();
        EXPECT_EQ(last.compare(last.size() - strlen(k_complete), strlen(k_complete), k_complete),
                  0)
            << options;
    }
}

// A given list is dumped in its order; the catalog's list holds only public's ordinary tables,
// in name order; the rows come from the public table even when the user's own schema, first in
// the search path, has one of the same name.
TEST_F(DumpLayout, TableOrderAndSelection) {
    const std::string me = test_server().superuser;
    sql("CREATE TABLE b (x int); INSERT INTO b VALUES (2);"
        "CREATE TABLE a (x int); INSERT INTO a VALUES (1);"
        "CREATE VIEW c AS SELECT 1 AS x;"
        "CREATE SCHEMA \"" + me + "\"; CREATE TABLE \"" + me + "\".a (x int);"
        "INSERT INTO \"" + me + "\".a VALUES (99);");
    const std::string a = "INSERT INTO \"a\" VALUES\n(1);\n\n";
    const std::string b = "INSERT INTO \"b\" VALUES\n(2);\n\n";
    EXPECT_EQ(dump("\"include_schema\":false,\"tables\":[\"b\",\"a\"]"), header() + b + a);
    EXPECT_EQ(dump("\"include_schema\":false"), header() + a + b);
}

// Every table of the catalog's list is dumped, however many there are; long names make the lock
// step take more than one statement.
TEST_F(DumpLayout, CatalogListHasNoLimit) {
    sql("DO $$ BEGIN FOR i IN 0..599 LOOP EXECUTE format('CREATE TABLE t%s (x int)', "
        "lpad(i::text, 3, '0') || repeat('x', 58)); END LOOP; END $$;");
    dump_outcome o;
    std::string script = dump("\"include_data\":false", &o);
    EXPECT_EQ(json_number(o.progress, "tables_total"), 600);
    EXPECT_EQ(json_number(o.progress, "tables_done"), 600);
    const std::string x(58, 'x');
    EXPECT_NE(script.find("CREATE TABLE \"t000" + x + "\" (\n"), std::string::npos);
    EXPECT_NE(script.find("CREATE TABLE \"t599" + x + "\" (\n"), std::string::npos);
    EXPECT_LT(script.find("\"t010" + x), script.find("\"t100" + x));
}

// Each row is dumped once, in the table that holds it: a parent's rows without its inheritance
// children's, which come with the children. A child follows its parent and inherits from it,
// naming only its own columns, and its rows name their columns. The script restores to the same
// counts.
TEST_F(DumpLayout, InheritanceChildrenKeepTheirOwnRows) {
    sql("CREATE TABLE p (id int); CREATE TABLE ch (note text) INHERITS (p);"
        "INSERT INTO p VALUES (1), (2); INSERT INTO ch VALUES (3, 'c');");
    EXPECT_EQ(dump("\"rows_per_insert\":1"), header() +
                          "CREATE TABLE \"p\" (\n  \"id\" integer\n);\n\n"
                          "INSERT INTO \"p\" VALUES\n(1);\nINSERT INTO \"p\" VALUES\n(2);\n\n"
                          "CREATE TABLE \"ch\" (\n  \"note\" text\n) INHERITS (\"p\");\n\n"
                          "INSERT INTO \"ch\" (\"id\",\"note\") VALUES\n(3,'c');\n\n");
    const std::string restored = db + "_r";
    test_create_database(restored);
    EXPECT_EQ(test_psql_file(restored, out), 0);
    EXPECT_EQ(trimmed(test_psql_output(restored, "SELECT (SELECT count(*) FROM ONLY p) || ',' || "
                                                 "(SELECT count(*) FROM ch) || ',' || "
                                                 "(SELECT count(*) FROM p)")),
              "2,1,3");
    test_drop_database(restored);
}

// A table without columns (none made, or all dropped) is a valid empty table, and every row it
// holds is a statement of its own; the script restores them all.
TEST_F(DumpLayout, TablesWithoutColumns) {
    sql("CREATE TABLE z (); INSERT INTO z DEFAULT VALUES; INSERT INTO z DEFAULT VALUES;"
        "CREATE TABLE d (a int); INSERT INTO d VALUES (1); ALTER TABLE d DROP COLUMN a;");
    const std::string rows = "INSERT INTO \"d\" DEFAULT VALUES;\n\n";
    const std::string z_rows =
        "INSERT INTO \"z\" DEFAULT VALUES;\nINSERT INTO \"z\" DEFAULT VALUES;\n\n";
    EXPECT_EQ(dump("\"include_schema\":false"), header() + rows + z_rows);
    dump_outcome o;
    EXPECT_EQ(dump("", &o), header() + "CREATE TABLE \"d\" (\n);\n\n" + rows +
                                "CREATE TABLE \"z\" (\n);\n\n" + z_rows);
    EXPECT_EQ(json_number(o.result, "rows"), 3);
    const std::string restored = db + "_r";
    test_create_database(restored);
    EXPECT_EQ(test_psql_file(restored, out), 0);
    EXPECT_EQ(trimmed(test_psql_output(restored, "SELECT (SELECT count(*) FROM d) || ',' || "
                                                 "(SELECT count(*) FROM z)")),
              "1,2");
    test_drop_database(restored);
}

// A sequence the user may not read gets no setval line, and a default that names something other
// than a sequence no sequence line; the tables after them are written whole.
TEST_F(DumpLayout, UnreadableSequencesGetNoPosition) {
    const std::string role = "dump_layout_seq_reader";
    test_psql("postgres", "DROP ROLE IF EXISTS " + role);
    sql("CREATE ROLE " + role + " LOGIN;"
        "CREATE TABLE a (id serial); INSERT INTO a DEFAULT VALUES;"
        "CREATE TABLE b (x int DEFAULT nextval('a'::regclass));"
        "CREATE TABLE c (y int); INSERT INTO c VALUES (5);"
        "GRANT SELECT ON a, b, c TO " + role + ";");
    std::string members = "\"out_path\":" + json_str(out) + ",\"include_data\":false";
    dump_outcome o = run_dump(test_config(role, "", db, members));
    EXPECT_EQ(o.state, SESSION_DONE) << o.result;
    EXPECT_EQ(script(),
              header() +
                  "CREATE SEQUENCE IF NOT EXISTS a_id_seq AS integer;\n"
                  "CREATE TABLE \"a\" (\n"
                  "  \"id\" integer DEFAULT nextval('a_id_seq'::regclass) NOT NULL\n"
                  ");\n\n"
                  "CREATE TABLE \"b\" (\n"
                  "  \"x\" integer DEFAULT nextval('a'::regclass)\n"
                  ");\n\n"
                  "CREATE TABLE \"c\" (\n"
                  "  \"y\" integer\n"
                  ");\n\n"
                  "ALTER SEQUENCE a_id_seq OWNED BY \"a\".\"id\";\n\n");
    test_drop_database(db);
    test_psql("postgres", "DROP ROLE IF EXISTS " + role);
}

// Definitions that outgrow small fixed texts still restore: a 2000-byte default and a primary key
// list of over 600 bytes; and a descending sequence keeps its bounds and so its position.
TEST_F(DumpLayout, LargeDefinitionsRestore) {
    std::string cols, key;
    for (int i = 0; i < 10; i++) {
        std::string name = "k" + std::to_string(i) + std::string(58, 'x');
        cols += "\"" + name + "\" int, ";
        key += (i ? "," : "") + ("\"" + name + "\"");
    }
    sql("CREATE SEQUENCE down INCREMENT -1 MINVALUE -100 MAXVALUE -1 START -1;"
        "SELECT nextval('down') FROM generate_series(1, 5);"
        "CREATE TABLE wide (" + cols + "note text DEFAULT '" + std::string(2000, 'd') +
        "', n int DEFAULT nextval('down'), PRIMARY KEY (" + key + "));");
    std::string script = dump();
    EXPECT_NE(script.find("DEFAULT '" + std::string(2000, 'd') + "'::text"), std::string::npos);
    EXPECT_NE(script.find("PRIMARY KEY (" + key + ")"), std::string::npos) << script;
    EXPECT_NE(script.find("CREATE SEQUENCE IF NOT EXISTS down INCREMENT BY -1 MINVALUE -100;\n"
                          "SELECT pg_catalog.setval('down', -5, true);\n"),
              std::string::npos)
        << script;

    const std::string restored = db + "_r";
    test_create_database(restored);
    EXPECT_EQ(test_psql_file(restored, out), 0) << script.substr(0, 600);
    EXPECT_EQ(trimmed(test_psql_output(restored, "SELECT count(*) FROM pg_attribute a JOIN "
                                                 "pg_index i ON a.attrelid = i.indrelid AND "
                                                 "a.attnum = ANY(i.indkey) WHERE i.indisprimary "
                                                 "AND i.indrelid = 'wide'::regclass")),
              "10");
    EXPECT_EQ(trimmed(test_psql_output(restored, "SELECT nextval('down')")), "-6");
    test_drop_database(restored);
}

// Identity columns keep their kind, sequence name and options on their line, and their position
// follows the rows; a stored generated column keeps its expression and is left out of the rows,
// which then name their columns and override the identity that is always generated. The
// restored table goes on where the source stopped.
TEST_F(DumpLayout, IdentityAndGeneratedColumns) {
    sql("CREATE TABLE ids (a int GENERATED ALWAYS AS IDENTITY, b bigint GENERATED BY DEFAULT AS "
        "IDENTITY (START WITH 10 INCREMENT BY 5), g int GENERATED ALWAYS AS (a * 2) STORED, v text);"
        "INSERT INTO ids (v) VALUES ('x');"
        "CREATE TABLE plain_id (id smallint GENERATED BY DEFAULT AS IDENTITY);");
    EXPECT_EQ(dump(), header() +
                          "CREATE TABLE \"ids\" (\n"
                          "  \"a\" integer GENERATED ALWAYS AS IDENTITY (SEQUENCE NAME ids_a_seq) NOT NULL,\n"
                          "  \"b\" bigint GENERATED BY DEFAULT AS IDENTITY (SEQUENCE NAME ids_b_seq "
                          "INCREMENT BY 5 START WITH 10) NOT NULL,\n"
                          "  \"g\" integer GENERATED ALWAYS AS ((a * 2)) STORED,\n"
                          "  \"v\" text\n"
                          ");\n\n"
                          "INSERT INTO \"ids\" (\"a\",\"b\",\"v\") OVERRIDING SYSTEM VALUE VALUES\n"
                          "(1,10,'x');\n\n"
                          "CREATE TABLE \"plain_id\" (\n"
                          "  \"id\" smallint GENERATED BY DEFAULT AS IDENTITY (SEQUENCE NAME plain_id_id_seq) NOT NULL\n"
                          ");\n\n\n"
                          "SELECT pg_catalog.setval('ids_a_seq', 1, true);\n"
                          "SELECT pg_catalog.setval('ids_b_seq', 10, true);\n"
                          "SELECT pg_catalog.setval('plain_id_id_seq', 1, false);\n\n");
    const std::string restored = db + "_r";
    test_create_database(restored);
    EXPECT_EQ(test_psql_file(restored, out), 0);
    EXPECT_EQ(trimmed(test_psql_output(restored, "INSERT INTO ids (v) VALUES ('y') RETURNING a || ',' "
                                                 "|| b || ',' || g")),
              "2,15,4");
    test_drop_database(restored);
}

// A table of another schema is written schema-qualified, with its schema made first; the
// result names what the selection left out. A database whose tables are all elsewhere dumps
// as the header alone by default, and the result says which schemas hold its tables.
TEST_F(DumpLayout, TablesOfOtherSchemasAreQualified) {
    sql("CREATE SCHEMA cd; CREATE TABLE cd.t (id serial PRIMARY KEY, \"Odd\" text);"
        "INSERT INTO cd.t (\"Odd\") VALUES ('o');");
    dump_outcome o;
    EXPECT_EQ(dump("", &o), header());
    EXPECT_EQ(o.result.substr(o.result.find(",\"elapsed_ms\"")),
              ",\"elapsed_ms\":" + std::to_string(json_number(o.result, "elapsed_ms")) +
                  ",\"not_dumped\":[{\"schema\":\"cd\",\"tables\":1}]}");

    sql("CREATE TABLE p (x int)");
    EXPECT_EQ(dump("\"schemas\":[\"cd\"]", &o),
              header() +
                  "CREATE SCHEMA IF NOT EXISTS \"cd\";\n\n"
                  "CREATE SEQUENCE IF NOT EXISTS \"cd\".t_id_seq AS integer;\n"
                  "SELECT pg_catalog.setval('\"cd\".t_id_seq', 1, true);\n"
                  "CREATE TABLE \"cd\".\"t\" (\n"
                  "  \"id\" integer DEFAULT nextval('cd.t_id_seq'::regclass) NOT NULL,\n"
                  "  \"Odd\" text,\n"
                  "  PRIMARY KEY (\"id\")\n"
                  ");\n\n"
                  "INSERT INTO \"cd\".\"t\" VALUES\n"
                  "(1,'o');\n\n"
                  "ALTER SEQUENCE \"cd\".t_id_seq OWNED BY \"cd\".\"t\".\"id\";\n\n");
    EXPECT_EQ(json_number(o.progress, "tables_total"), 1);
    EXPECT_NE(o.progress.find("\"table\":\"cd.t\""), std::string::npos) << o.progress;
    EXPECT_NE(o.result.find(",\"not_dumped\":[{\"schema\":\"public\",\"tables\":1}]}"),
              std::string::npos)
        << o.result;
}

// Large objects are data: a dump with rows writes each one's creation and comment, then one
// block with their bytes, and the result counts them. A dump without rows, or of a list of
// tables, leaves them out, and its header says how many there were.
TEST_F(DumpLayout, LargeObjectsGoWithTheRows) {
    sql("CREATE TABLE t (id int);"
        "SELECT pg_catalog.lo_from_bytea(70001, 'hi');"
        "SELECT pg_catalog.lo_create(70002);"
        "COMMENT ON LARGE OBJECT 70002 IS 'it''s empty';");
    const std::string h = header(), cut = "\n\nSET ";
    const std::string left_out = h.substr(0, h.find(cut)) + "\n-- Large objects: 2, not dumped" +
                                 h.substr(h.find(cut));
    const std::string table = "CREATE TABLE \"t\" (\n  \"id\" integer\n);\n\n";
    const std::string objects =
        "SELECT pg_catalog.lo_create('70001');\n\n"
        "SELECT pg_catalog.lo_create('70002');\n"
        "COMMENT ON LARGE OBJECT 70002 IS 'it''s empty';\n\n"
        "BEGIN;\n\n"
        "SELECT pg_catalog.lo_open('70001', 131072);\n"
        "SELECT pg_catalog.lowrite(0, '\\x6869');\n"
        "SELECT pg_catalog.lo_close(0);\n\n"
        "SELECT pg_catalog.lo_open('70002', 131072);\n"
        "SELECT pg_catalog.lo_close(0);\n\n"
        "COMMIT;\n\n";
    struct lo_case {
        const char *members;
        std::string script;
        long long counted;  // the result's large_objects, -1 when it has none
    } cases[] = {
        {"", h + table + "\n" + objects, 2},
        {"\"jobs\":2", h + table + "\n" + objects, 2},
        {"\"include_schema\":false", h + "\n" + objects, 2},
        {"\"include_data\":false", left_out + table, -1},
        {"\"tables\":[\"t\"]", left_out + table + "\n", -1},
        {"\"include_drop\":true", h +
                                       "SELECT pg_catalog.lo_unlink(oid) FROM "
                                       "pg_catalog.pg_largeobject_metadata WHERE oid = '70002';\n"
                                       "SELECT pg_catalog.lo_unlink(oid) FROM "
                                       "pg_catalog.pg_largeobject_metadata WHERE oid = '70001';\n"
                                       "DROP TABLE IF EXISTS \"t\";\n\n" +
                                       table + "\n" + objects,
         2},
    };
    for (const lo_case &c : cases) {
        SCOPED_TRACE(c.members);
        dump_outcome o;
        EXPECT_EQ(dump(c.members, &o), c.script);
        if (c.counted < 0)
            EXPECT_EQ(o.result.find("large_objects"), std::string::npos) << o.result;
        else
            EXPECT_EQ(json_number(o.result, "large_objects"), c.counted) << o.result;
    }
}

// A default that calls a function whose body reads the table closes a cycle: the table comes
// first without that default, the function after it, and the default is set once both exist.
TEST_F(DumpLayout, DefaultCallingAFunctionOfItsTableWaitsForIt) {
    sql("CREATE TABLE t (id int, n int);"
        "CREATE FUNCTION cnt() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT count(*)::int FROM t; END;"
        "ALTER TABLE t ALTER COLUMN n SET DEFAULT cnt(); INSERT INTO t (id) VALUES (1);");
    EXPECT_EQ(dump(), header() +
                          "SET check_function_bodies = false;\n\n"
                          "CREATE TABLE \"t\" (\n  \"id\" integer,\n  \"n\" integer\n);\n\n"
                          "INSERT INTO \"t\" VALUES\n(1,0);\n\n"
                          "CREATE OR REPLACE FUNCTION public.cnt()\n RETURNS integer\n LANGUAGE sql\n"
                          "BEGIN ATOMIC\n SELECT (count(*))::integer AS count\n    FROM public.t;\nEND;\n\n"
                          "ALTER TABLE ONLY \"t\" ALTER COLUMN \"n\" SET DEFAULT cnt();\n\n");
    const std::string restored = db + "_r";
    test_create_database(restored);
    EXPECT_EQ(test_psql_file(restored, out), 0);
    EXPECT_EQ(trimmed(test_psql_output(restored, "INSERT INTO t (id) VALUES (2) RETURNING n")), "1");
    test_drop_database(restored);
}

// A default that calls two such functions is set once both exist, also when the second one
// reads the table through a view, which comes late in the ranking.
TEST_F(DumpLayout, DefaultCallingTwoFunctionsOfItsTableWaitsForBoth) {
    sql("CREATE TABLE t (id int, n int);"
        "CREATE FUNCTION cnt() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT count(*)::int FROM t; END;"
        "CREATE VIEW ids AS SELECT id FROM t;"
        "CREATE FUNCTION top() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT max(id) FROM ids; END;"
        "ALTER TABLE t ALTER COLUMN n SET DEFAULT cnt() + top(); INSERT INTO t (id) VALUES (5);");
    const std::string script = dump();
    const size_t set_default = script.find("SET DEFAULT (cnt() + top())");
    ASSERT_NE(set_default, std::string::npos) << script;
    EXPECT_LT(script.find("FUNCTION public.top()"), set_default) << script;
    EXPECT_LT(script.find("FUNCTION public.cnt()"), set_default) << script;
    const std::string restored = db + "_r";
    test_create_database(restored);
    EXPECT_EQ(test_psql_file(restored, out), 0);
    EXPECT_EQ(trimmed(test_psql_output(restored, "INSERT INTO t (id) VALUES (2) RETURNING n")), "6");
    test_drop_database(restored);
}

// Sequence positions belong to the rows: the schema alone sets none, the rows alone set every
// one the schema would create (a table's, an identity column's, a free one) after the rows; with
// both they stand where they always have.
TEST_F(DumpLayout, SequencePositionsBelongToTheRows) {
    sql("CREATE SEQUENCE free_seq START 5; SELECT nextval('free_seq');"
        "CREATE TABLE s (id serial, i int GENERATED BY DEFAULT AS IDENTITY);"
        "INSERT INTO s DEFAULT VALUES; INSERT INTO s DEFAULT VALUES;");
    const std::string schema =
        "CREATE SEQUENCE IF NOT EXISTS free_seq START WITH 5;\n\n"
        "CREATE SEQUENCE IF NOT EXISTS s_id_seq AS integer;\n"
        "CREATE TABLE \"s\" (\n"
        "  \"id\" integer DEFAULT nextval('s_id_seq'::regclass) NOT NULL,\n"
        "  \"i\" integer GENERATED BY DEFAULT AS IDENTITY (SEQUENCE NAME s_i_seq) NOT NULL\n"
        ");\n\n"
        "ALTER SEQUENCE s_id_seq OWNED BY \"s\".\"id\";\n\n";
    const std::string rows = "INSERT INTO \"s\" VALUES\n(1,1),\n(2,2);\n\n";
    EXPECT_EQ(dump("\"include_data\":false"), header() + schema);
    EXPECT_EQ(dump("\"include_schema\":false"),
              header() + rows +
                  "SELECT pg_catalog.setval('free_seq', 5, true);\n"
                  "SELECT pg_catalog.setval('s_i_seq', 2, true);\n"
                  "SELECT pg_catalog.setval('s_id_seq', 2, true);\n\n");
    const std::string both = dump();
    EXPECT_NE(both.find("CREATE SEQUENCE IF NOT EXISTS s_id_seq AS integer;\n"
                        "SELECT pg_catalog.setval('s_id_seq', 2, true);\nCREATE TABLE"),
              std::string::npos)
        << both;
    EXPECT_NE(both.find("SELECT pg_catalog.setval('free_seq', 5, true);\n"
                        "SELECT pg_catalog.setval('s_i_seq', 2, true);\n"),
              std::string::npos)
        << both;
}

// Rows alone with their triggers disabled: each table's rows between the two switches, and after
// them the triggers that were not on are set as they were.
TEST_F(DumpLayout, DisabledTriggersAroundTheRows) {
    sql("CREATE FUNCTION f() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$;"
        "CREATE TABLE a (x int); INSERT INTO a VALUES (1);"
        "CREATE TRIGGER a_on BEFORE INSERT ON a FOR EACH ROW EXECUTE FUNCTION f();"
        "CREATE TRIGGER a_off BEFORE INSERT ON a FOR EACH ROW EXECUTE FUNCTION f();"
        "CREATE TRIGGER a_always BEFORE INSERT ON a FOR EACH ROW EXECUTE FUNCTION f();"
        "ALTER TABLE a DISABLE TRIGGER a_off; ALTER TABLE a ENABLE ALWAYS TRIGGER a_always;"
        "CREATE TABLE b (y int);");
    EXPECT_EQ(dump("\"include_schema\":false,\"disable_triggers\":true"),
              header() +
                  "ALTER TABLE \"a\" DISABLE TRIGGER ALL;\n"
                  "INSERT INTO \"a\" VALUES\n(1);\n\n"
                  "ALTER TABLE \"a\" ENABLE TRIGGER ALL;\n"
                  "ALTER TABLE \"a\" ENABLE ALWAYS TRIGGER \"a_always\";\n"
                  "ALTER TABLE \"a\" DISABLE TRIGGER \"a_off\";\n\n"
                  "ALTER TABLE \"b\" DISABLE TRIGGER ALL;\n\n"
                  "ALTER TABLE \"b\" ENABLE TRIGGER ALL;\n\n");
}
