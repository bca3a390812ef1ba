/*
 * Turns a render result into JSON and back, and estimates its memory. Reading walks the parsed
 * tree: FromValue goes through ChannelMapFromJson for both channel maps, which hands each entry to
 * the bubble or marker reader. Writing runs the other way, as ToValue lets ResultWriter send
 * events to a document and then takes over its root. The member names and the "type" texts are
 * spelled out in both halves, so a change to one needs the same change in the other.
 */
#include "analyzer_node/records/RenderResultData.h"

#include "analyzer_node/detail/AnalyzerJson.h"
#include "graph/state/StateJson.h"
#include "tervan_base/Utilities.h"
#include "tervan_base/json/RapidjsonException.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Tervan::Graph::LegacyAnalyzer {

using namespace AnalyzerJson;

TERVAN_DEFINE_TYPE_ID(RenderResultData, "Tervan::Graph::LegacyAnalyzer::RenderResultData")

namespace {

constexpr size_t kResultBytes = 128;
constexpr size_t kMarkerChannelBytes = 16;
constexpr size_t kBubbleChannelBytes = 32;
constexpr size_t kTextBytes = 33;

// Treats a null pointer, as for a missing member, like a value of the wrong kind, so callers can
// pass a lookup's result on unchecked. The returned reference points into the parsed tree.
const rapidjson::Value& RequireObject(const rapidjson::Value* value) {
    if (value == nullptr || !value->IsObject()) {
        throw RapidjsonException(kJsonSchemaInvalid);
    }
    return *value;
}

PixelInterval PixelIntervalFromJson(const rapidjson::Value* value) {
    const rapidjson::Value& object = RequireObject(value);
    PixelInterval interval;
    IntFromJson(interval.mBegin, Member(object, "begin"));
    IntFromJson(interval.mEnd, Member(object, "end"));
    return interval;
}

FrameIdInterval FrameIdIntervalFromJson(const rapidjson::Value* value) {
    const rapidjson::Value& object = RequireObject(value);
    FrameIdInterval interval;
    Uint64FromJson(interval.mBegin, Member(object, "begin"));
    Uint64FromJson(interval.mEnd, Member(object, "end"));
    return interval;
}

// The "type" text selects the variant alternative, and each branch reads only the members of its
// own kind. A new alternative needs a branch here and a WriteBubble overload.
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
    // A plain std::runtime_error, whereas RequireObject throws RapidjsonException.
    throw std::runtime_error("unknown type");
}

Marker MarkerFromJson(const rapidjson::Value& object) {
    Marker marker;
    IntFromJson(marker.mX, Member(object, "x"));
    EnumFromJson(marker.mMarkerType, Member(object, "markerType"));
    return marker;
}

// The array test comes first, so TypeMemberOf is not asked about an array. An object of another
// type falls through to the list reader.
ChannelMarkers ChannelMarkersFromJson(const rapidjson::Value& value) {
    // Anything but an array names its alternative; only the exceeded note is an object.
    if (!value.IsArray() && TypeMemberOf(value) == "MaximumMarkerResultsExceeded") {
        return MaximumMarkerResultsExceeded{};
    }
    std::vector<Marker> markers;
    ListFromJson(markers, &value, MarkerFromJson);
    return markers;
}

// The object check precedes the clear, so a value of the wrong kind leaves the old map intact,
// while a failure inside an entry leaves the map holding just the entries read before it. When two
// names give the same channel number, the later entry replaces the earlier one.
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

// Writes a result as SAX events into a document, which makes every object and array at its exact size: an object
// grown member by member takes room for sixteen members, which for an answer of many bubbles is most of its memory and
// of the time it takes to write.
class ResultWriter {
public:
    // Keeps a reference only, so the result must outlive the writer.
    explicit ResultWriter(const RenderResultData& result) : mResult(result) {}

    // Called by Document::Populate with the document itself as handler. The document keeps
    // finished values on a stack, and each End call pops as many as its count says, so every count
    // must equal the members or elements just written. Returning true makes Populate take the one
    // value left as its root.
    template <typename Handler>
    bool operator()(Handler& handler) const {
        handler.StartObject();
        Key(handler, "id");
        handler.Int64(static_cast<int64_t>(mResult.mId));
        Key(handler, "type");
        const std::string& type = RenderResultData::TypeId().GetName();
        handler.String(type.data(), static_cast<rapidjson::SizeType>(type.size()), true);
        Key(handler, "result");
        handler.StartObject();
        Key(handler, "protocolBubbles");
        WriteChannelMap(handler, mResult.mProtocolBubbles, [this, &handler](const std::vector<Bubble>& bubbles) {
            handler.StartArray();
            for (const Bubble& bubble : bubbles) {
                std::visit([this, &handler](const auto& alternative) { WriteBubble(handler, alternative); }, bubble);
            }
            handler.EndArray(static_cast<rapidjson::SizeType>(bubbles.size()));
        });
        Key(handler, "markers");
        WriteChannelMap(handler, mResult.mMarkers,
                        [this, &handler](const ChannelMarkers& markers) { WriteMarkers(handler, markers); });
        // Two members, "protocolBubbles" and "markers"; the outer object closes with three: "id",
        // "type" and "result".
        handler.EndObject(2);
        handler.EndObject(3);
        return true;
    }

private:
    // Member names are literals, referred to rather than copied.
    template <typename Handler, size_t N>
    static void Key(Handler& handler, const char (&name)[N]) {
        // N counts the terminating zero, so "id" has N = 3 and is passed with length 2.
        handler.Key(name, N - 1, false);
    }

    template <typename Handler>
    static void Text(Handler& handler, std::string_view text) {
        // The last argument asks for a copy into the document's allocator, so the JSON stays valid
        // after the result and its strings are gone.
        handler.String(text.data(), static_cast<rapidjson::SizeType>(text.size()), true);
    }

    // One member per entry, named by the channel index in decimal, in ascending order.
    template <typename Handler, typename Value, typename Write>
    static void WriteChannelMap(Handler& handler, const std::map<uint64_t, Value>& map, Write&& write) {
        handler.StartObject();
        // The map orders by number, so channel 2 comes before channel 10, although as text "10"
        // would sort first.
        for (const auto& [channel, value] : map) {
            const std::string name = std::to_string(channel);
            // Must be copied, since the name is destroyed at the end of each round.
            handler.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()), true);
            write(value);
        }
        handler.EndObject(static_cast<rapidjson::SizeType>(map.size()));
    }

    template <typename Handler>
    static void WritePixels(Handler& handler, const PixelInterval& interval) {
        handler.StartObject();
        Key(handler, "begin");
        handler.Int(interval.mBegin);
        Key(handler, "end");
        handler.Int(interval.mEnd);
        handler.EndObject(2);
    }

    // std::visit picks between the two WriteBubble overloads by the alternative held. The literal
    // lengths, 12 here and 11 in the other, are written by hand and must follow the text.
    template <typename Handler>
    void WriteBubble(Handler& handler, const SingleBubble& bubble) const {
        handler.StartObject();
        Key(handler, "type");
        handler.String("SingleBubble", 12, false);
        Key(handler, "frameId");
        // Written signed, whereas the ends of a frame id interval are written unsigned: the
        // largest id appears here as -1 and there as 18446744073709551615.
        handler.Int64(static_cast<int64_t>(bubble.mFrameId));
        Key(handler, "interval");
        WritePixels(handler, bubble.mInterval);
        Key(handler, "displayText");
        handler.StartArray();
        for (const std::string& text : bubble.mDisplayText) {
            Text(handler, text);
        }
        handler.EndArray(static_cast<rapidjson::SizeType>(bubble.mDisplayText.size()));
        handler.EndObject(4);
    }

    template <typename Handler>
    void WriteBubble(Handler& handler, const MultiBubble& bubble) const {
        handler.StartObject();
        Key(handler, "type");
        handler.String("MultiBubble", 11, false);
        Key(handler, "frameIdInterval");
        handler.StartObject();
        Key(handler, "begin");
        handler.Uint64(bubble.mFrameIdInterval.mBegin);
        Key(handler, "end");
        handler.Uint64(bubble.mFrameIdInterval.mEnd);
        handler.EndObject(2);
        Key(handler, "interval");
        WritePixels(handler, bubble.mInterval);
        handler.EndObject(3);
    }

    template <typename Handler>
    static void WriteMarkers(Handler& handler, const ChannelMarkers& markers) {
        // Decided before std::get, which throws when the variant holds the other alternative. The
        // note becomes an object and a list becomes an array, empty if there are no markers, and
        // that difference is what the reader goes by.
        if (std::holds_alternative<MaximumMarkerResultsExceeded>(markers)) {
            handler.StartObject();
            Key(handler, "type");
            handler.String("MaximumMarkerResultsExceeded", 28, false);
            handler.EndObject(1);
            return;
        }
        const auto& list = std::get<std::vector<Marker>>(markers);
        handler.StartArray();
        for (const Marker& marker : list) {
            handler.StartObject();
            Key(handler, "x");
            handler.Int(marker.mX);
            Key(handler, "markerType");
            // The name table lives as long as the process.
            const std::string_view name = EnumToString(marker.mMarkerType);
            handler.String(name.data(), static_cast<rapidjson::SizeType>(name.size()), false);
            handler.EndObject(2);
        }
        handler.EndArray(static_cast<rapidjson::SizeType>(list.size()));
    }

    const RenderResultData& mResult;
};

} // namespace

RenderResultData::RenderResultData() : Data(TypeId()) {}

// Counts a share per channel and the bubble texts; markers themselves and multi bubbles add
// nothing. With two marker channels and one bubble channel whose single bubble shows "A" and
// "0x41", the sum is 128 + 2 * 16 + 32 + (1 + 33) + (4 + 33) = 263. The cost grows with the number
// of texts, as each one is visited.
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

// Fills this object in place: id first, then bubbles, then markers. A throw partway keeps what was
// already read, so an object that failed to load holds a mixture of old and new.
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
    // The document builds in `allocator` and leaves its root there.
    rapidjson::Document document(&allocator);
    ResultWriter writer(*this);
    document.Populate(writer);
    rapidjson::Value value;
    // Takes the root by exchange, without a deep copy. Its memory belongs to the caller's
    // allocator, which the document's destructor leaves alone, so the returned value is usable
    // only while that allocator lives.
    value.Swap(document);
    return value;
}

} // namespace Tervan::Graph::LegacyAnalyzer
