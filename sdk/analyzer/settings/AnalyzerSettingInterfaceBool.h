/*
 * Adds an on-off value and a text to the base control and overrides its reported kind.
 */
#pragma once

#include "analyzer/settings/AnalyzerSettingInterface.h"

// A check box.
class ANALYZER_EXPORT AnalyzerSettingInterfaceBool : public AnalyzerSettingInterface {
public:
    AnalyzerInterfaceTypeId GetType() override;

    bool GetValue();
    void SetValue(bool value);
    const char* GetCheckBoxText();
    void SetCheckBoxText(const char* text);
};
