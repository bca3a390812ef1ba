/*
 * Answers frame counts through a weak reference to the node's implementation, locked just for the
 * length of each call.
 */
#include "analyzer_node/AnalyzerNodeApi.h"

#include "analyzer_node/detail/AnalyzerNodeInternals.h"

#include <utility>

namespace Tervan::Graph {

const std::string& AnalyzerNodeApi::GetTypeName() {
    static const std::string name("Tervan::Graph::AnalyzerNodeApi");
    return name;
}

AnalyzerNodeApi::AnalyzerNodeApi(std::weak_ptr<Detail::AnalyzerNodeInternals> node) : mNode(std::move(node)) {}

AnalyzerNodeApi::~AnalyzerNodeApi() = default;

uint64_t AnalyzerNodeApi::GetNumFrames() const {
    const auto node = mNode.lock();
    return node == nullptr ? 0 : node->GetNumFrames();
}

uint64_t AnalyzerNodeApi::GetFirstFrame() const {
    // Each count is read in a call of its own, so results replaced between two calls can give
    // counts that don't belong together.
    const auto node = mNode.lock();
    return node == nullptr ? 0 : node->GetFirstFrame();
}

} // namespace Tervan::Graph
