// The schemas a dump covers: patterns read the way the database's own dump tool reads -n (letters
// fold to lower case outside double quotes, * and ? match any run and one character), the system
// schemas never covered, and a pattern that covers nothing failing the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dump_job_fixture.h"

TEST(SchemaPattern, MatchesAsTheDumpToolReadsIt) {
    struct row {
        const char *pattern, *name;
        bool match;
    } rows[] = {
        {"public", "public", true},      {"Public", "public", true},
        {"\"Public\"", "public", false}, {"\"Public\"", "Public", true},
        {"c\"D\"", "cD", true},          {"CD", "cD", false},
        {"c?", "cd", true},              {"c?", "c", false},
        {"c?", "cdx", false},            {"c*", "c", true},
        {"*", "any name", true},         {"*x", "ax", true},
        {"*x", "xa", false},             {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},        {"*a*", "bab", true},
        {"?", "\xc3\xa9", true},         {"??", "\xc3\xa9", false},
        {"\"a\"\"b\"", "a\"b", true},    {"\"*\"", "*", true},
        {"\"*\"", "x", false},           {"\"?\"", "x", false},
        {"", "", true},                  {"", "x", false},
        {"***", "", true},               {"a.b", "a.b", true},
    };
    for (const row &r : rows)
        EXPECT_EQ(schema_pattern_match(r.pattern, r.name) != 0, r.match)
            << r.pattern << " against " << r.name;
}

TEST(SchemaPattern, SelectionLeavesSystemSchemasOutAndRefusesPatternsThatMatchNothing) {
    const std::vector<std::string> names = {"information_schema", "pg_catalog", "pg_temp_3",
                                            "pg_toast", "pg_toast_temp_3", "public", "cd", "Mixed"};
    struct row {
        std::vector<std::string> patterns;
        std::string selected;  // names, one space after each; or the failure
    } rows[] = {
        {{}, "public "},
        {{"*"}, "public cd Mixed "},
        {{"cd", "\"Mixed\""}, "cd Mixed "},
        {{"pg_*"}, "no schema matches \"pg_*\""},
        {{"cd", "nope"}, "no schema matches \"nope\""},
        {{"mixed"}, "no schema matches \"mixed\""},
    };
    for (const row &r : rows) {
        test_dump_job s;
        s.progress.state = SESSION_STARTING;
        for (const std::string &p : r.patterns) config_add_schema(&s.config, p.data(), p.size());
        catalog cat{};
        bool failed = false;
        for (const std::string &n : names) {
            cat_schema *sc = cat_push(&cat.schemas);
            ASSERT_NE(sc, nullptr);
            sc->name = cat_store(&cat, n.data(), n.size(), &failed);
            sc->system = n.rfind("pg_", 0) == 0 || n == "information_schema";
            sc->is_public = n == "public";
        }
        ASSERT_FALSE(failed);
        std::string got;
        if (select_schemas(&s.job, &cat) != 0) {
            EXPECT_EQ(s.progress.state, SESSION_FAILED);
            got = s.progress.error_text;
        } else {
            for (int32_t i = 0; i < cat.schemas.count; i++)
                if (cat.schemas.at[i].selected) got += std::string(cat_text(&cat, cat.schemas.at[i].name)) + " ";
        }
        EXPECT_EQ(got, r.selected) << (r.patterns.empty() ? "(default)" : r.patterns[0]);
        catalog_free(&cat);
        config_release(&s.config);
    }
}

namespace {

// A catalog of the named schemas (public, cd, Mixed and one system schema) for the table patterns.
struct pattern_catalog {
    catalog cat{};
    pattern_catalog() {
        bool failed = false;
        for (const char *n : {"public", "cd", "Mixed", "pg_catalog"}) {
            cat_schema *sc = cat_push(&cat.schemas);
            sc->name = cat_store(&cat, n, strlen(n), &failed);
            sc->is_public = strcmp(n, "public") == 0;
            sc->system = strcmp(n, "pg_catalog") == 0;
        }
        EXPECT_FALSE(failed);
    }
    ~pattern_catalog() { catalog_free(&cat); }
    int32_t schema(const char *n) const {
        for (int32_t i = 0; i < cat.schemas.count; i++)
            if (strcmp(cat_text(&cat, cat.schemas.at[i].name), n) == 0) return i;
        return -1;
    }
};

}  // namespace

// Table patterns: SCHEMA.TABLE with each part a pattern as -n reads it, unqualified a table of
// public; with plain_exact a name holding none of " . * ? is public's table of exactly that name.
TEST(TablePattern, MatchesQualifiedQuotedAndWildcardNames) {
    pattern_catalog pc;
    struct row {
        const char *pattern, *schema, *name;
        bool plain_exact, match;
    } rows[] = {
        {"a", "public", "a", false, true},         {"a", "cd", "a", false, false},
        {"A", "public", "a", false, true},         {"A", "public", "A", false, false},
        {"A", "public", "A", true, true},          {"A", "public", "a", true, false},
        {"\"A\"", "public", "A", true, true},      {"\"A\"", "public", "a", true, false},
        {"cd.*", "cd", "t1", true, true},          {"cd.*", "public", "t1", true, false},
        {"CD.T?", "cd", "t1", true, true},         {"cd.t?", "cd", "t12", true, false},
        {"*.t1", "cd", "t1", false, true},         {"*.t1", "public", "t1", false, true},
        {"\"Mixed\".x", "Mixed", "x", false, true}, {"mixed.x", "Mixed", "x", false, false},
        {"\"a.b\"", "public", "a.b", false, true}, {"\"cd.t1\"", "cd", "t1", false, false},
        {"cd.\"T\"\"q\"", "cd", "T\"q", false, true},
        {"cd.t1.x", "cd", "t1", false, false},         {"?", "public", "\xc3\xa9", true, true},
        {"*", "pg_catalog", "pg_class", false, false},
    };
    for (const row &r : rows)
        EXPECT_EQ(table_pattern_match(r.pattern, &pc.cat, pc.schema(r.schema), r.name,
                                      r.plain_exact) != 0,
                  r.match)
            << r.pattern << " against " << r.schema << "." << r.name
            << (r.plain_exact ? " (plain exact)" : "");
}

// What the include and exclude patterns make of a table: an exclusion wins over an inclusion,
// the rows alone can be left out, a given list keeps the place of the first pattern that
// matches, and every pattern that matches is counted as met, excluded or not.
TEST(TablePattern, ExclusionsOverrideInclusions) {
    pattern_catalog pc;
    struct row {
        std::vector<std::string> tables, exclude, no_data;
        const char *schema, *name;
        char kind;
        bool dumped, no_rows;
        int32_t pos;
        std::string hits;  // per given pattern, 1 when met
    } rows[] = {
        {{}, {}, {}, "public", "a", 'r', true, false, -1, ""},
        {{}, {"a"}, {}, "public", "a", 'r', false, false, -1, ""},
        {{}, {"cd.*"}, {}, "public", "a", 'r', true, false, -1, ""},
        {{}, {"*.v"}, {}, "cd", "v", 'v', false, false, -1, ""},
        {{}, {"*"}, {}, "public", "c", 'c', true, false, -1, ""},
        {{}, {}, {"a*"}, "public", "ab", 'r', true, true, -1, ""},
        {{}, {"a"}, {"a"}, "public", "a", 'r', false, false, -1, ""},
        {{"cd.*"}, {}, {}, "cd", "t1", 'r', true, false, 0, "1"},
        {{"cd.*"}, {}, {}, "public", "t1", 'r', false, false, -1, "0"},
        {{"x", "cd.t?", "*.t1"}, {}, {}, "cd", "t1", 'r', true, false, 1, "011"},
        {{"cd.*"}, {"cd.t1"}, {}, "cd", "t1", 'r', false, false, 0, "1"},
        {{"cd.*"}, {}, {"cd.t1"}, "cd", "t1", 'r', true, true, 0, "1"},
    };
    for (const row &r : rows) {
        test_dump_job s;
        for (const std::string &t : r.tables) config_add_table(&s.config, t.data(), t.size());
        for (const std::string &t : r.exclude)
            config_add_pattern(&s.config.exclude_tables, t.data(), t.size());
        for (const std::string &t : r.no_data)
            config_add_pattern(&s.config.exclude_table_data, t.data(), t.size());
        pc.cat.listed = r.tables.empty();
        bool hits[4] = {};
        relation_choice c =
            choose_relation(&s.config, &pc.cat, pc.schema(r.schema), r.name, r.kind, hits);
        std::string met;
        for (size_t k = 0; k < r.tables.size(); k++) met += hits[k] ? '1' : '0';
        const std::string what = std::string(r.schema) + "." + r.name;
        EXPECT_EQ(c.dumped, r.dumped) << what;
        EXPECT_EQ(c.no_data, r.no_rows) << what;
        EXPECT_EQ(c.list_pos, r.pos) << what;
        EXPECT_EQ(met, r.hits) << what;
        config_release(&s.config);
    }
}

// Exclusions of schemas win over the selection, and may match nothing at all.
TEST(SchemaPattern, ExcludedSchemasLeaveTheSelection) {
    struct row {
        std::vector<std::string> include, exclude;
        std::string selected;
    } rows[] = {
        {{}, {"public"}, ""},
        {{}, {"nothing*"}, "public "},
        {{"*"}, {"c?"}, "public Mixed "},
        {{"*"}, {"\"Mixed\"", "p*"}, "cd "},
        {{"cd"}, {"mixed"}, "cd "},
    };
    for (const row &r : rows) {
        test_dump_job s;
        s.progress.state = SESSION_STARTING;
        for (const std::string &p : r.include) config_add_schema(&s.config, p.data(), p.size());
        for (const std::string &p : r.exclude)
            config_add_pattern(&s.config.exclude_schemas, p.data(), p.size());
        pattern_catalog pc;
        ASSERT_EQ(select_schemas(&s.job, &pc.cat), 0) << s.progress.error_text;
        std::string got;
        for (int32_t i = 0; i < pc.cat.schemas.count; i++)
            if (pc.cat.schemas.at[i].selected)
                got += std::string(cat_text(&pc.cat, pc.cat.schemas.at[i].name)) + " ";
        EXPECT_EQ(got, r.selected);
        config_release(&s.config);
    }
}
