// The catalog model's storage: one arena of texts addressed by offset (so that growing it moves
// nothing a record holds; a short text stored again is the same offset), growable arrays whose
// unused room is never touched, side lists of the texts that few relations and columns have, and
// a map from an object's OID to its record, packed into a sorted array once the reading is done.
// Also the names the script gives objects of a schema. Everything the model allocates is freed
// by catalog_free, whatever state a failed read left it in.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dump/dump_internal.h"

// Holds what is read from a PostgreSQL catalog and hands it back as lookups and SQL text. While
// reading, a record is pushed with cat_grow, its texts go through cat_store, and the cat_keep_*
// functions attach rarer data to the record pushed last, so they must run before the next push.
// cat_map_put ties OIDs to array indexes; catalog_pack then turns the maps into sorted arrays that
// refuse further entries. The def and name functions write into a dump_text and return nonzero as
// soon as one append fails.
enum { RECENT_SLOTS = 4096, RECENT_MAX_LEN = 24 };

// FNV-1a over the bytes, cut to a slot number by masking, which needs RECENT_SLOTS to be a power
// of two.
static uint32_t recent_slot(const char *bytes, size_t len) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < len; i++) h = (h ^ uint8_t(bytes[i])) * 16777619u;
    return h & (RECENT_SLOTS - 1);
}

// Returns the offset of a NUL-terminated copy, or 0 for empty input and on failure. Only *failed
// tells those two apart, and it is never cleared here, so one flag can cover a run of stores. The
// bytes must not lie in the arena itself, since growing it may move them before they are copied.
cat_str cat_store(catalog *cat, const char *bytes, size_t len, bool *failed) {
    if (!bytes || len == 0) return 0;
    // The model's texts are never written after they are stored, so equal ones can be one.
    uint32_t slot = 0;
    if (len <= RECENT_MAX_LEN) {
        if (!cat->recent)
            cat->recent = static_cast<cat_str *>(calloc(RECENT_SLOTS, sizeof(cat_str)));
        // The table only saves room: if its calloc failed, texts are simply stored without looking
        // for an equal one.
        if (cat->recent) {
            slot = recent_slot(bytes, len);
            const cat_str seen = cat->recent[slot];
            // A slot holding 0 is unused, as no stored text begins at offset 0. The NUL test makes
            // the lengths agree: looking for "int" where "integer" is stored finds 'e' at seen + 3
            // and is no match.
            if (seen && seen + len < cat->arena_len && cat->arena[seen + len] == '\0' &&
                memcmp(cat->arena + seen, bytes, len) == 0)
                return seen;
        }
    }
    // Keeps offsets within 32 bits. It also comes before the size sums below, so they work on a
    // bounded len.
    if (len >= UINT32_MAX - cat->arena_len - 1) {
        *failed = true;
        return 0;
    }
    // Room is doubled from 64 KiB until the text, its NUL and, the first time, the leading empty
    // text fit: a first text of 70000 bytes needs 70002 and gets 131072.
    if (cat->arena_cap == 0 || len + 1 > cat->arena_cap - cat->arena_len) {
        size_t room = cat->arena_cap ? cat->arena_cap : 65536;
        // The first byte is the empty text that offset 0 names.
        size_t need = (cat->arena_len ? cat->arena_len : 1) + len + 1;
        while (room < need) room *= 2;
        char *grown = static_cast<char *>(realloc(cat->arena, room));
        if (!grown) {
            *failed = true;
            return 0;
        }
        if (cat->arena_len == 0) {
            grown[0] = '\0';
            cat->arena_len = 1;
        }
        cat->arena = grown;
        cat->arena_cap = room;
    }
    cat_str at = cat_str(cat->arena_len);
    memcpy(cat->arena + at, bytes, len);
    cat->arena[at + len] = '\0';
    cat->arena_len += len + 1;
    // A newer text takes the slot from an older one with the same hash. The older one stays valid
    // in the arena and would just be stored a second time if it came again.
    if (len <= RECENT_MAX_LEN && cat->recent) cat->recent[slot] = at;
    return at;
}

// Takes the next record of a list, with capacity going 16, 32, 64 and so on. Growing may move the
// array, so pointers to earlier records must not be kept across a push; indexes stay good. On
// failure it returns null and the list is as it was.
void *cat_grow(void **at, int32_t *count, int32_t *cap, size_t size) {
    if (*count == *cap) {
        int32_t room = *cap ? *cap * 2 : 16;
        void *grown = realloc(*at, size_t(room) * size);
        if (!grown) return nullptr;
        *at = grown;
        *cap = room;
    }
    // Only the record taken is zeroed: the room beyond it stays untouched, and so unbacked.
    char *rec = static_cast<char *>(*at) + size_t((*count)++) * size;
    memset(rec, 0, size);
    return rec;
}

// Returns 0 without storing anything when there is no text to keep; cat_relation_texts then
// answers with its shared empty record.
int cat_keep_relation_texts(catalog *cat, const cat_relation_extra &texts) {
    if (!texts.bound && !texts.partkey && !texts.options && !texts.viewdef && !texts.comment)
        return 0;
    cat_relation_extra *e = cat_push(&cat->relation_extras);
    if (!e) return -1;
    *e = texts;
    // The owner is the relation pushed last. Calling this in relation order is also what keeps the
    // extras sorted for the binary search in extra_of.
    e->relation = cat->relations.count - 1;
    return 0;
}

// A stattarget of 0 counts as set and is kept; only a negative one means there is none.
int cat_keep_column_texts(catalog *cat, const cat_column_extra &texts) {
    if (!texts.collation && !texts.options && !texts.comment && texts.stattarget < 0 &&
        !texts.storage && !texts.compression)
        return 0;
    cat_column_extra *e = cat_push(&cat->column_extras);
    if (!e) return -1;
    *e = texts;
    e->column = cat->columns.count - 1;
    return 0;
}

int cat_keep_index_texts(catalog *cat, const cat_index_extra &texts) {
    if (!texts.parent_oid && !texts.comment) return 0;
    cat_index_extra *e = cat_push(&cat->index_extras);
    if (!e) return -1;
    *e = texts;
    e->index = cat->indexes.count - 1;
    return 0;
}

int cat_column_default(const catalog *cat, const cat_column *c, dump_text *out) {
    if (!c->def_nextval) return text_puts(out, cat_text(cat, c->def));
    return text_puts(out, "nextval('") || text_puts(out, cat_text(cat, c->def)) ||
           text_puts(out, "'::regclass)");
}

int cat_index_def(const catalog *cat, const cat_index *x, dump_text *out) {
    if (x->def_head != INDEX_DEF_WHOLE) {
        const cat_relation *rel = cat_relation_of(cat, x->rel_oid);
        if (text_puts(out, x->def_head == INDEX_DEF_UNIQUE ? "CREATE UNIQUE INDEX "
                                                           : "CREATE INDEX ") ||
            text_puts(out, cat_text(cat, x->name)) || text_puts(out, " ON ") ||
            text_puts(out, cat_text(cat, cat->schemas.at[rel->schema].name)) ||
            text_puts(out, ".") || text_puts(out, cat_text(cat, rel->name)) ||
            text_puts(out, " "))
            return -1;
    }
    return text_puts(out, cat_text(cat, x->def));
}

// For a foreign key with plain_key, the referenced table is found through the index the constraint
// relies on, and def holds only the rest. No space is added before it: key a, table s.t and def
// "(id)" give "FOREIGN KEY (a) REFERENCES s.t(id)".
int cat_constraint_def(const catalog *cat, const cat_constraint *c, dump_text *out) {
    if (c->kind == 'f' && c->plain_key) {
        const int32_t x = cat_map_get(&cat->index_map, c->index_oid);
        const cat_relation *rel = cat_relation_of(cat, cat->indexes.at[x].rel_oid);
        if (text_puts(out, "FOREIGN KEY (") || text_puts(out, cat_text(cat, c->plain_key)) ||
            text_puts(out, ") REFERENCES ") ||
            text_puts(out, cat_text(cat, cat->schemas.at[rel->schema].name)) ||
            text_puts(out, ".") || text_puts(out, cat_text(cat, rel->name)))
            return -1;
    }
    return text_puts(out, cat_text(cat, c->def));
}

// Any name other than smallint and integer gets the 64-bit bounds.
void cat_type_bounds(const char *type, int64_t *lo, int64_t *hi) {
    if (strcmp(type, "smallint") == 0) {
        *lo = INT16_MIN;
        *hi = INT16_MAX;
    } else if (strcmp(type, "integer") == 0) {
        *lo = INT32_MIN;
        *hi = INT32_MAX;
    } else {
        *lo = INT64_MIN;
        *hi = INT64_MAX;
    }
}

// The numbers a sequence of this type has when nothing was specified: the type's upper bound,
// 32767 for smallint, and 1 for the others.
static cat_sequence_numbers type_numbers(const catalog *cat, const cat_sequence *q) {
    int64_t lo, hi;
    cat_type_bounds(cat_text(cat, q->type), &lo, &hi);
    return cat_sequence_numbers{1, 1, hi, 1, 1};
}

// Stores numbers only where they differ from the type's own, and leaves q->numbers at -1
// otherwise. The sequence must be the last one pushed and have its type set already, because the
// comparison reads it. An integer sequence that differs only in a cache of 20 gets a record with
// all five numbers.
int cat_keep_sequence_numbers(catalog *cat, const cat_sequence_numbers &numbers) {
    cat_sequence *q = &cat->sequences.at[cat->sequences.count - 1];
    const cat_sequence_numbers own = type_numbers(cat, q);
    q->numbers = -1;
    if (numbers.start == own.start && numbers.increment == own.increment &&
        numbers.max == own.max && numbers.min == own.min && numbers.cache == own.cache)
        return 0;
    cat_sequence_numbers *kept = cat_push(&cat->sequence_numbers);
    if (!kept) return -1;
    *kept = numbers;
    q->numbers = cat->sequence_numbers.count - 1;
    return 0;
}

// Returned by value, because the numbers of a sequence without a record are computed on the spot.
cat_sequence_numbers cat_sequence_numbers_of(const catalog *cat, const cat_sequence *q) {
    return q->numbers >= 0 ? cat->sequence_numbers.at[q->numbers] : type_numbers(cat, q);
}

// The records are taken in index order, so their extras lie sorted by it.
template <typename T, int32_t T::*key>
static const T &extra_of(const cat_list<T> &l, int32_t index) {
    static constexpr T none{};
    const T *begin = l.at, *end = begin + l.count;
    // With extras for records 2, 5 and 9, asking for 5 lands on it, while asking for 6 lands on 9,
    // whose key differs, and gives none.
    const T *at = std::lower_bound(begin, end, index,
                                   [](const T &e, int32_t k) { return e.*key < k; });
    return at != end && at->*key == index ? *at : none;
}

// The index comes from pointer subtraction, so rel must point into cat->relations.at and not to a
// copy. The same holds for the column and index versions below.
const cat_relation_extra &cat_relation_texts(const catalog *cat, const cat_relation *rel) {
    return extra_of<cat_relation_extra, &cat_relation_extra::relation>(
        cat->relation_extras, int32_t(rel - cat->relations.at));
}

const cat_column_extra &cat_column_texts(const catalog *cat, const cat_column *c) {
    return extra_of<cat_column_extra, &cat_column_extra::column>(cat->column_extras,
                                                                 int32_t(c - cat->columns.at));
}

const cat_index_extra &cat_index_texts(const catalog *cat, const cat_index *x) {
    return extra_of<cat_index_extra, &cat_index_extra::index>(cat->index_extras,
                                                              int32_t(x - cat->indexes.at));
}

// Returns an index into the sequences, or -1. The search needs the links ordered by column.
int32_t cat_identity_sequence(const catalog *cat, const cat_column *c) {
    const int32_t column = int32_t(c - cat->columns.at);
    const cat_identity_link *begin = cat->identity_links.at;
    const cat_identity_link *end = begin + cat->identity_links.count;
    // Should two sequences name the same column, the last one read holds it.
    const cat_identity_link *at = std::upper_bound(
        begin, end, column, [](int32_t k, const cat_identity_link &e) { return k < e.column; });
    // upper_bound stops just past the column's links, so the candidate is one step back. With
    // links for columns 3, 7, 7, asking for 7 yields the second 7; asking for 5 steps back to 3
    // and yields -1.
    return at != begin && (at - 1)->column == column ? (at - 1)->sequence : -1;
}

// The catalogs a dependency may name, by their place here: four bits each.
static constexpr uint32_t k_dep_catalogs[] = {
    CLASS_TYPE,    CLASS_PROC,    CLASS_REL,    CLASS_ATTRDEF,  CLASS_CONSTRAINT,
    CLASS_REWRITE, CLASS_TRIGGER, CLASS_POLICY, CLASS_STATISTIC};
// Nine now; more than 16 would no longer fit the four bits cat_keep_dep gives each place.
enum { DEP_CATALOGS = sizeof k_dep_catalogs / sizeof k_dep_catalogs[0] };

static int dep_catalog(uint32_t classid) {
    for (int k = 0; k < DEP_CATALOGS; k++)
        if (k_dep_catalogs[k] == classid) return k;
    return -1;
}

// Undoes the packing of cat_keep_dep for dependency i: 0x52 is place 5, CLASS_REWRITE, depending
// on place 2, CLASS_REL. A place outside the table yields zeros.
cat_dep_class cat_dep_classes(const catalog *cat, int32_t i) {
    const uint8_t both = cat->dep_classes.at[i];
    const int of = both >> 4, ref = both & 15;
    if (of >= DEP_CATALOGS || ref >= DEP_CATALOGS) return cat_dep_class{0, 0};
    return cat_dep_class{k_dep_catalogs[of], k_dep_catalogs[ref]};
}

// Returns 0 when kept, 1 when either catalog is not in the table and the dependency is skipped,
// and -1 when memory runs out. Entry i of deps and entry i of dep_classes belong together.
int cat_keep_dep(catalog *cat, uint32_t classid, uint32_t objid, uint32_t refclassid,
                 uint32_t refobjid) {
    const int of = dep_catalog(classid), ref = dep_catalog(refclassid);
    if (of < 0 || ref < 0) return 1;
    cat_dep *d = cat_push(&cat->deps);
    if (!d) return -1;
    uint8_t *classes = cat_push(&cat->dep_classes);
    if (!classes) {
        // A dependency is in both lists or in neither.
        cat->deps.count--;
        return -1;
    }
    *d = cat_dep{objid, refobjid};
    *classes = uint8_t(of << 4 | ref);
    return 0;
}

// The mask keeps only low bits, so the shift first folds the product's high bits into them. cap
// must be a power of two.
static uint32_t map_slot(uint32_t oid, uint32_t cap) {
    uint64_t key = oid;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return uint32_t(key) & (cap - 1);
}

// Linear probing, where OID 0 marks a free slot. It ends only because cat_map_put leaves free
// slots. An OID already present gets the new value and is not counted again.
static void map_insert(cat_map *m, uint32_t oid, int32_t value) {
    uint32_t i = map_slot(oid, m->cap);
    while (m->slots[i].oid != 0 && m->slots[i].oid != oid) i = (i + 1) & (m->cap - 1);
    if (m->slots[i].oid == 0) m->count++;
    m->slots[i] = cat_map_slot{oid, value};
}

// OID 0 is ignored and reported as success; a packed map refuses any other OID with -1.
int cat_map_put(cat_map *m, uint32_t oid, int32_t value) {
    if (oid == 0) return 0;
    if (m->packed) return -1;
    // At most three quarters full: probes stay short, and a large catalog's maps stay small.
    if (4 * uint64_t(m->count + 1) > 3 * uint64_t(m->cap)) {
        // From 1024 slots the 769th entry triggers the doubling, as 4 * 769 exceeds 3 * 1024.
        // Entries are rehashed into a new table because their slots depend on cap, and if calloc
        // fails the old map is still whole.
        uint32_t room = m->cap ? m->cap * 2 : 1024;
        cat_map grown{static_cast<cat_map_slot *>(calloc(room, sizeof(cat_map_slot))), room, 0,
                      false};
        if (!grown.slots) return -1;
        for (uint32_t i = 0; i < m->cap; i++)
            if (m->slots[i].oid) map_insert(&grown, m->slots[i].oid, m->slots[i].value);
        free(m->slots);
        *m = grown;
    }
    map_insert(m, oid, value);
    return 0;
}

// Returns the value, or -1 when the OID is unknown. The packed case must be tested first: a packed
// map has cap 0, which below means an empty one.
int32_t cat_map_get(const cat_map *m, uint32_t oid) {
    if (m->packed) {
        const cat_map_slot *begin = m->slots, *end = begin + m->count;
        const cat_map_slot *at = std::lower_bound(
            begin, end, oid, [](const cat_map_slot &e, uint32_t k) { return e.oid < k; });
        return at != end && at->oid == oid ? at->value : -1;
    }
    if (m->cap == 0 || oid == 0) return -1;
    for (uint32_t i = map_slot(oid, m->cap); m->slots[i].oid != 0; i = (i + 1) & (m->cap - 1))
        if (m->slots[i].oid == oid) return m->slots[i].value;
    return -1;
}

static void map_free(cat_map *m) {
    free(m->slots);
    *m = cat_map{};
}

void cat_map_pack(cat_map *m) {
    if (m->packed) return;
    if (m->count == 0) {
        map_free(m);
        // Set after map_free, which overwrites the whole struct.
        m->packed = true;
        return;
    }
    cat_map_slot *entries = static_cast<cat_map_slot *>(malloc(m->count * sizeof(cat_map_slot)));
    // Without memory for the copy the map stays a hash table, and cat_map_get keeps working on it.
    if (!entries) return;
    uint32_t n = 0;
    for (uint32_t i = 0; i < m->cap; i++)
        if (m->slots[i].oid) entries[n++] = m->slots[i];
    std::sort(entries, entries + n,
              [](const cat_map_slot &a, const cat_map_slot &b) { return a.oid < b.oid; });
    free(m->slots);
    *m = cat_map{entries, 0, n, true};
}

// The one list of the catalog's maps: a map added to the model must be added here too, or it is
// neither packed nor freed.
static void each_map(catalog *cat, void (*fn)(cat_map *)) {
    for (cat_map *m :
         {&cat->schema_map, &cat->relation_map, &cat->sequence_map, &cat->index_map, &cat->type_map,
          &cat->row_type_map, &cat->function_map, &cat->constraint_map, &cat->attrdef_map,
          &cat->rule_map, &cat->trigger_map, &cat->policy_map, &cat->statistics_map})
        fn(m);
}

void catalog_pack(catalog *cat) { each_map(cat, cat_map_pack); }

void catalog_free(catalog *cat) {
    // The parents arrays belong to the single relations, so they go before the array that points
    // to them.
    for (int32_t i = 0; i < cat->relations.count; i++) free(cat->relations.at[i].parents);
    free(cat->arena);
    free(cat->recent);
    free(cat->schemas.at);
    free(cat->extensions.at);
    free(cat->types.at);
    free(cat->functions.at);
    free(cat->relations.at);
    free(cat->columns.at);
    free(cat->relation_extras.at);
    free(cat->column_extras.at);
    free(cat->identity_links.at);
    free(cat->constraints.at);
    free(cat->indexes.at);
    free(cat->index_extras.at);
    free(cat->triggers.at);
    free(cat->rules.at);
    free(cat->policies.at);
    free(cat->statistics.at);
    free(cat->sequences.at);
    free(cat->sequence_numbers.at);
    free(cat->deps.at);
    free(cat->dep_classes.at);
    each_map(cat, map_free);
    *cat = catalog{};
}

// Always writes a schema, taking public when the relation has no schema index, unlike
// cat_qualified, which leaves the prefix out for public.
int cat_table_name(const catalog *cat, const cat_relation *rel, dump_text *out) {
    const char *schema = rel->schema >= 0 ? cat_text(cat, cat->schemas.at[rel->schema].name)
                                          : "public";
    if (text_ident(out, schema) || text_puts(out, ".")) return -1;
    return text_ident(out, cat_text(cat, rel->name));
}

int cat_qualified(const catalog *cat, int32_t schema, const char *name, dump_text *out) {
    if (schema >= 0 && !cat->schemas.at[schema].is_public) {
        if (text_ident(out, cat_text(cat, cat->schemas.at[schema].name)) || text_puts(out, "."))
            return -1;
    }
    return text_ident(out, name);
}

// Prefixes like cat_qualified, but ident is written unchanged, so it must already be stored in the
// form the script needs.
int cat_sequence_name(const catalog *cat, const cat_sequence *seq, dump_text *out) {
    if (seq->schema >= 0 && !cat->schemas.at[seq->schema].is_public) {
        if (text_ident(out, cat_text(cat, cat->schemas.at[seq->schema].name)) ||
            text_puts(out, "."))
            return -1;
    }
    return text_puts(out, cat_text(cat, seq->ident));
}

// Returns null for an unknown OID. The pointer is good only until another relation is pushed.
const cat_relation *cat_relation_of(const catalog *cat, uint32_t oid) {
    int32_t i = cat_map_get(&cat->relation_map, oid);
    return i < 0 ? nullptr : &cat->relations.at[i];
}
