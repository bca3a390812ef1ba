#pragma once

#include "analyzer/settings/AnalyzerSettingInterface.h"

// A text field; its type tells the host how to offer it.
class ANALYZER_EXPORT AnalyzerSettingInterfaceText : public AnalyzerSettingInterface {
public:
    enum class TextType : int32_t { NormalText = 0, FilePath = 1, FolderPath = 2 };

    AnalyzerInterfaceTypeId GetType() override;

    const char* GetText();
    void SetText(const char* text);
    TextType GetTextType();
    void SetTextType(TextType textType);
};
