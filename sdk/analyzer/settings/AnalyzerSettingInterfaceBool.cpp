/*
 * Reads and writes the check box's value and its text in the block the base class holds, so copies
 * of the control share both.
 */
#include "analyzer/settings/AnalyzerSettingInterfaceBool.h"

#include "analyzer/detail/AnalyzerSettingInterfaceInternals.h"
#include "analyzer/detail/Text.h"

AnalyzerInterfaceTypeId AnalyzerSettingInterfaceBool::GetType() {
    return AnalyzerInterfaceTypeId::Bool;
}

bool AnalyzerSettingInterfaceBool::GetValue() {
    return Internals().mValue;
}

void AnalyzerSettingInterfaceBool::SetValue(bool value) {
    Internals().mValue = value;
}

// Valid until the next SetCheckBoxText on this object or a copy.
const char* AnalyzerSettingInterfaceBool::GetCheckBoxText() {
    return Internals().mCheckBoxText.c_str();
}

void AnalyzerSettingInterfaceBool::SetCheckBoxText(const char* text) {
    Internals().mCheckBoxText = AnalyzerDetail::TextOrEmpty(text);
}
