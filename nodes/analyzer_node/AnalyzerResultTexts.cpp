/*
 * Turns one analyzer frame into text by calling the plug-in's text functions and copying out what
 * they leave in the results object. Each getter clears the strings, has the plug-in build them,
 * then reads them back, so the results object is shared scratch state and two such calls on it
 * must not overlap. The row builder runs the frame table getter once per display base and adds the
 * frame's place in time, giving a JSON object.
 */
#include "analyzer_node/AnalyzerResultTexts.h"

#include "analyzer/results/AnalyzerResults.h"
#include "analyzer_node/detail/PluginText.h"
#include "tervan_base/json/JsonHelpers.h"

#include <array>
#include <utility>

namespace Tervan::Graph::AnalyzerResultTexts {

std::string GetFrameTableText(AnalyzerResults& results, U64 index, DisplayBase base) {
    results.ClearTabularText();
    results.BuildFrameTableText(index, base);
    const char** texts = nullptr;
    U32 count = 0;
    results.GetSearchData(&texts, &count);
    std::string joined;
    // A null array gives an empty text whatever the count says. Strings "a" and "b" become "a\nb",
    // with no newline at the end.
    for (U32 i = 0; texts != nullptr && i < count; ++i) {
        if (i > 0) {
            joined.push_back('\n');
        }
        joined.append(PluginText::ValidUtf8(texts[i]));
    }
    return joined;
}

std::vector<std::string> GetBubbleTexts(AnalyzerResults& results, U64 index, Channel& channel, DisplayBase base) {
    results.ClearResultStrings();
    results.BuildBubbleText(index, channel, base);
    const char** texts = nullptr;
    U32 count = 0;
    results.GetResultStrings(&texts, &count);
    std::vector<std::string> copies;
    copies.reserve(texts == nullptr ? 0 : count);
    for (U32 i = 0; texts != nullptr && i < count; ++i) {
        copies.push_back(PluginText::ValidUtf8(texts[i]));
    }
    return copies;
}

rapidjson::Value MakeFrameRow(AnalyzerResults& results,
                              U64 index,
                              const Frame& frame,
                              const SampleTimeBase& timeBase,
                              const std::string& analyzerId,
                              rapidjson::Value::AllocatorType& allocator,
                              std::optional<TextFailure>& failure,
                              const CallMaker& makeCall) {
    static constexpr std::array<std::pair<const char*, DisplayBase>, kFrameRowCalls> kColumns{{
        {"value.Ascii", DisplayBase::Ascii},
        {"value.AsciiHex", DisplayBase::AsciiHex},
        {"value.Binary", DisplayBase::Binary},
        {"value.Decimal", DisplayBase::Decimal},
        {"value.Hexadecimal", DisplayBase::Hexadecimal},
    }};
    const GraphTime begin = timeBase.SampleToTime(frame.mStartingSampleInclusive);
    // The span's length from the samples directly: the same as the difference of the two times, without its rounding.
    const double rate = timeBase.GetSamplingConfiguration().mSampleRate;
    // A rate of zero gives a width of 0 instead of a division by zero. Samples 100 to 149 at a
    // rate of 1000 give 49 / 1000 = 0.049, and a frame of a single sample has width 0.
    const double width =
        rate == 0.0 ? 0.0 : static_cast<double>(frame.mEndingSampleInclusive - frame.mStartingSampleInclusive) / rate;
    const auto text = [&allocator](const std::string& value) {
        return rapidjson::Value(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
    };
    rapidjson::Value row(rapidjson::kObjectType);
    row.AddMember("id", text(std::to_string(index)), allocator);
    row.AddMember("leftEdgeSec", rapidjson::Value(begin.ToSeconds()), allocator);
    row.AddMember("widthSec", rapidjson::Value(width), allocator);
    row.AddMember("analyzerId", text(analyzerId), allocator);
    for (const auto& [key, base] : kColumns) {
        std::string column;
        // The call writes to this iteration's locals by reference, so makeCall must be done with
        // it on returning; if it never runs it, the column stays empty.
        const auto call = [&, base = base] {
            column = TextsOrNone(index, failure, [&] { return GetFrameTableText(results, index, base); });
        };
        if (makeCall) {
            makeCall(call);
        } else {
            call();
        }
        // The key is only referenced, which the static literals allow; the text is copied into the
        // allocator because column dies with this iteration.
        row.AddMember(rapidjson::StringRef(key), text(column), allocator);
    }
    return row;
}

size_t FrameRowBytes(const rapidjson::Value& row) {
    return JsonTextBytes(row);
}

} // namespace Tervan::Graph::AnalyzerResultTexts
