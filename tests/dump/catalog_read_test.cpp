// The catalog model read from a real server keeps what the server prints as it prints it: each
// index's, constraint's and column default's text in the model is the server's own text of it,
// byte for byte, whatever the names; and an identity column knows its own sequence.
#include <gtest/gtest.h>

#include <string>

#include "dump_job_fixture.h"
#include "test_server.h"

namespace {

struct catalog_reading {
    test_dump_job s;
    pg_conn conn{};
    catalog cat{};
    ~catalog_reading() {
        catalog_free(&cat);
        pg_close(&conn);
    }
};

const cat_relation *relation_named(const catalog *cat, const char *name) {
    for (int32_t i = 0; i < cat->relations.count; i++)
        if (std::string(cat_text(cat, cat->relations.at[i].name)) == name)
            return &cat->relations.at[i];
    return nullptr;
}

// The server's text of the query's one value, under the given search path.
std::string server_text(pg_conn *conn, const char *path, const std::string &sql) {
    char out[1024] = "";
    if (session_command(conn, (std::string("SET search_path = ") + path).c_str()) != 0 ||
        pg_query_single(conn, sql.c_str(), out, sizeof out) != 0)
        return std::string("(failed: ") + conn->error + ")";
    return out;
}

TEST(CatalogRead, KeepsTheServersDefinitionsWhole) {
    const std::string db = "catalog_read_whole";
    test_create_database(db);
    ASSERT_EQ(test_psql(db, "CREATE TABLE plain (id serial PRIMARY KEY, v text, n int UNIQUE);"
                            "CREATE INDEX plain_v ON plain (v);"
                            "CREATE UNIQUE INDEX plain_lower ON plain (lower(v)) WHERE n > 0;"
                            "CREATE TABLE \"Mixed Case\" (id int PRIMARY KEY, "
                            "ref int REFERENCES plain, w text DEFAULT now()::text, "
                            "k bigint GENERATED ALWAYS AS IDENTITY);"
                            "CREATE INDEX \"Odd Index\" ON \"Mixed Case\" (w DESC);"
                            "CREATE TABLE child (a int REFERENCES \"Mixed Case\" ON DELETE "
                            "CASCADE, b int, CHECK (b > a));"),
              0);
    const auto &t = test_server();
    catalog_reading r;
    ASSERT_EQ(0, pg_connect(&r.conn, t.host.c_str(), t.port, t.superuser.c_str(), "", db.c_str()))
        << r.conn.error;
    ASSERT_EQ(0, session_command(&r.conn, "SET search_path = ''")) << r.conn.error;
    ASSERT_EQ(0, catalog_read_selection(&r.s.job, &r.conn, &r.cat)) << r.s.progress.error_text;
    ASSERT_EQ(0, catalog_read_objects(&r.s.job, &r.conn, &r.cat, nullptr)) << r.s.progress.error_text;
    const catalog *cat = &r.cat;

    // Each index that no constraint writes: the server's CREATE INDEX, with the names quoted
    // or not as the server quotes them.
    struct index_case {
        const char *name;
    } indexes[] = {{"plain_v"}, {"plain_lower"}, {"Odd Index"}};
    for (const index_case &c : indexes) {
        const cat_index *x = nullptr;
        for (int32_t i = 0; i < cat->indexes.count; i++)
            if (std::string(cat_text(cat, cat->indexes.at[i].name)) == c.name)
                x = &cat->indexes.at[i];
        ASSERT_NE(x, nullptr) << c.name;
        EXPECT_FALSE(x->of_constraint) << c.name;
        EXPECT_EQ(cat_text(cat, x->def),
                  server_text(&r.conn, "''",
                              "SELECT pg_catalog.pg_get_indexdef(" + std::to_string(x->oid) + ")"))
            << c.name;
    }

    // Every constraint of the tables, foreign keys to plain and to quoted names among them.
    int32_t foreign_keys = 0;
    for (int32_t i = 0; i < cat->constraints.count; i++) {
        const cat_constraint *c = &cat->constraints.at[i];
        foreign_keys += c->kind == 'f';
        EXPECT_EQ(cat_text(cat, c->def),
                  server_text(&r.conn, "''",
                              "SELECT pg_catalog.pg_get_constraintdef(" + std::to_string(c->oid) +
                                  ")"))
            << cat_text(cat, c->name);
    }
    EXPECT_EQ(foreign_keys, 2);

    // Every column default, a serial one's nextval among them, under the columns' search path.
    struct default_case {
        const char *table, *column;
    } defaults[] = {{"plain", "id"}, {"Mixed Case", "w"}};
    for (const default_case &d : defaults) {
        const cat_relation *rel = relation_named(cat, d.table);
        ASSERT_NE(rel, nullptr) << d.table;
        const cat_column *col = nullptr;
        for (int32_t k = 0; k < rel->column_count; k++)
            if (std::string(cat_text(cat, cat->columns.at[rel->first_column + k].name)) == d.column)
                col = &cat->columns.at[rel->first_column + k];
        ASSERT_NE(col, nullptr) << d.column;
        EXPECT_EQ(cat_text(cat, col->def),
                  server_text(&r.conn, "public",
                              "SELECT pg_catalog.pg_get_expr(adbin, adrelid) FROM "
                              "pg_catalog.pg_attrdef WHERE adrelid = " +
                                  std::to_string(rel->oid) + " AND adnum = " +
                                  std::to_string(col->attnum)))
            << d.table << "." << d.column;
    }

    // The identity column, and no other, names its sequence.
    for (int32_t i = 0; i < cat->columns.count; i++) {
        const cat_column *c = &cat->columns.at[i];
        const std::string name = cat_text(cat, c->name);
        if (c->identity) {
            ASSERT_GE(c->identity_sequence, 0) << name;
            ASSERT_LT(c->identity_sequence, cat->sequences.count) << name;
            EXPECT_STREQ(cat_text(cat, cat->sequences.at[c->identity_sequence].name),
                         "Mixed Case_k_seq");
        } else {
            EXPECT_EQ(c->identity_sequence, -1) << name;
        }
    }
    test_drop_database(db);
}

}  // namespace
