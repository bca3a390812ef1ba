#pragma once

// Shared by the analyzer host node's suites that read render answers.

#include "analyzer_node/records/RenderResultData.h"

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace AnalyzerNodeTestSupport {

// The frames each bubble covers, in order: a single bubble's frame, a multi-bubble's range.
inline std::vector<uint64_t> FramesIn(const std::vector<Tervan::Graph::LegacyAnalyzer::Bubble>& bubbles) {
    using namespace Tervan::Graph::LegacyAnalyzer;
    std::vector<uint64_t> frames;
    for (const Bubble& bubble : bubbles) {
        if (const auto* single = std::get_if<SingleBubble>(&bubble)) {
            frames.push_back(single->mFrameId);
        } else {
            const auto& range = std::get<MultiBubble>(bubble).mFrameIdInterval;
            for (uint64_t frame = range.mBegin; frame <= range.mEnd; ++frame) {
                frames.push_back(frame);
            }
        }
    }
    return frames;
}

// The frames each bubble names, in order: a single bubble's frame twice, a multi-bubble's lowest and highest index.
inline std::vector<std::pair<uint64_t, uint64_t>> FramesNamed(
    const std::vector<Tervan::Graph::LegacyAnalyzer::Bubble>& bubbles) {
    using namespace Tervan::Graph::LegacyAnalyzer;
    std::vector<std::pair<uint64_t, uint64_t>> named;
    for (const Bubble& bubble : bubbles) {
        if (const auto* single = std::get_if<SingleBubble>(&bubble)) {
            named.emplace_back(single->mFrameId, single->mFrameId);
        } else {
            const auto& range = std::get<MultiBubble>(bubble).mFrameIdInterval;
            named.emplace_back(range.mBegin, range.mEnd);
        }
    }
    return named;
}

} // namespace AnalyzerNodeTestSupport
