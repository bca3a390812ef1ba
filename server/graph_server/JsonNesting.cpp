/*
 * Walks the value depth-first with a heap-allocated stack, stopping at the first container past
 * the limit.
 */
#include "graph_server/JsonNesting.h"

#include <vector>

namespace Tervan {

bool IsJsonNestingWithin(const rapidjson::Value& value, int maxDepth) {
    // Containers still to visit, each with its depth.
    std::vector<std::pair<const rapidjson::Value*, int>> pending;
    pending.emplace_back(&value, 0);
    while (!pending.empty()) {
        // Copied, not referenced, because pop_back destroys the entry.
        const auto [current, depth] = pending.back();
        pending.pop_back();
        // Only a scalar root gets here, since scalar children are never pushed.
        if (!current->IsObject() && !current->IsArray()) {
            continue;
        }
        // An entry's depth counts the containers around it: with maxDepth 1, [] passes, but the
        // inner array of [[]] has depth 1 and fails.
        if (depth + 1 > maxDepth) {
            return false;
        }
        if (current->IsObject()) {
            for (const auto& member : current->GetObject()) {
                if (member.value.IsObject() || member.value.IsArray()) {
                    pending.emplace_back(&member.value, depth + 1);
                }
            }
        } else {
            for (const auto& element : current->GetArray()) {
                if (element.IsObject() || element.IsArray()) {
                    pending.emplace_back(&element, depth + 1);
                }
            }
        }
    }
    return true;
}

} // namespace Tervan
