// Results whose text functions throw for some frames: ten frames of 10 samples each, made before its worker starts.
// Frames 0, 3, 6 and 9 have the Edge Counter's texts; the texts of frames 1, 4 and 7 throw a std::runtime_error that
// names the frame, and those of frames 2, 5 and 8 throw an int. Both text functions add a text before they throw. Its
// loop returns at once.
#include "MinimalAnalyzer.h"

#include <stdexcept>
#include <string>

namespace {

constexpr U64 kFrames = 10;

void ThrowFor(U64 frameIndex, const char* what) {
    if (frameIndex % 3 == 1) {
        throw std::runtime_error(std::string(what) + " of frame " + std::to_string(frameIndex) + " failed on purpose");
    }
    if (frameIndex % 3 == 2) {
        throw static_cast<int>(frameIndex);
    }
}

class ThrowingTextResults : public TestPlugins::EdgeResults {
public:
    ThrowingTextResults() : EdgeResults("T") {}

    void BuildBubbleText(U64 frameIndex, Channel& channel, DisplayBase displayBase) override {
        EdgeResults::BuildBubbleText(frameIndex, channel, displayBase);
        ThrowFor(frameIndex, "bubble text");
    }

    void BuildFrameTableText(U64 frameIndex, DisplayBase displayBase) override {
        EdgeResults::BuildFrameTableText(frameIndex, displayBase);
        ThrowFor(frameIndex, "table text");
    }
};

class ThrowingTexts : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Throwing Texts"; }

    void SetupResults() override {
        auto results = std::make_unique<ThrowingTextResults>();
        results->AddChannelBubblesWillAppearOn(mSettings.mInput);
        for (U64 index = 0; index < kFrames; ++index) {
            Frame frame;
            frame.mStartingSampleInclusive = static_cast<S64>(10 * index);
            frame.mEndingSampleInclusive = static_cast<S64>(10 * index + 9);
            frame.mData1 = index;
            frame.mData2 = 1;
            frame.mType = 0;
            frame.mFlags = 0;
            results->AddFrame(frame);
        }
        SetAnalyzerResults(results.get());
        mThrowingResults = std::move(results);
    }

private:
    std::unique_ptr<ThrowingTextResults> mThrowingResults;
};

} // namespace

const char* GetAnalyzerName() {
    return "Throwing Texts";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<ThrowingTexts>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
