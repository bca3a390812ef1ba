#pragma once

#include "graph/engine/Api.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Tervan::Graph {

namespace Detail {
class AnalyzerNodeInternals;
} // namespace Detail

// What the analyzer host node offers other nodes: the frame counts of its current results. Refers to the node without
// keeping it alive; once the node is gone both counts are 0.
class AnalyzerNodeApi : public Api {
public:
    // "Tervan::Graph::AnalyzerNodeApi".
    static const std::string& GetTypeName();

    explicit AnalyzerNodeApi(std::weak_ptr<Detail::AnalyzerNodeInternals> node);
    ~AnalyzerNodeApi() override;

    // Discarded and retained frames together; 0 without results.
    uint64_t GetNumFrames() const;
    // The index of the first retained frame; 0 without results.
    uint64_t GetFirstFrame() const;

private:
    std::weak_ptr<Detail::AnalyzerNodeInternals> mNode;
};

} // namespace Tervan::Graph
