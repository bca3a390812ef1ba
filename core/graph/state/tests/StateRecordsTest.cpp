/*
 * Checks how graph state records behave when several state bases are mixed into one class. Local
 * record classes reproduce the base combinations, and the two templates verify for each one that
 * there is a single State, that casts reach every base, and that Clone keeps the concrete class.
 * The other tests fill real records, clone them and edit the clone to see what is copied and what
 * stays shared, and follow shared_ptr ownership through weak_ptr watches. The last group covers
 * defaults, type ids, member-wise equality and the lookup tables between enumerators and their
 * names.
 */
#include "graph/engine/AcceptedApis.h"
#include "graph/engine/ApiConnection.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/pipes/PipeDescription.h"
#include "graph/engine/pipes/PipeEndpoint.h"
#include "graph/serialization/SerializationMode.h"
#include "graph/serialization/SerializationStatus.h"
#include "graph/state/AnalogState.h"
#include "graph/state/CloneStateRecord.h"
#include "graph/state/EnumeratorNames.h"
#include "graph/state/GraphState.h"
#include "graph/state/NodeCategory.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/state/NodeState.h"
#include "graph/state/StoreState.h"
#include "graph/state/SynchronousState.h"
#include "graph/state/ValueConfiguration.h"
#include "support/ChildProcess.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/time/GraphTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

using namespace Tervan::Graph;
using Tervan::GraphTime;
using Tervan::Redux::State;

// A state base of another subsystem, shaped like the ones node kinds mix in.
class ProgressLikeState : public virtual State {
public:
    TERVAN_DECLARE_TYPE_ID();
    // State is a virtual base, so only the constructor of the most derived class runs its
    // initializer. This one takes effect when a ProgressLikeState is built alone; inside
    // AnalogTriggerLikeState or DisaggregatorLikeState it is skipped and the outer class passes
    // its own id.
    ProgressLikeState() : State(TypeId()) {}
    // The type of *this here is the class whose body holds the override, which is how
    // CloneStateRecord learns what to copy. That is why each record class repeats the same line
    // instead of inheriting it.
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }

    uint64_t mLatest = 0;
};
TERVAN_DEFINE_TYPE_ID(ProgressLikeState, "Tests::ProgressLikeState")

// The combinations the node kinds use; the first base is the virtual one.
class AnalogStoreLikeState : public virtual AnalogState, public SynchronousState, public StoreState {
public:
    TERVAN_DECLARE_TYPE_ID();
    // Must name State directly although no base in the list is State: the most derived class
    // initializes the virtual base, and the ids passed by AnalogState, SynchronousState and
    // StoreState are ignored. GetTypeId therefore reports this class.
    AnalogStoreLikeState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }

    // Belongs to no base, so a copy made through one of the base classes would lose it. The clone
    // and ownership tests use it to tell a whole record from a part.
    std::string mOwn;
};
TERVAN_DEFINE_TYPE_ID(AnalogStoreLikeState, "Tests::AnalogStoreLikeState")

class DigitalStoreLikeState : public virtual SynchronousState, public StoreState {
public:
    TERVAN_DECLARE_TYPE_ID();
    DigitalStoreLikeState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(DigitalStoreLikeState, "Tests::DigitalStoreLikeState")

class AnalogTriggerLikeState : public virtual AnalogState,
                               public SynchronousState,
                               public NodeState,
                               public ProgressLikeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    // Four bases meet in one State here, the widest mix among these records, and the id given here
    // is the one that State ends up with.
    AnalogTriggerLikeState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(AnalogTriggerLikeState, "Tests::AnalogTriggerLikeState")

class FilterLikeState : public virtual SynchronousState, public NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    FilterLikeState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(FilterLikeState, "Tests::FilterLikeState")

class DisaggregatorLikeState : public virtual NodeState, public ProgressLikeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    DisaggregatorLikeState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(DisaggregatorLikeState, "Tests::DisaggregatorLikeState")

class ExporterLikeState : public virtual NodeState, public AnalogState {
public:
    TERVAN_DECLARE_TYPE_ID();
    ExporterLikeState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(ExporterLikeState, "Tests::ExporterLikeState")

class AnalyzerLikeState : public virtual NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    AnalyzerLikeState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }

    int64_t mOwn = 0;
};
TERVAN_DEFINE_TYPE_ID(AnalyzerLikeState, "Tests::AnalyzerLikeState")

// Has only one inherited Clone, so it compiles without its own: the mistake must not go unnoticed.
class ForgetfulState : public virtual NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    ForgetfulState() : State(TypeId()) {}

    // The data at stake: the inherited Clone is written for a base class, which knows nothing of
    // this member.
    int64_t mOwn = 0;
};
TERVAN_DEFINE_TYPE_ID(ForgetfulState, "Tests::ForgetfulState")

// Reached from the record's one State, each state base the record has is found, and leads back to that same State.
template <typename Record, typename Base>
void ExpectBaseLeadsToTheOneState(const Record& record) {
    // Starting from State rather than from the record matters, because the dynamic casts below
    // then have to find each base at run time, as code holding only a State pointer would.
    const State& state = record;
    if constexpr (std::is_base_of_v<Base, Record>) {
        // A null result would mean that the base cannot be reached from State, or that it occurs
        // more than once and the cast is ambiguous. The ASSERT leaves only this helper, so the
        // caller goes on to the next base.
        const auto* base = dynamic_cast<const Base*>(&state);
        ASSERT_NE(base, nullptr) << typeid(Base).name();
        // Comparing addresses after converting back up proves that the base shares the record's
        // State and does not carry a second one.
        EXPECT_EQ(static_cast<const State*>(base), &state) << typeid(Base).name();
    } else {
        // The opposite case: for FilterLikeState and StoreState, for example, the cast has to give
        // null, so a record never appears to have a part it lacks.
        EXPECT_EQ(dynamic_cast<const Base*>(&state), nullptr) << typeid(Base).name();
    }
}

// Runs the full set of checks on one default-built record class. A new combination of bases is
// covered by adding one call with its class to the test below.
template <typename Record>
void ExpectOneStateAndOwnClone() {
    // All instantiations report failures from the same source lines, so the trace adds the
    // record's type name to tell them apart.
    SCOPED_TRACE(Record::TypeId().GetName());
    const auto record = std::make_shared<Record>();
    // Converting to State compiles only when the record holds one State.
    const State& state = *record;
    EXPECT_EQ(state.GetTypeId(), Record::TypeId());

    ExpectBaseLeadsToTheOneState<Record, NodeState>(*record);
    ExpectBaseLeadsToTheOneState<Record, StoreState>(*record);
    ExpectBaseLeadsToTheOneState<Record, SynchronousState>(*record);
    ExpectBaseLeadsToTheOneState<Record, AnalogState>(*record);
    ExpectBaseLeadsToTheOneState<Record, ProgressLikeState>(*record);
    // The compile-time condition is needed because the static_cast to NodeState would not compile
    // for a record without that base. Where it applies, the run-time cast and the compile-time
    // conversion must agree on the address.
    if constexpr (std::is_base_of_v<NodeState, Record>) {
        EXPECT_EQ(dynamic_cast<const NodeState*>(&state), static_cast<const NodeState*>(record.get()));
    }

    // Called through State, so the virtual call has to pick the record's own override. The C++
    // type and the stored type id are then checked separately, since a copy could have one right
    // and the other wrong.
    const std::shared_ptr<State> clone = state.Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone.get(), &state);
    EXPECT_EQ(typeid(*clone), typeid(Record));
    EXPECT_EQ(clone->GetTypeId(), Record::TypeId());
}

TEST(StateRecordsTest, CombinedRecordsHoldOneStateAndCloneTheirOwnClass) {
    ExpectOneStateAndOwnClone<AnalogStoreLikeState>();
    ExpectOneStateAndOwnClone<DigitalStoreLikeState>();
    ExpectOneStateAndOwnClone<AnalogTriggerLikeState>();
    ExpectOneStateAndOwnClone<FilterLikeState>();
    ExpectOneStateAndOwnClone<DisaggregatorLikeState>();
    ExpectOneStateAndOwnClone<ExporterLikeState>();
    ExpectOneStateAndOwnClone<AnalyzerLikeState>();
}

// Three routes lead to the NodeState part: up from StoreState, and across from AnalogState and
// SynchronousState by a dynamic_cast that searches the whole object. Equal pointers mean that a
// node field written through one route is seen through the others.
TEST(StateRecordsTest, TheNodeStatePartIsTheSameThroughEveryPath) {
    AnalogStoreLikeState record;
    const NodeState* throughStore = static_cast<const StoreState*>(&record);
    const NodeState* acrossFromAnalog = dynamic_cast<const NodeState*>(static_cast<const AnalogState*>(&record));
    const NodeState* acrossFromSynchronous =
        dynamic_cast<const NodeState*>(static_cast<const SynchronousState*>(&record));
    EXPECT_EQ(throughStore, acrossFromAnalog);
    EXPECT_EQ(throughStore, acrossFromSynchronous);
}

// Gives members from each base, and the class's own one, values that differ from the defaults, so
// that a part left out of the copy shows up as a default value in the clone.
TEST(StateRecordsTest, CloneCopiesEveryPartAndIsIndependentOfTheSource) {
    AnalogStoreLikeState source;
    source.mName = "store";
    source.mExecutionState = NodeExecutionState::Stopped;
    // The last list is mAttachedIndexes, here {0}. It is a vector inside a map entry, and the
    // check at the end of the test uses it to show that the copy goes down to that level.
    source.mInputPorts["in"] = PortDescription{1, {"Tervan::Graph::AnalogChunk"}, {0}};
    source.mApisAccepted = AcceptedApis{{"Api"}, 2, {-1, 1}};
    source.mSerializationStatus = SerializationStatus{SerializationMode::Deserializing, 12.5};
    source.mDataInterval = {GraphTime(1.0), GraphTime(2.0)};
    source.mDiscardOlderThan = GraphTime(0.5);
    source.mSamplingConfiguration.mSampleRate = 1e6;
    source.mSamplingConfiguration.mSampleZeroTime = GraphTime(3.0);
    source.mValueConfiguration = {2.0, -1.0};
    source.mOwn = "own";

    // The cast gives null if Clone returned an object of a base class, and the ASSERT then stops
    // before the member checks dereference it.
    const auto clone = std::dynamic_pointer_cast<AnalogStoreLikeState>(source.Clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->mName, "store");
    EXPECT_EQ(clone->mExecutionState, NodeExecutionState::Stopped);
    EXPECT_EQ(clone->mInputPorts, source.mInputPorts);
    ASSERT_TRUE(clone->mApisAccepted.has_value());
    EXPECT_EQ(clone->mApisAccepted->mConnectedIndexes, (std::vector<int64_t>{-1, 1}));
    ASSERT_TRUE(clone->mSerializationStatus.has_value());
    EXPECT_EQ(clone->mSerializationStatus->mMode, SerializationMode::Deserializing);
    EXPECT_EQ(clone->mSerializationStatus->mPercentComplete, 12.5);
    EXPECT_EQ(clone->mDataInterval, source.mDataInterval);
    EXPECT_EQ(clone->mDiscardOlderThan, GraphTime(0.5));
    EXPECT_EQ(clone->mSamplingConfiguration, source.mSamplingConfiguration);
    EXPECT_EQ(clone->mValueConfiguration.mMultiplier, 2.0);
    EXPECT_EQ(clone->mValueConfiguration.mOffset, -1.0);
    EXPECT_EQ(clone->mOwn, "own");

    // From here on only the clone changes, and the expectations read the source. The edits reach
    // into a map entry, an optional and nested configuration structs, so storage shared at any of
    // those places would show: the source must keep {0} after the clone's indexes are cleared.
    clone->mName = "changed";
    clone->mInputPorts["in"].mAttachedIndexes.clear();
    clone->mApisAccepted.reset();
    clone->mSamplingConfiguration.mSampleRate = 5.0;
    clone->mValueConfiguration.mOffset = 7.0;
    clone->mOwn = "changed";
    EXPECT_EQ(source.mName, "store");
    EXPECT_EQ(source.mInputPorts["in"].mAttachedIndexes, (std::vector<uint64_t>{0}));
    EXPECT_TRUE(source.mApisAccepted.has_value());
    EXPECT_EQ(source.mSamplingConfiguration.mSampleRate, 1e6);
    EXPECT_EQ(source.mValueConfiguration.mOffset, -1.0);
    EXPECT_EQ(source.mOwn, "own");
}

// ForgetfulState compiles, so its missing override can only be noticed when Clone runs. The call
// is expected to end the process, hence the child process, which keeps the test runner alive.
TEST(StateRecordsTest, ARecordThatInheritsCloneInsteadOfOverridingItEndsTheProcess) {
    const auto result = TestSupport::RunInChildProcess([] {
        const ForgetfulState record;
        static_cast<const State&>(record).Clone();
    });
    // Accepts a nonzero exit code as well as an end without a normal exit, since how an assert
    // stops a process may differ. The message check below then makes sure that it stopped for this
    // reason and not another.
    EXPECT_FALSE(result.mExited && result.mExitCode == 0);
    EXPECT_NE(result.mOutput.find("Assert: state record class does not override Clone"), std::string::npos)
        << result.mOutput;
}

// Follows one record through three kinds of pointer: NodeState, State and the concrete class. Each
// must hold a share in the whole object, not just in its part.
TEST(StateRecordsTest, NodeStatePartSharesOwnershipOfTheWholeRecord) {
    auto record = std::make_shared<AnalogStoreLikeState>();
    record->mOwn = "kept";
    // Taken before the move, because record no longer holds the object afterwards. The weak watch
    // sees when the object dies without keeping it alive.
    const NodeState* expectedPart = record.get();
    const std::weak_ptr<AnalogStoreLikeState> watch = record;

    // Moving the pointer in leaves part as the only owner. If record kept a share, the last
    // expectation of this test could not hold.
    std::shared_ptr<NodeState> part = NodeStatePart(std::move(record));
    EXPECT_EQ(part.get(), expectedPart);
    EXPECT_EQ(part->GetTypeId(), AnalogStoreLikeState::TypeId());

    // What a store keeps, and finds the node kind's record through again.
    std::shared_ptr<State> asState = part;
    // After this asState is the only owner, so the record survives only if the conversion to State
    // shared the ownership.
    part.reset();
    ASSERT_FALSE(watch.expired());
    // Has to be a dynamic cast, since C++ does not allow a static downcast from a virtual base
    // such as State.
    auto again = std::dynamic_pointer_cast<AnalogStoreLikeState>(asState);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->mOwn, "kept");
    EXPECT_EQ(again, watch.lock());

    // Owners are dropped one at a time: again still holds the record here, and its reset two lines
    // on must destroy it.
    asState.reset();
    EXPECT_FALSE(watch.expired());
    again.reset();
    EXPECT_TRUE(watch.expired());
}

// Pins the values a node has before anything is set. The API and serialization members start as
// absent optionals, which is different from present but empty ones, while the port maps exist and
// are empty.
TEST(StateRecordsTest, NewNodeStateHoldsTheDefaults) {
    const NodeState state;
    EXPECT_EQ(state.GetTypeId(), NodeState::TypeId());
    EXPECT_EQ(state.mName, "unnamed");
    EXPECT_EQ(state.mCategory, NodeCategory::Node);
    EXPECT_EQ(state.mMemoryBytes, 0u);
    EXPECT_EQ(state.mExecutionState, NodeExecutionState::Invalid);
    EXPECT_EQ(state.mExecutionPriority, 0u);
    EXPECT_FALSE(state.mApiProvided.has_value());
    EXPECT_FALSE(state.mApisAccepted.has_value());
    EXPECT_TRUE(state.mInputPorts.empty());
    EXPECT_TRUE(state.mOutputPorts.empty());
    EXPECT_FALSE(state.mSerializationStatus.has_value());
}

TEST(StateRecordsTest, NewStateBasesHoldZeroValues) {
    const StoreState store;
    EXPECT_EQ(store.mDataInterval.mBegin, GraphTime());
    EXPECT_EQ(store.mDataInterval.mEnd, GraphTime());
    EXPECT_EQ(store.mDiscardOlderThan, GraphTime());
    EXPECT_EQ(store.mName, "unnamed");

    const SynchronousState synchronous;
    EXPECT_EQ(synchronous.mSamplingConfiguration.mSampleRate, 0.0);
    EXPECT_EQ(synchronous.mSamplingConfiguration.mSampleZeroTime, GraphTime());

    // The multiplier starts at 0.0 just like the offset, not at a neutral 1.0.
    const AnalogState analog;
    EXPECT_EQ(analog.mValueConfiguration.mMultiplier, 0.0);
    EXPECT_EQ(analog.mValueConfiguration.mOffset, 0.0);
}

TEST(StateRecordsTest, EachClassCarriesItsOwnTypeIdWhenBuiltAlone) {
    // The makers return State pointers so that one loop can handle unrelated classes. The text
    // spells out each type name, so a changed name fails here even if both ids still agree with
    // each other.
    struct Case {
        std::function<std::shared_ptr<State>()> make;
        Tervan::TypeId typeId;
        std::string_view text;
    };
    const std::vector<Case> cases{
        {[] { return std::make_shared<NodeState>(); }, NodeState::TypeId(), "Tervan::Graph::NodeState"},
        {[] { return std::make_shared<StoreState>(); }, StoreState::TypeId(), "Tervan::Graph::StoreState"},
        {[] { return std::make_shared<GraphState>(); }, GraphState::TypeId(), "Tervan::Graph::GraphState"},
        {[] { return std::make_shared<AnalogState>(); }, AnalogState::TypeId(), "Tervan::Graph::AnalogState"},
        {[] { return std::make_shared<SynchronousState>(); }, SynchronousState::TypeId(),
         "Tervan::Graph::SynchronousState"},
    };
    for (const auto& c : cases) {
        const auto state = c.make();
        EXPECT_EQ(c.typeId.GetName(), c.text);
        // Built alone, each class is itself the most derived one, so its own State initializer
        // runs. This is the counterpart of the combined records, where that initializer is
        // skipped.
        EXPECT_EQ(state->GetTypeId(), c.typeId) << c.text;
        const auto clone = state->Clone();
        EXPECT_EQ(typeid(*clone), typeid(*state)) << c.text;
        EXPECT_EQ(clone->GetTypeId(), c.typeId) << c.text;
    }
}

TEST(StateRecordsTest, NewGraphStateIsEmptyWithNodeStateDefaults) {
    const GraphState graph;
    EXPECT_TRUE(graph.mNodes.empty());
    EXPECT_TRUE(graph.mPipes.empty());
    EXPECT_TRUE(graph.mApiConnections.empty());
    EXPECT_TRUE(graph.mPlugins.empty());
    EXPECT_EQ(graph.mName, "unnamed");
    EXPECT_EQ(graph.mCategory, NodeCategory::Node);
    EXPECT_EQ(graph.mExecutionState, NodeExecutionState::Invalid);
    EXPECT_NE(dynamic_cast<const NodeState*>(static_cast<const State*>(&graph)), nullptr);
}

// Separates two levels of copying: the maps and the plugin list become the clone's own, while the
// node entries still point to the same NodeState objects. Changing a node in place through one
// graph would therefore be visible in the other; replacing an entry would not.
TEST(StateRecordsTest, GraphStateCloneCopiesItsMapsButSharesTheNodeStates) {
    GraphState source;
    source.mCategory = NodeCategory::Graph;
    const auto first = std::make_shared<NodeState>();
    const auto second = std::make_shared<AnalyzerLikeState>();
    source.mNodes[1] = first;
    source.mNodes[2] = NodeStatePart(second);
    // Pipe 10 runs from port "out" of node 1 to port "in" of node 2, both at index 0. Connection
    // 20 below links the same two nodes, with 0 as its mToApiIndex.
    source.mPipes[10] = PipeDescription{{1, "out", 0}, {2, "in", 0}};
    source.mApiConnections[20] = ApiConnection{1, 2, 0};
    source.mPlugins = {"Tervan::Graph::AnalogStore"};

    const auto clone = std::dynamic_pointer_cast<GraphState>(source.Clone());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->mCategory, NodeCategory::Graph);
    ASSERT_EQ(clone->mNodes.size(), 2u);
    EXPECT_EQ(clone->mNodes.at(1), first);
    // Compares addresses: the clone's entry must be the NodeState part of second itself, not a
    // copy of it.
    EXPECT_EQ(clone->mNodes.at(2).get(), static_cast<const NodeState*>(second.get()));
    EXPECT_EQ(clone->mPipes, source.mPipes);
    EXPECT_EQ(clone->mApiConnections, source.mApiConnections);
    EXPECT_EQ(clone->mPlugins, source.mPlugins);

    // Erasing node 1 and adding node 3 leaves the clone with two entries, as many as the source.
    // The size check alone would thus pass even for a shared map; the lookups of 1 and 3 on the
    // source are what tell them apart.
    clone->mNodes.erase(1);
    clone->mNodes[3] = std::make_shared<NodeState>();
    clone->mPipes.clear();
    clone->mApiConnections[20].mToApiIndex = 5;
    clone->mPlugins.clear();
    EXPECT_EQ(source.mNodes.size(), 2u);
    EXPECT_EQ(source.mNodes.at(1), first);
    EXPECT_EQ(source.mNodes.count(3), 0u);
    EXPECT_EQ(source.mPipes.size(), 1u);
    EXPECT_EQ(source.mApiConnections.at(20).mToApiIndex, 0u);
    EXPECT_EQ(source.mPlugins.size(), 1u);
}

TEST(StateRecordsTest, NodeStatesLiveAsLongAsAGraphStateRefersToThem) {
    std::weak_ptr<const NodeState> watch;
    std::shared_ptr<State> clone;
    {
        GraphState source;
        auto node = std::make_shared<AnalyzerLikeState>();
        // Set before the node is moved into the graph, since the local pointer is empty after
        // that.
        watch = node;
        source.mNodes[7] = NodeStatePart(std::move(node));
        // The clone outlives the block, while source and the local pointer end with it. The node
        // then lives only through the clone's map entry, and releasing the clone must release the
        // node.
        clone = source.Clone();
    }
    EXPECT_FALSE(watch.expired());
    clone.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(StateRecordsTest, RecordsAreEqualOnlyWhenEveryMemberIs) {
    const PipeEndpoint endpoint{4, "out", 1};
    const PipeDescription pipe{endpoint, {5, "in", 0}};
    const PortDescription port{3, {"A", "B"}, {0, 2}};
    const ApiConnection connection{1, 2, 3};

    // The extra parentheses are required: the preprocessor would otherwise split the braced values
    // at their commas and pass too many macro arguments.
    EXPECT_EQ(endpoint, (PipeEndpoint{4, "out", 1}));
    EXPECT_EQ(pipe, (PipeDescription{{4, "out", 1}, {5, "in", 0}}));
    EXPECT_EQ(port, (PortDescription{3, {"A", "B"}, {0, 2}}));
    EXPECT_EQ(connection, (ApiConnection{1, 2, 3}));

    // Each entry departs from {4, "out", 1} in a single field, so an equality that forgot that
    // field would fail on it. "Out" shows that port names are compared with regard to case.
    const std::vector<PipeEndpoint> otherEndpoints{{5, "out", 1}, {4, "Out", 1}, {4, "out", 2}, {4, "", 1}};
    for (const auto& other : otherEndpoints) {
        EXPECT_NE(endpoint, other) << other.mNodeId << " " << other.mPortName << " " << other.mPortIndex;
    }
    // Only the index of the input end differs.
    EXPECT_NE(pipe, (PipeDescription{{4, "out", 1}, {5, "in", 1}}));
    // The same two endpoints in swapped order: a pipe has a direction, so this is a different one.
    EXPECT_NE(pipe, (PipeDescription{{5, "in", 0}, {4, "out", 1}}));
    // Both lists are compared in order, so {"B", "A"} and {2, 0} count as different although they
    // hold the same elements. Shorter lists must differ too.
    const std::vector<PortDescription> otherPorts{{4, {"A", "B"}, {0, 2}},
                                                  {3, {"B", "A"}, {0, 2}},
                                                  {3, {"A", "B"}, {2, 0}},
                                                  {3, {"A"}, {0, 2}},
                                                  {3, {"A", "B"}, {}}};
    for (const auto& other : otherPorts) {
        EXPECT_NE(port, other);
    }
    // The first three entries change one field each. The last swaps nodes 1 and 2, which must not
    // be equal because a connection runs from one node to the other.
    const std::vector<ApiConnection> otherConnections{{0, 2, 3}, {1, 0, 3}, {1, 2, 0}, {2, 1, 3}};
    for (const auto& other : otherConnections) {
        EXPECT_NE(connection, other) << other.mFromNodeId << other.mToNodeId << other.mToApiIndex;
    }
}

// Fixes the widths at compile time. The INT64_MIN case further down depends on the 8 bytes of
// NodeCategory: cut to 4 bytes, that value would become 0.
static_assert(sizeof(NodeExecutionState) == 8 && sizeof(NodeCategory) == 8 && sizeof(SerializationMode) == 4);

// Looks up each pair in both directions, then compares the counts. The count catches a name that
// is in the table but not in the expected list, which the loop alone would miss.
template <typename Enum>
void ExpectNamesBothWays(const std::vector<std::pair<Enum, std::string_view>>& expected) {
    for (const auto& [value, name] : expected) {
        EXPECT_EQ(FindEnumeratorName(value), std::optional<std::string_view>(name)) << name;
        EXPECT_EQ(FindEnumeratorValue<Enum>(name), std::optional<Enum>(value)) << name;
    }
    EXPECT_EQ(EnumeratorNames<Enum>::kNames.size(), expected.size());
}

TEST(StateRecordsTest, EnumeratorsAreFoundByNameAndNamesByValue) {
    ExpectNamesBothWays<NodeExecutionState>({{NodeExecutionState::Invalid, "Invalid"},
                                             {NodeExecutionState::Stopped, "Stopped"},
                                             {NodeExecutionState::Executing, "Executing"}});
    ExpectNamesBothWays<NodeCategory>({{NodeCategory::Graph, "Graph"},
                                       {NodeCategory::Node, "Node"},
                                       {NodeCategory::Store, "Store"},
                                       {NodeCategory::Algorithm, "Algorithm"}});
    ExpectNamesBothWays<SerializationMode>({{SerializationMode::Serializing, "Serializing"},
                                            {SerializationMode::SerializationComplete, "SerializationComplete"},
                                            {SerializationMode::Deserializing, "Deserializing"},
                                            {SerializationMode::DeserializationComplete, "DeserializationComplete"}});
    // The name lookups would still pass if enumerators were renumbered, so the number of the last
    // one is pinned for each enum.
    EXPECT_EQ(static_cast<int64_t>(NodeExecutionState::Executing), 2);
    EXPECT_EQ(static_cast<int64_t>(NodeCategory::Algorithm), 3);
    EXPECT_EQ(static_cast<int32_t>(SerializationMode::DeserializationComplete), 3);
}

TEST(StateRecordsTest, ValuesWithoutANameAndUnknownNamesAreNotFound) {
    // 3 is one past Executing, and 4 below is one past DeserializationComplete. The negative
    // values matter for a lookup that uses the value as an index: it must check the lower bound as
    // well.
    EXPECT_FALSE(FindEnumeratorName(static_cast<NodeExecutionState>(3)).has_value());
    EXPECT_FALSE(FindEnumeratorName(static_cast<NodeExecutionState>(-1)).has_value());
    EXPECT_FALSE(FindEnumeratorName(static_cast<NodeCategory>(INT64_MIN)).has_value());
    EXPECT_FALSE(FindEnumeratorName(static_cast<SerializationMode>(4)).has_value());

    // Only an exact match counts: other case, a trailing space and a shortened name all fail. The
    // last entry gives its length of 6 explicitly, because a string_view built from the bare
    // literal would stop at the null character and become "Graph", which is a valid name.
    const std::vector<std::string_view> unknown{"graph", "GRAPH", "Graph ", "", "Grap", std::string_view("Graph\0", 6)};
    for (const auto name : unknown) {
        EXPECT_FALSE(FindEnumeratorValue<NodeCategory>(name).has_value()) << name;
    }
    // "Node" is a name in NodeCategory, so this shows that each enum is searched in its own table
    // only.
    EXPECT_FALSE(FindEnumeratorValue<NodeExecutionState>("Node").has_value());
}

} // namespace
