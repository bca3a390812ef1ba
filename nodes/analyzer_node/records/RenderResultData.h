#pragma once

#include "analyzer_node/records/MarkerType.h"
#include "graph/engine/Data.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace Tervan::Graph::LegacyAnalyzer {

// Pixel columns counted from the window's left edge.
struct PixelInterval {
    int32_t mBegin = 0;
    int32_t mEnd = 0;
    friend bool operator==(const PixelInterval&, const PixelInterval&) = default;
};

// The first and last frame index of a run of frames.
struct FrameIdInterval {
    uint64_t mBegin = 0;
    uint64_t mEnd = 0;
    friend bool operator==(const FrameIdInterval&, const FrameIdInterval&) = default;
};

// One frame drawn as a bubble of its own, with its texts.
struct SingleBubble {
    uint64_t mFrameId = 0;
    PixelInterval mInterval;
    std::vector<std::string> mDisplayText;
    friend bool operator==(const SingleBubble&, const SingleBubble&) = default;
};

// Several consecutive frames drawn as one bubble.
struct MultiBubble {
    FrameIdInterval mFrameIdInterval;
    PixelInterval mInterval;
    friend bool operator==(const MultiBubble&, const MultiBubble&) = default;
};

using Bubble = std::variant<SingleBubble, MultiBubble>;

struct Marker {
    int32_t mX = 0;
    MarkerType mMarkerType = MarkerType::Dot;
    friend bool operator==(const Marker&, const Marker&) = default;
};

// The channel has more markers in the window than the request allows.
struct MaximumMarkerResultsExceeded {
    friend bool operator==(const MaximumMarkerResultsExceeded&, const MaximumMarkerResultsExceeded&) = default;
};

using ChannelMarkers = std::variant<MaximumMarkerResultsExceeded, std::vector<Marker>>;

// The analyzer host node's answer to a RenderRequestData: per channel, the bubbles and the markers in the window.
class RenderResultData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    RenderResultData();

    // 128, plus 16 per marker channel and 32 per bubble channel, plus the length of every SingleBubble text and 33.
    size_t GetMemoryBytes() const override;

    // "id", then "result" with "protocolBubbles" and "markers"; "type" is not read. Map member names are channel
    // indexes read as std::stoull does (std::invalid_argument or std::out_of_range "stoull"); the later of two equal
    // indexes wins. A bubble or a markers object whose "type" is unknown throws "unknown type" or, for markers,
    // "json value is not an array"; a missing or non-object "result", "protocolBubbles", "markers" or interval throws
    // RapidjsonException "json schema invalid"; the members fail with the primitive readers' messages.
    void FromValue(const rapidjson::Value& object);
    // {"id" (signed), "type", "result": {"protocolBubbles", "markers"}}, channels in ascending order.
    rapidjson::Value ToValue(JsonAllocator& allocator) const;

    uint64_t mId = 0;
    std::map<uint64_t, std::vector<Bubble>> mProtocolBubbles;
    std::map<uint64_t, ChannelMarkers> mMarkers;
};

} // namespace Tervan::Graph::LegacyAnalyzer
