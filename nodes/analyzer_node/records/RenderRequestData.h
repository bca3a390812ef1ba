#pragma once

#include "analyzer_node/records/DisplayRadix.h"
#include "graph/engine/Data.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tervan::Graph::LegacyAnalyzer {

// A display's question to the analyzer host node: what to draw over widthPx pixel columns of secondsPerPx seconds
// each, column 0 beginning at leftEdgeTime, on the listed channels. Answered with a RenderResultData of the same id.
class RenderRequestData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    using DisplayRadix = LegacyAnalyzer::DisplayRadix;

    RenderRequestData();

    // 112, whatever the channel list holds.
    size_t GetMemoryBytes() const override;

    // Every member is required; "type" is not read (the converter was chosen by it). Members fail with the primitive
    // readers' messages: "json value is not an uint64_t", "json value is not a uint32_t", "json value is not an int",
    // "json value is not a double", "json value is not an array"; "leftEdgeTime" as the time reader ("json schema
    // invalid"); "displayRadix" "No such value" for an unknown name, "json value is not a string" when missing or no
    // string.
    void FromValue(const rapidjson::Value& object);
    // "type", "id" (written signed), "widthPx", "leftEdgeTime", "secondsPerPx", "minimumBubbleWidth",
    // "minimumBubbleGap", "maximumMarkerResults", "displayRadix", "channels".
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    uint64_t mId = 0;
    uint32_t mWidthPx = 0;
    GraphTime mLeftEdgeTime;
    double mSecondsPerPx = 0.0;
    int32_t mMinimumBubbleWidth = 3;
    int32_t mMinimumBubbleGap = 3;
    uint32_t mMaximumMarkerResults = 300;
    DisplayRadix mDisplayRadix = DisplayRadix::Binary;
    std::vector<uint32_t> mChannels;
};

} // namespace Tervan::Graph::LegacyAnalyzer
