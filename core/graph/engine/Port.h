#pragma once

#include <compare>
#include <cstddef>
#include <string>

namespace Tervan::Graph {

// One port of a node: its name and the index of the port instance under that name.
// Ordered by index first, then by name, so a map keyed by Port lists every port of index 0 (alphabetically), then
// every port of index 1, and so on.
struct Port {
    std::string name;
    size_t index = 0;

    friend bool operator==(const Port& left, const Port& right) = default;
    friend std::strong_ordering operator<=>(const Port& left, const Port& right) {
        if (const auto byIndex = left.index <=> right.index; byIndex != 0) {
            return byIndex;
        }
        return left.name.compare(right.name) <=> 0;
    }
};

} // namespace Tervan::Graph
