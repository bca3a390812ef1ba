#pragma once

#include "analyzer_node/state/AnalyzerPlugin.h"
#include "analyzer_node/state/CurrentAnalyzer.h"
#include "graph/state/NodeState.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <memory>
#include <optional>
#include <vector>

namespace Tervan::Graph {

// The analyzer host node's state: the loaded plug-ins, and the selected analyzer with its settings and status.
// The JSON form carries these two members only, never those of the node state base (its memory figure included).
class LegacyAnalyzerState : public virtual NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    LegacyAnalyzerState();
    LegacyAnalyzerState(const LegacyAnalyzerState& other);
    LegacyAnalyzerState& operator=(const LegacyAnalyzerState& other);

    std::shared_ptr<Redux::State> Clone() const override;
    ~LegacyAnalyzerState() override;

    // "type" must be this record's type id ("unexpected type id", or "json value is not a string" when missing);
    // then the members as LegacyAnalyzerStateJson reads them.
    void FromValue(const rapidjson::Value& object);
    // {"type", "availableAnalyzerPlugins", "currentAnalyzer"}; empty optionals as null. "No such string" for a display
    // radix or text type outside its list.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    std::vector<AnalyzerPlugin> mAvailableAnalyzerPlugins;
    std::optional<CurrentAnalyzer> mCurrentAnalyzer;
};

} // namespace Tervan::Graph
