// What the plan promises: an order that depends on the objects alone (kind, schema, name and
// their dependencies), never on the order they were made in; and a catalog read in a fixed number
// of queries, whatever the number of tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_run.h"
#include "fake_catalog.h"
#include "fake_server.h"
#include "test_server.h"

namespace {

// The statements of a small database of every ordered kind, in an order that PostgreSQL takes.
const std::vector<std::string> k_objects = {
    "CREATE SCHEMA s2",
    "CREATE TYPE s2.color AS ENUM ('red', 'blue')",
    "CREATE FUNCTION twice(i int) RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT 2 * i'",
    "CREATE DOMAIN even AS int CHECK (twice(VALUE / 2) = VALUE)",
    "CREATE TABLE a (id serial PRIMARY KEY, e even, c s2.color)",
    "CREATE TABLE s2.b (id int PRIMARY KEY, a_id int REFERENCES a, n text)",
    "CREATE INDEX b_n_idx ON s2.b (n)",
    "CREATE TABLE c (id int GENERATED ALWAYS AS IDENTITY, b_id int REFERENCES s2.b)",
    "CREATE VIEW v1 AS SELECT id FROM a",
    "CREATE VIEW s2.v2 AS SELECT v1.id, b.n FROM v1 JOIN s2.b ON b.a_id = v1.id",
    "COMMENT ON TABLE a IS 'first'",
    "INSERT INTO a (e, c) VALUES (4, 'red'), (2, 'blue')",
    "INSERT INTO s2.b VALUES (1, 1, 'x')",
    "INSERT INTO c (b_id) VALUES (1)",
};

// The same objects made in another order that PostgreSQL takes: the ones each needs first,
// otherwise late to early.
const std::vector<int> k_other_order = {0, 2, 3, 1, 4, 11, 5, 12, 7, 13, 8, 6, 9, 10};

std::string script_of(const std::string &db, const std::vector<int> &order) {
    test_create_database(db);
    for (int i : order) EXPECT_EQ(test_psql(db, k_objects[size_t(i)]), 0) << k_objects[size_t(i)];
    std::string out = dump_path(db);
    dump_outcome o = run_dump(test_config_super(db, "\"out_path\":" + json_str(out) +
                                                        ",\"schemas\":[\"*\"]"));
    EXPECT_EQ(o.state, SESSION_DONE) << o.result;
    std::string script = read_file(out);
    unlink(out.c_str());
    test_drop_database(db);
    // The header names the database.
    size_t at = script.find("-- Database: ");
    if (at != std::string::npos) script.erase(at, script.find('\n', at) - at);
    return script;
}

// A dump of the fake server's catalog into out.
std::string fake_dump_config(int port, const std::string &out) {
    return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"user\":\"u\",\"database\":\"fake\",\"out_path\":" + json_str(out) + "}";
}

}  // namespace

TEST(PlanOrder, SameObjectsInAnotherCreationOrderGiveTheSameScript) {
    std::vector<int> in_order;
    for (size_t i = 0; i < k_objects.size(); i++) in_order.push_back(int(i));
    const std::string first = script_of("plan_order_first", in_order);
    const std::string second = script_of("plan_order_second", k_other_order);
    EXPECT_NE(first.find("CREATE VIEW \"s2\".\"v2\""), std::string::npos) << first;
    EXPECT_EQ(first, second);
}

// The same questions for one table and for sixty, and one data query per table.
TEST(PlanQueries, FixedNumberOfCatalogQueriesWhateverTheTables) {
    struct row {
        int tables;
        int catalog_queries = 0, data_queries = 0;
    } rows[] = {{1}, {60}};
    for (row &r : rows) {
        std::vector<std::string> names;
        for (int i = 0; i < r.tables; i++) names.push_back("t" + std::to_string(i));
        const std::vector<catalog_answer> catalog = tables_catalog(names);
        fake_server fs;
        ASSERT_EQ(fake_server_start(&fs,
                                    [&catalog, &r](int fd) {
                                        if (!fake_trust_startup(fd)) return;
                                        char type;
                                        std::string q;
                                        while (fake_read_msg(fd, &type, &q) && type == 'Q') {
                                            if (q.find(" FROM ONLY ") != std::string::npos) {
                                                r.data_queries++;
                                                fake_send_raw(fd, answer_of({"", 1, {}}));
                                                continue;
                                            }
                                            const catalog_answer *a = answer_for(catalog, q);
                                            if (a) r.catalog_queries++;
                                            fake_send_raw(fd, a ? answer_of(*a) : fake_command_done("SET"));
                                        }
                                    }),
                  0);
        std::string out = dump_path("plan_queries");
        dump_outcome o = run_dump(fake_dump_config(fs.port, out));
        fake_server_stop(&fs);
        unlink(out.c_str());
        EXPECT_EQ(o.state, SESSION_DONE) << o.result;
        EXPECT_EQ(json_number(o.result, "tables"), r.tables);
        EXPECT_EQ(r.data_queries, r.tables);
    }
    EXPECT_EQ(rows[0].catalog_queries, rows[1].catalog_queries);
    EXPECT_GT(rows[0].catalog_queries, 10);
}

// Thousands of dependencies that name nothing of the dump, and among them a chain that turns the
// tables' order around: every link counts, wherever it lies among the rows.
TEST(PlanOrder, EveryDependencyCountsWhereverItsRowLies) {
    const int tables = 200;
    std::vector<std::string> names;
    for (int i = 0; i < tables; i++) names.push_back("t" + std::to_string(1000 + i));
    std::vector<catalog_answer> catalog = tables_catalog(names);
    catalog_answer &deps = catalog.back();
    auto unrelated = [&deps](int n) {
        for (int k = 0; k < n; k++)
            deps.rows.push_back({"1259", std::to_string(900000 + 2 * k), "1259",
                                 std::to_string(900001 + 2 * k)});
    };
    unrelated(8100);
    // Table i after table i + 1.
    for (int i = 0; i + 1 < tables; i++)
        deps.rows.push_back({"1259", std::to_string(16400 + 10 * i), "1259",
                             std::to_string(16400 + 10 * (i + 1))});
    unrelated(1000);
    fake_server fs;
    ASSERT_EQ(fake_server_start(&fs,
                                [&catalog](int fd) {
                                    if (!fake_trust_startup(fd)) return;
                                    char type;
                                    std::string q;
                                    while (fake_read_msg(fd, &type, &q) && type == 'Q') {
                                        const catalog_answer *a = answer_for(catalog, q);
                                        if (q.find(" FROM ONLY ") != std::string::npos)
                                            fake_send_raw(fd, answer_of({"", 1, {}}));
                                        else
                                            fake_send_raw(fd, a ? answer_of(*a)
                                                                : fake_command_done("SET"));
                                    }
                                }),
              0);
    std::string out = dump_path("plan_chain");
    dump_outcome o = run_dump(fake_dump_config(fs.port, out));
    fake_server_stop(&fs);
    const std::string script = read_file(out);
    unlink(out.c_str());
    ASSERT_EQ(o.state, SESSION_DONE) << o.result;
    std::vector<std::string> created;
    for (size_t at = 0; (at = script.find("CREATE TABLE ", at)) != std::string::npos; at++)
        created.push_back(script.substr(at + 13, script.find(' ', at + 13) - at - 13));
    ASSERT_EQ(created.size(), size_t(tables)) << script.substr(0, 2000);
    for (int i = 0; i < tables; i++)
        EXPECT_NE(created[size_t(i)].find(names[size_t(tables - 1 - i)]), std::string::npos)
            << i << ": " << created[size_t(i)];
}
