#include "analyzer_node/records/RenderResultData.h"

#include "analyzer_node/detail/AnalyzerJson.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/RapidjsonException.h"
#include "tervan_base/Utilities.h"

#include <string>

namespace Tervan::Graph::LegacyAnalyzer {

using namespace AnalyzerJson;

TERVAN_DEFINE_TYPE_ID(RenderResultData, "Tervan::Graph::LegacyAnalyzer::RenderResultData")

namespace {

constexpr size_t kResultBytes = 128;
constexpr size_t kMarkerChannelBytes = 16;
constexpr size_t kBubbleChannelBytes = 32;
constexpr size_t kTextBytes = 33;

const rapidjson::Value& RequireObject(const rapidjson::Value* value) {
    if (value == nullptr || !value->IsObject()) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    return *value;
}

rapidjson::Value PixelIntervalToJson(const PixelInterval& interval, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("begin", rapidjson::Value(interval.mBegin), allocator);
    object.AddMember("end", rapidjson::Value(interval.mEnd), allocator);
    return object;
}

PixelInterval PixelIntervalFromJson(const rapidjson::Value* value) {
    const rapidjson::Value& object = RequireObject(value);
    PixelInterval interval;
    IntFromJson(interval.mBegin, Member(object, "begin"));
    IntFromJson(interval.mEnd, Member(object, "end"));
    return interval;
}

rapidjson::Value FrameIdIntervalToJson(const FrameIdInterval& interval, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("begin", rapidjson::Value(interval.mBegin), allocator);
    object.AddMember("end", rapidjson::Value(interval.mEnd), allocator);
    return object;
}

FrameIdInterval FrameIdIntervalFromJson(const rapidjson::Value* value) {
    const rapidjson::Value& object = RequireObject(value);
    FrameIdInterval interval;
    Uint64FromJson(interval.mBegin, Member(object, "begin"));
    Uint64FromJson(interval.mEnd, Member(object, "end"));
    return interval;
}

rapidjson::Value BubbleToJson(const Bubble& bubble, JsonAllocator& allocator) {
    if (const auto* single = std::get_if<SingleBubble>(&bubble)) {
        rapidjson::Value object = ObjectWithType("SingleBubble", allocator);
        object.AddMember("frameId", rapidjson::Value(static_cast<int64_t>(single->mFrameId)), allocator);
        object.AddMember("interval", PixelIntervalToJson(single->mInterval, allocator), allocator);
        object.AddMember("displayText", StringVectorToJson(single->mDisplayText, allocator), allocator);
        return object;
    }
    const auto& multi = std::get<MultiBubble>(bubble);
    rapidjson::Value object = ObjectWithType("MultiBubble", allocator);
    object.AddMember("frameIdInterval", FrameIdIntervalToJson(multi.mFrameIdInterval, allocator), allocator);
    object.AddMember("interval", PixelIntervalToJson(multi.mInterval, allocator), allocator);
    return object;
}

Bubble BubbleFromJson(const rapidjson::Value& object) {
    const std::string type = TypeMemberOf(object);
    if (type == "SingleBubble") {
        SingleBubble single;
        Uint64FromJson(single.mFrameId, Member(object, "frameId"));
        single.mInterval = PixelIntervalFromJson(Member(object, "interval"));
        StringVectorFromJson(single.mDisplayText, MemberOrNull(object, "displayText"));
        return single;
    }
    if (type == "MultiBubble") {
        MultiBubble multi;
        multi.mFrameIdInterval = FrameIdIntervalFromJson(Member(object, "frameIdInterval"));
        multi.mInterval = PixelIntervalFromJson(Member(object, "interval"));
        return multi;
    }
    throw std::runtime_error("unknown type");
}

rapidjson::Value MarkerToJson(const Marker& marker, JsonAllocator& allocator) {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("x", rapidjson::Value(marker.mX), allocator);
    object.AddMember("markerType", EnumToJson(marker.mMarkerType), allocator);
    return object;
}

Marker MarkerFromJson(const rapidjson::Value& object) {
    Marker marker;
    IntFromJson(marker.mX, Member(object, "x"));
    EnumFromJson(marker.mMarkerType, Member(object, "markerType"));
    return marker;
}

rapidjson::Value ChannelMarkersToJson(const ChannelMarkers& markers, JsonAllocator& allocator) {
    if (std::holds_alternative<MaximumMarkerResultsExceeded>(markers)) {
        return ObjectWithType("MaximumMarkerResultsExceeded", allocator);
    }
    return ListToJson(std::get<std::vector<Marker>>(markers), allocator, MarkerToJson);
}

ChannelMarkers ChannelMarkersFromJson(const rapidjson::Value& value) {
    // Anything but an array names its alternative; only the exceeded note is an object.
    if (!value.IsArray() && TypeMemberOf(value) == "MaximumMarkerResultsExceeded") {
        return MaximumMarkerResultsExceeded{};
    }
    std::vector<Marker> markers;
    ListFromJson(markers, &value, MarkerFromJson);
    return markers;
}

// One member per entry, named by the channel index in decimal, in ascending order.
template <typename Value, typename Write>
rapidjson::Value ChannelMapToJson(const std::map<uint64_t, Value>& map, JsonAllocator& allocator, Write&& write) {
    rapidjson::Value object(rapidjson::kObjectType);
    for (const auto& [channel, value] : map) {
        object.AddMember(StringValue(std::to_string(channel), allocator), write(value, allocator), allocator);
    }
    return object;
}

template <typename Value, typename Read>
void ChannelMapFromJson(std::map<uint64_t, Value>& out, const rapidjson::Value* value, Read&& read) {
    const rapidjson::Value& object = RequireObject(value);
    out.clear();
    for (const auto& member : object.GetObject()) {
        uint64_t channel = 0;
        Utilities::StringToUint64(channel, std::string(member.name.GetString(), member.name.GetStringLength()));
        out.insert_or_assign(channel, read(member.value));
    }
}

} // namespace

RenderResultData::RenderResultData() : Data(TypeId()) {}

size_t RenderResultData::GetMemoryBytes() const {
    size_t bytes = kResultBytes + kMarkerChannelBytes * mMarkers.size() + kBubbleChannelBytes * mProtocolBubbles.size();
    for (const auto& [channel, bubbles] : mProtocolBubbles) {
        for (const Bubble& bubble : bubbles) {
            if (const auto* single = std::get_if<SingleBubble>(&bubble)) {
                for (const std::string& text : single->mDisplayText) {
                    bytes += text.size() + kTextBytes;
                }
            }
        }
    }
    return bytes;
}

void RenderResultData::FromValue(const rapidjson::Value& object) {
    Uint64FromJson(mId, Member(object, "id"));
    const rapidjson::Value& result = RequireObject(Member(object, "result"));
    ChannelMapFromJson(mProtocolBubbles, Member(result, "protocolBubbles"), [](const rapidjson::Value& value) {
        std::vector<Bubble> bubbles;
        ListFromJson(bubbles, &value, BubbleFromJson);
        return bubbles;
    });
    ChannelMapFromJson(mMarkers, Member(result, "markers"), ChannelMarkersFromJson);
}

rapidjson::Value RenderResultData::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object(rapidjson::kObjectType);
    object.AddMember("id", rapidjson::Value(static_cast<int64_t>(mId)), allocator);
    object.AddMember("type", StringValue(TypeId().GetName(), allocator), allocator);
    rapidjson::Value result(rapidjson::kObjectType);
    result.AddMember("protocolBubbles",
                     ChannelMapToJson(mProtocolBubbles, allocator,
                                      [](const std::vector<Bubble>& bubbles, JsonAllocator& alloc) {
                                          return ListToJson(bubbles, alloc, BubbleToJson);
                                      }),
                     allocator);
    result.AddMember("markers", ChannelMapToJson(mMarkers, allocator, ChannelMarkersToJson), allocator);
    object.AddMember("result", result, allocator);
    return object;
}

} // namespace Tervan::Graph::LegacyAnalyzer
