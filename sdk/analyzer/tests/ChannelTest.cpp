#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "AnalyzerTestSupport.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer/channels/BitState.h"
#include "analyzer/channels/Channel.h"

namespace {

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
    EXPECT_NE(channel, Channel(1, 2, static_cast<ChannelDataType>(0)));
}

TEST(ChannelTest, OrdersByDeviceThenIndexThenSignedDataType) {
    struct Case {
        Channel mLess;
        Channel mGreater;
    };
    const Case cases[] = {
        {Channel(0, 5, ChannelDataType::Digital), Channel(1, 0, ChannelDataType::Digital)},
        {Channel(0, 1, ChannelDataType::Digital), Channel(0, 2, static_cast<ChannelDataType>(0))},
        {Channel(0, 1, static_cast<ChannelDataType>(-1)), Channel(0, 1, ChannelDataType::Digital)},
        // Unsigned fields: the largest values sort last.
        {Channel(kAllDevices - 1, kAllIndices, ChannelDataType::Digital), Channel::Unset()},
        {Channel(7, kAllIndices - 1, ChannelDataType::Digital), Channel(7, kAllIndices, ChannelDataType::Digital)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.mLess < c.mGreater);
        EXPECT_FALSE(c.mGreater < c.mLess);
        EXPECT_FALSE(c.mLess < c.mLess);
    }
}

TEST(ChannelTest, UnsetChannelDiffersFromEveryRealChannel) {
    EXPECT_NE(Channel::Unset(), Channel());
    EXPECT_NE(Channel::Unset(), Channel(kAllDevices, 0, ChannelDataType::Digital));
    EXPECT_NE(Channel::Unset(), Channel(0, kAllIndices, ChannelDataType::Digital));
}

TEST(BitStateTest, ToggleGivesHighForEveryStateButHigh) {
    EXPECT_EQ(ToggleBitState(BitState::Low), BitState::High);
    EXPECT_EQ(ToggleBitState(BitState::High), BitState::Low);
    EXPECT_EQ(ToggleBitState(static_cast<BitState>(7)), BitState::High);
}

// A channel iterator that answers with fixed, recognisable values and counts the calls it gets.
class ScriptedChannelData : public ChannelData {
public:
    U32 Advance(U32 sampleCount) override { return Record(sampleCount + 1); }
    U32 AdvanceToAbsPosition(U64 sample) override { return Record(static_cast<U32>(sample + 2)); }
    void AdvanceToNextEdge() override { Record(0); }
    bool DoMoreTransitionsExistInCurrentData() override { return Record(1) != 0; }
    BitState GetBitState() override { return Record(0) == 0 ? BitState::High : BitState::Low; }
    U64 GetMinimumPulseWidthSoFar() override { return Record(0); }
    U64 GetSampleNumber() override { return Record(0) + 12345678901ull; }
    U64 GetSampleOfNextEdge() override { return Record(0) + 98765432109ull; }
    void TrackMinimumPulseWidth() override { Record(0); }
    bool WouldAdvancingCauseTransition(U32 sampleCount) override { return Record(sampleCount) > 3; }
    bool WouldAdvancingToAbsPositionCauseTransition(U64 sample) override { return Record(0) + sample > 3; }

    int mCalls = 0;

private:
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
    EXPECT_FALSE(wrapper.WouldAdvancingCauseTransition(3));
    EXPECT_TRUE(wrapper.WouldAdvancingToAbsPositionCauseTransition(4));
    EXPECT_EQ(data.mCalls, 12);
}

TEST(AnalyzerChannelDataTest, CopiesShareTheWrappedDataAndAreDestroyedIndependently) {
    ScriptedChannelData data;
    auto original = std::make_unique<AnalyzerChannelData>(&data);
    AnalyzerChannelData copy(*original);
    AnalyzerChannelData assigned(nullptr);
    assigned = *original;
    assigned = assigned;
    original.reset();
    EXPECT_EQ(copy.GetSampleNumber(), 12345678901ull);
    EXPECT_EQ(assigned.GetSampleNumber(), 12345678901ull);
}

// The host's channel iterator contract, on the fake the analyzer tests use.
TEST(FakeChannelDataTest, FollowsTheChannelDataContract) {
    AnalyzerTestSupport::FakeChannelData data(BitState::Low, {10, 20, 30}, 25);
    EXPECT_EQ(data.GetBitState(), BitState::Low);
    EXPECT_EQ(data.GetSampleOfNextEdge(), 10u);
    EXPECT_TRUE(data.WouldAdvancingCauseTransition(10));
    EXPECT_FALSE(data.WouldAdvancingCauseTransition(9));
    EXPECT_EQ(data.Advance(15), 1u);
    EXPECT_EQ(data.GetBitState(), BitState::High);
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
    data.AdvanceToNextEdge();
    EXPECT_EQ(data.GetSampleNumber(), 25u);
    data.MakeAvailableUpTo(40);
    EXPECT_TRUE(data.DoMoreTransitionsExistInCurrentData());
    EXPECT_EQ(data.Advance(100), 1u);
    EXPECT_EQ(data.GetSampleNumber(), 40u);
    EXPECT_EQ(data.GetMinimumPulseWidthSoFar(), 0u);
}

} // namespace
