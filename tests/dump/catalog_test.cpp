// The catalog model's storage: every text reads back as it was stored, whatever was stored
// before it, each in room of its own, and the OID maps give back every value put, however the
// OIDs fall into the slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dump/dump_internal.h"

TEST(CatalogTexts, EachReadsBackAsStoredInRoomOfItsOwn) {
    const std::string long_text(40, 'x');
    struct row {
        const char *name;
        std::vector<std::string> texts;
        size_t new_room;  // arena bytes the texts take, their NULs included
    } rows[] = {
        {"a repeat", {"integer", "integer"}, 8 + 8},
        {"a prefix first", {"int", "integer", "int"}, 4 + 8 + 4},
        {"a prefix last", {"integer", "int", "integer"}, 8 + 4 + 8},
        {"the empty text", {"", "a", ""}, 2},
        {"a long text", {long_text, long_text}, 2 * 41},
        {"a text inside another", {"nextval('s')", "s", "nextval('s')"}, 13 + 2 + 13},
    };
    for (const row &r : rows) {
        catalog cat{};
        bool failed = false;
        cat_store(&cat, "z", 1, &failed);  // past the first grow: only the texts' own room counts
        const size_t before = cat.arena_len;
        std::vector<cat_str> at;
        for (const std::string &t : r.texts)
            at.push_back(cat_store(&cat, t.data(), t.size(), &failed));
        ASSERT_FALSE(failed) << r.name;
        for (size_t i = 0; i < at.size(); i++)
            EXPECT_EQ(cat_text(&cat, at[i]), r.texts[i]) << r.name << ", text " << i;
        EXPECT_EQ(cat.arena_len - before, r.new_room) << r.name;
        catalog_free(&cat);
    }
}

TEST(CatalogTexts, ManyTextsAcrossArenaGrowthReadBack) {
    // Names like a large database's, with the few texts that every table repeats between them:
    // the arena moves as it grows, and every offset still reads its own text.
    catalog cat{};
    bool failed = false;
    std::vector<std::string> texts;
    std::vector<cat_str> at;
    for (int i = 0; i < 20000; i++) {
        char name[32];
        snprintf(name, sizeof name, "t%05d_id_seq", i);
        for (std::string t : {std::string(name), std::string("integer"), std::string(name + 1),
                              std::string(i % 7, 'q'), std::string("text")}) {
            texts.push_back(t);
            at.push_back(cat_store(&cat, t.data(), t.size(), &failed));
        }
    }
    ASSERT_FALSE(failed);
    for (size_t i = 0; i < at.size(); i++) ASSERT_EQ(cat_text(&cat, at[i]), texts[i]) << i;
    catalog_free(&cat);
}

TEST(CatalogMap, GivesBackEveryValuePutAndNoneForOthers) {
    struct row {
        const char *name;
        uint32_t first, step;
        int32_t count;
    } rows[] = {
        {"consecutive OIDs", 16384, 1, 50000},
        {"OIDs that share their low bits", 1u << 20, 1u << 16, 4000},
        {"the highest OIDs", UINT32_MAX - 30000, 3, 10000},
        {"one OID", 7, 1, 1},
    };
    for (const row &r : rows) {
        cat_map m{};
        for (int32_t i = 0; i < r.count; i++)
            ASSERT_EQ(cat_map_put(&m, r.first + uint32_t(i) * r.step, i), 0) << r.name;
        // Putting an OID again replaces its value.
        ASSERT_EQ(cat_map_put(&m, r.first, -7), 0);
        EXPECT_EQ(m.count, uint32_t(r.count)) << r.name;
        EXPECT_EQ(cat_map_get(&m, r.first), -7) << r.name;
        for (int32_t i = 1; i < r.count; i++)
            ASSERT_EQ(cat_map_get(&m, r.first + uint32_t(i) * r.step), i) << r.name << ", " << i;
        EXPECT_EQ(cat_map_get(&m, r.first + uint32_t(r.count) * r.step), -1) << r.name;
        EXPECT_EQ(cat_map_get(&m, r.first - 1), -1) << r.name;
        if (r.step > 1) {
            EXPECT_EQ(cat_map_get(&m, r.first + 1), -1) << r.name;
        }
        EXPECT_EQ(cat_map_get(&m, 0), -1) << r.name;
        free(m.slots);
    }
    cat_map empty{};
    EXPECT_EQ(cat_map_get(&empty, 7), -1);
}
