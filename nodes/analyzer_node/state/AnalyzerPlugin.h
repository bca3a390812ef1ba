#pragma once

#include <string>

namespace Tervan::Graph {

// A loaded plug-in as the client sees it: the name it reports, by which the client selects it.
struct AnalyzerPlugin {
    std::string mName;
    friend bool operator==(const AnalyzerPlugin&, const AnalyzerPlugin&) = default;
};

} // namespace Tervan::Graph
