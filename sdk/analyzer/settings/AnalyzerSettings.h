#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"

class AnalyzerSettingInterface;

namespace AnalyzerDetail {
struct AnalyzerSettingsInternals;
} // namespace AnalyzerDetail

// Base of a plug-in's settings: the controls the user may set (setting interfaces, owned by the plug-in), the channels
// the analyzer uses and its export options. The host walks the interfaces, writes the user's values into them and
// calls ApplyInterfaceValues. Copies share one private block.
class ANALYZER_EXPORT AnalyzerSettings {
public:
    AnalyzerSettings();
    AnalyzerSettings(const AnalyzerSettings& other);
    AnalyzerSettings& operator=(const AnalyzerSettings& other);
    // Frees the private block; the interfaces stay the plug-in's to delete.
    virtual ~AnalyzerSettings();

    // Takes the values the interfaces hold now; false, after SetErrorText, when they are not acceptable.
    virtual bool ApplyInterfaceValues() = 0;
    // Restores the settings from a text made by SaveSettings.
    virtual void LoadSettings(const char* settings) = 0;
    // The settings as one text (typically a SimpleArchive's, handed out through SetReturnString).
    virtual const char* SaveSettings() = 0;

    U32 GetSettingsInterfacesCount() const;
    // Null for an index at or beyond the count.
    AnalyzerSettingInterface* GetSettingsInterface(U32 index) const;

    U32 GetChannelsCount() const;
    // Throws std::out_of_range for an index at or beyond the count.
    Channel GetChannel(U32 index, const char** channelLabel, bool* channelIsUsed) const;

    U32 GetExportOptionsCount() const;
    // Throws std::out_of_range for an index at or beyond the count.
    void GetExportOption(U32 index, U32* userId, const char** exportTypeText) const;
    // 0 for an option id without extensions.
    U32 GetFileExtensionCount(U32 userId) const;
    // Leaves the outputs untouched for an id without extensions; throws std::out_of_range past the id's last pair.
    void GetFileExtension(U32 userId, U32 index, const char** extensionName, const char** extension) const;

    // The latest error text, or null while none was ever set.
    const char* GetSaveErrorMessage() const;

protected:
    void AddInterface(AnalyzerSettingInterface* settingInterface);
    // Duplicates are not checked.
    void AddChannel(Channel& channel, const char* channelLabel, bool isUsed);
    void ClearChannels();
    void AddExportOption(U32 userId, const char* exportTypeText);
    // The id need not be an export option.
    void AddExportExtension(U32 userId, const char* extensionName, const char* extension);
    void SetErrorText(const char* errorText);
    // A copy of the text, valid until the next call.
    const char* SetReturnString(const char* text);

private:
    AnalyzerDetail::AnalyzerSettingsInternals* mInternals;
};
