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
