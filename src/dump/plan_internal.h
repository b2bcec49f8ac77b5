// Private interface of the plan's parts: the builder that plan_build fills (the items, the
// lookups from model records to items, the graph of their edges) and the steps that the other
// plan files take on it: drawing the edges (plan_edges.cpp), ranking the items (plan_rank.cpp),
// naming a loop left (plan_loop.cpp) and indexing the parts of a table's section (plan_parts.cpp).
#pragma once

#include <cstdint>

#include "dump/dump_internal.h"
#include "dump/plan_graph.h"

// An edge that a part of a table's CREATE TABLE makes from a function: a column default (kind
// ITEM_DEFAULT, index a column) or an inline check (ITEM_CONSTRAINT, index a constraint). Such a
// part can be split out of its table when the edge closes a loop. Few.
struct part_edge {
    int32_t edge;
    uint8_t kind;
    int32_t index;
};

struct plan_builder {
    dump_job *s;
    const catalog *cat;
    dump_plan *plan;
    // Model index to item, per kind of record (-1 where none).
    int32_t *relation_item, *type_item, *function_item, *sequence_item, *constraint_item,
        *index_item, *trigger_item, *rule_item, *policy_item, *statistics_item, *extension_item,
        *schema_item, *collation_item, *definition_item;
    int32_t *shell_item;  // per type: the item of a base type's shell, or -1
    int32_t *access_method_item;
    int32_t *index_constraint;  // per index: the constraint it belongs to, or -1
    plan_graph graph;
    part_edge *parts;
    int32_t part_count, part_cap;
    bool failed;
};

inline const cat_relation *relation(const catalog *cat, uint32_t oid) {
    return cat_relation_of(cat, oid);
}

inline int32_t relation_index(const catalog *cat, uint32_t oid) {
    return cat_map_get(&cat->relation_map, oid);
}

// The column whose default an attrdef is, and its relation's index.
inline int32_t column_of_attrdef(const catalog *cat, uint32_t attrdef) {
    return cat_map_get(&cat->attrdef_map, attrdef);
}

inline int32_t relation_of_column(const catalog *cat, int32_t column) {
    return relation_index(cat, cat->columns.at[column].rel_oid);
}

// --- plan.cpp ---
// n entries of -1, a lookup from model index to item; NULL (and failed) when memory runs out.
int32_t *item_table(plan_builder *b, int32_t n);
// A new item; its index, or -1 (and failed) when memory runs out.
int32_t add_item(plan_builder *b, uint8_t kind, int32_t index, uint8_t target = 0);
// The edge before -> after, unless an end is no item (-1) or both are one; part_kind and part:
// the part of a table that makes the edge (see part_edge), or part -1.
void add_edge(plan_builder *b, int32_t before, int32_t after, uint8_t part_kind = ITEM_KINDS,
              int32_t part = -1);

// --- plan_edges.cpp ---
// The item that writes an object pg_depend names, or -1 when the script does not write it.
int32_t item_of(const plan_builder *b, uint32_t klass, uint32_t oid);
// The edges of the model's dependencies, in their order.
void draw_dependencies(plan_builder *b, const catalog *cat);
// What pg_depend does not say: an item after the object it completes.
void add_implied_edges(plan_builder *b);
// A column default or an inline check that calls a function which itself needs the table (a
// body that reads it, an argument of its row type) closes a cycle: the part is left out of
// CREATE TABLE and added once both exist.
void break_part_cycles(plan_builder *b);

// --- plan_rank.cpp ---
// Whether item x ranks before item y; the ranking is total, the item's index the last
// tie-break. rel_of may be null for two tables, whose keys name their own relations.
bool ranks_before(const plan_builder *bl, const int32_t *rel_of, int32_t x, int32_t y);
// rank[item]: the item's place in the ranking, which the sort uses as its priority. 0, or -1
// when memory runs out.
int rank_items(const plan_builder *b, int32_t *rank);
// Materialized views are refreshed in the order their definitions were written, which puts
// each after those its query reads.
void order_refreshes(plan_builder *b);

// --- plan_loop.cpp ---
// Fails the run (worker_fail) with the names of a loop of the graph that no repair broke, in
// the order of rank. 0, or -1 when memory runs out (the run not yet failed).
int fail_on_loop(plan_builder *b, const int32_t *rank);

// --- plan_parts.cpp ---
// Whether the model's dependency i is a column's default drawing on a sequence: then *seq and
// *col are their indexes.
bool default_sequence(const catalog *cat, int32_t i, int32_t *seq, int32_t *col);
// The parts that a table's own section writes: its inline constraints and its sequences.
void index_table_parts(plan_builder *b);
// The triggers whose state a rows-only script with disable_triggers sets again after its rows.
void index_trigger_states(plan_builder *b);
