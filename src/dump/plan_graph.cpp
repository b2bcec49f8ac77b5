// The plan's graph: edges appended as the plan draws them, out-edge lists built once per call
// (one array for all nodes), a binary heap of the ready nodes by priority for the sort, and
// Tarjan's components without recursion. Every array is the call's own and freed before it
// returns.

#include "dump/plan_graph.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>

namespace {

// Out-edges of every node in one array: node v's targets are at[start[v]] .. at[start[v + 1] - 1].
struct adjacency {
    // start has nodes + 1 entries, so the end of the last node's run can be read without a special
    // case. A node with no out-edges has start[v] == start[v + 1].
    int32_t *start, *at;
};

void adjacency_free(adjacency *a) {
    free(a->start);
    free(a->at);
    *a = adjacency{};
}

// A counting sort of the edges by their source, in three passes: count, sum, place. For 3 nodes
// and the edges 0->1, 0->2, 2->1 the counts are 0 2 0 1, the sums 0 2 2 3, and at becomes 1 2 1.
// Targets of one node keep the order in which their edges were added.
int adjacency_build(const plan_graph *g, int32_t nodes, adjacency *a) {
    *a = adjacency{};
    a->start = static_cast<int32_t *>(calloc(size_t(nodes) + 1, sizeof(int32_t)));
    // The extra entry keeps the size above zero: malloc(0) may return null, which an empty graph
    // would then report as memory running out.
    a->at = static_cast<int32_t *>(malloc((size_t(g->count) + 1) * sizeof(int32_t)));
    int32_t *cursor = static_cast<int32_t *>(malloc((size_t(nodes) + 1) * sizeof(int32_t)));
    int rc = -1;
    if (a->start && a->at && cursor) {
        for (int32_t k = 0; k < g->count; k++) {
            if (g->from[k] < 0) continue;
            assert(g->from[k] < nodes && g->to[k] >= 0 && g->to[k] < nodes);
            // Counted one place to the right, so that the sums below turn start[v] into the number
            // of edges of the nodes before v.
            a->start[g->from[k] + 1]++;
        }
        for (int32_t v = 0; v < nodes; v++) a->start[v + 1] += a->start[v];
        // Placing the targets moves a position per node; a copy is moved so that start keeps the
        // beginnings of the runs.
        for (int32_t v = 0; v < nodes; v++) cursor[v] = a->start[v];
        for (int32_t k = 0; k < g->count; k++)
            if (g->from[k] >= 0) a->at[cursor[g->from[k]]++] = g->to[k];
        rc = 0;
    }
    free(cursor);
    // After a failure the caller holds an empty adjacency, and may free it again without harm.
    if (rc != 0) adjacency_free(a);
    return rc;
}

// Whether node x is taken before node y when both are ready.
bool goes_first(const int32_t *priority, int32_t x, int32_t y) {
    // The tie on the node number makes this a strict total order, so the heap yields the same
    // sequence whatever order nodes were pushed in.
    return priority[x] != priority[y] ? priority[x] < priority[y] : x < y;
}

// The ready nodes, the first to take at at[0].
struct ready_heap {
    int32_t *at;
    int32_t count;
    const int32_t *priority;
};

// There is no check for room: the caller's array must hold every node that can be ready at once.
// In graph_order a node is pushed at most once, so an entry per node is enough.
void heap_push(ready_heap *h, int32_t v) {
    int32_t i = h->count++;
    h->at[i] = v;
    while (i > 0) {
        const int32_t up = (i - 1) / 2;
        if (!goes_first(h->priority, h->at[i], h->at[up])) break;
        std::swap(h->at[i], h->at[up]);
        i = up;
    }
}

int32_t heap_pop(ready_heap *h) {
    assert(h->count > 0);
    const int32_t first = h->at[0];
    // The last entry fills the gap at the root and then sinks below whichever child goes first.
    // When it was the only entry it is copied onto itself and the count drops to 0.
    h->at[0] = h->at[--h->count];
    for (int32_t i = 0;;) {
        const int32_t l = 2 * i + 1, r = l + 1;
        int32_t m = i;
        if (l < h->count && goes_first(h->priority, h->at[l], h->at[m])) m = l;
        if (r < h->count && goes_first(h->priority, h->at[r], h->at[m])) m = r;
        if (m == i) break;
        std::swap(h->at[i], h->at[m]);
        i = m;
    }
    return first;
}

}  // namespace

int32_t graph_add_edge(plan_graph *g, int32_t before, int32_t after) {
    assert(before >= 0 && after >= 0);
    if (g->count == g->cap) {
        const int32_t room = g->cap ? g->cap * 2 : 1024;
        int32_t *from = static_cast<int32_t *>(realloc(g->from, size_t(room) * sizeof(int32_t)));
        if (!from) return -1;
        // Each grown array is stored at once, as realloc has released the old one. cap changes
        // only after both have grown, so a failure on the second leaves the graph usable at its
        // old size.
        g->from = from;
        int32_t *to = static_cast<int32_t *>(realloc(g->to, size_t(room) * sizeof(int32_t)));
        if (!to) return -1;
        g->to = to;
        g->cap = room;
    }
    g->from[g->count] = before;
    g->to[g->count] = after;
    return g->count++;
}

void graph_remove_edge(plan_graph *g, int32_t k) {
    assert(k >= 0 && k < g->count);
    // The entry stays in place, so the indexes that graph_add_edge returned for other edges remain
    // valid.
    g->from[k] = -1;
}

int graph_components(const plan_graph *g, int32_t nodes, int32_t *comp) {
    adjacency a{};
    const size_t n = size_t(nodes) + 1;
    int32_t *index = static_cast<int32_t *>(malloc(n * sizeof(int32_t)));
    int32_t *low = static_cast<int32_t *>(malloc(n * sizeof(int32_t)));
    int32_t *stack = static_cast<int32_t *>(malloc(n * sizeof(int32_t)));  // Tarjan's stack
    int32_t *calls = static_cast<int32_t *>(malloc(n * sizeof(int32_t)));  // the DFS path
    int32_t *cursor = static_cast<int32_t *>(malloc(n * sizeof(int32_t)));  // next out-edge
    bool *on_stack = static_cast<bool *>(calloc(n, sizeof(bool)));
    int rc = -1;
    if (index && low && stack && calls && cursor && on_stack &&
        adjacency_build(g, nodes, &a) == 0) {
        for (int32_t v = 0; v < nodes; v++) index[v] = -1;
        int32_t counter = 0, top = 0, depth = 0, ncomp = 0;
        // Opens a node: it goes on both stacks, and being on top of calls it is the next one the
        // loop works on. Each node is opened once, so an entry per node is enough for either
        // stack.
        auto visit = [&](int32_t v) {
            index[v] = low[v] = counter++;
            stack[top++] = v;
            on_stack[v] = true;
            cursor[v] = a.start[v];
            calls[depth++] = v;
        };
        for (int32_t root = 0; root < nodes; root++) {
            if (index[root] >= 0) continue;
            visit(root);
            while (depth > 0) {
                const int32_t v = calls[depth - 1];
                // One out-edge is taken per turn. The cursor remembers the place, so a node
                // resumes after a target it descended into has been finished.
                if (cursor[v] < a.start[v + 1]) {
                    const int32_t w = a.at[cursor[v]++];
                    if (index[w] < 0) visit(w);
                    else if (on_stack[w]) low[v] = std::min(low[v], index[w]);
                    continue;
                }
                depth--;
                // The step that follows a return from a recursive call: the parent on the path can
                // reach whatever its finished child reaches.
                if (depth > 0) low[calls[depth - 1]] = std::min(low[calls[depth - 1]], low[v]);
                // Only a node that reaches nothing earlier on the stack closes a component, made
                // of all that lies above it and itself. With 0->1, 1->0, 1->2, node 2 closes first
                // as component 0, node 1 has low 0 and waits, then node 0 pops both as component
                // 1.
                if (low[v] != index[v]) continue;
                int32_t w;
                do {
                    w = stack[--top];
                    on_stack[w] = false;
                    comp[w] = ncomp;
                } while (w != v);
                ncomp++;
            }
        }
        rc = 0;
    }
    adjacency_free(&a);
    free(index);
    free(low);
    free(stack);
    free(calls);
    free(cursor);
    free(on_stack);
    return rc;
}

int graph_order(const plan_graph *g, int32_t nodes, const int32_t *priority, int32_t *order) {
    adjacency a{};
    const size_t n = size_t(nodes) + 1;
    int32_t *indegree = static_cast<int32_t *>(calloc(n, sizeof(int32_t)));
    ready_heap ready{static_cast<int32_t *>(malloc(n * sizeof(int32_t))), 0, priority};
    int rc = -1;
    if (indegree && ready.at && adjacency_build(g, nodes, &a) == 0) {
        // start[nodes] is the number of edges not removed. A duplicate edge counts twice here and
        // is taken off twice below, so the two agree.
        for (int32_t k = 0; k < a.start[nodes]; k++) indegree[a.at[k]]++;
        for (int32_t v = 0; v < nodes; v++)
            if (indegree[v] == 0) heap_push(&ready, v);
        int32_t written = 0;
        for (; written < nodes && ready.count > 0; written++) {
            const int32_t v = heap_pop(&ready);
            order[written] = v;
            for (int32_t k = a.start[v]; k < a.start[v + 1]; k++)
                if (--indegree[a.at[k]] == 0) heap_push(&ready, a.at[k]);
        }
        // Nodes on a loop, and those behind it, never fall to indegree 0, so the heap empties
        // early. An edge from a node to itself has the same effect.
        rc = written == nodes ? 0 : 1;
    }
    adjacency_free(&a);
    free(indegree);
    free(ready.at);
    return rc;
}

int32_t graph_loop(const plan_graph *g, int32_t nodes, int32_t *members) {
    const size_t n = size_t(nodes) + 1;
    int32_t *comp = static_cast<int32_t *>(malloc(n * sizeof(int32_t)));
    // Component numbers run from 0 without gaps and there are never more of them than nodes, so
    // they can index this array.
    int32_t *size = static_cast<int32_t *>(calloc(n, sizeof(int32_t)));  // nodes per component
    bool *self = static_cast<bool *>(calloc(n, sizeof(bool)));  // a node with an edge to itself
    int32_t count = -1;
    if (comp && size && self && graph_components(g, nodes, comp) == 0) {
        for (int32_t v = 0; v < nodes; v++) size[comp[v]]++;
        // A component of one node does not tell whether the node points to itself, so such edges
        // are looked up separately.
        for (int32_t k = 0; k < g->count; k++)
            if (g->from[k] >= 0 && g->from[k] == g->to[k]) self[g->from[k]] = true;
        int32_t loop = -1;
        // Stops at the first node that qualifies, which makes the choice of loop independent of
        // how components are numbered.
        for (int32_t v = 0; v < nodes && loop < 0; v++)
            if (size[comp[v]] > 1 || self[v]) loop = comp[v];
        count = 0;
        for (int32_t v = 0; v < nodes && loop >= 0; v++)
            if (comp[v] == loop) members[count++] = v;
    }
    free(comp);
    free(size);
    free(self);
    return count;
}

void graph_free(plan_graph *g) {
    free(g->from);
    free(g->to);
    *g = plan_graph{};
}
