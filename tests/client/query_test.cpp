// Simple queries and the row stream: the two decoders on byte strings (every payload exactly
// sized, so that a read past it shows under ASan), then pg_query, pg_read_row and
// pg_query_single against the real server, including errors and COPY in the middle of a result.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client_internal.h"
#include "fake_server.h"
#include "test_server.h"

namespace {

// Copies by iterator range, so zero bytes inside the string survive, and the vector ends at the
// last payload byte without the NUL a string keeps behind it.
std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Runs the decoder on a heap copy of exactly the payload's size.
int row_description_of(const std::string &payload, pg_meta *meta, const char **err) {
    // This copy is freed on return. A test that reads the column names from meta afterwards
    // therefore also shows that they do not point into the payload.
    std::vector<uint8_t> b = bytes(payload);
    return decode_row_description(b.data(), b.size(), meta, err);
}

TEST(DecodeRowDescription, RefusesMalformedPayloads) {
    // The valid payload that the cases break is 22 bytes: a 2-byte count, "a" with its NUL, and 18
    // bytes of field data. Taking substr(2) keeps the field and lets a case put another count in
    // front of it.
    std::string one = row_description({"a"});
    struct bad_case {
        const char *label;
        std::string payload;
        const char *err;
    } cases[] = {
        {"empty", "", "short row description"},
        {"one byte", std::string(1, '\0'), "short row description"},
        {"4097 columns", be16(4097) + one.substr(2), "bad column count"},
        {"name without its NUL", be16(1) + "abc", "bad row description"},
        {"17 of the 18 bytes", one.substr(0, one.size() - 1), "bad row description"},
        {"second field missing", be16(2) + one.substr(2), "bad row description"},
    };
    for (const auto &tc : cases) {
        pg_meta meta{nullptr, 0};
        const char *err = nullptr;
        // A failure has to leave the meta empty, which is why nothing is freed in this loop. In
        // the "second field missing" case the first field is complete, so the decoder fails with
        // one column already read and must still leave no array behind.
        EXPECT_EQ(-1, row_description_of(tc.payload, &meta, &err)) << tc.label;
        EXPECT_STREQ(tc.err, err) << tc.label;
        EXPECT_EQ(nullptr, meta.columns) << tc.label;
        EXPECT_EQ(0, meta.column_count) << tc.label;
    }
}

TEST(DecodeRowDescription, NamesTypesAndCuts) {
    std::string long_name(200, 'n');
    pg_meta meta{nullptr, 0};
    const char *err = nullptr;
    // Trailing bytes after the last field are not examined.
    ASSERT_EQ(0, row_description_of(row_description({"id", long_name, ""}, {23, 1043, 17}) + "zz",
                                    &meta, &err));
    ASSERT_EQ(3, meta.column_count);
    EXPECT_STREQ("id", meta.columns[0].name);
    EXPECT_EQ(23u, meta.columns[0].type_oid);
    // The 200-character name is cut to 127, and the type after it still comes out right, so the
    // decoder has to step over the whole name and not just the part it keeps.
    EXPECT_EQ(std::string(127, 'n'), meta.columns[1].name);
    EXPECT_EQ(1043u, meta.columns[1].type_oid);
    EXPECT_STREQ("", meta.columns[2].name);
    EXPECT_EQ(17u, meta.columns[2].type_oid);
    pg_meta_free(&meta);
    EXPECT_EQ(nullptr, meta.columns);
    EXPECT_EQ(0, meta.column_count);
    // A second free of the same meta must do no harm. It can't, because the first one reset the
    // pointer and the count, as the two checks above show.
    pg_meta_free(&meta);
}

// A result of no columns (SELECT FROM t) is described by a count of 0, and its rows carry none.
TEST(DecodeRowDescription, NoColumnsAndRowsOfNoValues) {
    // Address 1 and count 7 are junk on purpose. If the decoder left either in place for a count
    // of 0, the checks below would fail and pg_meta_free would be handed a bad pointer.
    pg_meta meta{reinterpret_cast<pg_column *>(1), 7};
    const char *err = nullptr;
    ASSERT_EQ(0, row_description_of(be16(0), &meta, &err)) << err;
    EXPECT_EQ(nullptr, meta.columns);
    EXPECT_EQ(0, meta.column_count);
    std::vector<uint8_t> row = bytes(be16(0));
    EXPECT_EQ(0, decode_data_row(row.data(), row.size(), &meta, nullptr, &err)) << err;
    // One value against zero columns. The count must be compared before any value is stored, since
    // the array passed for the values is null.
    std::vector<uint8_t> one = bytes(data_row({"x"}));
    EXPECT_EQ(-1, decode_data_row(one.data(), one.size(), &meta, nullptr, &err));
    EXPECT_STREQ("column count mismatch", err);
    pg_meta_free(&meta);
}

TEST(DecodeDataRow, ValuesNullsAndRefusals) {
    // The descriptors are on the stack here, so this meta must not be passed to pg_meta_free.
    pg_column cols[3] = {};
    pg_meta meta{cols, 3};
    pg_value v[3];
    const char *err = nullptr;
    std::vector<uint8_t> good = bytes(data_row({"", "", "xyz"}, {true, false, false}));
    ASSERT_EQ(0, decode_data_row(good.data(), good.size(), &meta, v, &err));
    EXPECT_EQ(nullptr, v[0].data);
    EXPECT_EQ(0u, v[0].len);
    // NULL and the empty text both have length 0. Only the data pointer tells them apart: null for
    // NULL, not null for empty.
    EXPECT_NE(nullptr, v[1].data);
    EXPECT_EQ(0u, v[1].len);
    EXPECT_EQ("xyz", std::string(v[2].data, v[2].len));

    // Any negative length is SQL NULL and carries no bytes.
    std::vector<uint8_t> neg = bytes(be16(3) + be32(uint32_t(-5)) + be32(0) + be32(1) + "q");
    ASSERT_EQ(0, decode_data_row(neg.data(), neg.size(), &meta, v, &err));
    EXPECT_EQ(nullptr, v[0].data);
    // The last value is found only if the length of -5 moved the read position by nothing beyond
    // its own four bytes.
    EXPECT_EQ("q", std::string(v[2].data, v[2].len));

    // Three values make 18 bytes: 2 for the count, then 5, 6 and 5. Dropping 3 leaves two bytes of
    // the last length word, and dropping 1 leaves that word whole, announcing one byte that isn't
    // there.
    std::string three = data_row({"a", "bc", "d"});
    struct bad_case {
        const char *label;
        std::string payload;
        const char *err;
    } cases[] = {
        {"empty", "", "short data row"},
        {"one byte", std::string(1, '\0'), "short data row"},
        {"one column fewer", data_row({"a", "b"}), "column count mismatch"},
        {"one column more", data_row({"a", "b", "c", "d"}), "column count mismatch"},
        {"length word cut", three.substr(0, three.size() - 3), "row overrun"},
        {"value one byte past the end", three.substr(0, three.size() - 1), "row overrun"},
        {"length of 2^31 - 1", be16(3) + be32(0x7fffffff) + "abc", "row overrun"},
    };
    for (const auto &tc : cases) {
        std::vector<uint8_t> b = bytes(tc.payload);
        // Cleared for each case, so that the text of the case before can't satisfy the comparison
        // below.
        err = nullptr;
        EXPECT_EQ(-1, decode_data_row(b.data(), b.size(), &meta, v, &err)) << tc.label;
        EXPECT_STREQ(tc.err, err) << tc.label;
    }
}

// A connection to the real server as the trusted superuser.
struct server_conn : ::testing::Test {
    pg_conn conn{};
    // If the assertion fails, GoogleTest skips the test body but still runs TearDown, so pg_close
    // is also called after a connect that failed.
    void SetUp() override {
        const auto &t = test_server();
        ASSERT_EQ(0, pg_connect(&conn, t.host.c_str(), t.port, t.superuser.c_str(), "", "postgres"))
            << conn.error;
    }
    void TearDown() override { pg_close(&conn); }

    // The connection is in step: a fresh query gives exactly its own answer.
    void expect_usable() {
        // Any message left over from the query before would be read as part of this answer, so
        // both the result and the text would betray it.
        char out[16] = "";
        EXPECT_EQ(0, pg_query_single(&conn, "SELECT 'next'", out, sizeof out)) << conn.error;
        EXPECT_STREQ("next", out);
    }

    // All rows of a one-column query as texts ("<null>" for SQL NULL); the last read's result.
    int read_all(std::vector<std::string> *rows, pg_meta *meta) {
        // There is room for one value only, so a query with more columns must not be read through
        // this helper.
        pg_value v[1];
        int r;
        // The loop ends on 0 (end of the result) and on -1 (error) alike. The caller checks which
        // it was, and the rows read before an error stay in the list.
        while ((r = pg_read_row(&conn, meta, v)) == 1)
            rows->push_back(v[0].data ? std::string(v[0].data, v[0].len) : "<null>");
        return r;
    }
};

TEST_F(server_conn, StatementsWithoutRows) {
    for (const char *sql : {"SET bytea_output = 'hex'", "", "SET search_path = public; SELECT 1",
                            "BEGIN; SELECT 1; COMMIT"}) {
        // The junk pointer and count must be overwritten even when there is no result to describe.
        pg_meta meta{reinterpret_cast<pg_column *>(1), 7};
        // The answer is 0 when the first statement gives no rows, even if a SELECT follows in the
        // same text. The rows of that SELECT are dropped, and expect_usable then shows that none
        // of them is left on the connection.
        EXPECT_EQ(0, pg_query(&conn, sql, &meta)) << sql << ": " << conn.error;
        EXPECT_EQ(nullptr, meta.columns) << sql;
        EXPECT_EQ(0, meta.column_count) << sql;
        expect_usable();
    }
}

TEST_F(server_conn, ColumnsNullsAndEmptyTexts) {
    pg_meta meta;
    ASSERT_EQ(1, pg_query(&conn, "SELECT 7::int4 AS n, NULL::text AS nothing, ''::text AS empty, "
                                 "'abc'::varchar AS v",
                          &meta))
        << conn.error;
    ASSERT_EQ(4, meta.column_count);
    EXPECT_STREQ("n", meta.columns[0].name);
    // 23, 25 and 1043 are PostgreSQL's fixed OIDs for int4, text and varchar.
    EXPECT_EQ(23u, meta.columns[0].type_oid);
    EXPECT_STREQ("nothing", meta.columns[1].name);
    EXPECT_EQ(25u, meta.columns[1].type_oid);
    EXPECT_EQ(1043u, meta.columns[3].type_oid);
    pg_value v[4];
    ASSERT_EQ(1, pg_read_row(&conn, &meta, v)) << conn.error;
    EXPECT_EQ("7", std::string(v[0].data, v[0].len));
    EXPECT_EQ(nullptr, v[1].data);
    EXPECT_EQ(0u, v[1].len);
    EXPECT_NE(nullptr, v[2].data);
    EXPECT_EQ(0u, v[2].len);
    EXPECT_EQ("abc", std::string(v[3].data, v[3].len));
    // Reading on to the 0 is what finishes the result. Freeing the meta releases the descriptors
    // and does not take the place of this read.
    EXPECT_EQ(0, pg_read_row(&conn, &meta, v));
    pg_meta_free(&meta);
    expect_usable();
}

TEST_F(server_conn, ResultWithoutRows) {
    pg_meta meta;
    // pg_query gives 1 because the result has a description, not because it has rows. That there
    // are none shows only at the first read.
    ASSERT_EQ(1, pg_query(&conn, "SELECT 1 AS a WHERE false", &meta)) << conn.error;
    pg_value v[1];
    EXPECT_EQ(0, pg_read_row(&conn, &meta, v));
    pg_meta_free(&meta);
    expect_usable();
}

// A result without columns is a result: its rows come, each of no values, and then its end.
TEST_F(server_conn, ResultWithoutColumns) {
    pg_meta meta{reinterpret_cast<pg_column *>(1), 7};
    ASSERT_EQ(1, pg_query(&conn, "SELECT FROM generate_series(1, 3)", &meta)) << conn.error;
    EXPECT_EQ(nullptr, meta.columns);
    EXPECT_EQ(0, meta.column_count);
    // r is declared outside the loop so that the end of the rows (0) can be told from an error
    // (-1) afterwards.
    int rows = 0, r;
    while ((r = pg_read_row(&conn, &meta, nullptr)) == 1) rows++;
    EXPECT_EQ(0, r) << conn.error;
    EXPECT_EQ(3, rows);
    pg_meta_free(&meta);
    expect_usable();
}

TEST_F(server_conn, ManyRowsStream) {
    pg_meta meta;
    ASSERT_EQ(1, pg_query(&conn, "SELECT g::text || repeat('x', g % 300) FROM "
                                 "generate_series(1, 20000) g",
                          &meta));
    // Each text is its number followed by 0 to 299 letters, nearly 3 MB in all, so the rows vary
    // in length and start at ever different places in the stream. Row 300, for example, is just
    // "300", and row 301 is "301x".
    pg_value v[1];
    int count = 0;
    bool all_right = true;
    // An error ends this loop just as the end of the rows does. The count of 20000 below is what
    // tells a full stream from a broken one.
    while (pg_read_row(&conn, &meta, v) == 1) {
        count++;
        std::string want = std::to_string(count) + std::string(size_t(count % 300), 'x');
        all_right = all_right && want == std::string(v[0].data, v[0].len);
    }
    EXPECT_EQ(20000, count);
    EXPECT_TRUE(all_right);
    pg_meta_free(&meta);
    expect_usable();
}

TEST_F(server_conn, ServerErrors) {
    pg_meta meta{reinterpret_cast<pg_column *>(1), 7};
    EXPECT_EQ(-1, pg_query(&conn, "SELECT * FROM no_such_table_here", &meta));
    EXPECT_STREQ("ERROR: relation \"no_such_table_here\" does not exist", conn.error);
    // The error came before any row description, so there is nothing to free and the junk set
    // above must be gone.
    EXPECT_EQ(nullptr, meta.columns);
    expect_usable();

    // The rows computed before the error are delivered, then the server's text.
    ASSERT_EQ(1, pg_query(&conn, "SELECT 1/(3-g) FROM generate_series(1,5) g", &meta));
    // With g = 1 the value is 1/2 = 0, with g = 2 it is 1/1 = 1, and g = 3 divides by zero. Two
    // rows therefore come before the failure.
    std::vector<std::string> rows;
    EXPECT_EQ(-1, read_all(&rows, &meta));
    EXPECT_EQ((std::vector<std::string>{"0", "1"}), rows);
    EXPECT_STREQ("ERROR: division by zero", conn.error);
    pg_meta_free(&meta);
    expect_usable();
}

TEST_F(server_conn, CopyIsRefusedAndTheConnectionStaysInStep) {
    pg_meta meta;
    ASSERT_EQ(0, pg_query(&conn, "CREATE TEMP TABLE copy_target (a int)", &meta)) << conn.error;
    for (const char *sql :
         {"COPY (SELECT g FROM generate_series(1, 1000) g) TO STDOUT", "COPY copy_target FROM STDIN",
          "SET search_path = public; COPY copy_target FROM STDIN",
          "SET search_path = public; COPY copy_target TO STDOUT; SELECT 1"}) {
        // Emptied so that the refusal text left by the case before can't pass for this one's.
        conn.error[0] = '\0';
        // The cases cover both directions of COPY, alone and behind another statement. In the last
        // one a SELECT follows the COPY, and its rows have to be drained too before the next
        // query.
        EXPECT_EQ(-1, pg_query(&conn, sql, &meta)) << sql;
        EXPECT_STREQ("COPY is not supported", conn.error) << sql;
        EXPECT_EQ(nullptr, meta.columns);
        expect_usable();
    }
    // A COPY after a SELECT in one text is met while reading rows.
    ASSERT_EQ(1, pg_query(&conn, "SELECT 'r'; COPY copy_target FROM STDIN", &meta));
    std::vector<std::string> rows;
    EXPECT_EQ(-1, read_all(&rows, &meta));
    EXPECT_EQ(std::vector<std::string>{"r"}, rows);
    EXPECT_STREQ("COPY is not supported", conn.error);
    // After a failure in the middle of the rows the descriptors still belong to the caller, unlike
    // after a failed pg_query.
    pg_meta_free(&meta);
    expect_usable();
    char out[8] = "";
    // None of the refused copies may have put a row into the table.
    EXPECT_EQ(0, pg_query_single(&conn, "SELECT count(*) FROM copy_target", out, sizeof out));
    EXPECT_STREQ("0", out);
}

TEST_F(server_conn, QuerySingle) {
    struct single_case {
        const char *sql;
        // The size told to the function, not that of the buffer. With 4, "abcdef" becomes "abc"
        // and its NUL; with 1 only the NUL fits.
        size_t cap;
        int rc;
        const char *out;  // "untouched": the buffer keeps its earlier bytes
    } cases[] = {
        {"SELECT v FROM (VALUES (1, NULL), (2, 'x'), (3, 'y')) s(k, v) ORDER BY k", 16, 0, "x"},
        {"SELECT 'abcdef'", 4, 0, "abc"},
        {"SELECT 'abcdef'", 1, 0, ""},
        {"SELECT 'a', 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16", 16, 0, "a"},
        {"SELECT 1 WHERE false", 16, -1, "untouched"},
        {"SELECT NULL::text FROM generate_series(1, 3)", 16, -1, "untouched"},
        {"SELECT FROM generate_series(1, 3)", 16, -1, "untouched"},
        {"SET bytea_output = 'hex'", 16, -1, "untouched"},
    };
    for (const auto &tc : cases) {
        char out[16];
        strcpy(out, "untouched");
        conn.error[0] = '\0';
        // The first value that is not NULL wins: in the first case the NULL row is passed over,
        // "x" is taken and "y" ignored. Where no row has such a value the result is -1.
        EXPECT_EQ(tc.rc, pg_query_single(&conn, tc.sql, out, tc.cap)) << tc.sql;
        EXPECT_STREQ(tc.out, out) << tc.sql;
        // No value and a real failure both give -1. The error text, empty here, is what separates
        // them.
        EXPECT_STREQ("", conn.error) << tc.sql;
    }

    char out[16];
    strcpy(out, "untouched");
    // The first row already gives 1/1 = 1, and the second divides by zero. The error still decides
    // the result, so the function has to read to the end of the rows even after it has its value.
    EXPECT_EQ(-1, pg_query_single(&conn, "SELECT 1/(2-g) FROM generate_series(1, 3) g", out,
                                  sizeof out));
    EXPECT_STREQ("ERROR: division by zero", conn.error);
    expect_usable();

    strcpy(out, "untouched");
    // 16 columns were accepted above and 17 are one too many. All 100 rows must still be drained
    // for the connection to stay usable.
    EXPECT_EQ(-1, pg_query_single(&conn,
                                  "SELECT 'a', 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, "
                                  "17 FROM generate_series(1, 100)",
                                  out, sizeof out));
    EXPECT_STREQ("too many columns", conn.error);
    EXPECT_STREQ("untouched", out);
    expect_usable();
}

}  // namespace
