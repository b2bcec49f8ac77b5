// The parts of a table's section that the plan indexes per relation, as runs in one list each:
// the constraints its CREATE TABLE holds, the sequences it creates, and the triggers whose state
// a rows-only script sets again.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dump/plan_internal.h"

namespace {

// One candidate for a relation's run. relation groups the refs, order and then name arrange them
// within the group, and index is both the last tie-break and the value that store_runs keeps.
struct part_ref {
    int32_t relation, order, index;
    cat_str name;
};

bool part_before(const catalog *cat, const part_ref &x, const part_ref &y) {
    if (x.relation != y.relation) return x.relation < y.relation;
    if (x.order != y.order) return x.order < y.order;
    // Equal handles skip the comparison of the texts. Different handles may still hold equal text,
    // and then the index decides, so std::sort, which is not stable, still gives one definite
    // result.
    if (x.name != y.name) {
        int c = strcmp(cat_text(cat, x.name), cat_text(cat, y.name));
        if (c) return c < 0;
    }
    return x.index < y.index;
}

// Sorts the refs and stores them as runs per relation; duplicates (the same index twice in a
// relation) are kept once.
void store_runs(plan_builder *b, part_ref *refs, int32_t n, int32_t **first, int32_t **count,
                int32_t **list) {
    // first and count are indexed by relation. A relation without refs has 0 in both, so first
    // means something only where count is above 0.
    const int32_t relations = b->cat->relations.count;
    *first = static_cast<int32_t *>(calloc(size_t(relations) + 1, sizeof(int32_t)));
    *count = static_cast<int32_t *>(calloc(size_t(relations) + 1, sizeof(int32_t)));
    *list = static_cast<int32_t *>(malloc((size_t(n) + 1) * sizeof(int32_t)));
    if (!*first || !*count || !*list) {
        b->failed = true;
        return;
    }
    const catalog *cat = b->cat;
    std::sort(refs, refs + n,
              [cat](const part_ref &x, const part_ref &y) { return part_before(cat, x, y); });
    int32_t stored = 0;
    for (int32_t i = 0; i < n; i++) {
        int32_t r = refs[i].relation;
        bool seen = false;
        // Duplicates need not be neighbours: one sequence may serve the defaults of two columns,
        // and other sequences can sort between them. The whole run so far is searched, and the
        // earliest ref wins. Refs (2, 7), (2, 7), (5, 3), as relation and index, give the list 7
        // 3, with first[2] = 0 and first[5] = 1.
        for (int32_t k = (*first)[r]; k < stored && (*count)[r] > 0; k++)
            seen = seen || (*list)[k] == refs[i].index;
        if (seen) continue;
        if ((*count)[r] == 0) (*first)[r] = stored;
        (*list)[stored++] = refs[i].index;
        (*count)[r]++;
    }
}

}  // namespace

// The outputs are untouched when the classes do not match, but may hold a negative index when a
// lookup fails, so they count only after true.
bool default_sequence(const catalog *cat, int32_t i, int32_t *seq, int32_t *col) {
    const cat_dep *d = &cat->deps.at[i];
    if (d->classid != CLASS_ATTRDEF || d->refclassid != CLASS_REL) return false;
    *seq = cat_map_get(&cat->sequence_map, d->refobjid);
    *col = column_of_attrdef(cat, d->objid);
    return *seq >= 0 && *col >= 0;
}

void index_table_parts(plan_builder *b) {
    const catalog *cat = b->cat;
    dump_plan *p = b->plan;
    // One buffer serves both passes below, so it is sized for the larger of the two inputs.
    int32_t n = cat->constraints.count > cat->deps.count ? cat->constraints.count : cat->deps.count;
    part_ref *refs = static_cast<part_ref *>(malloc((size_t(n) + 1) * sizeof *refs));
    if (!refs) {
        b->failed = true;
        return;
    }
    int32_t used = 0;
    for (int32_t i = 0; i < cat->constraints.count; i++) {
        const cat_constraint *c = &cat->constraints.at[i];
        int32_t r = c->type_oid ? -1 : relation_index(cat, c->rel_oid);
        if (r < 0 || !p->dumped[r] || !constraint_inline(&cat->relations.at[r], c)) continue;
        // The primary key sorts ahead of the other constraints whatever its name; those follow by
        // name.
        refs[used++] = part_ref{r, c->kind == 'p' ? 0 : 1, i, c->name};
    }
    store_runs(b, refs, used, &p->constraint_first, &p->constraint_count, &p->constraint_list);
    // The refs can be overwritten now, because store_runs has copied the indexes into the plan's
    // own list.
    used = 0;
    for (int32_t i = 0; !b->failed && i < cat->deps.count; i++) {
        int32_t seq, col;
        if (!default_sequence(cat, i, &seq, &col)) continue;
        int32_t r = relation_of_column(cat, col);
        // A default may draw on a sequence whose home is another table; only the home table lists
        // it.
        if (r < 0 || p->sequence_home[seq] != r) continue;
        // Ordered by column number, so the sequences follow the columns of their table.
        refs[used++] = part_ref{r, cat->columns.at[col].attnum, seq, cat->sequences.at[seq].name};
    }
    if (!b->failed) store_runs(b, refs, used, &p->home_first, &p->home_count, &p->home_list);
    free(refs);
}

void index_trigger_states(plan_builder *b) {
    const catalog *cat = b->cat;
    dump_plan *p = b->plan;
    const dump_config *cfg = b->s->config;
    // In other modes the state arrays of the plan are not set here.
    if (cfg->include_schema || !cfg->include_data || !cfg->disable_triggers) return;
    part_ref *refs =
        static_cast<part_ref *>(malloc((size_t(cat->triggers.count) + 1) * sizeof *refs));
    if (!refs) {
        b->failed = true;
        return;
    }
    int32_t used = 0;
    for (int32_t i = 0; i < cat->triggers.count; i++) {
        const cat_trigger *t = &cat->triggers.at[i];
        int32_t r = relation_index(cat, t->rel_oid);
        // 'O' is the state PostgreSQL gives a new trigger; only triggers in another state, such as
        // disabled ones, are listed.
        if (r >= 0 && p->dumped[r] && t->enabled != 'O') refs[used++] = part_ref{r, 0, i, t->name};
    }
    store_runs(b, refs, used, &p->state_first, &p->state_count, &p->state_list);
    free(refs);
}
