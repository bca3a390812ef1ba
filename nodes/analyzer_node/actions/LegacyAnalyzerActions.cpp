/*
 * Converts the analyzer commands between action objects and JSON, in matching pairs of a reader
 * and a writer. A reader first compares the object's "type" with the action's own type id and only
 * then fills the action's members, so an object of another type throws before anything is changed.
 * A writer starts from an object that already holds that id and adds the members under the names
 * its reader looks up. The two sides of a pair must therefore change together. No state is shared
 * between actions, and nothing is carried out here.
 */
#include "analyzer_node/actions/LegacyAnalyzerActions.h"

#include "analyzer_node/detail/AnalyzerJson.h"
#include "analyzer_node/state/LegacyAnalyzerStateJson.h"
#include "tervan_base/time/TimeJson.h"

namespace Tervan::Graph::LegacyAnalyzerActions {

using namespace AnalyzerJson;

// The quoted names are part of the JSON format: writers put them in "type" and readers compare the
// whole text, so changing one makes JSON written before unreadable.
TERVAN_DEFINE_TYPE_ID(LoadAnalyzers, "Tervan::Graph::LegacyAnalyzerActions::LoadAnalyzers")
TERVAN_DEFINE_TYPE_ID(SelectAnalyzer, "Tervan::Graph::LegacyAnalyzerActions::SelectAnalyzer")
TERVAN_DEFINE_TYPE_ID(SetAnalyzerSettings, "Tervan::Graph::LegacyAnalyzerActions::SetAnalyzerSettings")
TERVAN_DEFINE_TYPE_ID(StartSimulation, "Tervan::Graph::LegacyAnalyzerActions::StartSimulation")
TERVAN_DEFINE_TYPE_ID(StopSimulation, "Tervan::Graph::LegacyAnalyzerActions::StopSimulation")
TERVAN_DEFINE_TYPE_ID(StartAnalysis, "Tervan::Graph::LegacyAnalyzerActions::StartAnalysis")
TERVAN_DEFINE_TYPE_ID(StopAnalysis, "Tervan::Graph::LegacyAnalyzerActions::StopAnalysis")
TERVAN_DEFINE_TYPE_ID(StartExport, "Tervan::Graph::LegacyAnalyzerActions::StartExport")
TERVAN_DEFINE_TYPE_ID(StopExport, "Tervan::Graph::LegacyAnalyzerActions::StopExport")

namespace {

rapidjson::Value PathToJson(const std::filesystem::path& path, JsonAllocator& allocator) {
    // The temporary string ends with this statement, which is fine because StringValue copies its
    // characters into the allocator.
    return StringValue(path.string(), allocator);
}

} // namespace

LoadAnalyzers::LoadAnalyzers() : Redux::Action(TypeId()) {}

void LoadAnalyzers::FromValue(const rapidjson::Value& object) {
    CheckTypeMember(object, TypeId());
    // A missing "path" reaches the reader as a JSON null, so it fails there as a null value would.
    mPath = PathFromJson(MemberOrNull(object, "path"));
}

rapidjson::Value LoadAnalyzers::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = ObjectWithType(TypeId().GetName(), allocator);
    // The key literal is referenced, not copied, while the value's memory comes from the
    // allocator, which must outlive the returned object.
    object.AddMember("path", PathToJson(mPath, allocator), allocator);
    return object;
}

SelectAnalyzer::SelectAnalyzer() : Redux::Action(TypeId()) {}

void SelectAnalyzer::FromValue(const rapidjson::Value& object) {
    CheckTypeMember(object, TypeId());
    // Only the plug-in record is assigned; `mAnalyzerId` keeps what the action held before.
    mAnalyzerPlugin = LegacyAnalyzerStateJson::AnalyzerPluginFromJson(MemberOrNull(object, "analyzerPlugin"));
}

rapidjson::Value SelectAnalyzer::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = ObjectWithType(TypeId().GetName(), allocator);
    object.AddMember("analyzerPlugin", LegacyAnalyzerStateJson::AnalyzerPluginToJson(mAnalyzerPlugin, allocator),
                     allocator);
    return object;
}

SetAnalyzerSettings::SetAnalyzerSettings() : Redux::Action(TypeId()) {}

void SetAnalyzerSettings::FromValue(const rapidjson::Value& object) {
    CheckTypeMember(object, TypeId());
    // The list is filled in place: if the third of three elements throws, `mNewSettings` is left
    // with the first two. An empty array is accepted and gives an empty list.
    ListFromJson(mNewSettings, Member(object, "newSettings"), AnalyzerSettingValueFromJson);
}

rapidjson::Value SetAnalyzerSettings::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = ObjectWithType(TypeId().GetName(), allocator);
    // Array position is what ties a value to its setting, so order must be kept. A channel value
    // of 3 is written as {"type": "Channel", "value": 3}.
    object.AddMember("newSettings", ListToJson(mNewSettings, allocator, AnalyzerSettingValueToJson), allocator);
    return object;
}

StartSimulation::StartSimulation() : Redux::Action(TypeId()) {}

void StartSimulation::FromValue(const rapidjson::Value& object) {
    CheckTypeMember(object, TypeId());
    mSamplingConfiguration = SamplingConfigurationFromJson(MemberOrNull(object, "samplingConfiguration"));
}

rapidjson::Value StartSimulation::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = ObjectWithType(TypeId().GetName(), allocator);
    // The nested value is built with the same allocator as the object that takes it over, as
    // rapidjson requires.
    object.AddMember("samplingConfiguration", SamplingConfigurationToJson(mSamplingConfiguration, allocator),
                     allocator);
    return object;
}

StopSimulation::StopSimulation() : Redux::Action(TypeId()) {}

void StopSimulation::FromValue(const rapidjson::Value& object) {
    // With no members to read, the type check is the whole conversion; further members in the
    // object are ignored.
    CheckTypeMember(object, TypeId());
}

rapidjson::Value StopSimulation::ToValue(JsonAllocator& allocator) const {
    return ObjectWithType(TypeId().GetName(), allocator);
}

StartAnalysis::StartAnalysis() : Redux::Action(TypeId()) {}

void StartAnalysis::FromValue(const rapidjson::Value& object) {
    CheckTypeMember(object, TypeId());
    mStartingTime = GraphTimeFromJson(MemberOrNull(object, "startingTime"));
}

rapidjson::Value StartAnalysis::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = ObjectWithType(TypeId().GetName(), allocator);
    object.AddMember("startingTime", GraphTimeToJson(mStartingTime, allocator), allocator);
    return object;
}

StopAnalysis::StopAnalysis() : Redux::Action(TypeId()) {}

void StopAnalysis::FromValue(const rapidjson::Value& object) {
    CheckTypeMember(object, TypeId());
}

rapidjson::Value StopAnalysis::ToValue(JsonAllocator& allocator) const {
    return ObjectWithType(TypeId().GetName(), allocator);
}

StartExport::StartExport() : Redux::Action(TypeId()) {}

void StartExport::FromValue(const rapidjson::Value& object) {
    CheckTypeMember(object, TypeId());
    // The key here is "filePath", unlike the "path" of LoadAnalyzers; an object carrying only
    // "path" counts as lacking it.
    mFilePath = PathFromJson(MemberOrNull(object, "filePath"));
}

rapidjson::Value StartExport::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = ObjectWithType(TypeId().GetName(), allocator);
    object.AddMember("filePath", PathToJson(mFilePath, allocator), allocator);
    return object;
}

StopExport::StopExport() : Redux::Action(TypeId()) {}

void StopExport::FromValue(const rapidjson::Value& object) {
    CheckTypeMember(object, TypeId());
}

rapidjson::Value StopExport::ToValue(JsonAllocator& allocator) const {
    // The id alone tells this command from the other ones without members, StopSimulation and
    // StopAnalysis.
    return ObjectWithType(TypeId().GetName(), allocator);
}

} // namespace Tervan::Graph::LegacyAnalyzerActions
