// The plan's graph on plain numbers: nodes 0..n-1 (the plan's items), and edges that each say one
// node is written before another. It orders the nodes (Kahn's sort, a priority choosing among the
// ready ones), finds the strongly connected components that a loop makes and names the nodes of
// a loop that remains. It knows nothing of the catalog, so it is tested on numbers alone.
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
// ready node of the lowest priority is taken (ties by the lower node). 0; 1 when none is ready
// before the end, because the rest hold a loop (graph_loop names one; order is then
// incomplete); -1 when memory runs out.
int graph_order(const plan_graph *g, int32_t nodes, const int32_t *priority, int32_t *order);

// The nodes of one loop, in members[] in node order: the component of more than one node (or
// the node with an edge to itself) that holds the lowest node of any. Their count, 0 when the
// graph has no loop, or -1 when memory runs out.
int32_t graph_loop(const plan_graph *g, int32_t nodes, int32_t *members);

void graph_free(plan_graph *g);
