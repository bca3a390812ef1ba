/*
 * Pins the order of Port keys, index first and then name by bytes, once through how a std::map
 * iterates and once through the comparison operators on single pairs.
 */
#include "graph/engine/Port.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using Tervan::Graph::Port;

TEST(PortTest, MapsListPortsByIndexThenName) {
    // Listed out of order, so the sequence read back comes from the key comparison: {"out", 0} is
    // given third and comes out second.
    const std::map<Port, int> ports{{{"out", 1}, 0}, {{"in", 0}, 0}, {{"out", 0}, 0}, {{"analog-out", 1}, 0}};
    std::vector<Port> order;
    for (const auto& [port, unused] : ports) {
        order.push_back(port);
    }
    const std::vector<Port> expected{{"in", 0}, {"out", 0}, {"analog-out", 1}, {"out", 1}};
    EXPECT_EQ(order, expected);
}

TEST(PortTest, IndexDecidesBeforeNameAndNamesCompareBytewise) {
    struct Case {
        Port first;
        Port second;
    };
    // In each pair `first` must sort before `second`; in the opening one 2 < 10 decides
    // numerically, though "in" precedes "out" and "10" would precede "2" as text.
    const Case cases[] = {
        {{"out", 2}, {"in", 10}},
        {{"analog-out", 0}, {"digital-out", 0}},
        {{"digital-out", 0}, {"out", 0}},
        {{"out", 0}, {"outer", 0}},      // a prefix comes first
        {{"Z", 0}, {"a", 0}},            // byte order, not case-folded
        {{"", 3}, {"a", 3}},
    };
    for (const auto& c : cases) {
        EXPECT_LT(c.first, c.second) << c.first.name << c.first.index << " < " << c.second.name << c.second.index;
        // The reverse must not hold as well: a map needs a strict order and takes keys as equal
        // when neither is less.
        EXPECT_FALSE(c.second < c.first);
        EXPECT_NE(c.first, c.second);
    }
    EXPECT_EQ((Port{"in", 4}), (Port{"in", 4}));
}

} // namespace
