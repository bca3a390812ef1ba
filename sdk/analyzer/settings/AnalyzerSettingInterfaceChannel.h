#pragma once

#include "analyzer/channels/Channel.h"
#include "analyzer/settings/AnalyzerSettingInterface.h"

// A channel chooser; the unset channel stands for no channel selected. The choice is not checked here.
class ANALYZER_EXPORT AnalyzerSettingInterfaceChannel : public AnalyzerSettingInterface {
public:
    AnalyzerInterfaceTypeId GetType() override;

    Channel GetChannel();
    void SetChannel(const Channel& channel);
    bool GetSelectionOfNoneIsAllowed();
    void SetSelectionOfNoneIsAllowed(bool isAllowed);
};
