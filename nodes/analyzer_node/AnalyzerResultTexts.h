#pragma once

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"
#include "analyzer/results/DisplayBase.h"
#include "analyzer/results/Frame.h"
#include "analyzer_node/SampleTimeBase.h"

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <vector>

class AnalyzerResults;

// The texts a plug-in's results give for a frame, as valid UTF-8, and the frame rows built from them.
namespace Tervan::Graph::AnalyzerResultTexts {

// The frame's table texts in `base`, joined with "\n" (no trailing one); the empty text when there are none.
std::string GetFrameTableText(AnalyzerResults& results, U64 index, DisplayBase base);

// The frame's bubble texts on `channel` in `base`, in the plug-in's order.
std::vector<std::string> GetBubbleTexts(AnalyzerResults& results, U64 index, Channel& channel, DisplayBase base);

// One row of the frame table: {"id": the index as decimal text, "leftEdgeSec", "widthSec", "analyzerId",
// "value.Ascii", "value.AsciiHex", "value.Binary", "value.Decimal", "value.Hexadecimal"}, built with `allocator`.
rapidjson::Value MakeFrameRow(AnalyzerResults& results,
                              U64 index,
                              const Frame& frame,
                              const SampleTimeBase& timeBase,
                              const std::string& analyzerId,
                              rapidjson::Value::AllocatorType& allocator);

// The bytes `row` (a row of MakeFrameRow) takes as the JSON text the server writes.
size_t FrameRowBytes(const rapidjson::Value& row);

} // namespace Tervan::Graph::AnalyzerResultTexts
