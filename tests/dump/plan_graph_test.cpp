// The plan's graph on plain numbers: orders that respect every edge, the priority choosing among
// ready nodes, a loop reported with its nodes instead of an order, duplicate and removed edges,
// and the components; random graphs are checked against a plain reference. No server is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dump/plan_graph.h"

namespace {

typedef std::vector<std::pair<int32_t, int32_t>> edge_vec;

// A graph built from a list of edges, freed with the test.
struct graph_of {
    plan_graph g{};
    explicit graph_of(const edge_vec &edges) {
        for (auto [from, to] : edges) EXPECT_GE(graph_add_edge(&g, from, to), 0);
    }
    ~graph_of() { graph_free(&g); }
    graph_of(const graph_of &) = delete;
    graph_of &operator=(const graph_of &) = delete;
};

std::vector<int32_t> order_of(const plan_graph *g, const std::vector<int32_t> &priority) {
    std::vector<int32_t> order(priority.size(), -1);
    EXPECT_EQ(graph_order(g, int32_t(priority.size()), priority.data(), order.data()), 0);
    return order;
}

// The nodes that graph_loop names.
std::vector<int32_t> loop_of(const plan_graph *g, int32_t nodes) {
    std::vector<int32_t> members(size_t(nodes) + 1, -1);
    const int32_t count = graph_loop(g, nodes, members.data());
    EXPECT_GE(count, 0);
    members.resize(size_t(count > 0 ? count : 0));
    return members;
}

std::vector<int32_t> components_of(const plan_graph *g, int32_t nodes) {
    std::vector<int32_t> comp(size_t(nodes), -1);
    EXPECT_EQ(graph_components(g, nodes, comp.data()), 0);
    return comp;
}

// The order as the graph promises it, found the slow way: at each step every node is looked at.
// *stuck tells whether a step found no node ready (the order then ends there).
std::vector<int32_t> reference_order(int32_t n, const edge_vec &edges,
                                     const std::vector<int32_t> &priority, bool *stuck) {
    std::vector<int32_t> indegree(size_t(n), 0), order;
    std::vector<bool> taken(size_t(n), false);
    for (auto [from, to] : edges) indegree[size_t(to)]++;
    auto first = [&](int32_t best, int32_t v) {
        return best < 0 || priority[size_t(v)] < priority[size_t(best)] ||
               (priority[size_t(v)] == priority[size_t(best)] && v < best);
    };
    *stuck = false;
    while (int32_t(order.size()) < n) {
        int32_t ready = -1;
        for (int32_t v = 0; v < n; v++)
            if (!taken[size_t(v)] && indegree[size_t(v)] == 0 && first(ready, v)) ready = v;
        if (ready < 0) {
            *stuck = true;
            break;
        }
        const int32_t v = ready;
        taken[size_t(v)] = true;
        order.push_back(v);
        for (auto [from, to] : edges)
            if (from == v) indegree[size_t(to)]--;
    }
    return order;
}

// Whether each node reaches the other, by the closure of the edges.
std::vector<std::vector<bool>> reaches(int32_t n, const edge_vec &edges) {
    std::vector<std::vector<bool>> r(size_t(n), std::vector<bool>(size_t(n), false));
    for (int32_t v = 0; v < n; v++) r[size_t(v)][size_t(v)] = true;
    for (auto [from, to] : edges) r[size_t(from)][size_t(to)] = true;
    for (int32_t k = 0; k < n; k++)
        for (int32_t i = 0; i < n; i++)
            if (r[size_t(i)][size_t(k)])
                for (int32_t j = 0; j < n; j++)
                    if (r[size_t(k)][size_t(j)]) r[size_t(i)][size_t(j)] = true;
    return r;
}

// Every node once, and each edge's start before its end.
void expect_topological(const std::vector<int32_t> &order, const edge_vec &edges) {
    std::vector<int32_t> pos(order.size(), -1);
    for (size_t i = 0; i < order.size(); i++) {
        ASSERT_GE(order[i], 0);
        ASSERT_LT(size_t(order[i]), order.size());
        ASSERT_EQ(pos[size_t(order[i])], -1) << "node " << order[i] << " twice";
        pos[size_t(order[i])] = int32_t(i);
    }
    for (auto [from, to] : edges)
        ASSERT_LT(pos[size_t(from)], pos[size_t(to)]) << from << " -> " << to;
}

struct order_case {
    const char *name;
    edge_vec edges;
    std::vector<int32_t> priority;  // one per node
    std::vector<int32_t> expected;
};

const order_case k_order_cases[] = {
    {"no edges: by priority", {}, {2, 0, 1}, {1, 2, 0}},
    {"equal priorities: by node", {}, {5, 5, 5, 1}, {3, 0, 1, 2}},
    {"an edge against the priority", {{2, 0}}, {0, 1, 2}, {1, 2, 0}},
    {"a chain against the priority", {{3, 2}, {2, 1}, {1, 0}}, {0, 1, 2, 3}, {3, 2, 1, 0}},
    // Once 0 is taken, 1 and 3 are ready: 3 has the lower priority, although 2 ranks first.
    {"the ready node of the lowest priority", {{0, 1}, {0, 2}, {1, 2}, {0, 3}}, {0, 3, 1, 2},
     {0, 3, 1, 2}},
    {"a diamond", {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {3, 2, 1, 0}, {0, 2, 1, 3}},
    {"a duplicate edge waits once", {{0, 1}, {0, 1}, {2, 1}}, {1, 0, 2}, {0, 2, 1}},
    {"duplicates of every edge", {{1, 0}, {1, 0}, {1, 0}, {0, 2}, {0, 2}}, {0, 1, 2}, {1, 0, 2}},
};

TEST(PlanGraphOrder, TableOfCases) {
    for (const order_case &c : k_order_cases) {
        SCOPED_TRACE(c.name);
        graph_of g(c.edges);
        const std::vector<int32_t> order = order_of(&g.g, c.priority);
        EXPECT_EQ(order, c.expected);
        bool stuck;
        EXPECT_EQ(order, reference_order(int32_t(c.priority.size()), c.edges, c.priority, &stuck));
        EXPECT_FALSE(stuck);
        EXPECT_EQ(loop_of(&g.g, int32_t(c.priority.size())), std::vector<int32_t>{});
    }
}

struct loop_case {
    const char *name;
    int32_t nodes;
    edge_vec edges;
    std::vector<int32_t> loop;  // what graph_loop names
};

// No order: graph_order says so, and graph_loop names the nodes of the loop, not those that only
// wait for it.
const loop_case k_loop_cases[] = {
    {"a loop of two", 3, {{0, 1}, {1, 0}}, {0, 1}},
    {"a loop of three", 3, {{0, 1}, {1, 2}, {2, 0}}, {0, 1, 2}},
    {"a node on a loop of its own", 2, {{0, 0}, {1, 0}}, {0}},
    {"a loop and a node after it", 4, {{1, 2}, {2, 1}, {2, 3}, {1, 3}}, {1, 2}},
    {"a loop after a node", 4, {{0, 2}, {2, 3}, {3, 2}}, {2, 3}},
    // Two loops, one after the other: the one that holds the lowest node.
    {"two loops", 4, {{2, 3}, {3, 2}, {3, 0}, {0, 1}, {1, 0}}, {0, 1}},
    {"two loops the other way", 4, {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 2}}, {0, 1}},
    {"a duplicate edge", 2, {{0, 1}, {0, 1}, {1, 0}}, {0, 1}},
};

TEST(PlanGraphOrder, LoopIsReportedWithItsNodes) {
    for (const loop_case &c : k_loop_cases) {
        SCOPED_TRACE(c.name);
        graph_of g(c.edges);
        std::vector<int32_t> priority(size_t(c.nodes), 0), order(size_t(c.nodes), -1);
        EXPECT_EQ(graph_order(&g.g, c.nodes, priority.data(), order.data()), 1);
        EXPECT_EQ(loop_of(&g.g, c.nodes), c.loop);
    }
}

// Removing an edge of the loop gives an order again.
TEST(PlanGraphOrder, RemovedEdgeOfTheLoopGivesAnOrder) {
    graph_of g({{0, 1}, {1, 0}});
    graph_remove_edge(&g.g, 1);
    EXPECT_EQ(loop_of(&g.g, 2), std::vector<int32_t>{});
    EXPECT_EQ(order_of(&g.g, {1, 0}), (std::vector<int32_t>{0, 1}));
}

TEST(PlanGraphOrder, RemovedEdgesNoLongerCount) {
    graph_of g({{1, 0}, {2, 0}, {2, 1}});
    graph_remove_edge(&g.g, 0);
    graph_remove_edge(&g.g, 2);
    // Only 2 -> 0 is left: 1 is ready from the start.
    EXPECT_EQ(order_of(&g.g, {0, 1, 2}), (std::vector<int32_t>{1, 2, 0}));
}

TEST(PlanGraphOrder, NodesWithoutAnyEdge) {
    plan_graph empty{};
    EXPECT_EQ(order_of(&empty, {}), std::vector<int32_t>{});
    // Nodes may be added after the last edge: the count is the call's.
    graph_of g({{1, 0}});
    EXPECT_EQ(order_of(&g.g, {0, 1, 2, 3, 4}), (std::vector<int32_t>{1, 0, 2, 3, 4}));
}

// Random graphs of a few hundred nodes, with and without loops, duplicates included: the order
// is the reference's, and the same whatever order the edges were added in; with loops, the
// sort says so and the loop named is a whole component of more than one node.
TEST(PlanGraphOrder, RandomGraphsMatchTheReference) {
    for (uint32_t seed = 1; seed <= 40; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const int32_t n = 50 + int32_t(rng() % 250);
        const bool loops = seed % 2 == 0;
        std::vector<int32_t> hidden(static_cast<size_t>(n)), priority(static_cast<size_t>(n));
        for (int32_t v = 0; v < n; v++) hidden[size_t(v)] = v;
        std::shuffle(hidden.begin(), hidden.end(), rng);
        // Few distinct priorities, so that ties are common.
        for (int32_t &p : priority) p = int32_t(rng() % uint32_t(n / 4 + 1));
        edge_vec edges;
        for (int32_t k = 0; k < 3 * n; k++) {
            int32_t a = int32_t(rng() % uint32_t(n)), c = int32_t(rng() % uint32_t(n));
            if (a == c) continue;
            if (!loops && a > c) std::swap(a, c);  // along the hidden order: no loop
            edges.push_back({hidden[size_t(a)], hidden[size_t(c)]});
            if (rng() % 8 == 0) edges.push_back(edges.back());
        }
        graph_of g(edges);
        bool stuck;
        const std::vector<int32_t> reference = reference_order(n, edges, priority, &stuck);
        if (stuck) {
            std::vector<int32_t> order(size_t(n), -1);
            EXPECT_EQ(graph_order(&g.g, n, priority.data(), order.data()), 1);
            const std::vector<int32_t> loop = loop_of(&g.g, n);
            ASSERT_GT(loop.size(), 1u);  // no edge of these starts and ends at one node
            const std::vector<int32_t> comp = components_of(&g.g, n);
            std::vector<int32_t> whole;
            for (int32_t v = 0; v < n; v++)
                if (comp[size_t(v)] == comp[size_t(loop[0])]) whole.push_back(v);
            EXPECT_EQ(loop, whole);
            continue;
        }
        const std::vector<int32_t> order = order_of(&g.g, priority);
        EXPECT_EQ(order, reference);
        expect_topological(order, edges);
        edge_vec shuffled = edges;
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        graph_of again(shuffled);
        EXPECT_EQ(order_of(&again.g, priority), order);
    }
}

// A large DAG: a valid order, and the same on every run and for every order of the edges.
TEST(PlanGraphOrder, LargeRandomDagIsTopologicalAndDeterministic) {
    std::mt19937 rng(7);
    const int32_t n = 200000;
    std::vector<int32_t> hidden(static_cast<size_t>(n)), priority(static_cast<size_t>(n));
    for (int32_t v = 0; v < n; v++) hidden[size_t(v)] = v;
    std::shuffle(hidden.begin(), hidden.end(), rng);
    for (int32_t &p : priority) p = int32_t(rng() % 1000);
    edge_vec edges;
    for (int32_t k = 0; k < 4 * n; k++) {
        int32_t a = int32_t(rng() % uint32_t(n)), c = int32_t(rng() % uint32_t(n));
        if (a == c) continue;
        if (a > c) std::swap(a, c);
        edges.push_back({hidden[size_t(a)], hidden[size_t(c)]});
    }
    // A long chain too, deeper than any call stack would take.
    for (int32_t v = 0; v + 1 < n; v++) edges.push_back({hidden[size_t(v)], hidden[size_t(v + 1)]});
    graph_of g(edges);
    const std::vector<int32_t> order = order_of(&g.g, priority);
    expect_topological(order, edges);
    EXPECT_EQ(order, hidden);  // the chain fixes it whole
    std::shuffle(edges.begin(), edges.end(), rng);
    graph_of again(edges);
    EXPECT_EQ(order_of(&again.g, priority), order);
}

struct components_case {
    const char *name;
    int32_t nodes;
    edge_vec edges;
    std::vector<std::vector<int32_t>> groups;  // the components, each of more than one node
};

const components_case k_components_cases[] = {
    {"no edges", 3, {}, {}},
    {"a chain has none", 4, {{0, 1}, {1, 2}, {2, 3}}, {}},
    {"a loop of two", 3, {{0, 1}, {1, 0}}, {{0, 1}}},
    {"a loop of three and a tail", 5, {{0, 1}, {1, 2}, {2, 0}, {2, 3}, {4, 0}}, {{0, 1, 2}}},
    {"two loops joined one way", 4, {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 2}}, {{0, 1}, {2, 3}}},
    {"two loops joined both ways", 4, {{0, 1}, {1, 0}, {1, 2}, {2, 3}, {3, 2}, {3, 0}},
     {{0, 1, 2, 3}}},
    {"duplicate edges", 3, {{0, 1}, {0, 1}, {1, 0}, {1, 0}}, {{0, 1}}},
};

TEST(PlanGraphComponents, TableOfCases) {
    for (const components_case &c : k_components_cases) {
        SCOPED_TRACE(c.name);
        graph_of g(c.edges);
        const std::vector<int32_t> comp = components_of(&g.g, c.nodes);
        std::vector<int32_t> group_of(size_t(c.nodes), -1);
        for (size_t k = 0; k < c.groups.size(); k++)
            for (int32_t v : c.groups[k]) group_of[size_t(v)] = int32_t(k);
        for (int32_t u = 0; u < c.nodes; u++)
            for (int32_t v = 0; v < c.nodes; v++) {
                const bool together = u == v || (group_of[size_t(u)] >= 0 &&
                                                 group_of[size_t(u)] == group_of[size_t(v)]);
                EXPECT_EQ(comp[size_t(u)] == comp[size_t(v)], together) << u << " and " << v;
            }
    }
}

TEST(PlanGraphComponents, RemovedEdgeOpensTheLoop) {
    graph_of g({{0, 1}, {1, 0}});
    EXPECT_EQ(components_of(&g.g, 2)[0], components_of(&g.g, 2)[1]);
    graph_remove_edge(&g.g, 1);
    const std::vector<int32_t> comp = components_of(&g.g, 2);
    EXPECT_NE(comp[0], comp[1]);
}

TEST(PlanGraphComponents, RandomGraphsMatchReachability) {
    for (uint32_t seed = 1; seed <= 30; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const int32_t n = 20 + int32_t(rng() % 100);
        edge_vec edges;
        const int32_t m = int32_t(rng() % uint32_t(2 * n));
        for (int32_t k = 0; k < m; k++)
            edges.push_back({int32_t(rng() % uint32_t(n)), int32_t(rng() % uint32_t(n))});
        graph_of g(edges);
        const std::vector<int32_t> comp = components_of(&g.g, n);
        const auto r = reaches(n, edges);
        for (int32_t u = 0; u < n; u++)
            for (int32_t v = 0; v < n; v++)
                ASSERT_EQ(comp[size_t(u)] == comp[size_t(v)],
                          r[size_t(u)][size_t(v)] && r[size_t(v)][size_t(u)])
                    << u << " and " << v;
    }
}

// A loop through 200,000 nodes is one component, and a chain as long is as many: the walk keeps
// its own stack.
TEST(PlanGraphComponents, LongLoopAndLongChain) {
    const int32_t n = 200000;
    edge_vec chain;
    for (int32_t v = 0; v + 1 < n; v++) chain.push_back({v, v + 1});
    graph_of open(chain);
    std::vector<int32_t> comp = components_of(&open.g, n);
    std::sort(comp.begin(), comp.end());
    EXPECT_EQ(std::unique(comp.begin(), comp.end()) - comp.begin(), n);
    chain.push_back({n - 1, 0});
    graph_of closed(chain);
    comp = components_of(&closed.g, n);
    EXPECT_EQ(std::count(comp.begin(), comp.end(), comp[0]), n);
}

}  // namespace
