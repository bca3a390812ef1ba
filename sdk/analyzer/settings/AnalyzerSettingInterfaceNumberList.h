#pragma once

#include "analyzer/settings/AnalyzerSettingInterface.h"

// A list of numbers, each with a text and a tooltip, of which one is selected by its number.
class ANALYZER_EXPORT AnalyzerSettingInterfaceNumberList : public AnalyzerSettingInterface {
public:
    AnalyzerInterfaceTypeId GetType() override;

    void AddNumber(double number, const char* text, const char* tooltip);
    void ClearNumbers();
    U32 GetListboxNumbersCount();
    U32 GetListboxStringsCount();
    U32 GetListboxTooltipsCount();
    // Each throws std::out_of_range for an index at or beyond the count.
    double GetListboxNumber(U32 index);
    const char* GetListboxString(U32 index);
    const char* GetListboxTooltip(U32 index);

    // The selected number; SetNumber does not check that it is in the list.
    double GetNumber();
    void SetNumber(double number);
};
