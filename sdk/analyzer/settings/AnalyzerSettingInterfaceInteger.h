#pragma once

#include "analyzer/settings/AnalyzerSettingInterface.h"

// An integer field with limits for the host to show; SetInteger does not check them.
class ANALYZER_EXPORT AnalyzerSettingInterfaceInteger : public AnalyzerSettingInterface {
public:
    AnalyzerInterfaceTypeId GetType() override;

    int GetInteger();
    void SetInteger(int integer);
    int GetMax();
    void SetMax(int max);
    int GetMin();
    void SetMin(int min);
};
