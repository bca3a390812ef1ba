#pragma once

#include "analyzer_node/state/AnalyzerPlugin.h"
#include "analyzer_node/state/CurrentAnalyzer.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

// JSON forms of the records inside LegacyAnalyzerState. Readers take the value itself; a value that is no object has
// no members, so it fails as its first required member does. Required members fail with the primitive readers'
// messages; a tagged union's unknown "type" with "unknown type"; an enumeration name outside its list with "No such
// value" ("json value is not a string" when it is no string); a list that is missing or no array with "json value is
// not an array". Optional members that are absent or null stay empty; any other value makes them present, and an
// empty object or array keeps the default. Writers put members in declaration order, empty optionals as null.
namespace Tervan::Graph::LegacyAnalyzerStateJson {

rapidjson::Value AnalyzerPluginToJson(const AnalyzerPlugin& plugin, JsonAllocator& allocator);
AnalyzerPlugin AnalyzerPluginFromJson(const rapidjson::Value& value);

rapidjson::Value CurrentAnalyzerToJson(const CurrentAnalyzer& analyzer, JsonAllocator& allocator);
void CurrentAnalyzerFromJson(CurrentAnalyzer& out, const rapidjson::Value& value);

rapidjson::Value AnalyzerStatusToJson(const AnalyzerStatus& status, JsonAllocator& allocator);
AnalyzerStatus AnalyzerStatusFromJson(const rapidjson::Value& value);

rapidjson::Value AnalyzerSettingsStateToJson(const AnalyzerSettingsState& settings, JsonAllocator& allocator);
void AnalyzerSettingsStateFromJson(AnalyzerSettingsState& out, const rapidjson::Value& value);

rapidjson::Value SettingDescriptorToJson(const SettingDescriptor& descriptor, JsonAllocator& allocator);
SettingDescriptor SettingDescriptorFromJson(const rapidjson::Value& value);

} // namespace Tervan::Graph::LegacyAnalyzerStateJson
