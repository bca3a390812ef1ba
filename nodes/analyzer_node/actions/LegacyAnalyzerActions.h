#pragma once

#include "analyzer_node/actions/AnalyzerSettingValue.h"
#include "analyzer_node/state/AnalyzerPlugin.h"
#include "tervan_base/redux/Action.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/time/SamplingConfiguration.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <filesystem>
#include <string>
#include <vector>

// The client's commands to the analyzer host node. None applies itself: each takes effect through the handler the
// node registers for it (StartExport and StopExport have none and change nothing).
//
// JSON: an object whose "type" is the action's type id, then its members. Readers check "type" first ("json value is
// not a string" when missing or no string, "unexpected type id" for another id) and read every member as required,
// with the primitive readers' messages; they judge neither range nor meaning.
namespace Tervan::Graph::LegacyAnalyzerActions {

// Loads every plug-in library at "path": a library file, or each entry of a directory.
struct LoadAnalyzers : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    LoadAnalyzers();
    void FromValue(const rapidjson::Value& object);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    std::filesystem::path mPath;
};

// Creates the analyzer of the loaded plug-in named in "analyzerPlugin". `mAnalyzerId` does not travel in JSON.
struct SelectAnalyzer : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    SelectAnalyzer();
    // "analyzerPlugin" missing or no object fails as its "name": "json value is not a string".
    void FromValue(const rapidjson::Value& object);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    AnalyzerPlugin mAnalyzerPlugin;
    std::string mAnalyzerId;
};

// One value per setting of the selected analyzer, in the order of its setting descriptors.
struct SetAnalyzerSettings : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    SetAnalyzerSettings();
    // "newSettings" missing or no array throws "json value is not an array".
    void FromValue(const rapidjson::Value& object);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    std::vector<AnalyzerSettingValue> mNewSettings;
};

// Runs the analyzer's simulation generator at the configuration's sample rate.
struct StartSimulation : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    StartSimulation();
    void FromValue(const rapidjson::Value& object);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    SamplingConfiguration mSamplingConfiguration;
};

struct StopSimulation : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    StopSimulation();
    void FromValue(const rapidjson::Value& object);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
};

// Runs the analysis over the connected channels; progress is reported from `mStartingTime` on.
struct StartAnalysis : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    StartAnalysis();
    void FromValue(const rapidjson::Value& object);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    GraphTime mStartingTime;
};

struct StopAnalysis : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    StopAnalysis();
    void FromValue(const rapidjson::Value& object);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
};

// Accepted and converted; the node has no handler for it.
struct StartExport : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    StartExport();
    void FromValue(const rapidjson::Value& object);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    std::filesystem::path mFilePath;
};

// Accepted and converted; the node has no handler for it.
struct StopExport : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }
    StopExport();
    void FromValue(const rapidjson::Value& object);
    rapidjson::Value ToValue(JsonAllocator& allocator) const;
};

} // namespace Tervan::Graph::LegacyAnalyzerActions
