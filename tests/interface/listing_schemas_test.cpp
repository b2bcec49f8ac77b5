// The table listing lists what a dump of the same document would dump: the tables (partitioned
// parents among them) of the schemas that its schemas and exclude_schemas keys choose, read as
// the dump reads them, each with its schema; public alone by default. A dump of the document
// writes exactly the tables that the listing names.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dump_run.h"
#include "json_check.h"
#include "relsnap.h"
#include "test_server.h"

namespace {

// The listing's entries as "schema.name", sorted (the listing's order is the database's
// collation's); or its error text.
std::string listed(const std::string &answer) {
    if (answer.find("\"ok\":true") == std::string::npos) return answer;
    std::vector<std::string> entries;
    for (size_t at = 0; (at = answer.find("{\"name\":\"", at)) != std::string::npos;) {
        at += 9;
        const std::string name = answer.substr(at, answer.find('"', at) - at);
        const size_t s = answer.find("\"schema\":\"", at) + 10;
        entries.push_back(answer.substr(s, answer.find('"', s) - s) + "." + name + " ");
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const std::string &e : entries) out += e;
    return out;
}

}  // namespace

TEST(ListingSchemas, ListsWhatTheDumpWouldDump) {
    const std::string db = "listing_schemas";
    scratch_dir dir;
    test_create_database(db);
    ASSERT_EQ(0, test_psql(db, "CREATE TABLE a (x int);"
                               "CREATE TABLE parted (k int) PARTITION BY RANGE (k);"
                               "CREATE TABLE parted_1 PARTITION OF parted FOR VALUES FROM (0) TO (9);"
                               "CREATE VIEW not_listed_view AS SELECT 1;"
                               "CREATE SCHEMA cd; CREATE TABLE cd.t (y int);"
                               "CREATE SCHEMA \"Mixed\"; CREATE TABLE \"Mixed\".q (z int);"
                               "CREATE SCHEMA empty;"));
    struct row {
        std::string members, want;
    } rows[] = {
        {"", "public.a public.parted public.parted_1 "},
        {"\"schemas\":[\"cd\",\"\\\"Mixed\\\"\"]", "Mixed.q cd.t "},
        {"\"schemas\":[\"*\"],\"exclude_schemas\":[\"p*\",\"nothing\"]", "Mixed.q cd.t "},
        {"\"schemas\":[\"c?\",\"EMPTY\"]", "cd.t "},
        {"\"exclude_schemas\":[\"public\"]", ""},
        {"\"schemas\":[\"mixed\"]", "{\"ok\":false,\"error\":\"no schema matches \\\"mixed\\\"\"}"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.members);
        const std::string doc = test_config_super(db, r.members);
        const std::string answer = relsnap_list_tables(doc.c_str());
        EXPECT_TRUE(json_valid(answer)) << answer;
        const std::string got = listed(answer);
        EXPECT_EQ(got, r.want);
        if (got.find("\"ok\":false") != std::string::npos) continue;
        // The dump of the same document writes as many tables.
        std::string members = "\"out_path\":" + json_str(dir / "dump.sql");
        if (!r.members.empty()) members += "," + r.members;
        dump_outcome o = run_dump(test_config_super(db, members));
        ASSERT_EQ(o.state, SESSION_DONE) << o.result;
        size_t entries = 0;
        for (size_t at = 0; (at = got.find(' ', at)) != std::string::npos; at++) entries++;
        EXPECT_EQ(json_number(o.result, "tables"), (long long)entries) << o.result;
    }
    test_drop_database(db);
}
