// A SQL_ASCII database holding bytes above 127 (LATIN1 text here) in table and column names and in
// values: both listings answer in valid JSON (the bytes that are not UTF-8 as U+FFFD), the dump's
// script says SET client_encoding = 'SQL_ASCII' and holds the bytes as they are, and the restore
// of that script, and of the server's own dump tool's, into another SQL_ASCII database gives back
// every byte.
#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "json_check.h"
#include "restore_run.h"

namespace {

const char *const ENCODING = "ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0";

// A session that reads and writes the database's bytes as they are.
struct raw_session {
    pg_conn conn{};
    explicit raw_session(const std::string &db) {
        const test_server_facts &t = test_server();
        EXPECT_EQ(pg_connect(&conn, t.host.c_str(), t.port, t.superuser.c_str(), "", db.c_str()), 0)
            << conn.error;
        run("SET client_encoding = 'SQL_ASCII'");
    }
    ~raw_session() { pg_close(&conn); }
    void run(const std::string &sql) {
        pg_meta meta{};
        EXPECT_GE(pg_query(&conn, sql.c_str(), &meta), 0) << conn.error << " in " << sql;
        pg_meta_free(&meta);
    }
    // Every row of the query, its values as bytes, '|' between values and '\n' after each row.
    std::string rows(const std::string &sql) {
        pg_meta meta{};
        std::string out;
        if (pg_query(&conn, sql.c_str(), &meta) != 1) {
            ADD_FAILURE() << conn.error << " in " << sql;
            return out;
        }
        std::vector<pg_value> v(size_t(meta.column_count));
        while (pg_read_row(&conn, &meta, v.data()) == 1) {
            for (size_t i = 0; i < v.size(); i++)
                out += (i ? "|" : "") + (v[i].data ? std::string(v[i].data, v[i].len) : "NULL");
            out += "\n";
        }
        pg_meta_free(&meta);
        return out;
    }
};

// The tables' and columns' names and every row, as the server holds the bytes.
std::string contents(const std::string &db) {
    raw_session s(db);
    return s.rows("SELECT c.relname, a.attname FROM pg_class c JOIN pg_attribute a ON "
                  "a.attrelid = c.oid WHERE c.relnamespace = 'public'::regnamespace AND "
                  "c.relkind = 'r' AND a.attnum > 0 ORDER BY 1, 2") +
           s.rows("SELECT * FROM \"caf\xe9\" ORDER BY n") +
           s.rows("SELECT * FROM plain ORDER BY 1");
}

class SqlAscii : public ::testing::Test {
  protected:
    std::string db, restored, out;

    void SetUp() override {
        db = std::string("sql_ascii_") +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
        restored = db + "_restored";
        out = dump_path(db);
        test_create_database(db, ENCODING);
        raw_session s(db);
        s.run("CREATE TABLE \"caf\xe9\" (\"na\xefve\" text, n int PRIMARY KEY)");
        s.run("INSERT INTO \"caf\xe9\" VALUES ('cr\xe8me br\xfbl\xe9" "e', 1), ('\xff\x80\xa0', 2), "
              "('UTF-8 as bytes: \xc3\xa9', 3), ('quote '' and \\ backslash \xe9', 4)");
        s.run("CREATE TABLE plain (t text)");
        s.run("INSERT INTO plain VALUES ('gar\xe7on')");
    }
    void TearDown() override {
        test_drop_database(db);
        test_drop_database(restored);
        unlink(out.c_str());
    }
};

TEST_F(SqlAscii, ListingsAnswerValidJson) {
    const std::string doc = test_config_super(db);
    const std::string tables = relsnap_list_tables(doc.c_str());
    EXPECT_TRUE(json_valid(tables)) << tables;
    EXPECT_NE(tables.find("{\"name\":\"caf\xef\xbf\xbd\""), std::string::npos) << tables;
    EXPECT_NE(tables.find("{\"name\":\"plain\""), std::string::npos) << tables;
    const std::string databases = relsnap_list_databases(doc.c_str());
    EXPECT_TRUE(json_valid(databases)) << databases;
    EXPECT_NE(databases.find("\"" + db + "\""), std::string::npos) << databases;
}

TEST_F(SqlAscii, DumpAndRestoreKeepEveryByte) {
    const std::string source = contents(db);
    dump_outcome o = run_dump(test_config_super(db, "\"out_path\":" + json_str(out)));
    ASSERT_EQ(o.state, SESSION_DONE) << o.result;
    const std::string script = read_file(out);
    EXPECT_NE(script.find("\nSET client_encoding = 'SQL_ASCII';\n"), std::string::npos) << script;
    EXPECT_EQ(script.find("UTF8"), std::string::npos) << script;
    EXPECT_NE(script.find("'cr\xe8me br\xfbl\xe9" "e'"), std::string::npos) << script;

    // relsnap's script, then the server's own dump tool's.
    const std::string theirs = out + ".pg_dump";
    ASSERT_EQ(shell(pg_program("pg_dump", db) + " -f " + theirs), 0);
    for (const std::string &path : {out, theirs}) {
        SCOPED_TRACE(path);
        test_create_database(restored, ENCODING);
        dump_outcome r = run_restore(restored, path);
        EXPECT_EQ(r.state, SESSION_DONE) << r.result;
        EXPECT_EQ(contents(restored), source);
        test_drop_database(restored);
    }
    unlink(theirs.c_str());
}

}  // namespace
