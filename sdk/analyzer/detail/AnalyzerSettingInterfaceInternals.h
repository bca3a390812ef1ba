#pragma once

#include <limits>
#include <string>
#include <vector>

#include "analyzer/channels/Channel.h"
#include "analyzer/detail/SharedBlock.h"
#include "analyzer/settings/AnalyzerSettingInterfaceText.h"

namespace AnalyzerDetail {

// The values of a setting interface: room for every kind, each kind using its own part.
struct AnalyzerSettingInterfaceInternals : SharedBlock {
    struct ListEntry {
        double mNumber;
        std::string mText;
        std::string mTooltip;
    };

    std::string mTitle;
    std::string mTooltip;
    // Channel kind.
    Channel mChannel;
    bool mSelectionOfNoneIsAllowed = true;
    // Bool kind.
    std::string mCheckBoxText;
    bool mValue = false;
    // Integer kind.
    int mInteger = 0;
    int mMax = std::numeric_limits<int>::max();
    int mMin = std::numeric_limits<int>::min();
    // Text kind.
    std::string mText;
    AnalyzerSettingInterfaceText::TextType mTextType = AnalyzerSettingInterfaceText::TextType::NormalText;
    // Number-list kind.
    std::vector<ListEntry> mListEntries;
    double mNumber = 0.0;
};

} // namespace AnalyzerDetail
