// Whole-schema round trips judged by PostgreSQL's own tools: a fixture with every kind of object,
// dumped through the job calls and restored with psql, must print alike under PostgreSQL's schema
// dump and keep its rows and sequence positions. Also schema selection, the rows of generated and
// identity columns, tables of forms of their own, and the oracle checked on PostgreSQL's own dump.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "dump_run.h"
#include "psql_capture.h"
#include "relsnap.h"
#include "schema_oracle.h"
#include "test_server.h"

namespace {

const std::string k_fixtures = RELSNAP_SOURCE_DIR "/tests/support/fixtures/";

struct schema_scratch : database_pair {
    explicit schema_scratch(const std::string &tag) : database_pair("schema_", tag) {}
};

void load_source(const std::string &db, const std::string &fixture) {
    test_create_database(db, "TEMPLATE template0 ENCODING 'UTF8'");
    psql_outcome load = test_psql_capture(db, {"-f", k_fixtures + fixture});
    ASSERT_EQ(load.status, 0) << "loading " << fixture << " failed: " << load.err;
}

// Dumps with the given "schemas" member (left out when empty).
// A UTF8 source database holding what sql makes.
void load_sql(const schema_scratch &s, const std::string &sql) {
    test_create_database(s.source, "TEMPLATE template0 ENCODING 'UTF8'");
    psql_outcome load = test_psql_capture(s.source, {"-c", sql});
    ASSERT_EQ(load.status, 0) << load.err;
}

dump_outcome dump_schemas(const schema_scratch &s, const std::string &schemas_json) {
    std::string members = "\"out_path\":" + json_str(s.script);
    if (!schemas_json.empty()) members += ",\"schemas\":" + schemas_json;
    return run_dump(test_config_super(s.source, members));
}

void restore(const schema_scratch &s) {
    test_create_database(s.restored, "TEMPLATE template0 ENCODING 'UTF8'");
    std::string failure = oracle_restore(s.restored, s.script);
    ASSERT_TRUE(failure.empty()) << failure;
}

// The oracle over the given schemas (every one when none): no difference at all.
void expect_same(const schema_scratch &s, const std::vector<std::string> &schemas = {}) {
    oracle_result r = oracle_compare(s.source, s.restored, schemas);
    EXPECT_GT(r.relations, 0) << "nothing was compared";
    for (const std::string &fault : r.faults) ADD_FAILURE() << fault;
}

// The schemas of a database besides public and the system ones, one a line, in name order.
std::string user_schemas(const std::string &db) {
    return test_psql_output(db, "SELECT nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' "
                                "AND nspname NOT IN ('information_schema', 'public') "
                                "ORDER BY nspname COLLATE \"C\"");
}

struct selection_case {
    const char *tag;
    const char *schemas_json;
    std::vector<std::string> covered;  // the schemas the dump must carry, in name order
};

void PrintTo(const selection_case &c, std::ostream *os) { *os << c.schemas_json; }

template <typename Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.tag;
}

}  // namespace

// The fixture round trips whether the schemas are all taken or listed, in either order (shop's
// objects depend on public's, so writing schema by schema in list order cannot restore).
class FixtureRoundTrip : public ::testing::TestWithParam<selection_case> {};

TEST_P(FixtureRoundTrip, RestoredDatabaseIsTheSource) {
    schema_scratch s(std::string("rt_") + GetParam().tag);
    ASSERT_NO_FATAL_FAILURE(load_source(s.source, "schema_full.sql"));
    dump_outcome dump = dump_schemas(s, GetParam().schemas_json);
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    ASSERT_NO_FATAL_FAILURE(restore(s));
    expect_same(s);
}

INSTANTIATE_TEST_SUITE_P(schemas, FixtureRoundTrip,
                         ::testing::Values(selection_case{"star", "[\"*\"]", {}},
                                           selection_case{"listed", "[\"public\",\"shop\"]", {}},
                                           selection_case{"reversed", "[\"shop\",\"public\"]", {}}),
                         case_name<selection_case>);

// Tables only outside public: the default dump carries none of them and says so in its count.
TEST(OtherSchemasOnly, DefaultDumpHasNoTables) {
    schema_scratch s("other_default");
    ASSERT_NO_FATAL_FAILURE(load_source(s.source, "schema_other.sql"));
    dump_outcome dump = dump_schemas(s, "");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    EXPECT_EQ(json_number(dump.result, "tables"), 0) << dump.result;
    std::string script = read_file(s.script);
    EXPECT_EQ(script.find("CREATE TABLE"), std::string::npos) << script;
    EXPECT_EQ(script.find("INSERT INTO"), std::string::npos) << script;
    ASSERT_NO_FATAL_FAILURE(restore(s));
    EXPECT_EQ(user_schemas(s.restored), "");
    EXPECT_EQ(test_psql_output(s.restored, "SELECT count(*) FROM pg_class c JOIN pg_namespace n "
                                           "ON n.oid = c.relnamespace WHERE n.nspname = 'public'"),
              "0\n");
}

TEST(OtherSchemasOnly, StarRoundTrips) {
    schema_scratch s("other_star");
    ASSERT_NO_FATAL_FAILURE(load_source(s.source, "schema_other.sql"));
    dump_outcome dump = dump_schemas(s, "[\"*\"]");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    EXPECT_EQ(json_number(dump.result, "tables"), 3) << dump.result;
    ASSERT_NO_FATAL_FAILURE(restore(s));
    expect_same(s);
}

// Names and patterns pick schemas as PostgreSQL's dump reads -n: the picked ones come back
// whole, the others not at all.
class SchemaSelection : public ::testing::TestWithParam<selection_case> {};

TEST_P(SchemaSelection, PicksExactlyTheMatchingSchemas) {
    const selection_case &c = GetParam();
    schema_scratch s(std::string("pick_") + c.tag);
    ASSERT_NO_FATAL_FAILURE(load_source(s.source, "schema_other.sql"));
    dump_outcome dump = dump_schemas(s, c.schemas_json);
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    ASSERT_NO_FATAL_FAILURE(restore(s));
    std::string want;
    for (const std::string &name : c.covered) want += name + "\n";
    EXPECT_EQ(user_schemas(s.restored), want);
    expect_same(s, c.covered);
}

INSTANTIATE_TEST_SUITE_P(
    patterns, SchemaSelection,
    ::testing::Values(selection_case{"name", "[\"shop\"]", {"shop"}},
                      selection_case{"question_mark", "[\"sh?p\"]", {"shop"}},
                      selection_case{"star_suffix", "[\"s*\"]", {"shop"}},
                      selection_case{"quoted_name", "[\"*office\"]", {"back office"}},
                      selection_case{"two", "[\"shop\",\"back?office\"]", {"back office", "shop"}}),
    case_name<selection_case>);

// A selection that matches no schema fails with a text that names the pattern, as PostgreSQL's
// dump does for -n, rather than writing an empty script reported as done.
TEST(SchemaSelectionFailure, PatternMatchingNothingFails) {
    schema_scratch s("pick_nothing");
    ASSERT_NO_FATAL_FAILURE(load_source(s.source, "schema_other.sql"));
    dump_outcome dump = dump_schemas(s, "[\"nomatch*\"]");
    EXPECT_NE(dump.state, SESSION_DONE) << dump.result;
    std::string text = dump.slot < 0 ? dump.start_error : dump.result;
    EXPECT_NE(text.find("nomatch*"), std::string::npos) << text;
    EXPECT_FALSE(file_exists(s.script));
}

// The oracle itself: PostgreSQL's own dump of the fixture restores to a database it calls the
// same, and each planted change, whether the schema text or only the digests can see it, shows.
TEST(OracleSelfCheck, PostgresOwnDumpPassesAndEveryChangeShows) {
    schema_scratch s("oracle");
    ASSERT_NO_FATAL_FAILURE(load_source(s.source, "schema_full.sql"));
    const test_server_facts &t = test_server();
    psql_outcome dumped = program_capture(
        {t.pgbin + "/pg_dump", "--no-owner", "--no-privileges", "-h", t.host, "-p",
         std::to_string(t.port), "-U", t.superuser, "-d", s.source, "-f", s.script});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    ASSERT_NO_FATAL_FAILURE(restore(s));
    oracle_result same = oracle_compare(s.source, s.restored);
    for (const std::string &fault : same.faults) ADD_FAILURE() << fault;
    // Every table, partition, materialized view and sequence of the fixture.
    EXPECT_EQ(same.relations, 26);

    struct change {
        const char *sql;
        const char *shows;
    };
    const change changes[] = {
        {"DROP INDEX events_kind_idx", "events_kind_idx"},
        {"ALTER TABLE employees ENABLE TRIGGER employees_log", "DISABLE TRIGGER employees_log"},
        {"UPDATE vehicles SET wheels = 3 WHERE id = 1", "table public.vehicles:"},
        {"UPDATE products SET name = 'KETTLE' WHERE id = 1", "table public.products:"},
        {"SELECT setval('shop.spare_seq', 1, true)", "sequence shop.spare_seq:"},
        {"REFRESH MATERIALIZED VIEW shop.line_norms", "matview shop.line_norms:"},
    };
    for (const change &c : changes) {
        ASSERT_EQ(test_psql(s.restored, c.sql), 0) << c.sql;
        oracle_result r = oracle_compare(s.source, s.restored);
        // Only a changed line counts, not the context around an earlier change.
        bool seen = false;
        for (const std::string &fault : r.faults) {
            std::istringstream lines(fault);
            for (std::string l; std::getline(lines, l);)
                seen = seen || (l.rfind(" ", 0) != 0 && l.find(c.shows) != std::string::npos);
        }
        EXPECT_TRUE(seen) << "after " << c.sql << " no fault names " << c.shows;
    }
}

static void expect_same_next_rows(const schema_scratch &s);

// The first line of every INSERT batch for a table (by its name with quotes removed), up to its
// VALUES keyword.
std::vector<std::string> insert_heads(const std::string &script, const std::string &table) {
    std::vector<std::string> heads;
    size_t start = 0;
    while (start < script.size()) {
        size_t nl = script.find('\n', start);
        if (nl == std::string::npos) nl = script.size();
        std::string line;
        for (size_t i = start; i < nl; i++)
            if (script[i] != '"') line += script[i];
        start = nl + 1;
        std::string prefix = "INSERT INTO " + table;
        if (line.rfind(prefix, 0) != 0 || line.size() == prefix.size()) continue;
        if (line[prefix.size()] != ' ' && line[prefix.size()] != '(') continue;
        heads.push_back(line.substr(0, line.find(" VALUES")));
    }
    return heads;
}

// The rows of a generated column's table name their columns without it, identity ALWAYS rows
// override the system value, and every identity, serial and free sequence goes on after the
// restore where the source's goes on.
TEST(SchemaRowRules, GeneratedIdentityAndSequencesContinue) {
    schema_scratch s("rows");
    ASSERT_NO_FATAL_FAILURE(load_source(s.source, "schema_full.sql"));
    dump_outcome dump = dump_schemas(s, "[\"*\"]");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    std::string script = read_file(s.script);

    std::vector<std::string> lines = insert_heads(script, "shop.order_lines");
    EXPECT_FALSE(lines.empty()) << "no INSERT for shop.order_lines";
    for (const std::string &head : lines) {
        std::string bare;
        for (char ch : head)
            if (ch != ' ') bare += ch;
        EXPECT_NE(bare.find("(line_no,order_id,item,qty,unit_price)"), std::string::npos) << head;
    }
    std::vector<std::string> staff = insert_heads(script, "employees");
    EXPECT_FALSE(staff.empty()) << "no INSERT for employees";
    for (const std::string &head : staff)
        EXPECT_NE(head.find("OVERRIDING SYSTEM VALUE"), std::string::npos) << head;

    ASSERT_NO_FATAL_FAILURE(restore(s));
    expect_same_next_rows(s);
}

// The schema and the rows dumped apart, the schema restored first and the rows into it (their
// triggers disabled, so that neither the fixture's triggers nor its foreign keys see the rows
// come in table by table), give the source back: the rows, the refreshed materialized views,
// every sequence's position, on which the next inserts go on as the source's do, and the
// fixture's disabled trigger still disabled. The schema's script holds no position, the rows'
// script every one.
TEST(SchemaRowsApart, SchemaOnlyThenRowsOnlyIsTheSource) {
    schema_scratch s("apart");
    ASSERT_NO_FATAL_FAILURE(load_source(s.source, "schema_full.sql"));
    // A check added NOT VALID over rows that break it holds for every row inserted after it,
    // as rows restored into the schema are.
    ASSERT_EQ(test_psql(s.source, "ALTER TABLE shop.order_lines DROP CONSTRAINT order_lines_cheap"),
              0);
    const std::string rows_script = s.dir / "rows.sql";
    dump_outcome dump = run_dump(test_config_super(
        s.source, "\"out_path\":" + json_str(s.script) + ",\"schemas\":[\"*\"],"
                  "\"include_data\":false"));
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    dump = run_dump(test_config_super(
        s.source, "\"out_path\":" + json_str(rows_script) + ",\"schemas\":[\"*\"],"
                  "\"include_schema\":false,\"disable_triggers\":true"));
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    EXPECT_EQ(read_file(s.script).find("setval"), std::string::npos);
    const std::string rows = read_file(rows_script);
    EXPECT_NE(rows.find("SELECT pg_catalog.setval('ref_seq', "), std::string::npos) << rows;
    EXPECT_NE(rows.find("SELECT pg_catalog.setval('employees_id_seq', "), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(restore(s));
    std::string failure = oracle_restore(s.restored, rows_script);
    ASSERT_TRUE(failure.empty()) << failure;
    expect_same(s);
    expect_same_next_rows(s);
}

// After a restore, the next row of every identity, serial and free sequence of the fixture is the
// one the source gives next.
static void expect_same_next_rows(const schema_scratch &s) {
    const char *const next_rows[] = {
        "INSERT INTO employees (name) VALUES ('eve') RETURNING id",
        "INSERT INTO shop.customers (name) VALUES ('cat') RETURNING id",
        "INSERT INTO products (code, name) VALUES ('ZZ-9', 'new') RETURNING id, ref, hits",
        "INSERT INTO audit_log (what) VALUES ('later') RETURNING id",
        "INSERT INTO shop.order_lines (order_id, item, qty, unit_price) VALUES (1, 'AB-1', 4, 2.5) "
        "RETURNING line_no, line_total",
        "INSERT INTO shop.orders (id, customer_id) VALUES (4, 10) RETURNING ticket, hits",
        "SELECT nextval('shop.spare_seq'), nextval('ref_seq')",
    };
    for (const char *sql : next_rows) {
        psql_outcome want = test_psql_capture(s.source, {"-A", "-t", "-c", sql});
        psql_outcome got = test_psql_capture(s.restored, {"-A", "-t", "-c", sql});
        ASSERT_EQ(want.status, 0) << sql << ": " << want.err;
        EXPECT_EQ(got.status, 0) << sql << ": " << got.err;
        EXPECT_EQ(got.out, want.out) << sql;
    }
}

// Each line of what the server printed, found in the script between before and after; the
// number of lines.
static int lines_found_in(const std::string &script, const std::string &printed,
                          const std::string &before, const std::string &after) {
    std::istringstream lines(printed);
    int seen = 0;
    for (std::string line; std::getline(lines, line); seen++)
        EXPECT_NE(script.find(before + line + after), std::string::npos) << line;
    return seen;
}

// The catalog keeps the common forms of index definitions and serial defaults in part and builds
// them again: every one, whether its names needed quotes or not, is written as the server prints
// it, and the restore is the source.
TEST(SchemaShortTexts, IndexesAndSerialDefaultsAreWrittenAsTheServerPrintsThem) {
    schema_scratch s("short");
    ASSERT_NO_FATAL_FAILURE(load_sql(
        s, "CREATE SCHEMA \"Odd Schema\";"
           "CREATE TABLE plain_t (id serial PRIMARY KEY, v text);"
           "CREATE INDEX plain_t_v_idx ON plain_t (v);"
           "CREATE UNIQUE INDEX plain_t_u ON plain_t (v, id) WHERE id > 0;"
           "CREATE TABLE \"Mixed T\" (\"Id\" serial, v text);"
           "CREATE INDEX \"Mixed Idx\" ON \"Mixed T\" (v);"
           "CREATE INDEX select_idx ON \"Mixed T\" (lower(v));"
           "CREATE TABLE \"Odd Schema\".t (id bigserial, v text);"
           "CREATE UNIQUE INDEX t_v ON \"Odd Schema\".t (v);"
           "CREATE TABLE parted (k int, v text) PARTITION BY RANGE (k);"
           "CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (10);"
           "CREATE INDEX parted_v ON parted (v);"
           "CREATE SEQUENCE \"Q s\";"
           "CREATE TABLE d (a bigint DEFAULT nextval('\"Q s\"'), b bigint DEFAULT "
           "nextval('\"Q s\"') + 1, c text DEFAULT 'nextval(''x''::regclass)');"
           "INSERT INTO plain_t (v) VALUES ('a'); INSERT INTO d DEFAULT VALUES;"));
    dump_outcome dump = dump_schemas(s, "[\"*\"]");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    const std::string script = read_file(s.script);

    // What the server prints, under the search paths the catalog is read with.
    psql_outcome indexes = test_psql_capture(
        s.source, {"-q", "-A", "-t", "-c", "SET search_path = ''", "-c",
                   "SELECT pg_catalog.pg_get_indexdef(x.indexrelid) FROM pg_catalog.pg_index x "
                   "JOIN pg_catalog.pg_class c ON c.oid = x.indrelid WHERE c.relnamespace IN "
                   "('public'::regnamespace, '\"Odd Schema\"'::regnamespace) AND NOT EXISTS "
                   "(SELECT FROM pg_catalog.pg_constraint co WHERE co.conindid = x.indexrelid)"});
    psql_outcome defaults = test_psql_capture(
        s.source, {"-q", "-A", "-t", "-c", "SET search_path = public", "-c",
                   "SELECT pg_catalog.pg_get_expr(adbin, adrelid) FROM pg_catalog.pg_attrdef"});
    ASSERT_EQ(indexes.status, 0) << indexes.err;
    ASSERT_EQ(defaults.status, 0) << defaults.err;
    EXPECT_EQ(lines_found_in(script, indexes.out, "\n", ";\n"), 7);
    EXPECT_EQ(lines_found_in(script, defaults.out, " DEFAULT ", ""), 6);

    ASSERT_NO_FATAL_FAILURE(restore(s));
    expect_same(s);
}

// Foreign keys keep their columns and what follows the referenced table apart, the table being
// named by the model: every definition, plain or quoted, of several columns, with its actions,
// match, deferral or NOT VALID, a column name that reads like the keyword between them, or a
// table the dump leaves out, is written as the server prints it, and the restore is the source.
TEST(SchemaShortTexts, ForeignKeysAreWrittenAsTheServerPrintsThem) {
    schema_scratch s("fkeys");
    ASSERT_NO_FATAL_FAILURE(load_sql(
        s, "CREATE SCHEMA \"Odd Schema\"; CREATE SCHEMA other;"
           "CREATE TABLE p (id int PRIMARY KEY, a int, b int, UNIQUE (a, b));"
           "CREATE TABLE \"Odd Schema\".\"Mixed T\" (\"Id\" int PRIMARY KEY);"
           "CREATE TABLE other.o (id int PRIMARY KEY);"
           "CREATE TABLE c1 (ref int REFERENCES p);"
           "CREATE TABLE c2 (x int, y int, FOREIGN KEY (x, y) REFERENCES p (a, b) MATCH FULL "
           "ON UPDATE CASCADE ON DELETE SET NULL DEFERRABLE INITIALLY DEFERRED);"
           "CREATE TABLE \"Odd Schema\".t (\"Ref Col\" int REFERENCES \"Odd Schema\".\"Mixed T\" "
           "ON DELETE CASCADE, plain int CONSTRAINT \"Odd FK\" REFERENCES p DEFERRABLE);"
           "CREATE TABLE tricky (\"a) REFERENCES public.p(\" int REFERENCES p);"
           "CREATE TABLE c3 (r int, o int REFERENCES other.o ON DELETE RESTRICT);"
           "INSERT INTO c3 VALUES (7, NULL);"
           "ALTER TABLE c3 ADD CONSTRAINT c3_nv FOREIGN KEY (r) REFERENCES p NOT VALID;"
           "CREATE TABLE tree (id int PRIMARY KEY, parent int REFERENCES tree);"
           "CREATE TABLE parted (k int PRIMARY KEY) PARTITION BY RANGE (k);"
           "CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (10);"
           "CREATE TABLE refp (k int REFERENCES parted, id int REFERENCES p) "
           "PARTITION BY RANGE (k);"
           "CREATE TABLE refp_1 PARTITION OF refp FOR VALUES FROM (0) TO (10);"
           "INSERT INTO p VALUES (1, 1, 1); INSERT INTO c1 VALUES (1);"
           "INSERT INTO parted VALUES (2); INSERT INTO refp VALUES (2, 1);"));

    // What the server prints, under the search path the catalog is read with, for the keys
    // that are not copies of a partitioned table's.
    auto written_as_printed = [&s](const std::string &script, const std::string &schemas) {
        psql_outcome keys = test_psql_capture(
            s.source, {"-q", "-A", "-t", "-c", "SET search_path = ''", "-c",
                       "SELECT pg_catalog.pg_get_constraintdef(co.oid) FROM "
                       "pg_catalog.pg_constraint co "
                       "JOIN pg_catalog.pg_class c ON c.oid = co.conrelid WHERE co.contype = 'f' "
                       "AND co.conparentid = 0 AND c.relnamespace::regnamespace::text IN (" +
                           schemas + ")"});
        EXPECT_EQ(keys.status, 0) << keys.err;
        return lines_found_in(script, keys.out, " ", ";\n");
    };
    dump_outcome dump = dump_schemas(s, "[\"public\"]");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    // Without the other schemas their tables are not in the model.
    EXPECT_EQ(written_as_printed(read_file(s.script), "'public'"), 8);

    dump = dump_schemas(s, "[\"*\"]");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    EXPECT_EQ(written_as_printed(read_file(s.script), "'public', '\"Odd Schema\"', 'other'"), 10);
    ASSERT_NO_FATAL_FAILURE(restore(s));
    expect_same(s);
}

// A sequence that the defaults of several tables draw on is created in the section of the first
// of them in the script's order, whatever order the tables were made in, and the restore is the
// source.
TEST(SchemaSequenceHomes, ASharedSequenceIsCreatedWithTheFirstTableThatDrawsOnIt) {
    schema_scratch s("homes");
    ASSERT_NO_FATAL_FAILURE(load_sql(
        s, "CREATE SEQUENCE shared; CREATE SEQUENCE other;"
           "CREATE TABLE mid (a int DEFAULT nextval('shared'), b int DEFAULT "
           "nextval('other'));"
           "CREATE TABLE zeta (a int DEFAULT nextval('shared'));"
           "CREATE TABLE beta (b int DEFAULT nextval('other'));"
           "CREATE TABLE alpha (a int DEFAULT nextval('shared'));"
           "INSERT INTO mid DEFAULT VALUES; INSERT INTO zeta DEFAULT VALUES;"));
    dump_outcome dump = dump_schemas(s, "");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    const std::string script = read_file(s.script);
    auto at = [&script](const std::string &text) {
        size_t pos = script.find(text);
        EXPECT_NE(pos, std::string::npos) << text;
        return pos;
    };
    // Each sequence right before its home, after every table before that one.
    const size_t alpha = at("CREATE TABLE \"alpha\""), beta = at("CREATE TABLE \"beta\"");
    const size_t shared = at("CREATE SEQUENCE IF NOT EXISTS shared"),
                 other = at("CREATE SEQUENCE IF NOT EXISTS other");
    EXPECT_LT(shared, alpha);
    EXPECT_GT(other, alpha);
    EXPECT_LT(other, beta);
    EXPECT_LT(beta, at("CREATE TABLE \"mid\""));
    ASSERT_NO_FATAL_FAILURE(restore(s));
    expect_same(s);
}

// Columns' settings, kept beside the columns that have one, come back on the columns that had
// them and on no other: the restore is the source.
TEST(SchemaColumnSettings, EachColumnGetsBackItsOwnSettings) {
    schema_scratch s("colset");
    ASSERT_NO_FATAL_FAILURE(load_sql(
        s, "CREATE TABLE w (a int, b text, c text, d int, e text, f text);"
           "ALTER TABLE w ALTER COLUMN a SET STATISTICS 0, ALTER COLUMN b SET STORAGE PLAIN, "
           "ALTER COLUMN c SET COMPRESSION pglz, ALTER COLUMN d SET (n_distinct = 5), "
           "ALTER COLUMN f SET STATISTICS 250, ALTER COLUMN f SET STORAGE MAIN;"
           "CREATE TABLE plain_next (a int, b text); INSERT INTO w (a) VALUES (1);"));
    dump_outcome dump = dump_schemas(s, "");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    const std::string script = read_file(s.script);
    for (const char *line : {"\"a\" SET STATISTICS 0;", "\"b\" SET STORAGE PLAIN;",
                             "\"c\" SET COMPRESSION pglz;", "\"d\" SET (n_distinct='5');",
                             "\"f\" SET STATISTICS 250;", "\"f\" SET STORAGE MAIN;"})
        EXPECT_NE(script.find(line), std::string::npos) << line;
    EXPECT_EQ(script.find("\"e\" SET"), std::string::npos);
    EXPECT_EQ(script.find("ALTER TABLE ONLY \"plain_next\""), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(restore(s));
    expect_same(s);
}

namespace {

struct table_form_case {
    const char *tag;
    const char *sql;  // the source: tables in public, with a few rows
    const char *schemas_json = "";  // the "schemas" member, where other schemas hold objects too
    // The script drops what it creates first, and restores a second time over itself.
    bool clean = false;
};

void PrintTo(const table_form_case &c, std::ostream *os) { *os << c.sql; }

}  // namespace

// Tables whose definition the server reads in a form of its own, and what follows a table's or
// a view's definition: each small database restores without a complaint, prints alike under
// PostgreSQL's schema dump and keeps its rows.
class SchemaTableForms : public ::testing::TestWithParam<table_form_case> {};

#define ACCESS_METHODS_SQL                                                                         \
    "CREATE ACCESS METHOD heap2 TYPE TABLE HANDLER heap_tableam_handler;"                          \
    "COMMENT ON ACCESS METHOD heap2 IS 'a copy of heap';"                                          \
    "CREATE ACCESS METHOD \"Tree\" TYPE INDEX HANDLER bthandler; CREATE SCHEMA s;"                 \
    "CREATE TABLE t (a int) USING heap2; CREATE TABLE s.u (b text) USING heap2 WITH "              \
    "(fillfactor = 70); CREATE TABLE plain (c int); INSERT INTO t VALUES (1), (2);"                \
    "INSERT INTO s.u VALUES ('x'); CREATE MATERIALIZED VIEW s.mv USING heap2 AS SELECT a FROM t;"

#define LINKS_SQL                                                                                  \
    "CREATE SCHEMA s; CREATE TYPE s.mood AS ENUM ('sad', 'ok');"                                   \
    "CREATE FUNCTION s.mood_num(s.mood) RETURNS int LANGUAGE sql AS 'SELECT 1';"                   \
    "CREATE CAST (s.mood AS int) WITH FUNCTION s.mood_num(s.mood) AS ASSIGNMENT;"                  \
    "COMMENT ON CAST (s.mood AS int) IS 'by number';"                                              \
    "CREATE CAST (bytea AS text) WITHOUT FUNCTION; CREATE CAST (text AS s.mood) WITH INOUT AS "    \
    "IMPLICIT; CREATE CAST (point AS text) WITH INOUT;"                                            \
    "CREATE FUNCTION s.from_sql(internal) RETURNS internal LANGUAGE internal IMMUTABLE AS "        \
    "'textsend'; CREATE FUNCTION to_sql(internal) RETURNS s.mood LANGUAGE internal IMMUTABLE AS "  \
    "'int4in'; CREATE TRANSFORM FOR s.mood LANGUAGE sql (FROM SQL WITH FUNCTION "                  \
    "s.from_sql(internal), TO SQL WITH FUNCTION to_sql(internal));"                                \
    "COMMENT ON TRANSFORM FOR s.mood LANGUAGE sql IS 'both ways';"                                 \
    "CREATE TRANSFORM FOR point LANGUAGE plpgsql (FROM SQL WITH FUNCTION s.from_sql(internal));"   \
    "CREATE CONVERSION s.to_latin FOR 'UTF8' TO 'LATIN1' FROM utf8_to_iso8859_1;"                  \
    "COMMENT ON CONVERSION s.to_latin IS 'narrow'; CREATE DEFAULT CONVERSION from_latin FOR "      \
    "'LATIN1' TO 'UTF8' FROM iso8859_1_to_utf8;"                                                   \
    "CREATE TABLE t (m s.mood DEFAULT 'ok'); INSERT INTO t VALUES ('sad');"

// Base types whose input and output functions the server has built in (as a superuser may).
#define BASE_TYPES_SQL                                                                             \
    "CREATE TYPE t; CREATE FUNCTION t_in(cstring) RETURNS t LANGUAGE internal IMMUTABLE STRICT "   \
    "AS 'textin'; CREATE FUNCTION t_out(t) RETURNS cstring LANGUAGE internal IMMUTABLE STRICT AS " \
    "'textout'; CREATE FUNCTION t_recv(internal) RETURNS t LANGUAGE internal IMMUTABLE STRICT AS " \
    "'textrecv'; CREATE FUNCTION t_send(t) RETURNS bytea LANGUAGE internal IMMUTABLE STRICT AS "   \
    "'textsend'; CREATE TYPE t (INTERNALLENGTH = variable, INPUT = t_in, OUTPUT = t_out, RECEIVE " \
    "= t_recv, SEND = t_send, CATEGORY = 'S', PREFERRED = true, DELIMITER = ';', COLLATABLE = "    \
    "true, DEFAULT = 'it''s', STORAGE = extended); COMMENT ON TYPE t IS 'base';"                   \
    "CREATE SCHEMA s; CREATE TYPE s.i4; CREATE FUNCTION s.i4_in(cstring) RETURNS s.i4 LANGUAGE "   \
    "internal IMMUTABLE STRICT AS 'int4in'; CREATE FUNCTION s.i4_out(s.i4) RETURNS cstring "       \
    "LANGUAGE internal IMMUTABLE STRICT AS 'int4out'; CREATE TYPE s.i4 (INTERNALLENGTH = 4, "      \
    "INPUT = s.i4_in, OUTPUT = s.i4_out, PASSEDBYVALUE, ALIGNMENT = int4, STORAGE = plain, "       \
    "ELEMENT = int4, SUBSCRIPT = raw_array_subscript_handler);"                                    \
    "CREATE TYPE vc; CREATE FUNCTION vc_in(cstring, oid, integer) RETURNS vc LANGUAGE internal "   \
    "IMMUTABLE STRICT AS 'varcharin'; CREATE FUNCTION vc_out(vc) RETURNS cstring LANGUAGE "        \
    "internal IMMUTABLE STRICT AS 'varcharout'; CREATE TYPE vc (INPUT = vc_in, OUTPUT = vc_out, "  \
    "TYPMOD_IN = varchartypmodin, TYPMOD_OUT = varchartypmodout, ANALYZE = array_typanalyze, "     \
    "ALIGNMENT = double, STORAGE = main);"                                                         \
    "CREATE TYPE s.bare; COMMENT ON TYPE s.bare IS 'shell';"                                       \
    "CREATE TABLE tt (a t, b s.i4, c t[], d vc(4)); INSERT INTO tt VALUES ('x', '1', '{y;z}', 'ab');"

TEST_P(SchemaTableForms, RestoredTableIsTheSource) {
    schema_scratch s(std::string("form_") + GetParam().tag);
    ASSERT_NO_FATAL_FAILURE(load_sql(s, GetParam().sql));
    std::string members = "\"out_path\":" + json_str(s.script);
    if (GetParam().schemas_json[0])
        members += std::string(",\"schemas\":") + GetParam().schemas_json;
    if (GetParam().clean) members += ",\"include_drop\":true";
    dump_outcome dump = run_dump(test_config_super(s.source, members));
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    ASSERT_NO_FATAL_FAILURE(restore(s));
    if (GetParam().clean) {
        std::string again = oracle_restore(s.restored, s.script);
        EXPECT_TRUE(again.empty()) << again;
    }
    expect_same(s);
}

INSTANTIATE_TEST_SUITE_P(
    tables, SchemaTableForms,
    ::testing::Values(
        // OF a composite type: only the column options and constraints inside.
        table_form_case{"typed",
                        "CREATE TYPE person_type AS (name text, age int, note text);"
                        "CREATE TABLE persons OF person_type (PRIMARY KEY (name), "
                        "age WITH OPTIONS NOT NULL DEFAULT 1, CHECK (age > 0));"
                        "CREATE TABLE plain_persons OF person_type;"
                        "INSERT INTO persons VALUES ('ann', 3, 'x'), ('bob', 4, NULL);"},
        // Inheritance children of a generated column: one that names it again, one that took
        // the parent later, one with a generated column of its own.
        table_form_case{"generated_child",
                        "CREATE TABLE par (a int, b int GENERATED ALWAYS AS (a * 2) STORED);"
                        "CREATE TABLE named (b int, c int) INHERITS (par);"
                        "CREATE TABLE later (a int, b int GENERATED ALWAYS AS (a * 2) STORED);"
                        "ALTER TABLE later INHERIT par;"
                        "CREATE TABLE own (c int GENERATED ALWAYS AS (a + 1) STORED) "
                        "INHERITS (par);"
                        "INSERT INTO named (a, c) VALUES (1, 5); INSERT INTO later VALUES (2);"
                        "INSERT INTO own (a) VALUES (3);"},
        // Index constraints on the same key, which one CREATE TABLE would merge into one; and
        // ones that differ only in what the key holds, which it keeps apart.
        table_form_case{"same_key",
                        "CREATE TABLE t (c1 int, c2 int, c3 int, c4 int, "
                        "CONSTRAINT t_b UNIQUE (c1, c2) INCLUDE (c3, c4), "
                        "CONSTRAINT t_c UNIQUE (c1, c2, c3, c4), PRIMARY KEY (c1, c2));"
                        "ALTER TABLE t ADD CONSTRAINT t_a UNIQUE (c1, c2) INCLUDE (c3, c4);"
                        "ALTER TABLE t ADD CONSTRAINT t_d UNIQUE (c1, c2);"
                        "CREATE TABLE pt (k int, v int, CONSTRAINT pt_a UNIQUE (k, v)) "
                        "PARTITION BY RANGE (k);"
                        "ALTER TABLE pt ADD CONSTRAINT pt_b UNIQUE (k, v);"
                        "CREATE TABLE pt_1 PARTITION OF pt FOR VALUES FROM (0) TO (10);"
                        "INSERT INTO pt VALUES (1, 1);"
                        "CREATE TABLE zz (k int, v int, CONSTRAINT a_x UNIQUE (k, v)) "
                        "PARTITION BY RANGE (k);"
                        "ALTER TABLE zz ADD CONSTRAINT a_y UNIQUE (k, v);"
                        "CREATE TABLE zz_1 PARTITION OF zz FOR VALUES FROM (0) TO (10);"
                        "INSERT INTO zz VALUES (1, 1);"
                        "INSERT INTO t VALUES (1, 2, 3, 4), (1, 3, NULL, 4);"},
        // Partitions written as tables of their own and attached after their rows: one whose
        // columns come in another order than its parent's, a parent with a dropped column, a
        // partition with a default, NOT NULL and check of its own, one partitioned in turn, hash
        // and default partitions, and one in another schema.
        table_form_case{"partition_forms",
                        "CREATE TABLE m (a int, gone int, b text, k int NOT NULL) "
                        "PARTITION BY RANGE (k); ALTER TABLE m DROP COLUMN gone;"
                        "CREATE TABLE m_0 (k int NOT NULL, b text, a int);"
                        "ALTER TABLE m ATTACH PARTITION m_0 FOR VALUES FROM (0) TO (10);"
                        "CREATE TABLE m_1 PARTITION OF m (a DEFAULT 7 NOT NULL, CHECK (a > 0)) "
                        "FOR VALUES FROM (10) TO (20);"
                        "CREATE TABLE m_2 PARTITION OF m FOR VALUES FROM (20) TO (40) "
                        "PARTITION BY LIST (b);"
                        "CREATE TABLE m_2x PARTITION OF m_2 FOR VALUES IN ('x');"
                        "CREATE TABLE m_2d PARTITION OF m_2 DEFAULT;"
                        "CREATE SCHEMA s; CREATE TABLE s.m_d PARTITION OF m DEFAULT;"
                        "CREATE TABLE h (id int PRIMARY KEY) PARTITION BY HASH (id);"
                        "CREATE TABLE h_0 PARTITION OF h FOR VALUES WITH (MODULUS 2, REMAINDER 0);"
                        "CREATE TABLE h_1 PARTITION OF h FOR VALUES WITH (MODULUS 2, REMAINDER 1);"
                        "INSERT INTO m (a, b, k) VALUES (1, 'p', 1), (2, 'q', 12), (3, 'x', 25), "
                        "(4, 'y', 30), (5, 'z', 99); INSERT INTO h SELECT generate_series(1, 9);",
                        "[\"*\"]"}),
    case_name<table_form_case>);

// What follows a definition: comments on the indexes of constraints, partitioned indexes made
// whole, column settings of materialized views, and public's comment.
const table_form_case k_after_cases[] = {
    {"constraint_index_comments",
     "CREATE TABLE t (id int PRIMARY KEY, u int UNIQUE, r int4range, EXCLUDE USING gist (r WITH "
     "&&)); COMMENT ON INDEX t_pkey IS 'the key'; COMMENT ON INDEX t_u_key IS 'one each';"
     "COMMENT ON INDEX t_r_excl IS 'no overlaps'; INSERT INTO t VALUES (1, 1, '[1,2)');"},
    {"partition_constraint_comments",
     "CREATE TABLE q (id int, k int, PRIMARY KEY (id, k), CHECK (id > 0)) PARTITION BY RANGE "
     "(k); CREATE TABLE q1 PARTITION OF q FOR VALUES FROM (0) TO (10);"
     "COMMENT ON INDEX q1_pkey IS 'the copy'; COMMENT ON CONSTRAINT q1_pkey ON q1 IS 'its key';"
     "COMMENT ON CONSTRAINT q_id_check ON q1 IS 'its check';"},
    {"matview_column_settings",
     "CREATE TABLE src (a text, b text, c int); INSERT INTO src VALUES ('x', 'y', 1);"
     "CREATE MATERIALIZED VIEW mv AS SELECT a, b, c FROM src; ALTER MATERIALIZED VIEW mv "
     "ALTER COLUMN a SET COMPRESSION lz4, ALTER COLUMN b SET COMPRESSION pglz, ALTER COLUMN c "
     "SET STATISTICS 50, ALTER COLUMN b SET STORAGE MAIN, ALTER COLUMN c SET (n_distinct = 3);"
     "CREATE MATERIALIZED VIEW empty_mv AS SELECT a FROM src WITH NO DATA; ALTER MATERIALIZED "
     "VIEW empty_mv ALTER COLUMN a SET COMPRESSION lz4;"},
    {"partition_keys_attached",
     "CREATE TABLE p (id int, k int) PARTITION BY RANGE (k); CREATE UNIQUE INDEX p_u ON p (id, k);"
     "CREATE TABLE p1 (id int, k int, PRIMARY KEY (id, k));"
     "ALTER TABLE p ATTACH PARTITION p1 FOR VALUES FROM (0) TO (10);"
     "CREATE TABLE q (id int, k int, PRIMARY KEY (id, k)) PARTITION BY RANGE (k);"
     "CREATE TABLE q1 (id int, k int, PRIMARY KEY (id, k)); INSERT INTO q1 VALUES (1, 1);"
     "ALTER TABLE q ATTACH PARTITION q1 FOR VALUES FROM (0) TO (10);"
     "CREATE TABLE r (id int, k int) PARTITION BY RANGE (k); CREATE UNIQUE INDEX r_u ON r (id, k);"
     "CREATE TABLE r1 (id int, k int, CONSTRAINT r1_own UNIQUE (id, k));"
     "ALTER TABLE r ATTACH PARTITION r1 FOR VALUES FROM (0) TO (10);"},
    // The storage parameters of a key's or unique constraint's index, in CREATE TABLE and in a
    // constraint added after it (one on a key that an earlier one has), and of an exclusion's.
    {"key_storage_parameters",
     "CREATE TABLE t (id int PRIMARY KEY WITH (fillfactor = 60), u int, r int4range, "
     "CONSTRAINT t_u UNIQUE (u) WITH (fillfactor = 50, deduplicate_items = off), "
     "EXCLUDE USING gist (r WITH &&) WITH (fillfactor = 70));"
     "ALTER TABLE t ADD CONSTRAINT t_u_again UNIQUE (u) WITH (fillfactor = 40);"
     "CREATE TABLE p (id int, k int) PARTITION BY RANGE (k);"
     "CREATE TABLE p1 PARTITION OF p (PRIMARY KEY (id, k) WITH (fillfactor = 80)) "
     "FOR VALUES FROM (0) TO (10); INSERT INTO t VALUES (1, 1, '[1,2)'); INSERT INTO p VALUES (1, 1);"},
    {"public_without_comment", "COMMENT ON SCHEMA public IS NULL; CREATE TABLE t (a int);"},
    {"public_own_comment", "COMMENT ON SCHEMA public IS 'ours'; CREATE TABLE t (a int);"},
    // Collations of both providers, used by a column, a unique index and a domain, one in
    // another schema with a comment and locales that differ.
    {"collations",
     "CREATE COLLATION ci (provider = icu, deterministic = false, locale = 'und-u-ks-level2');"
     "CREATE COLLATION plain_c (provider = libc, locale = 'C'); CREATE SCHEMA s;"
     "CREATE COLLATION s.mixed (provider = libc, lc_collate = 'C', lc_ctype = 'POSIX');"
     "COMMENT ON COLLATION s.mixed IS 'two locales';"
     "CREATE DOMAIN code AS text COLLATE plain_c;"
     "CREATE TABLE t (name text COLLATE ci, c code, m text COLLATE s.mixed);"
     "CREATE UNIQUE INDEX t_name ON t (name COLLATE ci);"
     "INSERT INTO t VALUES ('Ann', 'x', 'y'), ('bob', 'z', 'w');",
     "[\"*\"]"},
    // Base types made through their shells, with every property, their I/O functions in
    // another schema for one, a bare shell, an array column and a comment; dumped with drops
    // too, which a base type takes with CASCADE.
    {"base_types", BASE_TYPES_SQL, "[\"*\"]"},
    {"base_types_clean", BASE_TYPES_SQL, "[\"*\"]", true},
    // Access methods of both types, one with a comment, and the tables and a materialized view
    // that name a table's, in two schemas; with drops too.
    {"access_methods", ACCESS_METHODS_SQL, "[\"*\"]"},
    {"access_methods_clean", ACCESS_METHODS_SQL, "[\"*\"]", true},
    // Casts of every method and context, between types of the database's and built-in ones;
    // transforms with both functions and with one; conversions, one the default; in two
    // schemas, with comments and with drops.
    {"casts_transforms_conversions", LINKS_SQL, "[\"*\"]"},
    {"casts_transforms_conversions_clean", LINKS_SQL, "[\"*\"]", true},
    // What extensions make (an index access method, a base type and its casts) comes with the
    // extension: written again, the restore would refuse it. A cast of the database's own
    // between an extension's type and a built-in one, and an access method with an extension's
    // handler, are written after the extension.
    {"extension_members",
     "CREATE SCHEMA x; CREATE EXTENSION bloom; CREATE EXTENSION citext WITH SCHEMA x;"
     "CREATE TABLE t (a int, c x.citext); CREATE INDEX t_a ON t USING bloom (a);"
     "CREATE CAST (x.citext AS point) WITH INOUT; INSERT INTO t VALUES (1, 'One');"
     "CREATE ACCESS METHOD bloom2 TYPE INDEX HANDLER blhandler;",
     "[\"*\"]"},
    // Operators in two schemas: one that names a commutator and a negator made after it (a
    // shell until then), a prefix one, a comment; a view that uses one.
    {"operators",
     "CREATE SCHEMA s; CREATE FUNCTION s.eq3(a int, b int) RETURNS boolean LANGUAGE sql "
     "IMMUTABLE AS 'SELECT a = b'; CREATE FUNCTION ne3(a int, b int) RETURNS boolean LANGUAGE "
     "sql IMMUTABLE AS 'SELECT a <> b'; CREATE FUNCTION neg(int) RETURNS int LANGUAGE sql "
     "IMMUTABLE AS 'SELECT -$1';"
     "CREATE OPERATOR s.=== (FUNCTION = s.eq3, LEFTARG = int, RIGHTARG = int, COMMUTATOR = "
     "OPERATOR(s.===), NEGATOR = OPERATOR(public.!==), RESTRICT = eqsel, JOIN = eqjoinsel, "
     "HASHES, MERGES);"
     "CREATE OPERATOR !== (FUNCTION = ne3, LEFTARG = int, RIGHTARG = int, NEGATOR = "
     "OPERATOR(s.===));"
     "CREATE OPERATOR ~- (FUNCTION = neg, RIGHTARG = int);"
     "COMMENT ON OPERATOR s.=== (int, int) IS 'same'; COMMENT ON OPERATOR ~- (NONE, int) IS 'neg';"
     "CREATE TABLE t (a int); INSERT INTO t VALUES (1), (2);"
     "CREATE VIEW v AS SELECT a OPERATOR(s.===) 1 AS one, ~- a AS minus FROM t;",
     "[\"*\"]"},
    // Families and classes: a class in a family of its own with a member added to the family
    // alone, a default class whose family the server made, comments, and indexes using both.
    {"operator_classes",
     "CREATE SCHEMA s; CREATE FUNCTION cmp3(int, int) RETURNS int LANGUAGE sql IMMUTABLE AS "
     "'SELECT CASE WHEN $1 < $2 THEN -1 WHEN $1 > $2 THEN 1 ELSE 0 END';"
     "CREATE FUNCTION s.hm(money) RETURNS int LANGUAGE sql IMMUTABLE AS "
     "'SELECT hashint8($1::numeric::int8)';"
     "CREATE OPERATOR FAMILY s.fam USING btree;"
     "CREATE OPERATOR CLASS s.cls FOR TYPE int USING btree FAMILY s.fam AS OPERATOR 1 <, "
     "OPERATOR 3 =, OPERATOR 5 >, FUNCTION 1 cmp3(int, int);"
     "ALTER OPERATOR FAMILY s.fam USING btree ADD OPERATOR 2 <= (int, int), "
     "FUNCTION 1 (int, bigint) btint48cmp(int, bigint);"
     "CREATE OPERATOR CLASS money_hash DEFAULT FOR TYPE money USING hash AS OPERATOR 1 =, "
     "FUNCTION 1 s.hm(money);"
     "COMMENT ON OPERATOR FAMILY s.fam USING btree IS 'fam';"
     "COMMENT ON OPERATOR CLASS money_hash USING hash IS 'cls';"
     "CREATE TABLE t (a int, m money); CREATE INDEX t_a ON t (a s.cls);"
     "CREATE INDEX t_m ON t USING hash (m); INSERT INTO t VALUES (1, 2), (3, 4);",
     "[\"*\"]"},
    // A text search parser and templates of the server's own functions, dictionaries with and
    // without options, configurations of their own and copied, one mapping to an extension's
    // dictionary (which comes with the extension), comments on each, used by a column default
    // and an index.
    {"text_search",
     "CREATE SCHEMA s; CREATE EXTENSION dict_int;"
     "CREATE TEXT SEARCH PARSER s.prs (START = prsd_start, GETTOKEN = prsd_nexttoken, END = "
     "prsd_end, LEXTYPES = prsd_lextype, HEADLINE = prsd_headline);"
     "CREATE TEXT SEARCH PARSER bare (START = prsd_start, GETTOKEN = prsd_nexttoken, END = "
     "prsd_end, LEXTYPES = prsd_lextype);"
     "CREATE TEXT SEARCH TEMPLATE tmpl (INIT = dsimple_init, LEXIZE = dsimple_lexize);"
     "CREATE TEXT SEARCH TEMPLATE s.lex_only (LEXIZE = dsimple_lexize);"
     "CREATE TEXT SEARCH DICTIONARY s.dict (TEMPLATE = tmpl, stopwords = 'english', accept = "
     "false); CREATE TEXT SEARCH DICTIONARY plain_dict (TEMPLATE = s.lex_only);"
     "CREATE TEXT SEARCH CONFIGURATION s.cfg (PARSER = s.prs);"
     "ALTER TEXT SEARCH CONFIGURATION s.cfg ADD MAPPING FOR word, asciiword WITH s.dict, simple;"
     "ALTER TEXT SEARCH CONFIGURATION s.cfg ADD MAPPING FOR int WITH plain_dict;"
     "ALTER TEXT SEARCH CONFIGURATION s.cfg ADD MAPPING FOR uint WITH intdict;"
     "CREATE TEXT SEARCH CONFIGURATION copied (COPY = english);"
     "CREATE TEXT SEARCH CONFIGURATION empty_cfg (PARSER = bare);"
     "COMMENT ON TEXT SEARCH PARSER s.prs IS 'p'; COMMENT ON TEXT SEARCH TEMPLATE tmpl IS 't';"
     "COMMENT ON TEXT SEARCH DICTIONARY s.dict IS 'd';"
     "COMMENT ON TEXT SEARCH CONFIGURATION s.cfg IS 'c';"
     "CREATE TABLE d (body text, v tsvector DEFAULT to_tsvector('s.cfg', 'x'));"
     "CREATE INDEX d_i ON d USING gin (to_tsvector('copied', body));"
     "INSERT INTO d (body) VALUES ('the cats'), ('42 dogs');",
     "[\"*\"]"},
};

// Foreign-data wrappers (with and without handler, validator and options, one an extension's),
// their servers and user mappings, and foreign tables with their checks, defaults, column
// options and settings, comments, as a partition and in a second schema; with every schema, with
// the default (public alone, and still the database's wrappers and servers), and dropped first.
const char k_foreign_sql[] =
    "CREATE EXTENSION postgres_fdw; CREATE SCHEMA far;"
    "CREATE FUNCTION far.check_opts(text[], oid) RETURNS void LANGUAGE plpgsql AS $$BEGIN END$$;"
    "CREATE FOREIGN DATA WRAPPER plain_w; COMMENT ON FOREIGN DATA WRAPPER plain_w IS 'bare';"
    "CREATE FOREIGN DATA WRAPPER \"Odd W\" VALIDATOR far.check_opts OPTIONS (a '1', \"B c\" "
    "'x''y');"
    "CREATE SERVER s FOREIGN DATA WRAPPER plain_w; CREATE SERVER \"Odd S\" TYPE 'tt' VERSION "
    "'1.0' FOREIGN DATA WRAPPER \"Odd W\" OPTIONS (host 'h'); COMMENT ON SERVER s IS 'srv';"
    "CREATE SERVER remote FOREIGN DATA WRAPPER postgres_fdw OPTIONS (dbname 'elsewhere');"
    "CREATE USER MAPPING FOR PUBLIC SERVER s;"
    "CREATE USER MAPPING FOR CURRENT_USER SERVER \"Odd S\" OPTIONS (\"user\" 'u');"
    "CREATE USER MAPPING FOR CURRENT_USER SERVER remote;"
    "CREATE FOREIGN TABLE ft (a int OPTIONS (column_name 'x') NOT NULL DEFAULT 3, "
    "b text COLLATE \"C\", CHECK (a > 0)) SERVER s OPTIONS (t 'y');"
    "ALTER FOREIGN TABLE ft ADD CONSTRAINT ft_nv CHECK (a < 100) NOT VALID;"
    "ALTER FOREIGN TABLE ft ALTER COLUMN b SET STATISTICS 5, ALTER COLUMN b SET STORAGE MAIN;"
    "COMMENT ON FOREIGN TABLE ft IS 'far away'; COMMENT ON COLUMN ft.a IS 'col';"
    "CREATE TABLE pt (k int, v text) PARTITION BY RANGE (k);"
    "CREATE FOREIGN TABLE pt_far PARTITION OF pt FOR VALUES FROM (0) TO (10) SERVER remote;"
    "CREATE TABLE pt_near PARTITION OF pt FOR VALUES FROM (10) TO (20);"
    "INSERT INTO pt_near VALUES (11, 'x');"
    "CREATE FOREIGN TABLE far.t2 (c int) SERVER \"Odd S\"; CREATE TABLE far.u (id int);";

// Publications of all tables, of tables with and without column lists and row filters (a
// partitioned one published through its root), of a second schema's tables, with comments.
const char k_publication_sql[] =
    "CREATE SCHEMA far; CREATE TABLE t (id int PRIMARY KEY, v text, w int);"
    "CREATE TABLE far.u (id int); CREATE TABLE pt (k int, v text) PARTITION BY RANGE (k);"
    "CREATE TABLE pt_1 PARTITION OF pt FOR VALUES FROM (0) TO (10);"
    "INSERT INTO t VALUES (1, 'a', 2); INSERT INTO pt VALUES (1, 'x');"
    "CREATE PUBLICATION everything FOR ALL TABLES;"
    "CREATE PUBLICATION \"Some\" FOR TABLE ONLY t (id, v) WHERE (id > 1 AND v <> 'x'), far.u, pt "
    "WITH (publish = 'insert, delete', publish_via_partition_root = true);"
    "CREATE PUBLICATION whole_far FOR TABLES IN SCHEMA far, TABLE t;"
    "CREATE PUBLICATION nothing WITH (publish = '');"
    "COMMENT ON PUBLICATION whole_far IS 'the far schema';";

const table_form_case k_foreign_cases[] = {
    {"foreign_data", k_foreign_sql, "[\"*\"]"},
    {"foreign_data_clean", k_foreign_sql, "[\"*\"]", true},
    {"publications", k_publication_sql, "[\"*\"]"},
    {"publications_clean", k_publication_sql, "[\"*\"]", true},
};

INSTANTIATE_TEST_SUITE_P(foreign, SchemaTableForms, ::testing::ValuesIn(k_foreign_cases),
                         case_name<table_form_case>);

INSTANTIATE_TEST_SUITE_P(after, SchemaTableForms, ::testing::ValuesIn(k_after_cases),
                         case_name<table_form_case>);

// The default dump of public leaves out the casts, transforms and conversions whose types or
// functions are in a schema it leaves out, and writes those whose are built in or in public:
// the script restores, with just those.
TEST(SchemaLinksLeftOut, OnlyThoseWhosePartsTheScriptHas) {
    schema_scratch s("links_left_out");
    ASSERT_NO_FATAL_FAILURE(load_sql(
        s, "CREATE SCHEMA s; CREATE TYPE s.mood AS ENUM ('sad', 'ok');"
           "CREATE FUNCTION s.mood_num(s.mood) RETURNS int LANGUAGE sql AS 'SELECT 1';"
           "CREATE CAST (s.mood AS int) WITH FUNCTION s.mood_num(s.mood);"
           "CREATE FUNCTION text_len(text) RETURNS int LANGUAGE sql AS 'SELECT 1';"
           "CREATE CAST (text AS s.mood) WITH INOUT; CREATE CAST (bytea AS text) WITHOUT FUNCTION;"
           "CREATE CAST (point AS text) WITH INOUT; CREATE CAST (text AS int) WITH FUNCTION "
           "text_len(text) AS ASSIGNMENT; CREATE FUNCTION s.from_sql(internal) RETURNS internal "
           "LANGUAGE internal IMMUTABLE AS 'textsend'; CREATE TRANSFORM FOR point LANGUAGE "
           "plpgsql (FROM SQL WITH FUNCTION s.from_sql(internal));"
           "CREATE CONVERSION s.to_latin FOR 'UTF8' TO 'LATIN1' FROM utf8_to_iso8859_1;"
           "CREATE DEFAULT CONVERSION from_latin FOR 'LATIN1' TO 'UTF8' FROM iso8859_1_to_utf8;"
           "CREATE TABLE t (a int); INSERT INTO t VALUES (1);"));
    dump_outcome dump = dump_schemas(s, "");
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    ASSERT_NO_FATAL_FAILURE(restore(s));
    EXPECT_EQ(test_psql_output(s.restored,
                               "SELECT format_type(castsource, NULL) || '>' || "
                               "format_type(casttarget, NULL) FROM pg_cast WHERE oid >= 16384 "
                               "ORDER BY 1"),
              "bytea>text\npoint>text\ntext>integer\n")
        << read_file(s.script);
    EXPECT_EQ(test_psql_output(s.restored, "SELECT count(*) FROM pg_transform"), "0\n");
    EXPECT_EQ(test_psql_output(s.restored,
                               "SELECT conname FROM pg_conversion WHERE oid >= 16384"),
              "from_latin\n");
}

// Event triggers belong to the database: a schema dump of its schemas writes those whose
// function it writes, last, with their tags, state and comment; one whose function's schema is
// left out is left out with it, and the script still restores. The script drops them too, so it
// restores a second time over itself.
struct event_trigger_case {
    const char *tag;
    const char *schema;        // of the functions
    const char *schemas_json;  // the dump's selection; empty for the default
    const char *restored;      // name|event|state|tags|comment of the restored event triggers
};

void PrintTo(const event_trigger_case &c, std::ostream *os) { *os << c.tag; }

class EventTriggers : public ::testing::TestWithParam<event_trigger_case> {};

TEST_P(EventTriggers, RestoreAsTheSource) {
    const event_trigger_case &c = GetParam();
    schema_scratch s(std::string("evt_") + c.tag);
    const std::string f = std::string(c.schema) + ".";
    ASSERT_NO_FATAL_FAILURE(load_sql(
        s, "CREATE SCHEMA IF NOT EXISTS " + std::string(c.schema) + "; CREATE FUNCTION " + f +
               "note() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN END$$;"
               "CREATE FUNCTION " + f +
               "dropped() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN END$$;"
               "CREATE EVENT TRIGGER guard ON ddl_command_start WHEN TAG IN ('CREATE TABLE', "
               "'DROP TABLE') EXECUTE FUNCTION " + f + "note();"
               "ALTER EVENT TRIGGER guard DISABLE;"
               "CREATE EVENT TRIGGER \"Audit\" ON sql_drop EXECUTE FUNCTION " + f + "dropped();"
               "COMMENT ON EVENT TRIGGER \"Audit\" IS 'what went';"
               "CREATE EVENT TRIGGER always ON ddl_command_end EXECUTE FUNCTION " + f + "note();"
               "ALTER EVENT TRIGGER always ENABLE ALWAYS; CREATE TABLE t (a int);"));
    std::string members = "\"out_path\":" + json_str(s.script) + ",\"include_drop\":true";
    if (c.schemas_json[0]) members += std::string(",\"schemas\":") + c.schemas_json;
    dump_outcome dump = run_dump(test_config_super(s.source, members));
    ASSERT_EQ(dump.state, SESSION_DONE) << dump.start_error << dump.result;
    ASSERT_NO_FATAL_FAILURE(restore(s));
    std::string again = oracle_restore(s.restored, s.script);
    EXPECT_TRUE(again.empty()) << again;
    EXPECT_EQ(test_psql_output(
                  s.restored,
                  "SELECT evtname || '|' || evtevent || '|' || evtenabled::text || '|' || "
                  "coalesce(array_to_string(evttags, ','), '') || '|' || "
                  "coalesce(obj_description(oid, 'pg_event_trigger'), '') FROM pg_event_trigger "
                  "ORDER BY evtname COLLATE \"C\""),
              c.restored);
    if (c.restored[0]) expect_same(s);
    else expect_same(s, {"public"});
}

INSTANTIATE_TEST_SUITE_P(
    after, EventTriggers,
    ::testing::Values(
        event_trigger_case{"other_schema", "evt", "[\"*\"]",
                           "Audit|sql_drop|O||what went\nalways|ddl_command_end|A||\n"
                           "guard|ddl_command_start|D|CREATE TABLE,DROP TABLE|\n"},
        event_trigger_case{"public_default", "public", "",
                           "Audit|sql_drop|O||what went\nalways|ddl_command_end|A||\n"
                           "guard|ddl_command_start|D|CREATE TABLE,DROP TABLE|\n"},
        event_trigger_case{"function_left_out", "evt", "", ""}),
    case_name<event_trigger_case>);
