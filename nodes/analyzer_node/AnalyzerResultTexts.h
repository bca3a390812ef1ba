#pragma once

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"
#include "analyzer/results/DisplayBase.h"
#include "analyzer/results/Frame.h"
#include "analyzer_node/SampleTimeBase.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class AnalyzerResults;

// The texts a plug-in's results give for a frame, as valid UTF-8, and the frame rows built from them.
namespace Tervan::Graph::AnalyzerResultTexts {

// An exception out of a plug-in's text function: the frame whose texts were asked for, and the exception's what()
// (none when it threw something other than a std::exception).
struct TextFailure {
    U64 mFrame = 0;
    std::optional<std::string> mWhat;
};

// Makes one call of a plug-in's text function: runs `call`, or throws instead (which ends what was making the texts).
using CallMaker = std::function<void(const std::function<void()>&)>;

// The texts `get` makes for frame `index`; when it throws, none (the empty value) instead, and the first such failure
// is kept in `failure`. A plug-in is user code: a text function that throws costs only its frame's texts, so that the
// rows and render answers built around them still leave.
template <typename Get>
auto TextsOrNone(U64 index, std::optional<TextFailure>& failure, Get&& get) -> decltype(get()) {
    try {
        return get();
    } catch (const std::exception& error) {
        if (!failure) {
            failure = TextFailure{index, std::string(error.what())};
        }
    } catch (...) {
        if (!failure) {
            failure = TextFailure{index, std::nullopt};
        }
    }
    return {};
}

// The frame's table texts in `base`, joined with "\n" (no trailing one); the empty text when there are none.
std::string GetFrameTableText(AnalyzerResults& results, U64 index, DisplayBase base);

// The frame's bubble texts on `channel` in `base`, in the plug-in's order.
std::vector<std::string> GetBubbleTexts(AnalyzerResults& results, U64 index, Channel& channel, DisplayBase base);

// The calls of the table text function a frame row makes: one per display base.
inline constexpr int kFrameRowCalls = 5;

// One row of the frame table: {"id": the index as decimal text, "leftEdgeSec", "widthSec", "analyzerId",
// "value.Ascii", "value.AsciiHex", "value.Binary", "value.Decimal", "value.Hexadecimal"}, built with `allocator`. A
// column whose table text function throws is the empty text (what it added before it threw is dropped); the first
// failure is kept in `failure`. Each call of the table text function is made through `makeCall`, when given; what it
// throws ends the row there.
rapidjson::Value MakeFrameRow(AnalyzerResults& results,
                              U64 index,
                              const Frame& frame,
                              const SampleTimeBase& timeBase,
                              const std::string& analyzerId,
                              rapidjson::Value::AllocatorType& allocator,
                              std::optional<TextFailure>& failure,
                              const CallMaker& makeCall = {});

// The bytes `row` (a row of MakeFrameRow) takes as the JSON text the server writes.
size_t FrameRowBytes(const rapidjson::Value& row);

} // namespace Tervan::Graph::AnalyzerResultTexts
