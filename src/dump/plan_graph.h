// The plan's graph on plain numbers: nodes 0..n-1 (the plan's items), and edges that each say one
// node is written before another. It orders the nodes (Kahn's sort, a priority choosing among the
// ready ones) and finds the strongly connected components that a loop makes. It knows nothing of
// the catalog, so it is tested on numbers alone.
#pragma once

#include <cstdint>

// The edges in the order they were added; edge k runs from[k] -> to[k], and from[k] is -1 once
// the edge is removed. The node count is given to each call: nodes may be added after edges.
struct plan_graph {
    int32_t *from, *to;
    int32_t count, cap;
};

// Appends the edge before -> after (both >= 0). A duplicate is kept as another edge. The
// edge's index, or -1 when memory runs out.
int32_t graph_add_edge(plan_graph *g, int32_t before, int32_t after);

// Removes edge k, which no call sees after.
void graph_remove_edge(plan_graph *g, int32_t k);

// comp[v] for each of the nodes: two nodes get the same number when each reaches the other. 0,
// or -1 when memory runs out.
int graph_components(const plan_graph *g, int32_t nodes, int32_t *comp);

// order[0..nodes-1]: every node once, each after the nodes of its edges in. At each step the
// ready node of the lowest priority is taken (ties by the lower node). When none is ready, the
// rest hold a loop, and the node of the lowest priority not yet taken goes next as if ready
// (one on the loop, or one that waits for it), so the order always ends. 0, or -1 when memory
// runs out.
int graph_order(const plan_graph *g, int32_t nodes, const int32_t *priority, int32_t *order);

void graph_free(plan_graph *g);
