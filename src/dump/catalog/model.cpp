// The catalog model's storage: one arena of texts addressed by offset (so that growing it moves
// nothing a record holds), growable arrays whose unused room is never touched, and open-addressing
// maps from an object's OID to its record. Also the names the script gives objects of a schema.
// Everything the model allocates is freed by catalog_free, whatever state a failed read left.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "dump/dump_internal.h"

// Appends the text and a closing NUL, and returns the offset where it starts; null and empty texts
// share offset 0 and take no room. Failure also returns 0, so only the flag tells it from an empty
// text. The flag is set and never cleared here, which lets a row decoder store several texts and
// have it checked once per row. Growing may move the block, so bytes must not point into the arena
// itself.
cat_str cat_store(catalog *cat, const char *bytes, size_t len, bool *failed) {
    if (!bytes || len == 0) return 0;
    // Offsets must fit 32 bits. Comparing against the room left, rather than adding to len, keeps
    // a huge len from wrapping past the test.
    if (len >= UINT32_MAX - cat->arena_len - 1) {
        *failed = true;
        return 0;
    }
    if (cat->arena_cap == 0 || len + 1 > cat->arena_cap - cat->arena_len) {
        size_t room = cat->arena_cap ? cat->arena_cap : 65536;
        // The first byte is the empty text that offset 0 names.
        size_t need = (cat->arena_len ? cat->arena_len : 1) + len + 1;
        while (room < need) room *= 2;
        // On failure realloc leaves the old block alone, and cat->arena still points to it, so
        // stored texts stay readable and catalog_free can release them.
        char *grown = static_cast<char *>(realloc(cat->arena, room));
        if (!grown) {
            *failed = true;
            return 0;
        }
        // First allocation only: a first text of 5 bytes lands at offset 1 and leaves arena_len at
        // 7.
        if (cat->arena_len == 0) {
            grown[0] = '\0';
            cat->arena_len = 1;
        }
        cat->arena = grown;
        cat->arena_cap = room;
    }
    assert(cat->arena[0] == '\0');  // offset 0 stays the empty text
    cat_str at = cat_str(cat->arena_len);
    memcpy(cat->arena + at, bytes, len);
    cat->arena[at + len] = '\0';
    cat->arena_len += len + 1;
    return at;
}

// Takes the next record of a list, zeroed and already counted, or returns null with the list
// unchanged. Growth may move the array, so a record's pointer holds only until the next push;
// anything kept longer must be an index.
void *cat_grow(void **at, int32_t *count, int32_t *cap, size_t size) {
    assert(*count >= 0 && *count <= *cap);
    if (*count == *cap) {
        int32_t room = *cap ? *cap * 2 : 16;
        void *grown = realloc(*at, size_t(room) * size);
        if (!grown) return nullptr;
        *at = grown;
        *cap = room;
    }
    // Only the record taken is zeroed: the room beyond it stays untouched, and so unbacked.
    char *rec = static_cast<char *>(*at) + size_t((*count)++) * size;
    // A field that a decoder leaves unset thus reads as 0, which for a cat_str is the empty text.
    memset(rec, 0, size);
    return rec;
}

// The match is on these exact spellings; any other name gets the 64-bit range.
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

// The mask works only because cap is a power of two (1024, then doubled). The shift folds the
// product's high bits into the low ones that the mask keeps.
static uint32_t map_slot(uint32_t oid, uint32_t cap) {
    uint64_t key = oid;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    return uint32_t(key) & (cap - 1);
}

// Linear probing that wraps at the end of the table. An OID already present gets the new value and
// is not counted twice.
static void map_insert(cat_map *m, uint32_t oid, int32_t value) {
    assert(oid != 0 && m->count < m->cap);  // a free slot is always there to end the probe
    uint32_t i = map_slot(oid, m->cap);
    while (m->slots[i].oid != 0 && m->slots[i].oid != oid) i = (i + 1) & (m->cap - 1);
    if (m->slots[i].oid == 0) m->count++;
    m->slots[i] = cat_map_slot{oid, value};
}

// OID 0 marks a free slot, so it is skipped and still reported as success; -1 means out of memory,
// with the old map intact.
int cat_map_put(cat_map *m, uint32_t oid, int32_t value) {
    if (oid == 0) return 0;
    // At most three quarters full: probes stay short, and a large catalog's maps stay small.
    if (4 * uint64_t(m->count + 1) > 3 * uint64_t(m->cap)) {
        // With 1024 slots, 768 entries fit: the next put finds 4 * 769 = 3076 above 3072 and
        // doubles the table first. A map with no slots takes this path on its first put.
        uint32_t room = m->cap ? m->cap * 2 : 1024;
        cat_map grown{static_cast<cat_map_slot *>(calloc(room, sizeof(cat_map_slot))), room, 0};
        if (!grown.slots) return -1;
        // A slot depends on cap, so entries must be placed anew rather than copied across.
        for (uint32_t i = 0; i < m->cap; i++)
            if (m->slots[i].oid) map_insert(&grown, m->slots[i].oid, m->slots[i].value);
        free(m->slots);
        *m = grown;
    }
    map_insert(m, oid, value);
    return 0;
}

// Returns the stored value, or -1 when absent. The first free slot ends the search, which holds
// because entries are never removed singly.
int32_t cat_map_get(const cat_map *m, uint32_t oid) {
    if (m->cap == 0 || oid == 0) return -1;
    for (uint32_t i = map_slot(oid, m->cap); m->slots[i].oid != 0; i = (i + 1) & (m->cap - 1))
        if (m->slots[i].oid == oid) return m->slots[i].value;
    return -1;
}

static void map_free(cat_map *m) {
    free(m->slots);
    *m = cat_map{};
}

// A map left out of this list would not be freed by catalog_free.
static void each_map(catalog *cat, void (*fn)(cat_map *)) {
    for (cat_map *m :
         {&cat->schema_map, &cat->relation_map, &cat->sequence_map, &cat->index_map, &cat->type_map,
          &cat->row_type_map, &cat->function_map, &cat->constraint_map, &cat->attrdef_map,
          &cat->rule_map, &cat->trigger_map, &cat->policy_map, &cat->statistics_map,
          &cat->collation_map, &cat->access_method_map, &cat->foreign_table_map})
        fn(m);
    for (cat_map &m : cat->definition_map) fn(&m);
}

void catalog_free(catalog *cat) {
    // Each relation owns its parents array, so these go before the relations that point to them.
    for (int32_t i = 0; i < cat->relations.count; i++) free(cat->relations.at[i].parents);
    free(cat->arena);
    free(cat->database_settings.at);
    free(cat->schemas.at);
    free(cat->extensions.at);
    free(cat->extension_configs.at);
    free(cat->collations.at);
    free(cat->access_methods.at);
    free(cat->casts.at);
    free(cat->transforms.at);
    free(cat->conversions.at);
    free(cat->types.at);
    free(cat->functions.at);
    free(cat->relations.at);
    free(cat->columns.at);
    free(cat->constraints.at);
    free(cat->indexes.at);
    free(cat->triggers.at);
    free(cat->rules.at);
    free(cat->policies.at);
    free(cat->statistics.at);
    free(cat->sequences.at);
    free(cat->event_triggers.at);
    free(cat->large_object_list.at);
    free(cat->definitions.at);
    free(cat->default_acls.at);
    free(cat->fdws.at);
    free(cat->servers.at);
    free(cat->user_mappings.at);
    free(cat->foreign_tables.at);
    free(cat->publications.at);
    free(cat->publication_members.at);
    free(cat->subscriptions.at);
    free(cat->security_labels.at);
    free(cat->deps.at);
    each_map(cat, map_free);
    *cat = catalog{};
}

// Names the schema even when it is public, and takes a negative schema index as public;
// cat_qualified leaves the prefix out in both cases.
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

// Follows cat_qualified's prefix rule, but writes ident as it stands, without text_ident, so it
// must already be in the form the script needs.
int cat_sequence_name(const catalog *cat, const cat_sequence *seq, dump_text *out) {
    if (seq->schema >= 0 && !cat->schemas.at[seq->schema].is_public) {
        if (text_ident(out, cat_text(cat, cat->schemas.at[seq->schema].name)) ||
            text_puts(out, "."))
            return -1;
    }
    return text_puts(out, cat_text(cat, seq->ident));
}

// The pointer goes into the relations array: it is good until that list grows or the catalog is
// freed.
const cat_relation *cat_relation_of(const catalog *cat, uint32_t oid) {
    int32_t i = cat_map_get(&cat->relation_map, oid);
    return i < 0 ? nullptr : &cat->relations.at[i];
}

const cat_foreign_table *cat_foreign_table_of(const catalog *cat, uint32_t rel_oid) {
    const int32_t i = cat_map_get(&cat->foreign_table_map, rel_oid);
    return i < 0 ? nullptr : &cat->foreign_tables.at[i];
}

// A plain scan, as servers have no map; the result is an index into servers, or -1.
int32_t cat_server_index(const catalog *cat, uint32_t oid) {
    for (int32_t i = 0; i < cat->servers.count; i++)
        if (cat->servers.at[i].oid == oid) return i;
    return -1;
}
