/*
 * Implements a node state record that can be cloned through its base class and turned into JSON
 * and back. The nested records are converted by the LegacyAnalyzerStateJson functions, passed as
 * callbacks to the list and optional helpers, so only the top-level members and the type check are
 * handled here.
 */
#include "analyzer_node/state/LegacyAnalyzerState.h"

#include "analyzer_node/detail/AnalyzerJson.h"
#include "analyzer_node/state/LegacyAnalyzerStateJson.h"
#include "graph/state/CloneStateRecord.h"

namespace Tervan::Graph {

using namespace AnalyzerJson;
using namespace LegacyAnalyzerStateJson;

TERVAN_DEFINE_TYPE_ID(LegacyAnalyzerState, "Tervan::Graph::LegacyAnalyzerState")

LegacyAnalyzerState::LegacyAnalyzerState() : Redux::State(TypeId()) {}

LegacyAnalyzerState::LegacyAnalyzerState(const LegacyAnalyzerState& other) = default;

LegacyAnalyzerState& LegacyAnalyzerState::operator=(const LegacyAnalyzerState& other) = default;

std::shared_ptr<Redux::State> LegacyAnalyzerState::Clone() const {
    return CloneStateRecord(*this);
}

LegacyAnalyzerState::~LegacyAnalyzerState() = default;

// The type check comes first, so JSON of another record is refused before a member changes. The
// members are then filled in place: a failure in "currentAnalyzer" leaves the plug-in list already
// read.
void LegacyAnalyzerState::FromValue(const rapidjson::Value& object) {
    CheckTypeMember(object, TypeId());
    ListFromJson(mAvailableAnalyzerPlugins, Member(object, "availableAnalyzerPlugins"), AnalyzerPluginFromJson);
    OptionalFromJson(mCurrentAnalyzer, Member(object, "currentAnalyzer"), CurrentAnalyzerFromJson);
}

rapidjson::Value LegacyAnalyzerState::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = ObjectWithType(TypeId().GetName(), allocator);
    object.AddMember("availableAnalyzerPlugins", ListToJson(mAvailableAnalyzerPlugins, allocator, AnalyzerPluginToJson),
                     allocator);
    object.AddMember("currentAnalyzer", OptionalToJson(mCurrentAnalyzer, allocator, CurrentAnalyzerToJson), allocator);
    return object;
}

} // namespace Tervan::Graph
