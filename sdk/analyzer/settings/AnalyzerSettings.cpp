/*
 * Stores what a plug-in declares in its settings and hands it out by count and index, in the order
 * added. The protected functions fill one block shared by all copies, and the public getters read
 * from it. Text goes out as pointers into that block, so it lasts only until the entry or its list
 * changes. An index past the end gives null for interfaces but an exception for channels and
 * export options.
 */
#include "analyzer/settings/AnalyzerSettings.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analyzer/detail/SharedBlock.h"
#include "analyzer/detail/Text.h"

namespace AnalyzerDetail {

// A change made through one copy of the settings, such as ClearChannels, shows in the others,
// because they point to this same block.
struct AnalyzerSettingsInternals : SharedBlock {
    struct ChannelEntry {
        Channel mChannel;
        std::string mLabel;
        bool mIsUsed;
    };
    struct ExportOption {
        U32 mUserId;
        std::string mText;
    };

    // Holds no value until SetErrorText is first called, which keeps "never set" distinct from an
    // empty text.
    std::optional<std::string> mErrorText;
    // Plain pointers: destroying the block does not delete the interfaces, so each must stay alive
    // for as long as it may be fetched from here.
    std::vector<AnalyzerSettingInterface*> mInterfaces;
    std::vector<ChannelEntry> mChannels;
    std::vector<ExportOption> mExportOptions;
    // Keyed by user id; each pair is the extension name, then the extension.
    std::map<U32, std::vector<std::pair<std::string, std::string>>> mExportExtensions;
    // Backs the pointer SetReturnString returns, so that the caller's own text may go away after
    // the call.
    std::string mReturnString;
};

} // namespace AnalyzerDetail

AnalyzerSettings::AnalyzerSettings() : mInternals(new AnalyzerDetail::AnalyzerSettingsInternals) {}

AnalyzerSettings::AnalyzerSettings(const AnalyzerSettings& other)
    : mInternals(AnalyzerDetail::Share(other.mInternals)) {}

AnalyzerSettings& AnalyzerSettings::operator=(const AnalyzerSettings& other) {
    AnalyzerDetail::Reassign(mInternals, other.mInternals);
    return *this;
}

AnalyzerSettings::~AnalyzerSettings() {
    AnalyzerDetail::Release(mInternals);
}

U32 AnalyzerSettings::GetSettingsInterfacesCount() const {
    return static_cast<U32>(mInternals->mInterfaces.size());
}

AnalyzerSettingInterface* AnalyzerSettings::GetSettingsInterface(U32 index) const {
    return index < mInternals->mInterfaces.size() ? mInternals->mInterfaces[index] : nullptr;
}

U32 AnalyzerSettings::GetChannelsCount() const {
    return static_cast<U32>(mInternals->mChannels.size());
}

// The label points into the stored entry, so a later AddChannel or ClearChannels may invalidate
// it. Both output pointers must be non-null; they are written only after the index check, so a
// throw leaves their targets unchanged.
Channel AnalyzerSettings::GetChannel(U32 index, const char** channelLabel, bool* channelIsUsed) const {
    if (index >= mInternals->mChannels.size()) {
        throw std::out_of_range("Channel index out of range");
    }
    const auto& entry = mInternals->mChannels[index];
    *channelLabel = entry.mLabel.c_str();
    *channelIsUsed = entry.mIsUsed;
    return entry.mChannel;
}

U32 AnalyzerSettings::GetExportOptionsCount() const {
    return static_cast<U32>(mInternals->mExportOptions.size());
}

void AnalyzerSettings::GetExportOption(U32 index, U32* userId, const char** exportTypeText) const {
    if (index >= mInternals->mExportOptions.size()) {
        throw std::out_of_range("Export option index out of range");
    }
    const auto& option = mInternals->mExportOptions[index];
    *userId = option.mUserId;
    *exportTypeText = option.mText.c_str();
}

U32 AnalyzerSettings::GetFileExtensionCount(U32 userId) const {
    // Unlike the map's operator[], find adds no empty list for an id that is merely asked about.
    const auto extensions = mInternals->mExportExtensions.find(userId);
    return extensions == mInternals->mExportExtensions.end() ? 0 : static_cast<U32>(extensions->second.size());
}

// With two pairs under id 7, indexes 0 and 1 fill the outputs and index 2 throws, while an id
// without pairs returns before the index is looked at.
void AnalyzerSettings::GetFileExtension(U32 userId,
                                        U32 index,
                                        const char** extensionName,
                                        const char** extension) const {
    const auto extensions = mInternals->mExportExtensions.find(userId);
    if (extensions == mInternals->mExportExtensions.end()) {
        return;
    }
    if (index >= extensions->second.size()) {
        throw std::out_of_range("File extension index out of range");
    }
    *extensionName = extensions->second[index].first.c_str();
    *extension = extensions->second[index].second.c_str();
}

const char* AnalyzerSettings::GetSaveErrorMessage() const {
    return mInternals->mErrorText ? mInternals->mErrorText->c_str() : nullptr;
}

void AnalyzerSettings::AddInterface(AnalyzerSettingInterface* settingInterface) {
    mInternals->mInterfaces.push_back(settingInterface);
}

void AnalyzerSettings::AddChannel(Channel& channel, const char* channelLabel, bool isUsed) {
    mInternals->mChannels.push_back({channel, AnalyzerDetail::TextOrEmpty(channelLabel), isUsed});
}

void AnalyzerSettings::ClearChannels() {
    mInternals->mChannels.clear();
}

void AnalyzerSettings::AddExportOption(U32 userId, const char* exportTypeText) {
    mInternals->mExportOptions.push_back({userId, AnalyzerDetail::TextOrEmpty(exportTypeText)});
}

// The first pair for an id creates its list; later ones append, so the index follows the order of
// the calls.
void AnalyzerSettings::AddExportExtension(U32 userId, const char* extensionName, const char* extension) {
    mInternals->mExportExtensions[userId].emplace_back(AnalyzerDetail::TextOrEmpty(extensionName),
                                                       AnalyzerDetail::TextOrEmpty(extension));
}

// Nothing here makes the text unset again, so after the first call GetSaveErrorMessage no longer
// returns null.
void AnalyzerSettings::SetErrorText(const char* errorText) {
    mInternals->mErrorText = AnalyzerDetail::TextOrEmpty(errorText);
}

const char* AnalyzerSettings::SetReturnString(const char* text) {
    mInternals->mReturnString = AnalyzerDetail::TextOrEmpty(text);
    return mInternals->mReturnString.c_str();
}
