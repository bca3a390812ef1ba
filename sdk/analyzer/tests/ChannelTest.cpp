/*
 * Checks channel identity and ordering, the toggling of levels, and how AnalyzerChannelData
 * answers calls. Without a window the wrapper forwards to the wrapped object. With one it answers
 * from the transitions already found, as long as the change counter matches and those transitions
 * settle the question. ScriptedChannelData gives recognisable answers and counts its calls, which
 * shows who answered. The last test holds FakeChannelData to the behaviour the analyzer tests rely
 * on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "AnalyzerTestSupport.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer/channels/BitState.h"
#include "analyzer/channels/Channel.h"
#include "analyzer/detail/ChannelDataWindow.h"

namespace {

// Together with the largest index below, this is the device id that Channel::Unset() carries.
constexpr U64 kAllDevices = std::numeric_limits<U64>::max();
constexpr U32 kAllIndices = std::numeric_limits<U32>::max();

TEST(ChannelTest, DefaultChannelIsDigitalChannelZeroOfDeviceZero) {
    EXPECT_EQ(Channel(), Channel(0, 0, ChannelDataType::Digital));
    EXPECT_EQ(Channel::Unset(), Channel(kAllDevices, kAllIndices, ChannelDataType::Digital));
}

TEST(ChannelTest, EqualityComparesEveryField) {
    const Channel channel(1, 2, ChannelDataType::Digital);
    EXPECT_EQ(channel, Channel(1, 2, ChannelDataType::Digital));
    EXPECT_NE(channel, Channel(0, 2, ChannelDataType::Digital));
    EXPECT_NE(channel, Channel(1, 3, ChannelDataType::Digital));
    // Data type 0 differs from Digital, so equality has to look at the type as well as the two
    // numbers.
    EXPECT_NE(channel, Channel(1, 2, static_cast<ChannelDataType>(0)));
}

TEST(ChannelTest, OrdersByDeviceThenIndexThenSignedDataType) {
    struct Case {
        Channel mLess;
        Channel mGreater;
    };
    // Each early row makes a later field point the other way: device 0 with index 5 still sorts
    // before device 1 with index 0. The row with type -1 fails if the type is compared as
    // unsigned, since -1 would then be the largest value.
    const Case cases[] = {
        {Channel(0, 5, ChannelDataType::Digital), Channel(1, 0, ChannelDataType::Digital)},
        {Channel(0, 1, ChannelDataType::Digital), Channel(0, 2, static_cast<ChannelDataType>(0))},
        {Channel(0, 1, static_cast<ChannelDataType>(-1)), Channel(0, 1, ChannelDataType::Digital)},
        // Unsigned fields: the largest values sort last.
        {Channel(kAllDevices - 1, kAllIndices, ChannelDataType::Digital), Channel::Unset()},
        {Channel(7, kAllIndices - 1, ChannelDataType::Digital), Channel(7, kAllIndices, ChannelDataType::Digital)},
    };
    for (const Case& c : cases) {
        // Checks both directions and an element against itself, as ordered containers need a
        // strict ordering.
        EXPECT_TRUE(c.mLess < c.mGreater);
        EXPECT_FALSE(c.mGreater < c.mLess);
        EXPECT_FALSE(c.mLess < c.mLess);
    }
}

TEST(ChannelTest, UnsetChannelDiffersFromEveryRealChannel) {
    EXPECT_NE(Channel::Unset(), Channel());
    // One extreme field is not enough: a channel counts as unset when device and index both hold
    // their largest value.
    EXPECT_NE(Channel::Unset(), Channel(kAllDevices, 0, ChannelDataType::Digital));
    EXPECT_NE(Channel::Unset(), Channel(0, kAllIndices, ChannelDataType::Digital));
}

TEST(BitStateTest, ToggleGivesHighForEveryStateButHigh) {
    EXPECT_EQ(ToggleBitState(BitState::Low), BitState::High);
    EXPECT_EQ(ToggleBitState(BitState::High), BitState::Low);
    // Toggling does not undo itself for other values: 7 becomes High, and a second toggle gives
    // Low.
    EXPECT_EQ(ToggleBitState(static_cast<BitState>(7)), BitState::High);
}

// A channel iterator that answers with fixed, recognisable values and counts the calls it gets.
class ScriptedChannelData : public ChannelData {
public:
    // Adds 1, while the absolute move below adds 2, so a wrapper that mixed up the two calls would
    // give a wrong number.
    U32 Advance(U32 sampleCount) override { return Record(sampleCount + 1); }
    U32 AdvanceToAbsPosition(U64 sample) override { return Record(static_cast<U32>(sample + 2)); }
    void AdvanceToNextEdge() override { Record(0); }
    bool DoMoreTransitionsExistInCurrentData() override { return Record(1) != 0; }
    BitState GetBitState() override { return Record(0) == 0 ? BitState::High : BitState::Low; }
    U64 GetMinimumPulseWidthSoFar() override { return Record(0); }
    // Larger than 32 bits can hold, so a result narrowed on its way through the wrapper would
    // show.
    U64 GetSampleNumber() override { return Record(0) + 12345678901ull; }
    U64 GetSampleOfNextEdge() override { return Record(0) + 98765432109ull; }
    void TrackMinimumPulseWidth() override { Record(0); }
    bool WouldAdvancingCauseTransition(U32 sampleCount) override { return Record(sampleCount) > 3; }
    bool WouldAdvancingToAbsPositionCauseTransition(U64 sample) override { return Record(0) + sample > 3; }

    int mCalls = 0;

private:
    // Counts the call and hands the value back, so each override can answer and be counted in one
    // expression.
    U32 Record(U32 value) {
        ++mCalls;
        return value;
    }
};

TEST(AnalyzerChannelDataTest, ForwardsEveryCallAndItsResultUnchanged) {
    ScriptedChannelData data;
    AnalyzerChannelData wrapper(&data);
    EXPECT_EQ(wrapper.Advance(9), 10u);
    EXPECT_EQ(wrapper.AdvanceToAbsPosition(40), 42u);
    wrapper.AdvanceToNextEdge();
    EXPECT_TRUE(wrapper.DoMoreTransitionsExistInCurrentData());
    EXPECT_EQ(wrapper.GetBitState(), BitState::High);
    EXPECT_EQ(wrapper.GetMinimumPulseWidthSoFar(), 0u);
    EXPECT_EQ(wrapper.GetSampleNumber(), 12345678901ull);
    EXPECT_EQ(wrapper.GetSampleOfNextEdge(), 98765432109ull);
    wrapper.TrackMinimumPulseWidth();
    EXPECT_TRUE(wrapper.WouldAdvancingCauseTransition(4));
    // The script answers whether the count exceeds 3, so 3 and 4 lie on either side of its
    // boundary and show that the argument arrives unchanged.
    EXPECT_FALSE(wrapper.WouldAdvancingCauseTransition(3));
    EXPECT_TRUE(wrapper.WouldAdvancingToAbsPositionCauseTransition(4));
    // Twelve calls were made above and twelve must arrive: none is answered by the wrapper,
    // repeated or dropped.
    EXPECT_EQ(data.mCalls, 12);
}

TEST(AnalyzerChannelDataTest, CopiesShareTheWrappedDataAndAreDestroyedIndependently) {
    ScriptedChannelData data;
    auto original = std::make_unique<AnalyzerChannelData>(&data);
    AnalyzerChannelData copy(*original);
    // Wrapping null is fine here because nothing is called on it before the assignment gives it
    // real data.
    AnalyzerChannelData assigned(nullptr);
    assigned = *original;
    assigned = assigned;
    original.reset();
    EXPECT_EQ(copy.GetSampleNumber(), 12345678901ull);
    EXPECT_EQ(assigned.GetSampleNumber(), 12345678901ull);
}

// A wrapped object with a window: transitions found at 10 and 20 of data that ends at 30, the position at 5 (Low).
struct WindowedChannel {
    WindowedChannel() {
        window.mChanges = &changes;
        // Equal to the counter's starting value of 7, which marks the window as current. Raising
        // the counter makes it stale.
        window.mChangesSeen = 7;
        window.mPosition = 5;
        window.mNextEdge = edges;
        // One past the last transition, so it points at the trailing 0, which is not a transition.
        window.mEdgesEnd = edges + 2;
        window.mEndSample = 30;
        // Position 5 lies before this end, so the level can be answered from the window.
        window.mMovedWithEnd = 30;
    }

    ScriptedChannelData data;
    // The window holds pointers into this object, so it must not be copied; the atomic member
    // already rules that out.
    std::atomic<uint64_t> changes{7};
    // The transitions found and the 0 after them.
    int64_t edges[3] = {10, 20, 0};
    AnalyzerDetail::ChannelDataWindow window;
    // Declared last because it takes the addresses of the data and the window, which have to be
    // constructed first.
    AnalyzerChannelData wrapper{&data, &window};
};

TEST(AnalyzerChannelDataTest, AnswersFromAWindowOnlyWhatItsTransitionsSettleWhileTheDataIsCurrent) {
    struct Case {
        const char* name;
        std::function<void(WindowedChannel&)> setUp;
        std::function<U64(AnalyzerChannelData&)> call;
        // The answer, and where the position and level are afterwards; forwarded calls get the scripted answer and
        // move nothing.
        U64 result;
        // Needed beside the result because both sources can give the same answer: crossing 5
        // samples is 1 from the window and also 1 from the script.
        bool forwarded;
        U64 position;
        BitState level;
    };
    const auto none = [](WindowedChannel&) {};
    // The counter becomes 8 while the window has seen 7, so questions about transitions go to the
    // object again.
    const auto dataChanged = [](WindowedChannel& channel) { ++channel.changes; };
    // Leaves 20 as the sole transition still ahead.
    const auto lastFound = [](WindowedChannel& channel) { channel.window.mNextEdge = channel.edges + 1; };
    // The next transition equals the end: nothing is known about what lies ahead.
    const auto noneFound = [](WindowedChannel& channel) { channel.window.mNextEdge = channel.edges + 2; };
    const auto nextEdge = [](AnalyzerChannelData& wrapper) { return wrapper.GetSampleOfNextEdge(); };
    const auto advance = [](U32 samples) {
        return [samples](AnalyzerChannelData& wrapper) -> U64 { return wrapper.Advance(samples); };
    };
    const auto advanceTo = [](U64 sample) {
        return [sample](AnalyzerChannelData& wrapper) -> U64 { return wrapper.AdvanceToAbsPosition(sample); };
    };
    const auto toNextEdge = [](AnalyzerChannelData& wrapper) -> U64 {
        wrapper.AdvanceToNextEdge();
        return 0;
    };
    const auto moreTransitions = [](AnalyzerChannelData& wrapper) -> U64 {
        return wrapper.DoMoreTransitionsExistInCurrentData() ? 1 : 0;
    };
    const auto wouldCross = [](U32 samples) {
        return
            [samples](AnalyzerChannelData& wrapper) -> U64 { return wrapper.WouldAdvancingCauseTransition(samples); };
    };
    // From position 5 a move is answered while its target lies before the last transition found.
    // Advancing 5 lands on 10, crosses one transition and turns the level High. Advancing 15 lands
    // on 20, the last one known, so it is forwarded; the script returns 15 + 1 = 16 and the
    // position stays at 5. With 20 as the sole one left, advancing 14 reaches 19 and is still
    // answered.
    const std::vector<Case> cases = {
        {"next edge", none, nextEdge, 10, false, 5, BitState::Low},
        {"advance short of it", none, advance(4), 0, false, 9, BitState::Low},
        {"advance onto it", none, advance(5), 1, false, 10, BitState::High},
        {"advance onto the one after", none, advance(15), 16, true, 5, BitState::Low},
        {"advance to a sample passed", none, advanceTo(3), 0, false, 5, BitState::Low},
        {"advance to a sample between them", none, advanceTo(19), 1, false, 19, BitState::High},
        {"advance to a sample beyond both", none, advanceTo(1000), 1002, true, 5, BitState::Low},
        {"to the next edge", none, toNextEdge, 0, false, 10, BitState::High},
        {"more transitions", none, moreTransitions, 1, false, 5, BitState::Low},
        {"would cross", none, wouldCross(5), 1, false, 5, BitState::Low},
        {"would not cross", none, wouldCross(4), 0, false, 5, BitState::Low},
        {"next edge after the data changed", dataChanged, nextEdge, 98765432109ull, true, 5, BitState::Low},
        {"advance after the data changed", dataChanged, advance(1), 2, true, 5, BitState::Low},
        {"to the next edge after the data changed", dataChanged, toNextEdge, 0, true, 5, BitState::Low},
        {"more transitions after the data changed", dataChanged, moreTransitions, 1, true, 5, BitState::Low},
        {"would cross after the data changed", dataChanged, wouldCross(5), 1, true, 5, BitState::Low},
        {"advance short of the last one found", lastFound, advance(14), 0, false, 19, BitState::Low},
        {"advance across the last one found", lastFound, advance(15), 16, true, 5, BitState::Low},
        {"next edge with none found", noneFound, nextEdge, 98765432109ull, true, 5, BitState::Low},
        {"advance with none found", noneFound, advance(1), 2, true, 5, BitState::Low},
        {"to the next edge with none found", noneFound, toNextEdge, 0, true, 5, BitState::Low},
    };
    for (const Case& c : cases) {
        // Built anew for each case, since calls move the position and the setups alter the window.
        WindowedChannel channel;
        c.setUp(channel);
        EXPECT_EQ(c.call(channel.wrapper), c.result) << c.name;
        EXPECT_EQ(channel.data.mCalls, c.forwarded ? 1 : 0) << c.name;
        // Position and level come from the window, never from the object.
        EXPECT_EQ(channel.wrapper.GetSampleNumber(), c.position) << c.name;
        EXPECT_EQ(channel.wrapper.GetBitState(), c.level) << c.name;
        // Counted again after reading position and level, so a forwarded read would show as an
        // extra call.
        EXPECT_EQ(channel.data.mCalls, c.forwarded ? 1 : 0) << c.name;
    }
}

// At or past the end the last move saw the store may hold the position by now: the level is asked of the host.
TEST(AnalyzerChannelDataTest, AsksTheHostForTheLevelAtOrPastTheEndTheLastMoveSaw) {
    WindowedChannel channel;
    channel.window.mLevel = BitState::Low;
    // Set equal to the position, which is the boundary case. The script answers High while the
    // window holds Low, so the result tells who was asked.
    channel.window.mMovedWithEnd = 5;
    EXPECT_EQ(channel.wrapper.GetBitState(), BitState::High);
    EXPECT_EQ(channel.data.mCalls, 1);
    // A move keeps the data the transitions were found in, and so its end: the window answers again.
    EXPECT_EQ(channel.wrapper.Advance(0), 0u);
    EXPECT_EQ(channel.wrapper.GetBitState(), BitState::Low);
    EXPECT_EQ(channel.data.mCalls, 1);
}

// The host's channel iterator contract, on the fake the analyzer tests use.
TEST(FakeChannelDataTest, FollowsTheChannelDataContract) {
    // The transition at 30 lies beyond the available end of 25 and must stay hidden until more
    // data arrives.
    AnalyzerTestSupport::FakeChannelData data(BitState::Low, {10, 20, 30}, 25);
    EXPECT_EQ(data.GetBitState(), BitState::Low);
    EXPECT_EQ(data.GetSampleOfNextEdge(), 10u);
    // An advance that lands exactly on the transition counts as crossing it: 0 + 10 reaches 10,
    // and 9 falls short.
    EXPECT_TRUE(data.WouldAdvancingCauseTransition(10));
    EXPECT_FALSE(data.WouldAdvancingCauseTransition(9));
    EXPECT_EQ(data.Advance(15), 1u);
    EXPECT_EQ(data.GetBitState(), BitState::High);
    // Moving to the current sample or to an earlier one crosses nothing and leaves the position at
    // 15.
    EXPECT_EQ(data.AdvanceToAbsPosition(15), 0u);
    EXPECT_EQ(data.AdvanceToAbsPosition(3), 0u);
    EXPECT_EQ(data.GetSampleNumber(), 15u);
    data.AdvanceToNextEdge();
    EXPECT_EQ(data.GetSampleNumber(), 20u);
    EXPECT_EQ(data.GetBitState(), BitState::Low);
    // The transition at 30 is beyond the available data: the edge search stops at its end.
    EXPECT_FALSE(data.DoMoreTransitionsExistInCurrentData());
    data.AdvanceToNextEdge();
    EXPECT_EQ(data.GetSampleNumber(), 25u);
    // Already at the end of the data, so a further search stays where it is.
    data.AdvanceToNextEdge();
    EXPECT_EQ(data.GetSampleNumber(), 25u);
    data.MakeAvailableUpTo(40);
    EXPECT_TRUE(data.DoMoreTransitionsExistInCurrentData());
    // The move is cut off at the new end: from 25 it reaches 40 instead of 125 and passes the one
    // transition at 30.
    EXPECT_EQ(data.Advance(100), 1u);
    EXPECT_EQ(data.GetSampleNumber(), 40u);
    EXPECT_EQ(data.GetMinimumPulseWidthSoFar(), 0u);
}

} // namespace
