// Hands over new results from a frame's text, on the thread that builds the frame rows rather than on its analysis
// thread: its first results hold ten frames (second data word 1); the table text of frame 3, the first time it is
// asked for, puts four frames (second data word 2) into new results and hands those over. The first results stay alive,
// so that a host reading them on after letting go of them would show it in its rows rather than crash. Its loop waits
// until it is stopped.
#include "MinimalAnalyzer.h"

namespace {

class Swapping;

class SwappingResults : public TestPlugins::EdgeResults {
public:
    explicit SwappingResults(Swapping& owner) : EdgeResults("W"), mOwner(owner) {}
    void BuildFrameTableText(U64 frameIndex, DisplayBase displayBase) override;

private:
    Swapping& mOwner;
};

// Frames 0 to count - 1 of 10 samples each, numbered in the first data word, `level` in the second.
void AddFrames(AnalyzerResults& results, U64 count, U64 level) {
    for (U64 index = 0; index < count; ++index) {
        Frame frame;
        frame.mStartingSampleInclusive = static_cast<S64>(10 * index);
        frame.mEndingSampleInclusive = static_cast<S64>(10 * index + 9);
        frame.mData1 = index;
        frame.mData2 = level;
        frame.mType = 0;
        frame.mFlags = 0;
        results.AddFrame(frame);
    }
}

class Swapping : public TestPlugins::MinimalAnalyzer {
public:
    const char* GetAnalyzerName() const override { return "Swapping Results"; }

    void SetupResults() override {
        mFirst = std::make_unique<SwappingResults>(*this);
        AddFrames(*mFirst, 10, 1);
        SetAnalyzerResults(mFirst.get());
    }

    void RunAnalysis() override {
        for (;;) {
            CheckIfThreadShouldExit();
            TestPlugins::Idle();
        }
    }

    void Swap() {
        if (mSecond != nullptr) {
            return;
        }
        mSecond = std::make_unique<TestPlugins::EdgeResults>("S");
        AddFrames(*mSecond, 4, 2);
        SetAnalyzerResults(mSecond.get());
    }

private:
    std::unique_ptr<SwappingResults> mFirst;
    std::unique_ptr<TestPlugins::EdgeResults> mSecond;
};

void SwappingResults::BuildFrameTableText(U64 frameIndex, DisplayBase displayBase) {
    EdgeResults::BuildFrameTableText(frameIndex, displayBase);
    if (frameIndex == 3) {
        mOwner.Swap();
    }
}

} // namespace

const char* GetAnalyzerName() {
    return "Swapping Results";
}

Analyzer* CreateAnalyzer() {
    return TestPlugins::Create<Swapping>();
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
