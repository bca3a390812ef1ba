/*
 * Checks how simulated channels record their signal, one descriptor at a time and in groups of up
 * to 128. Advance moves a descriptor's current sample, and Transition records that sample and
 * flips the bit state. ClearTransitions ends a block: it drops the recorded samples and makes the
 * present sample and state the start of the next block. The tests look at this record through
 * GetData. A copied descriptor has data of its own, whereas copies of a group share one list.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorData.h"
#include "analyzer/simulation/SimulationChannelDescriptorGroup.h"
#include "support/LockedStdoutCapture.h"

namespace {

// The reference is to the descriptor's live data, so later calls on the descriptor show through it
// without fetching it again.
const SimulationChannelDescriptorData& DataOf(SimulationChannelDescriptor& descriptor) {
    return *static_cast<const SimulationChannelDescriptorData*>(descriptor.GetData());
}

TEST(SimulationChannelDescriptorTest, StartsLowAtSampleZeroAtTheInitialRate) {
    SimulationChannelDescriptor descriptor;
    const SimulationChannelDescriptorData& data = DataOf(descriptor);
    EXPECT_EQ(descriptor.GetChannel(), Channel(0, 0, ChannelDataType::Digital));
    EXPECT_EQ(descriptor.GetSampleRate(), SimulationChannelDescriptorData::initial_sample_rate);
    // Pins the number itself, since the check above would still pass if the constant changed.
    EXPECT_EQ(descriptor.GetSampleRate(), 100000u);
    EXPECT_EQ(descriptor.GetInitialBitState(), BitState::Low);
    EXPECT_EQ(descriptor.GetCurrentBitState(), BitState::Low);
    EXPECT_EQ(descriptor.GetCurrentSampleNumber(), 0u);
    EXPECT_TRUE(data.mTransitions.empty());
    EXPECT_EQ(data.mBlockStartBitState, BitState::Low);
    EXPECT_EQ(data.mBlockStartSampleNumber, 0u);
}

TEST(SimulationChannelDescriptorTest, TransitionsRecordTheCurrentSampleAndToggle) {
    SimulationChannelDescriptor descriptor;
    descriptor.Transition();
    EXPECT_EQ(descriptor.GetCurrentBitState(), BitState::High);
    descriptor.Advance(10);
    descriptor.Transition();
    EXPECT_EQ(descriptor.GetCurrentBitState(), BitState::Low);
    // The state is already Low, so this records nothing. The transitions are at 0 (to High), 10
    // (to Low) and 10 + 5 = 15 (to High).
    descriptor.TransitionIfNeeded(BitState::Low);
    descriptor.Advance(5);
    descriptor.TransitionIfNeeded(BitState::High);
    EXPECT_EQ(DataOf(descriptor).mTransitions, (std::vector<U64>{0, 10, 15}));
    EXPECT_EQ(descriptor.GetCurrentSampleNumber(), 15u);
}

TEST(SimulationChannelDescriptorTest, ClearingStartsTheNextBlockWhereTheLastEnded) {
    SimulationChannelDescriptor descriptor;
    descriptor.Advance(5);
    descriptor.Transition();
    descriptor.Advance(5);
    // The block ends at sample 10 with the state High since sample 5, and those two values become
    // the next block's start.
    static_cast<SimulationChannelDescriptorData*>(descriptor.GetData())->ClearTransitions();
    const SimulationChannelDescriptorData& data = DataOf(descriptor);
    EXPECT_TRUE(data.mTransitions.empty());
    EXPECT_EQ(data.mBlockStartBitState, BitState::High);
    EXPECT_EQ(data.mBlockStartSampleNumber, 10u);
    descriptor.Advance(3);
    descriptor.Transition();
    // Sample numbers run on across blocks: the transition is recorded at 10 + 3 = 13, not at 3
    // from the block's start.
    EXPECT_EQ(data.mTransitions, std::vector<U64>{13});
}

TEST(SimulationChannelDescriptorTest, InitialStateRestartsAtSampleZeroKeepingTheBlockStart) {
    SimulationChannelDescriptor descriptor;
    descriptor.Advance(8);
    descriptor.Transition();
    static_cast<SimulationChannelDescriptorData*>(descriptor.GetData())->ClearTransitions();
    descriptor.Advance(2);
    descriptor.Transition();
    // Until here the descriptor is at sample 10, Low again, with one transition recorded in its
    // second block. The call discards that progress.
    descriptor.SetInitialBitState(BitState::High);
    const SimulationChannelDescriptorData& data = DataOf(descriptor);
    EXPECT_EQ(descriptor.GetInitialBitState(), BitState::High);
    EXPECT_EQ(descriptor.GetCurrentBitState(), BitState::High);
    EXPECT_EQ(data.mBlockStartBitState, BitState::High);
    EXPECT_EQ(descriptor.GetCurrentSampleNumber(), 0u);
    EXPECT_TRUE(data.mTransitions.empty());
    // The block's start sample is the one position that is not reset: it stays at 8, where
    // ClearTransitions was called, although the current sample is back at 0.
    EXPECT_EQ(data.mBlockStartSampleNumber, 8u);
}

// A descriptor in the middle of its second block, with every field away from its initial value.
std::unique_ptr<SimulationChannelDescriptor> BusyDescriptor() {
    auto descriptor = std::make_unique<SimulationChannelDescriptor>();
    Channel channel(0, 3, ChannelDataType::Digital);
    descriptor->SetChannel(channel);
    descriptor->SetSampleRate(1000000);
    // This must come before the first Advance, because it puts the current sample back to 0 and
    // drops recorded transitions.
    descriptor->SetInitialBitState(BitState::High);
    descriptor->Advance(4);
    descriptor->Transition();
    // The first block ends at sample 4, Low after one flip from High. The second then flips to
    // High at 4 + 3 = 7 and goes on to sample 9, so its transitions are just {7}.
    static_cast<SimulationChannelDescriptorData*>(descriptor->GetData())->ClearTransitions();
    descriptor->Advance(3);
    descriptor->Transition();
    descriptor->Advance(2);
    return descriptor;
}

void ExpectSameDescriptor(SimulationChannelDescriptor& copy, SimulationChannelDescriptor& original) {
    // Separate data objects come first: if both descriptors pointed at one object, the field
    // comparisons below would pass without proving a copy.
    EXPECT_NE(copy.GetData(), original.GetData());
    const SimulationChannelDescriptorData& a = DataOf(copy);
    const SimulationChannelDescriptorData& b = DataOf(original);
    EXPECT_EQ(a.mChannel, b.mChannel);
    EXPECT_EQ(a.mSampleRate, b.mSampleRate);
    EXPECT_EQ(a.mInitialBitState, b.mInitialBitState);
    EXPECT_EQ(a.mCurrentBitState, b.mCurrentBitState);
    EXPECT_EQ(a.mBlockStartBitState, b.mBlockStartBitState);
    EXPECT_EQ(a.mCurrentSampleNumber, b.mCurrentSampleNumber);
    EXPECT_EQ(a.mBlockStartSampleNumber, b.mBlockStartSampleNumber);
    EXPECT_EQ(a.mTransitions, b.mTransitions);
}

TEST(SimulationChannelDescriptorTest, CopiesAreWholeAndIndependent) {
    auto original = BusyDescriptor();
    SimulationChannelDescriptor copy(*original);
    ExpectSameDescriptor(copy, *original);
    EXPECT_EQ(copy.GetSampleRate(), 1000000u);
    EXPECT_EQ(copy.GetChannel(), Channel(0, 3, ChannelDataType::Digital));

    SimulationChannelDescriptor assigned;
    assigned = *original;
    ExpectSameDescriptor(assigned, *original);

    // Would add sample 9 to any list shared with the original. Destroying the original next shows
    // that the copies do not depend on its lifetime either.
    original->Transition();
    original.reset();
    EXPECT_EQ(DataOf(copy).mTransitions, std::vector<U64>{7});
    // The same check between the two copies: this flip adds 9 to copy's list, and assigned must
    // still hold {7}.
    copy.Transition();
    EXPECT_EQ(DataOf(assigned).mTransitions, std::vector<U64>{7});
}

TEST(SimulationChannelDescriptorTest, SelfAssignmentChangesNothing) {
    auto descriptor = BusyDescriptor();
    // Assigning through a reference avoids the warning some compilers give for a plain
    // self-assignment.
    SimulationChannelDescriptor& alias = *descriptor;
    *descriptor = alias;
    EXPECT_EQ(DataOf(*descriptor).mTransitions, std::vector<U64>{7});
    EXPECT_EQ(descriptor->GetSampleRate(), 1000000u);
    // The data type has an assignment of its own, so it is tested directly as well as through the
    // descriptor.
    SimulationChannelDescriptorData data = DataOf(*descriptor);
    SimulationChannelDescriptorData& dataAlias = data;
    data = dataAlias;
    EXPECT_EQ(data.mTransitions, std::vector<U64>{7});
    // 4 + 3 + 2 samples, as BusyDescriptor advanced them.
    EXPECT_EQ(data.mCurrentSampleNumber, 9u);
}

TEST(SimulationChannelDescriptorGroupTest, AddsDescriptorsInPlaceWithStablePointers) {
    SimulationChannelDescriptorGroup group;
    // Taken before the first Add, so the later comparison shows that filling the group never moves
    // its storage. Pointers returned by Add rely on that.
    SimulationChannelDescriptor* const array = group.GetArray();
    EXPECT_EQ(group.GetCount(), 0u);
    std::vector<SimulationChannelDescriptor*> added;
    for (U32 i = 0; i < SimulationChannelDescriptorGroup::kCapacity; ++i) {
        Channel channel(0, i, ChannelDataType::Digital);
        // Index, rate and state vary with i, so a descriptor in the wrong slot or overwritten by a
        // later Add would show.
        added.push_back(group.Add(channel, 1000 + i, i % 2 == 0 ? BitState::Low : BitState::High));
        // Stops the test at a null pointer, since the loop below dereferences every one of them.
        ASSERT_NE(added.back(), nullptr);
    }
    EXPECT_EQ(group.GetArray(), array);
    EXPECT_EQ(group.GetCount(), 128u);
    for (U32 i = 0; i < added.size(); ++i) {
        EXPECT_EQ(added[i], array + i);
        EXPECT_EQ(added[i]->GetChannel().mChannelIndex, i);
        EXPECT_EQ(added[i]->GetSampleRate(), 1000 + i);
        EXPECT_EQ(added[i]->GetCurrentBitState(), i % 2 == 0 ? BitState::Low : BitState::High);
    }
}

TEST(SimulationChannelDescriptorGroupTest, RefusesDescriptorsBeyondItsRoomWithADiagnostic) {
    SimulationChannelDescriptorGroup group;
    for (U32 i = 0; i < SimulationChannelDescriptorGroup::kCapacity; ++i) {
        Channel channel(0, i, ChannelDataType::Digital);
        group.Add(channel, 1000, BitState::Low);
    }
    SimulationChannelDescriptor* const first = group.GetArray();
    // Starts only once the group is full, so the captured output is that of the refused Add alone.
    TestSupport::LockedStdoutCapture capture;
    // Index 200 differs from the count of 128, so the message has to name the channel refused and
    // not the number of descriptors held.
    Channel extra(0, 200, ChannelDataType::Digital);
    // A full group returns null, so a caller that cannot be sure of room must check before using
    // the result.
    EXPECT_EQ(group.Add(extra, 1000, BitState::Low), nullptr);
    EXPECT_EQ(group.GetCount(), 128u);
    EXPECT_EQ(group.GetArray(), first);
    const auto lines = capture.LinesStartingWith("A simulation channel group holds at most 128 descriptors");
    ASSERT_EQ(lines.size(), 1u) << capture.Text();
    EXPECT_NE(lines[0].find("channel 200"), std::string::npos);
    EXPECT_NE(lines[0].find("SimulationChannelDescriptorGroup.cpp"), std::string::npos);
}

TEST(SimulationChannelDescriptorGroupTest, AdvanceAllMovesEveryDescriptor) {
    SimulationChannelDescriptorGroup group;
    Channel a(0, 0, ChannelDataType::Digital);
    Channel b(0, 1, ChannelDataType::Digital);
    // This descriptor starts 3 samples ahead. AdvanceAll moves each one by 7 from where it stands,
    // giving 10 and 7, and does not bring them to a common sample.
    group.Add(a, 1000, BitState::Low)->Advance(3);
    group.Add(b, 1000, BitState::High);
    group.AdvanceAll(7);
    EXPECT_EQ(group.GetArray()[0].GetCurrentSampleNumber(), 10u);
    EXPECT_EQ(group.GetArray()[1].GetCurrentSampleNumber(), 7u);
}

TEST(SimulationChannelDescriptorGroupTest, CopiesShareTheListAndEachMayBeDestroyed) {
    auto original = std::make_unique<SimulationChannelDescriptorGroup>();
    Channel channel(0, 0, ChannelDataType::Digital);
    SimulationChannelDescriptor* descriptor = original->Add(channel, 1000, BitState::Low);
    SimulationChannelDescriptorGroup copy(*original);
    SimulationChannelDescriptorGroup assigned;
    assigned = *original;
    // The list must outlive the group that created it for as long as a copy remains, and the
    // descriptor must keep its address.
    original.reset();
    EXPECT_EQ(copy.GetArray(), descriptor);
    // Added through one copy and counted through the other: 1 + 1 = 2. The channel is the same as
    // before, so a repeated channel gets a second descriptor and does not replace the first.
    copy.Add(channel, 2000, BitState::High);
    EXPECT_EQ(assigned.GetCount(), 2u);
}

} // namespace
