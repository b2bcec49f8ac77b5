// The catalog model's storage: every text reads back as it was stored, whatever was stored
// before it (a short text stored again takes no new room), the OID maps give back every value
// put, however the OIDs fall into the slots and once packed, and a record's rare texts, a
// sequence's numbers, a dependency's catalogs and an identity column's sequence are its own.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "dump/dump_internal.h"

TEST(CatalogTexts, EachReadsBackAsStoredAndARepeatedShortOneTakesNoRoom) {
    const std::string long_text(40, 'x');
    struct row {
        const char *name;
        std::vector<std::string> texts;
        size_t new_room;  // arena bytes the texts take, their NULs included
    } rows[] = {
        {"a repeat", {"integer", "integer"}, 8},
        {"a prefix first", {"int", "integer", "int"}, 4 + 8},
        {"a prefix last", {"integer", "int", "integer"}, 8 + 4},
        // "id" and "idhnb" share a slot of the texts stored lately: each is looked for where the
        // other is, one past the arena's end and one inside the longer text.
        {"a longer text where a shorter one is", {"id", "idhnb", "idhnb"}, 3 + 6},
        {"a shorter text where a longer one is", {"idhnb", "id", "id"}, 6 + 3},
        {"the empty text", {"", "a", ""}, 2},
        {"a long text is stored each time", {long_text, long_text}, 2 * 41},
        {"a text with the repeat's bytes inside", {"nextval('s')", "s", "nextval('s')"}, 13 + 2},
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
    // slots are shared by many texts, and the arena moves as it grows.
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

TEST(CatalogMap, GivesBackEveryValuePutAndNoneForOthersBeforeAndAfterPacking) {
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
        for (const char *state : {"open", "packed"}) {
            if (state[0] == 'p') {
                cat_map_pack(&m);
                ASSERT_TRUE(m.packed) << r.name;
            }
            EXPECT_EQ(m.count, uint32_t(r.count)) << r.name << ", " << state;
            EXPECT_EQ(cat_map_get(&m, r.first), -7) << r.name << ", " << state;
            for (int32_t i = 1; i < r.count; i++)
                ASSERT_EQ(cat_map_get(&m, r.first + uint32_t(i) * r.step), i)
                    << r.name << ", " << state << ", " << i;
            EXPECT_EQ(cat_map_get(&m, r.first + uint32_t(r.count) * r.step), -1)
                << r.name << ", " << state;
            EXPECT_EQ(cat_map_get(&m, r.first - 1), -1) << r.name << ", " << state;
            if (r.step > 1) {
                EXPECT_EQ(cat_map_get(&m, r.first + 1), -1) << r.name << ", " << state;
            }
            EXPECT_EQ(cat_map_get(&m, 0), -1) << r.name << ", " << state;
        }
        // A packed map takes no more entries: the reading is over.
        EXPECT_EQ(cat_map_put(&m, r.first - 1, 1), -1) << r.name;
        free(m.slots);
    }
    cat_map empty{};
    cat_map_pack(&empty);
    EXPECT_EQ(cat_map_get(&empty, 7), -1);
    free(empty.slots);
}

TEST(CatalogRareTexts, EachRecordReadsBackItsOwnOrNone) {
    // Records 0, 3 and 4 of each list have texts (4 only its last one); the others none.
    catalog cat{};
    bool failed = false;
    auto text = [&](const std::string &t) { return cat_store(&cat, t.data(), t.size(), &failed); };
    for (int32_t i = 0; i < 6; i++) {
        ASSERT_NE(cat_push(&cat.relations), nullptr);
        ASSERT_NE(cat_push(&cat.columns), nullptr);
        const std::string n = std::to_string(i);
        if (i == 0 || i == 3) {
            const cat_relation_extra all{0, text("b" + n), text("k" + n), text("o" + n),
                                         text("v" + n), text("c" + n)};
            ASSERT_EQ(cat_keep_relation_texts(&cat, all), 0);
            ASSERT_EQ(cat_keep_column_texts(
                          &cat, cat_column_extra{0, text("l" + n), text("o" + n), text("c" + n)}),
                      0);
        } else if (i == 4) {
            ASSERT_EQ(cat_keep_relation_texts(&cat, cat_relation_extra{0, 0, 0, 0, 0, text("c4")}),
                      0);
            ASSERT_EQ(cat_keep_column_texts(&cat, cat_column_extra{0, 0, 0, text("c4")}), 0);
        } else {
            ASSERT_EQ(cat_keep_relation_texts(&cat, cat_relation_extra{}), 0);
            ASSERT_EQ(cat_keep_column_texts(&cat, cat_column_extra{}), 0);
        }
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(cat.relation_extras.count, 3);
    EXPECT_EQ(cat.column_extras.count, 3);
    for (int32_t i = 0; i < 6; i++) {
        const cat_relation_extra &r = cat_relation_texts(&cat, &cat.relations.at[i]);
        const cat_column_extra &c = cat_column_texts(&cat, &cat.columns.at[i]);
        const std::string n = std::to_string(i);
        const bool all = i == 0 || i == 3;
        const auto want = [&](const char *p) { return all ? p + n : std::string(); };
        const std::string comment = all || i == 4 ? "c" + n : "";
        EXPECT_EQ(cat_text(&cat, r.bound), want("b")) << i;
        EXPECT_EQ(cat_text(&cat, r.partkey), want("k")) << i;
        EXPECT_EQ(cat_text(&cat, r.options), want("o")) << i;
        EXPECT_EQ(cat_text(&cat, r.viewdef), want("v")) << i;
        EXPECT_EQ(cat_text(&cat, r.comment), comment) << i;
        EXPECT_EQ(cat_text(&cat, c.collation), want("l")) << i;
        EXPECT_EQ(cat_text(&cat, c.options), want("o")) << i;
        EXPECT_EQ(cat_text(&cat, c.comment), comment) << i;
    }
    catalog_free(&cat);
}

TEST(CatalogSequenceNumbers, EachSequenceReadsBackItsOwnAndOnlyUnusualOnesTakeRoom) {
    const int64_t i16 = INT16_MAX, i32 = INT32_MAX, i64 = INT64_MAX;
    struct row {
        const char *name, *type;
        cat_sequence_numbers numbers;
        bool kept;  // takes a record of the side list
    } rows[] = {
        {"bigint defaults", "bigint", {1, 1, i64, 1, 1}, false},
        {"integer defaults", "integer", {1, 1, i32, 1, 1}, false},
        {"smallint defaults", "smallint", {1, 1, i16, 1, 1}, false},
        {"integer with the bigint max", "integer", {1, 1, i64, 1, 1}, true},
        {"bigint with the integer max", "bigint", {1, 1, i32, 1, 1}, true},
        {"another start", "bigint", {5, 1, i64, 1, 1}, true},
        {"another increment", "bigint", {1, 2, i64, 1, 1}, true},
        {"another min", "bigint", {1, 1, i64, 0, 1}, true},
        {"another cache", "integer", {1, 1, i32, 1, 20}, true},
        {"descending", "bigint", {-1, -1, -1, INT64_MIN, 1}, true},
    };
    catalog cat{};
    bool failed = false;
    int32_t kept = 0;
    for (const row &r : rows) {
        cat_sequence *q = cat_push(&cat.sequences);
        ASSERT_NE(q, nullptr);
        q->type = cat_store(&cat, r.type, strlen(r.type), &failed);
        ASSERT_EQ(cat_keep_sequence_numbers(&cat, r.numbers), 0) << r.name;
        kept += r.kept;
        EXPECT_EQ(cat.sequence_numbers.count, kept) << r.name;
    }
    ASSERT_FALSE(failed);
    for (int32_t i = 0; i < int32_t(std::size(rows)); i++) {
        const cat_sequence_numbers n = cat_sequence_numbers_of(&cat, &cat.sequences.at[i]);
        const cat_sequence_numbers &w = rows[i].numbers;
        EXPECT_EQ(n.start, w.start) << rows[i].name;
        EXPECT_EQ(n.increment, w.increment) << rows[i].name;
        EXPECT_EQ(n.max, w.max) << rows[i].name;
        EXPECT_EQ(n.min, w.min) << rows[i].name;
        EXPECT_EQ(n.cache, w.cache) << rows[i].name;
    }
    catalog_free(&cat);
}

// A dependency's two catalogs share one byte beside its OIDs: every pair of the catalogs a plan
// item can be reads back as kept, and one naming any other catalog is not kept at all.
TEST(CatalogDependencies, EachReadsBackItsOwnCatalogsAndOidsAndOthersAreNotKept) {
    const uint32_t known[] = {CLASS_TYPE,    CLASS_PROC,    CLASS_REL,    CLASS_ATTRDEF,
                              CLASS_CONSTRAINT, CLASS_REWRITE, CLASS_TRIGGER, CLASS_POLICY,
                              CLASS_STATISTIC};
    struct row {
        uint32_t classid, refclassid;
        int kept;  // what cat_keep_dep says
    };
    std::vector<row> rows;
    for (uint32_t a : known)
        for (uint32_t b : known) rows.push_back({a, b, 0});
    // A namespace, a collation, and a catalog whose OID passes sixteen bits.
    for (uint32_t other : {2615u, 3456u, 70000u}) {
        rows.push_back({other, CLASS_REL, 1});
        rows.push_back({CLASS_REL, other, 1});
    }
    catalog cat{};
    std::vector<uint32_t> kept;  // the rows kept, by their place
    for (uint32_t i = 0; i < rows.size(); i++) {
        ASSERT_EQ(cat_keep_dep(&cat, rows[i].classid, 16384 + 2 * i, rows[i].refclassid,
                               4000000000u - i),
                  rows[i].kept)
            << rows[i].classid << " " << rows[i].refclassid;
        if (rows[i].kept == 0) kept.push_back(i);
    }
    ASSERT_EQ(cat.deps.count, int32_t(kept.size()));
    ASSERT_EQ(cat.dep_classes.count, cat.deps.count);
    for (int32_t i = 0; i < cat.deps.count; i++) {
        const cat_dep_class k = cat_dep_classes(&cat, i);
        const uint32_t at = kept[size_t(i)];
        EXPECT_EQ(k.classid, rows[at].classid) << i;
        EXPECT_EQ(k.refclassid, rows[at].refclassid) << i;
        EXPECT_EQ(cat.deps.at[i].objid, 16384 + 2 * at) << i;
        EXPECT_EQ(cat.deps.at[i].refobjid, 4000000000u - at) << i;
    }
    catalog_free(&cat);
}

// An identity column finds its own sequence in the side list, by the column's place, and a
// column without one finds none; should two sequences name one column, the later holds it.
TEST(CatalogIdentityLinks, EachColumnFindsItsOwnSequenceOrNone) {
    catalog cat{};
    for (int32_t i = 0; i < 8; i++) ASSERT_NE(cat_push(&cat.columns), nullptr);
    // Sorted by column, as the reading leaves them: columns 0, 3 (twice) and 7.
    const cat_identity_link links[] = {{0, 5}, {3, 1}, {3, 2}, {7, 0}};
    for (const cat_identity_link &l : links) *cat_push(&cat.identity_links) = l;
    const int32_t want[] = {5, -1, -1, 2, -1, -1, -1, 0};
    for (int32_t i = 0; i < 8; i++)
        EXPECT_EQ(cat_identity_sequence(&cat, &cat.columns.at[i]), want[i]) << i;
    catalog_free(&cat);
}

// A column's settings, few columns' like its rare texts, are kept only when one differs from the
// default, and each column reads back its own: a statistics target of 0 is one, -1 none.
TEST(CatalogColumnSettings, OnlyColumnsWithASettingKeepOneAndEachReadsItsOwn) {
    struct row {
        int16_t stattarget;
        char storage, compression;
        bool kept;
    } rows[] = {{-1, 0, 0, false}, {0, 0, 0, true},    {100, 0, 0, true}, {-1, 'p', 0, true},
                {-1, 0, 0, false}, {-1, 0, 'l', true}, {5, 'm', 'p', true}};
    catalog cat{};
    int32_t kept = 0;
    for (const row &r : rows) {
        ASSERT_NE(cat_push(&cat.columns), nullptr);
        cat_column_extra settings{};
        settings.stattarget = r.stattarget;
        settings.storage = r.storage;
        settings.compression = r.compression;
        ASSERT_EQ(cat_keep_column_texts(&cat, settings), 0);
        kept += r.kept;
        EXPECT_EQ(cat.column_extras.count, kept);
    }
    for (int32_t i = 0; i < int32_t(std::size(rows)); i++) {
        const cat_column_extra &x = cat_column_texts(&cat, &cat.columns.at[i]);
        EXPECT_EQ(x.stattarget, rows[i].stattarget) << i;
        EXPECT_EQ(x.storage, rows[i].storage) << i;
        EXPECT_EQ(x.compression, rows[i].compression) << i;
    }
    catalog_free(&cat);
}

// An index's parent and comment, which few have, read back on the index that had them only.
TEST(CatalogRareTexts, EachIndexReadsBackItsOwnParentAndCommentOrNone) {
    struct row {
        uint32_t parent;
        const char *comment;
    } rows[] = {{0, ""}, {16500, ""}, {0, "about x"}, {0, ""}, {16700, "both"}, {0, ""}};
    catalog cat{};
    bool failed = false;
    for (const row &r : rows) {
        ASSERT_NE(cat_push(&cat.indexes), nullptr);
        const cat_str comment = cat_store(&cat, r.comment, strlen(r.comment), &failed);
        ASSERT_EQ(cat_keep_index_texts(&cat, cat_index_extra{0, r.parent, comment}), 0);
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(cat.index_extras.count, 3);
    for (int32_t i = 0; i < int32_t(std::size(rows)); i++) {
        const cat_index_extra &x = cat_index_texts(&cat, &cat.indexes.at[i]);
        EXPECT_EQ(x.parent_oid, rows[i].parent) << i;
        EXPECT_STREQ(cat_text(&cat, x.comment), rows[i].comment) << i;
    }
    catalog_free(&cat);
}
