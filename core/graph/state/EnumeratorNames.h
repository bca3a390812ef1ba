#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Tervan::Graph {

// The names of an enumeration whose values travel by name. Each such enumeration specialises it with
//     static constexpr std::array<std::string_view, N> kNames;
// holding the name of every enumerator in value order, starting at value 0, so that a name is found from its value by
// indexing and a value from its name by its position.
template <typename Enum>
struct EnumeratorNames;

// The name of `value`; empty when `value` is not an enumerator.
template <typename Enum>
constexpr std::optional<std::string_view> FindEnumeratorName(Enum value) {
    const auto& names = EnumeratorNames<Enum>::kNames;
    const auto raw = static_cast<std::underlying_type_t<Enum>>(value);
    if (std::cmp_less(raw, 0) || std::cmp_greater_equal(raw, names.size())) {
        return std::nullopt;
    }
    return names[static_cast<size_t>(raw)];
}

// The value whose name is exactly `name` (case-sensitive; the first match in value order); empty when there is none.
template <typename Enum>
constexpr std::optional<Enum> FindEnumeratorValue(std::string_view name) {
    const auto& names = EnumeratorNames<Enum>::kNames;
    for (size_t position = 0; position < names.size(); ++position) {
        if (names[position] == name) {
            return static_cast<Enum>(position);
        }
    }
    return std::nullopt;
}

} // namespace Tervan::Graph
