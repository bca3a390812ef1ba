/*
 * Converts a render request to and from JSON and gives it its type id and a constant memory
 * figure. FromValue writes each member straight into this object in turn, so a reader that throws
 * leaves the fields before it already changed. ToValue writes the names FromValue reads, plus
 * "type" taken from the type id, and builds in the caller's allocator.
 */
#include "analyzer_node/records/RenderRequestData.h"

#include "analyzer_node/detail/AnalyzerJson.h"
#include "graph/state/StateJson.h"
#include "tervan_base/time/TimeJson.h"

namespace Tervan::Graph::LegacyAnalyzer {

using namespace AnalyzerJson;

TERVAN_DEFINE_TYPE_ID(RenderRequestData, "Tervan::Graph::LegacyAnalyzer::RenderRequestData")

namespace {
constexpr size_t kRenderRequestBytes = 112;
} // namespace

RenderRequestData::RenderRequestData() : Data(TypeId()) {}

size_t RenderRequestData::GetMemoryBytes() const {
    return kRenderRequestBytes;
}

void RenderRequestData::FromValue(const rapidjson::Value& object) {
    Uint64FromJson(mId, Member(object, "id"));
    Uint32FromJson(mWidthPx, Member(object, "widthPx"));
    // The time reader takes a value, not a pointer, so a missing member reaches it as null and
    // fails there with its own message.
    mLeftEdgeTime = GraphTimeFromJson(MemberOrNull(object, "leftEdgeTime"));
    DoubleFromJson(mSecondsPerPx, Member(object, "secondsPerPx"));
    IntFromJson(mMinimumBubbleWidth, Member(object, "minimumBubbleWidth"));
    IntFromJson(mMinimumBubbleGap, Member(object, "minimumBubbleGap"));
    Uint32FromJson(mMaximumMarkerResults, Member(object, "maximumMarkerResults"));
    EnumFromJson(mDisplayRadix, Member(object, "displayRadix"));
    ListFromJson(mChannels, Member(object, "channels"), [](const rapidjson::Value& element) {
        uint32_t channel = 0;
        // The element goes in by address because the reader takes a pointer, which gives list
        // entries the same check as named members.
        Uint32FromJson(channel, &element);
        return channel;
    });
}

rapidjson::Value RenderRequestData::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = ObjectWithType(TypeId().GetName(), allocator);
    // An id of 2^63 or more comes out negative: 18446744073709551615 is written as -1.
    object.AddMember("id", rapidjson::Value(static_cast<int64_t>(mId)), allocator);
    object.AddMember("widthPx", rapidjson::Value(mWidthPx), allocator);
    object.AddMember("leftEdgeTime", GraphTimeToJson(mLeftEdgeTime, allocator), allocator);
    object.AddMember("secondsPerPx", rapidjson::Value(mSecondsPerPx), allocator);
    object.AddMember("minimumBubbleWidth", rapidjson::Value(mMinimumBubbleWidth), allocator);
    object.AddMember("minimumBubbleGap", rapidjson::Value(mMinimumBubbleGap), allocator);
    object.AddMember("maximumMarkerResults", rapidjson::Value(mMaximumMarkerResults), allocator);
    object.AddMember("displayRadix", EnumToJson(mDisplayRadix), allocator);
    object.AddMember(
        "channels",
        ListToJson(mChannels, allocator, [](uint32_t channel, JsonAllocator&) { return rapidjson::Value(channel); }),
        allocator);
    return object;
}

} // namespace Tervan::Graph::LegacyAnalyzer
