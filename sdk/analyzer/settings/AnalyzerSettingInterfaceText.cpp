/*
 * Holds the text and its type in the base class's shared block. The two are set separately, and
 * changing the type leaves the text as it is.
 */
#include "analyzer/settings/AnalyzerSettingInterfaceText.h"

#include "analyzer/detail/AnalyzerSettingInterfaceInternals.h"
#include "analyzer/detail/Text.h"

AnalyzerInterfaceTypeId AnalyzerSettingInterfaceText::GetType() {
    return AnalyzerInterfaceTypeId::Text;
}

// Valid until the next SetText on this object or a copy.
const char* AnalyzerSettingInterfaceText::GetText() {
    return Internals().mText.c_str();
}

void AnalyzerSettingInterfaceText::SetText(const char* text) {
    Internals().mText = AnalyzerDetail::TextOrEmpty(text);
}

AnalyzerSettingInterfaceText::TextType AnalyzerSettingInterfaceText::GetTextType() {
    return Internals().mTextType;
}

void AnalyzerSettingInterfaceText::SetTextType(TextType textType) {
    Internals().mTextType = textType;
}
