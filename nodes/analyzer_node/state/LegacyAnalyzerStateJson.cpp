/*
 * Converts the selected analyzer's tree of records to RapidJSON values and back with paired
 * writers and readers. The exported functions at the bottom handle the outer records and call the
 * file-local helpers for options, setting kinds and the ready status; the two variants are told
 * apart by a "type" member stored beside the alternative's own fields. No state is kept between
 * calls. Writers build in the caller's allocator, which must outlive the returned value, and
 * readers throw at the first member they cannot accept. A member name or type string changed on
 * one side must change on the other.
 */
#include "analyzer_node/state/LegacyAnalyzerStateJson.h"

#include "analyzer_node/detail/AnalyzerJson.h"
#include "graph/state/StateJson.h"
#include "tervan_base/time/TimeJson.h"

#include <string>

namespace Tervan::Graph::LegacyAnalyzerStateJson {

using namespace AnalyzerJson;

namespace {

// Wraps the reader that fills an output argument so that the text can be used directly in an
// assignment or an initializer. The text is required: a missing member fails in StringFromJson and
// does not yield an empty string.
std::string StringMember(const rapidjson::Value& object, const char* name) {
    std::string text;
    StringFromJson(text, Member(object, name));
    return text;
}

bool BoolMember(const rapidjson::Value& object, const char* name) {
    bool flag = false;
    BoolFromJson(flag, Member(object, name));
    return flag;
}

// ListFromJson wants a callback that returns each element, while IntFromJson fills a variable
// through a pointer to the value; the lambda bridges the two. The list [0, 3] gives {0, 3}, and
// one bad element fails the whole list.
std::vector<int32_t> ChannelListFromJson(const rapidjson::Value* value) {
    std::vector<int32_t> channels;
    ListFromJson(channels, value, [](const rapidjson::Value& element) {
        int32_t channel = 0;
        IntFromJson(channel, &element);
        return channel;
    });
    return channels;
}

// The tag and the fields share one flat object, which is why AnalyzerStatusFromJson can hand the
// same value on to ReadyFromJson.
rapidjson::Value ReadyToJson(const Ready& ready, JsonAllocator& allocator) {
    rapidjson::Value object = ObjectWithType("Ready", allocator);
    object.AddMember("isAnalyzing", rapidjson::Value(ready.mIsAnalyzing), allocator);
    object.AddMember("isSimulating", rapidjson::Value(ready.mIsSimulating), allocator);
    object.AddMember("isExporting", rapidjson::Value(ready.mIsExporting), allocator);
    object.AddMember("processedInterval", OptionalToJson(ready.mProcessedInterval, allocator, TimeRangeToJson),
                     allocator);
    // A RapidJSON number is held inside the value itself, so the callback needs no allocator; the
    // unnamed parameter is there to fit the signature OptionalToJson calls.
    object.AddMember("exportProgressPercentage",
                     OptionalToJson(ready.mExportProgressPercentage, allocator,
                                    [](double percentage, JsonAllocator&) { return rapidjson::Value(percentage); }),
                     allocator);
    object.AddMember("channelsWithBubbles", Int32VectorToJson(ready.mChannelsWithBubbles, allocator), allocator);
    object.AddMember("channelsWithMarkers", Int32VectorToJson(ready.mChannelsWithMarkers, allocator), allocator);
    return object;
}

// Does not look at "type", so the caller must have matched "Ready" already. The three flags and
// both channel lists are required; the interval and the percentage may be absent or null.
Ready ReadyFromJson(const rapidjson::Value& object) {
    Ready ready;
    BoolFromJson(ready.mIsAnalyzing, Member(object, "isAnalyzing"));
    BoolFromJson(ready.mIsSimulating, Member(object, "isSimulating"));
    BoolFromJson(ready.mIsExporting, Member(object, "isExporting"));
    // TimeRangeFromJson returns its result, but OptionalFromJson expects a callback that fills the
    // optional's content, hence the assignment in the lambda.
    OptionalFromJson(ready.mProcessedInterval, Member(object, "processedInterval"),
                     [](TimeRange& out, const rapidjson::Value& value) { out = TimeRangeFromJson(value); });
    OptionalFromJson(ready.mExportProgressPercentage, Member(object, "exportProgressPercentage"),
                     [](double& out, const rapidjson::Value& value) { DoubleFromJson(out, &value); });
    ready.mChannelsWithBubbles = ChannelListFromJson(Member(object, "channelsWithBubbles"));
    ready.mChannelsWithMarkers = ChannelListFromJson(Member(object, "channelsWithMarkers"));
    return ready;
}

// Member names are string literals, which RapidJSON refers to without copying. A name built at run
// time would have to be copied into the allocator instead.
rapidjson::Value NumberListOptionToJson(const NumberListOption& option, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("dropdownText", StringValue(option.mDropdownText, allocator), allocator);
    object.AddMember("dropdownTooltip", StringValue(option.mDropdownTooltip, allocator), allocator);
    object.AddMember("value", rapidjson::Value(option.mValue), allocator);
    return object;
}

NumberListOption NumberListOptionFromJson(const rapidjson::Value& object) {
    NumberListOption option;
    option.mDropdownText = StringMember(object, "dropdownText");
    option.mDropdownTooltip = StringMember(object, "dropdownTooltip");
    DoubleFromJson(option.mValue, Member(object, "value"));
    return option;
}

// Visits the variant with one overload per alternative, so a new kind added to SettingKind does
// not compile until it has a writer here. SettingKindFromJson has no such check and needs its
// branch added by hand.
rapidjson::Value SettingKindToJson(const SettingKind& kind, JsonAllocator& allocator) {
    struct Writer {
        // Held as a member because std::visit passes only the active alternative to the overloads.
        JsonAllocator& mAllocator;
        rapidjson::Value operator()(const ChannelSetting& setting) const {
            rapidjson::Value object = ObjectWithType("Channel", mAllocator);
            object.AddMember("channelRequired", rapidjson::Value(setting.mChannelRequired), mAllocator);
            // Null means that no channel is chosen, which keeps it distinct from channel 0,
            // written as the number 0.
            object.AddMember("value",
                             OptionalToJson(setting.mValue, mAllocator,
                                            [](uint64_t channel, JsonAllocator&) { return rapidjson::Value(channel); }),
                             mAllocator);
            return object;
        }
        rapidjson::Value operator()(const NumberListSetting& setting) const {
            rapidjson::Value object = ObjectWithType("NumberList", mAllocator);
            object.AddMember("options", ListToJson(setting.mOptions, mAllocator, NumberListOptionToJson), mAllocator);
            // This "value" is a position in "options", unlike the "value" inside an option, which
            // is the number it stands for. With options of values 2.5 and 10.0, choosing the
            // second writes 1, not 10.0.
            object.AddMember("value", rapidjson::Value(setting.mValue), mAllocator);
            return object;
        }
        rapidjson::Value operator()(const IntegerSetting& setting) const {
            rapidjson::Value object = ObjectWithType("Integer", mAllocator);
            object.AddMember("minimumValue", rapidjson::Value(setting.mMinimumValue), mAllocator);
            object.AddMember("maximumValue", rapidjson::Value(setting.mMaximumValue), mAllocator);
            object.AddMember("value", rapidjson::Value(setting.mValue), mAllocator);
            return object;
        }
        rapidjson::Value operator()(const TextSetting& setting) const {
            rapidjson::Value object = ObjectWithType("Text", mAllocator);
            // Written as the enumerator's name, not its number: FilePath, which is 1, becomes
            // "FilePath". Reordering the enumerators therefore means reordering the kNames list
            // with them.
            object.AddMember("textType", EnumToJson(setting.mTextType), mAllocator);
            object.AddMember("value", StringValue(setting.mValue, mAllocator), mAllocator);
            return object;
        }
        rapidjson::Value operator()(const BoolSetting& setting) const {
            rapidjson::Value object = ObjectWithType("Bool", mAllocator);
            object.AddMember("value", rapidjson::Value(setting.mValue), mAllocator);
            object.AddMember("checkboxText", StringValue(setting.mCheckboxText, mAllocator), mAllocator);
            return object;
        }
    };
    return std::visit(Writer{allocator}, kind);
}

// Picks the alternative by the tag and then reads just that alternative's members, so {"type":
// "Bool", "value": true, "checkboxText": "On"} becomes a BoolSetting. "value" occurs in each kind
// but with a different JSON type, so the tag has to be settled first.
SettingKind SettingKindFromJson(const rapidjson::Value& object) {
    const std::string type = TypeMemberOf(object);
    if (type == "Channel") {
        ChannelSetting setting;
        BoolFromJson(setting.mChannelRequired, Member(object, "channelRequired"));
        // "channelRequired" does not affect reading: a required channel that is still unset is
        // null here and leaves mValue empty.
        OptionalFromJson(setting.mValue, Member(object, "value"),
                         [](uint64_t& out, const rapidjson::Value& value) { Uint64FromJson(out, &value); });
        return setting;
    }
    if (type == "NumberList") {
        NumberListSetting setting;
        ListFromJson(setting.mOptions, Member(object, "options"), NumberListOptionFromJson);
        // Read as an index by itself, without comparing it with the number of options just read.
        Uint64FromJson(setting.mValue, Member(object, "value"));
        return setting;
    }
    if (type == "Integer") {
        IntegerSetting setting;
        Int64FromJson(setting.mMinimumValue, Member(object, "minimumValue"));
        Int64FromJson(setting.mMaximumValue, Member(object, "maximumValue"));
        Int64FromJson(setting.mValue, Member(object, "value"));
        return setting;
    }
    if (type == "Text") {
        TextSetting setting;
        EnumFromJson(setting.mTextType, Member(object, "textType"));
        setting.mValue = StringMember(object, "value");
        return setting;
    }
    if (type == "Bool") {
        BoolSetting setting;
        BoolFromJson(setting.mValue, Member(object, "value"));
        setting.mCheckboxText = StringMember(object, "checkboxText");
        return setting;
    }
    // Throwing matters because a default SettingKind holds a ChannelSetting, its first
    // alternative, so falling through to a default would turn an unknown kind into a channel
    // setting.
    throw std::runtime_error("unknown type");
}

rapidjson::Value FileExtensionToJson(const FileExtension& extension, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("extension", StringValue(extension.mExtension, allocator), allocator);
    object.AddMember("description", StringValue(extension.mDescription, allocator), allocator);
    return object;
}

FileExtension FileExtensionFromJson(const rapidjson::Value& object) {
    FileExtension extension;
    extension.mExtension = StringMember(object, "extension");
    extension.mDescription = StringMember(object, "description");
    return extension;
}

// Nests a list inside each element of "exportOptions": one dropdown entry carries its own file
// extensions. An option without extensions still writes an array, since the reader requires one.
rapidjson::Value ExportOptionToJson(const ExportOption& option, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("dropdownText", StringValue(option.mDropdownText, allocator), allocator);
    object.AddMember("fileExtensions", ListToJson(option.mFileExtensions, allocator, FileExtensionToJson), allocator);
    return object;
}

ExportOption ExportOptionFromJson(const rapidjson::Value& object) {
    ExportOption option;
    option.mDropdownText = StringMember(object, "dropdownText");
    ListFromJson(option.mFileExtensions, Member(object, "fileExtensions"), FileExtensionFromJson);
    return option;
}

// Keeps an absent text apart from an empty one: an empty optional is written as null, a present
// empty string as "". OptionalStringFromJson restores the same difference.
rapidjson::Value OptionalStringToJson(const std::optional<std::string>& text, JsonAllocator& allocator) {
    return OptionalToJson(text, allocator,
                          [](const std::string& value, JsonAllocator& alloc) { return StringValue(value, alloc); });
}

void OptionalStringFromJson(std::optional<std::string>& out, const rapidjson::Value* value) {
    OptionalFromJson(out, value, [](std::string& text, const rapidjson::Value& json) { StringFromJson(text, &json); });
}

} // namespace

rapidjson::Value AnalyzerPluginToJson(const AnalyzerPlugin& plugin, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("name", StringValue(plugin.mName, allocator), allocator);
    return object;
}

// The braces initialize by position, so a further field added to AnalyzerPlugin would keep its
// default here until it is listed too.
AnalyzerPlugin AnalyzerPluginFromJson(const rapidjson::Value& value) {
    return AnalyzerPlugin{StringMember(value, "name")};
}

rapidjson::Value CurrentAnalyzerToJson(const CurrentAnalyzer& analyzer, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("name", StringValue(analyzer.mName, allocator), allocator);
    object.AddMember("minimumSimulationSampleRate", rapidjson::Value(analyzer.mMinimumSimulationSampleRate), allocator);
    object.AddMember("state", AnalyzerStatusToJson(analyzer.mState, allocator), allocator);
    object.AddMember("settings", AnalyzerSettingsStateToJson(analyzer.mSettings, allocator), allocator);
    return object;
}

// Fills its argument because OptionalFromJson calls it that way for LegacyAnalyzerState. The
// members are written one after another, so a failure in "settings" leaves the name, rate and
// state already replaced.
void CurrentAnalyzerFromJson(CurrentAnalyzer& out, const rapidjson::Value& value) {
    out.mName = StringMember(value, "name");
    DoubleFromJson(out.mMinimumSimulationSampleRate, Member(value, "minimumSimulationSampleRate"));
    // The nested readers take a reference, not a pointer, so a missing member is passed on as a
    // null value. For "state" that fails when its "type" is read; for "settings" the optional
    // radix is passed over and the failure comes at "exportOptions".
    out.mState = AnalyzerStatusFromJson(MemberOrNull(value, "state"));
    AnalyzerSettingsStateFromJson(out.mSettings, MemberOrNull(value, "settings"));
}

// Tests for Ready alone and writes whatever else the variant holds as "NotReady". A third
// alternative would compile without a branch of its own, unlike in SettingKindToJson.
rapidjson::Value AnalyzerStatusToJson(const AnalyzerStatus& status, JsonAllocator& allocator) {
    if (const auto* ready = std::get_if<Ready>(&status)) {
        return ReadyToJson(*ready, allocator);
    }
    return ObjectWithType("NotReady", allocator);
}

// NotReady has no fields, so further members beside its tag are ignored.
AnalyzerStatus AnalyzerStatusFromJson(const rapidjson::Value& value) {
    const std::string type = TypeMemberOf(value);
    if (type == "NotReady") {
        return NotReady{};
    }
    if (type == "Ready") {
        return ReadyFromJson(value);
    }
    throw std::runtime_error("unknown type");
}

rapidjson::Value AnalyzerSettingsStateToJson(const AnalyzerSettingsState& settings, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember(
        "analyzerSpecificDisplayRadix",
        OptionalToJson(settings.mAnalyzerSpecificDisplayRadix, allocator,
                       [](LegacyAnalyzer::DisplayRadix radix, JsonAllocator&) { return EnumToJson(radix); }),
        allocator);
    object.AddMember("exportOptions", ListToJson(settings.mExportOptions, allocator, ExportOptionToJson), allocator);
    object.AddMember("settings", ListToJson(settings.mSettings, allocator, SettingDescriptorToJson), allocator);
    object.AddMember("serializedSettingsString", OptionalStringToJson(settings.mSerializedSettingsString, allocator),
                     allocator);
    object.AddMember("settingsChangeFailedString",
                     OptionalStringToJson(settings.mSettingsChangeFailedString, allocator), allocator);
    return object;
}

// Both lists must be present even when they have no elements, while the radix and the two strings
// may be left out. The refusal text in "settingsChangeFailedString" is restored as plain data,
// independently of the "state" beside these settings.
void AnalyzerSettingsStateFromJson(AnalyzerSettingsState& out, const rapidjson::Value& value) {
    OptionalFromJson(
        out.mAnalyzerSpecificDisplayRadix, Member(value, "analyzerSpecificDisplayRadix"),
        [](LegacyAnalyzer::DisplayRadix& radix, const rapidjson::Value& json) { EnumFromJson(radix, &json); });
    ListFromJson(out.mExportOptions, Member(value, "exportOptions"), ExportOptionFromJson);
    ListFromJson(out.mSettings, Member(value, "settings"), SettingDescriptorFromJson);
    OptionalStringFromJson(out.mSerializedSettingsString, Member(value, "serializedSettingsString"));
    OptionalStringFromJson(out.mSettingsChangeFailedString, Member(value, "settingsChangeFailedString"));
}

// What the kinds have in common stays at this level, and the kind goes into a nested "setting"
// object with its own "type". That keeps names such as "value" out of the descriptor itself.
rapidjson::Value SettingDescriptorToJson(const SettingDescriptor& descriptor, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("title", StringValue(descriptor.mTitle, allocator), allocator);
    object.AddMember("tooltip", StringValue(descriptor.mTooltip, allocator), allocator);
    object.AddMember("disabled", rapidjson::Value(descriptor.mDisabled), allocator);
    object.AddMember("setting", SettingKindToJson(descriptor.mSetting, allocator), allocator);
    return object;
}

SettingDescriptor SettingDescriptorFromJson(const rapidjson::Value& value) {
    SettingDescriptor descriptor;
    descriptor.mTitle = StringMember(value, "title");
    descriptor.mTooltip = StringMember(value, "tooltip");
    descriptor.mDisabled = BoolMember(value, "disabled");
    // A missing "setting" is read as null and fails at its "type", so a descriptor cannot come
    // back holding the default ChannelSetting by omission.
    descriptor.mSetting = SettingKindFromJson(MemberOrNull(value, "setting"));
    return descriptor;
}

} // namespace Tervan::Graph::LegacyAnalyzerStateJson
