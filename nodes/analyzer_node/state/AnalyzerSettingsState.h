#pragma once

#include "analyzer_node/records/DisplayRadix.h"
#include "graph/state/EnumeratorNames.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The selected analyzer's settings as a settings dialog is built from them: one descriptor per setting with its kind,
// choices and current value. Plain records; copies are deep.
namespace Tervan::Graph {

enum class TextSettingType : int32_t { NormalText = 0, FilePath = 1, FolderPath = 2 };

template <>
struct EnumeratorNames<TextSettingType> {
    static constexpr std::array<std::string_view, 3> kNames{"NormalText", "FilePath", "FolderPath"};
};

struct NumberListOption {
    std::string mDropdownText;
    std::string mDropdownTooltip;
    // The number that choosing this option sets.
    double mValue = 0.0;
    friend bool operator==(const NumberListOption&, const NumberListOption&) = default;
};

struct ChannelSetting {
    // The setting must name a channel.
    bool mChannelRequired = true;
    // Empty: no channel.
    std::optional<uint64_t> mValue;
    friend bool operator==(const ChannelSetting&, const ChannelSetting&) = default;
};

struct NumberListSetting {
    std::vector<NumberListOption> mOptions;
    // The index of the selected option.
    uint64_t mValue = 0;
    friend bool operator==(const NumberListSetting&, const NumberListSetting&) = default;
};

struct IntegerSetting {
    int64_t mMinimumValue = 0;
    int64_t mMaximumValue = 0;
    int64_t mValue = 0;
    friend bool operator==(const IntegerSetting&, const IntegerSetting&) = default;
};

struct TextSetting {
    TextSettingType mTextType = TextSettingType::NormalText;
    std::string mValue;
    friend bool operator==(const TextSetting&, const TextSetting&) = default;
};

struct BoolSetting {
    bool mValue = false;
    std::string mCheckboxText;
    friend bool operator==(const BoolSetting&, const BoolSetting&) = default;
};

// The kinds in the order of their JSON "type" names "Channel", "NumberList", "Integer", "Text", "Bool".
using SettingKind = std::variant<ChannelSetting, NumberListSetting, IntegerSetting, TextSetting, BoolSetting>;

struct SettingDescriptor {
    std::string mTitle;
    std::string mTooltip;
    bool mDisabled = false;
    SettingKind mSetting;
    friend bool operator==(const SettingDescriptor&, const SettingDescriptor&) = default;
};

struct FileExtension {
    std::string mExtension;
    std::string mDescription;
    friend bool operator==(const FileExtension&, const FileExtension&) = default;
};

struct ExportOption {
    std::string mDropdownText;
    std::vector<FileExtension> mFileExtensions;
    friend bool operator==(const ExportOption&, const ExportOption&) = default;
};

struct AnalyzerSettingsState {
    std::optional<LegacyAnalyzer::DisplayRadix> mAnalyzerSpecificDisplayRadix;
    std::vector<ExportOption> mExportOptions;
    // One per setting of the analyzer, in its order.
    std::vector<SettingDescriptor> mSettings;
    std::optional<std::string> mSerializedSettingsString;
    // Why the last settings change was refused.
    std::optional<std::string> mSettingsChangeFailedString;
    friend bool operator==(const AnalyzerSettingsState&, const AnalyzerSettingsState&) = default;
};

} // namespace Tervan::Graph
