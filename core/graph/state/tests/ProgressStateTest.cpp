/*
 * Checks the progress part of a node's state, a sorted map from port to graph time. The tests
 * clone it alone and inside combined state classes through the State interface, let the
 * UpdateGraphTime action replace the map, then write it as a JSON array and read it back. Small
 * local classes stand for node kinds: they join several bases by multiple inheritance over one
 * shared State. Maps are compared entry by entry, written JSON as compact text, so the order of
 * members and elements counts there.
 */
#include "support/JsonTestSupport.h"
#include "graph/state/AnalogState.h"
#include "graph/state/CloneStateRecord.h"
#include "graph/state/DigitalState.h"
#include "graph/state/DigitalStateJson.h"
#include "graph/state/NodeState.h"
#include "graph/engine/Port.h"
#include "graph/state/ProgressState.h"
#include "graph/state/ProgressStateJson.h"
#include "graph/state/StateJson.h"
#include "graph/state/SynchronousState.h"
#include "graph/actions/signal/UpdateGraphTime.h"
#include "support/ChildProcess.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace {

using TestSupport::RuntimeErrorMessage;
using TestSupport::Parse;
using TestSupport::Compact;

using namespace Tervan::Graph;
using Tervan::GraphTime;
using Tervan::Graph::ProgressActions::UpdateGraphTime;
using Tervan::Redux::State;

using ProgressMap = std::map<Port, GraphTime>;

// Both parts keep their own sign: Time(-5, -0.5) is written later as -5.0 whole milliseconds and
// -0.5 fractional ones.
GraphTime Time(int64_t milliseconds, double fraction) {
    return GraphTime::FromParts({milliseconds, fraction});
}

// Starts from an empty object, so the text shows nothing but what the progress writer added. The
// text is returned as a string, which outlives the local document and its allocator.
std::string Written(const ProgressState& state) {
    rapidjson::Document document(rapidjson::kObjectType);
    ProgressStateToJson(document, state, document.GetAllocator());
    return Compact(document);
}

// Walks both maps in step, which pairs equal ports because each map is sorted by Port. The size
// check has to come first: only `a` is tested against its end, so a shorter `expected` would be
// read past its end.
void ExpectSameProgress(const ProgressMap& actual, const ProgressMap& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (auto a = actual.begin(), e = expected.begin(); a != actual.end(); ++a, ++e) {
        EXPECT_EQ(a->first, e->first);
        EXPECT_TRUE(a->second == e->second) << a->first.name << " " << a->first.index;
    }
}

// ---- The records

TEST(ProgressStateTest, RecordsCarryTheirTypeIds) {
    EXPECT_EQ(ProgressState::TypeId().GetName(), "Tervan::Graph::ProgressState");
    EXPECT_EQ(DigitalState::TypeId().GetName(), "Tervan::Graph::DigitalState");
    // The name's namespace part is AnalogActions although the class lives in ProgressActions. The
    // id is a fixed text given by hand, so moving the class must not change it.
    EXPECT_EQ(UpdateGraphTime::TypeId().GetName(), "Tervan::Graph::AnalogActions::UpdateGraphTime");
    EXPECT_EQ(ProgressState().GetTypeId(), ProgressState::TypeId());
    EXPECT_EQ(DigitalState().GetTypeId(), DigitalState::TypeId());
    EXPECT_EQ(UpdateGraphTime().GetTypeId(), UpdateGraphTime::TypeId());
    EXPECT_TRUE(ProgressState().mLatestTimesProcessed.empty());
    EXPECT_TRUE(UpdateGraphTime().mLatestTimesProcessed.empty());
}

// Here ProgressState and DigitalState are complete objects and not bases, so the ids their own
// constructors pass to State are the ones kept.
TEST(ProgressStateTest, CloneOfABaseAloneCopiesIt) {
    ProgressState progress;
    progress.mLatestTimesProcessed[{"in", 0}] = Time(10, 0.5);
    const auto clone = static_cast<const State&>(progress).Clone();
    ASSERT_EQ(typeid(*clone), typeid(ProgressState));
    EXPECT_EQ(clone->GetTypeId(), ProgressState::TypeId());
    auto& copied = dynamic_cast<ProgressState&>(*clone);
    ExpectSameProgress(copied.mLatestTimesProcessed, progress.mLatestTimesProcessed);
    // Emptying the copy must leave the source with its one entry, which shows that the map was
    // copied and is not shared.
    copied.mLatestTimesProcessed.clear();
    EXPECT_EQ(progress.mLatestTimesProcessed.size(), 1u);

    const DigitalState digital;
    const auto digitalClone = static_cast<const State&>(digital).Clone();
    EXPECT_EQ(typeid(*digitalClone), typeid(DigitalState));
    EXPECT_EQ(digitalClone->GetTypeId(), DigitalState::TypeId());
}

// The node kinds' combinations of these bases with NodeState; the first base is the virtual one.
class AnalogTriggerLikeProgressState : public virtual AnalogState,
                                       public SynchronousState,
                                       public NodeState,
                                       public ProgressState {
public:
    TERVAN_DECLARE_TYPE_ID();
    // State is a virtual base, so the most derived class constructs it. The ids that the
    // constructors of the other bases pass to State are ignored, and the record carries only this
    // one.
    AnalogTriggerLikeProgressState() : State(TypeId()) {}
    // Several bases override Clone, so the language demands a final overrider here; `*this` then
    // has the full combined type, and no part is cut off.
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(AnalogTriggerLikeProgressState, "Tests::AnalogTriggerLikeProgressState")

class DigitalTriggerLikeProgressState : public virtual DigitalState,
                                        public SynchronousState,
                                        public NodeState,
                                        public ProgressState {
public:
    TERVAN_DECLARE_TYPE_ID();
    DigitalTriggerLikeProgressState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }

    // Belongs to the combined class alone, so a clone made as one of the bases would lose it; the
    // test below sets it to 9 and looks for the 9 in the clone.
    int mOwn = 0;
};
TERVAN_DEFINE_TYPE_ID(DigitalTriggerLikeProgressState, "Tests::DigitalTriggerLikeProgressState")

class DisaggregatorLikeProgressState : public virtual NodeState, public ProgressState {
public:
    TERVAN_DECLARE_TYPE_ID();
    DisaggregatorLikeProgressState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(DisaggregatorLikeProgressState, "Tests::DisaggregatorLikeProgressState")

// Cloning through the State interface gives the combined class, with every base's fields and the one type id.
template <typename Combined>
void ExpectCloneOfTheMostDerivedClass() {
    SCOPED_TRACE(Combined::TypeId().GetName());
    Combined record;
    // The casts to a base compile only if the combined class holds exactly one NodeState and one
    // ProgressState, so they also check the shape of the inheritance.
    static_cast<NodeState&>(record).mName = "combined";
    static_cast<ProgressState&>(record).mLatestTimesProcessed[{"data-in", 0}] = Time(1234, 0.25);

    // One State, reached alike through every base.
    const State* viaNode = static_cast<const NodeState*>(&record);
    // If either path had a State of its own, both conversions would still compile but give
    // different addresses.
    const State* viaProgress = static_cast<const ProgressState*>(&record);
    EXPECT_EQ(viaNode, viaProgress);
    EXPECT_EQ(record.GetTypeId(), Combined::TypeId());

    const std::shared_ptr<State> clone = viaProgress->Clone();
    ASSERT_EQ(typeid(*clone), typeid(Combined));
    EXPECT_EQ(clone->GetTypeId(), Combined::TypeId());
    // Going down from State needs dynamic_cast: static_cast cannot convert from a virtual base to
    // a class derived from it.
    auto* cloneNode = dynamic_cast<NodeState*>(clone.get());
    auto* cloneProgress = dynamic_cast<ProgressState*>(clone.get());
    ASSERT_NE(cloneNode, nullptr);
    ASSERT_NE(cloneProgress, nullptr);
    EXPECT_EQ(cloneNode->mName, "combined");
    ExpectSameProgress(cloneProgress->mLatestTimesProcessed, static_cast<ProgressState&>(record).mLatestTimesProcessed);

    // The clone is independent of its source.
    cloneProgress->mLatestTimesProcessed.clear();
    cloneNode->mName = "changed";
    EXPECT_EQ(static_cast<ProgressState&>(record).mLatestTimesProcessed.size(), 1u);
    EXPECT_EQ(static_cast<NodeState&>(record).mName, "combined");
}

TEST(ProgressStateTest, CombinedStatesCloneTheirMostDerivedClass) {
    ExpectCloneOfTheMostDerivedClass<AnalogTriggerLikeProgressState>();
    ExpectCloneOfTheMostDerivedClass<DigitalTriggerLikeProgressState>();
    ExpectCloneOfTheMostDerivedClass<DisaggregatorLikeProgressState>();

    DigitalTriggerLikeProgressState digital;
    digital.mOwn = 9;
    const auto clone = static_cast<const DigitalState&>(digital).Clone();
    ASSERT_NE(dynamic_cast<DigitalState*>(clone.get()), nullptr);
    EXPECT_EQ(dynamic_cast<DigitalTriggerLikeProgressState&>(*clone).mOwn, 9);
}

// A record class that forgot to override Clone would be cloned as ProgressState and lose its own part.
class ForgetfulProgressState : public ProgressState {
public:
    // The record gets ProgressState's id although its C++ class is another one, and it inherits
    // ProgressState's Clone, which finds an object that is not exactly a ProgressState.
    ForgetfulProgressState() : State(ProgressState::TypeId()) {}
    int mOwn = 1;
};

TEST(ProgressStateTest, ARecordThatDoesNotOverrideCloneEndsTheProcess) {
    // The clone is expected to end the process, so it runs in a child and the test itself survives
    // to look at the exit and the output. Were Clone to return, the child would finish normally
    // and the first expectation would fail.
    const auto result = TestSupport::RunInChildProcess([] {
        const ForgetfulProgressState record;
        static_cast<const State&>(record).Clone();
    });
    EXPECT_FALSE(result.mExited && result.mExitCode == 0);
    EXPECT_NE(result.mOutput.find("state record class does not override Clone"), std::string::npos) << result.mOutput;
}

// ---- UpdateGraphTime

TEST(ProgressStateTest, UpdateGraphTimeReplacesTheWholeProgress) {
    // The action replaces the map and does not merge into it: ("in", 0) disappears, ("in", 1) goes
    // from 2 to 20.5 milliseconds and ("data-in", 3) is new. Members outside the progress part,
    // such as the name, stay.
    DisaggregatorLikeProgressState state;
    state.mName = "kept";
    state.mLatestTimesProcessed[{"in", 0}] = Time(1, 0.0);
    state.mLatestTimesProcessed[{"in", 1}] = Time(2, 0.0);

    UpdateGraphTime update;
    update.mLatestTimesProcessed[{"in", 1}] = Time(20, 0.5);
    update.mLatestTimesProcessed[{"data-in", 3}] = Time(30, 0.0);
    EXPECT_TRUE(update.Apply(static_cast<State&>(state)));
    ExpectSameProgress(state.mLatestTimesProcessed, update.mLatestTimesProcessed);
    EXPECT_EQ(state.mName, "kept");

    // An update without entries is still applied and reported as true; it empties the map.
    EXPECT_TRUE(UpdateGraphTime().Apply(static_cast<State&>(state)));
    EXPECT_TRUE(state.mLatestTimesProcessed.empty());
}

// A plain NodeState has no ProgressState part, and the refusal is the std::bad_cast of a failed
// reference cast, not a false result.
TEST(ProgressStateTest, UpdateGraphTimeRefusesAStateWithoutProgress) {
    NodeState node;
    UpdateGraphTime update;
    update.mLatestTimesProcessed[{"in", 0}] = Time(1, 0.0);
    EXPECT_THROW(update.Apply(node), std::bad_cast);
}

// ---- JSON

TEST(ProgressStateTest, EmptyProgressIsWrittenAsAnEmptyArray) {
    EXPECT_EQ(Written(ProgressState()), R"({"latestTimesProcessed":[]})");
}

TEST(ProgressStateTest, EntriesAreWrittenInPortOrder) {
    // Entries go in as "in", "data-in", "digital-out" but come out in the map's Port order. Whole
    // milliseconds are written as floating-point numbers, so 0 appears as 0.0.
    ProgressState state;
    state.mLatestTimesProcessed[{"in", 1}] = Time(1700000000123, 0.25);
    state.mLatestTimesProcessed[{"data-in", 0}] = Time(-5, -0.5);
    state.mLatestTimesProcessed[{"digital-out", 1}] = Time(0, 0.0);
    EXPECT_EQ(Written(state),
              R"({"latestTimesProcessed":[)"
              R"({"index":0,"name":"data-in","unixTimeMilliseconds":-5.0,"fractionalMilliseconds":-0.5},)"
              R"({"index":1,"name":"digital-out","unixTimeMilliseconds":0.0,"fractionalMilliseconds":0.0},)"
              R"({"index":1,"name":"in","unixTimeMilliseconds":1700000000123.0,"fractionalMilliseconds":0.25}]})");
}

TEST(ProgressStateTest, WriterJoinsTheOtherMembersOfTheNodeStateObject) {
    ProgressState state;
    state.mLatestTimesProcessed[{"in", 0}] = Time(7, 0.0);

    // The old "latestTimesProcessed" is a string; the writer replaces it whatever its kind and
    // keeps its place between "name" and "z". In an object without that member the array is
    // appended at the end.
    auto document = Parse(R"({"name":"n","latestTimesProcessed":"old","z":1})");
    ProgressStateToJson(document, state, document.GetAllocator());
    EXPECT_EQ(Compact(document),
              R"({"name":"n","latestTimesProcessed":[{"index":0,"name":"in","unixTimeMilliseconds":7.0,)"
              R"("fractionalMilliseconds":0.0}],"z":1})");

    auto appended = Parse(R"({"name":"n"})");
    ProgressStateToJson(appended, ProgressState(), appended.GetAllocator());
    EXPECT_EQ(Compact(appended), R"({"name":"n","latestTimesProcessed":[]})");
}

TEST(ProgressStateTest, WrittenProgressReadsBackTheSame) {
    // The entries are the awkward ones: a fraction with many digits, a negative time, the largest
    // size_t as index and a name with quotes that must be escaped. The trip goes through text, so
    // number formatting is tested too.
    ProgressState state;
    state.mLatestTimesProcessed[{"in", 1}] = Time(1700000000123, 0.123456789);
    state.mLatestTimesProcessed[{"data-in", 0}] = Time(-1700000000000, -0.75);
    state.mLatestTimesProcessed[{"", std::numeric_limits<size_t>::max()}] = Time(0, 1e-9);
    state.mLatestTimesProcessed[{"digital-out \"7\"", 3}] = Time(42, 0.0);

    rapidjson::Document document(rapidjson::kObjectType);
    ProgressStateToJson(document, state, document.GetAllocator());
    const auto reparsed = Parse(Compact(document));
    ProgressState read;
    // The reader must drop this entry, or the map sizes differ.
    read.mLatestTimesProcessed[{"stale", 0}] = Time(1, 0.0);
    ProgressStateFromJson(read, reparsed);
    ExpectSameProgress(read.mLatestTimesProcessed, state.mLatestTimesProcessed);
}

TEST(ProgressStateTest, ReaderKeepsTheLaterOfTwoElementsForOnePort) {
    // The first and third elements both name port ("in", 0). The third one wins, giving 2 + 0.5
    // milliseconds, and its members come in another order because they are found by name.
    const auto document = Parse(R"({"latestTimesProcessed":[)"
                                R"({"index":0,"name":"in","unixTimeMilliseconds":1,"fractionalMilliseconds":0},)"
                                R"({"index":1,"name":"in","unixTimeMilliseconds":5,"fractionalMilliseconds":0},)"
                                R"({"name":"in","index":0,"fractionalMilliseconds":0.5,"unixTimeMilliseconds":2}]})");
    ProgressState state;
    ProgressStateFromJson(state, document);
    ExpectSameProgress(state.mLatestTimesProcessed, {{{"in", 0}, Time(2, 0.5)}, {{"in", 1}, Time(5, 0.0)}});
}

TEST(ProgressStateTest, ReaderErrors) {
    struct Case {
        std::string json;
        std::string message;
        size_t keptEntries; // entries the map holds afterwards
    };
    // Put ahead of a bad element, this valid one shows that entries read before a failure stay in
    // the map.
    const std::string good = R"({"index":0,"name":"a","unixTimeMilliseconds":1,"fractionalMilliseconds":0})";
    // The counts follow from the reader's steps. A value that is not an array is refused before
    // the map is cleared, so both old entries stay. After that the old ones are gone and only
    // complete elements before the bad one count. Within an element the index is read first, then
    // the name, then the time: {"index":1} therefore fails on the name, and an element without an
    // index fails as "not an uint64_t" even if its name is good.
    const Case cases[] = {
        {R"({})", "json value is not an array", 2},
        {R"({"latestTimesProcessed":null})", "json value is not an array", 2},
        {R"({"latestTimesProcessed":{}})", "json value is not an array", 2},
        {R"([])", "json value is not an array", 2},
        {R"({"latestTimesProcessed":[)" + good + R"(,{"name":"b","unixTimeMilliseconds":1}]})",
         "json value is not an uint64_t", 1},
        {R"({"latestTimesProcessed":[{"index":-1,"name":"b"}]})", "json value is not an uint64_t", 0},
        {R"({"latestTimesProcessed":[{"index":1.0,"name":"b"}]})", "json value is not an uint64_t", 0},
        {R"({"latestTimesProcessed":[7]})", "json value is not an uint64_t", 0},
        {R"({"latestTimesProcessed":[)" + good + R"(,{"index":1}]})", "json value is not a string", 1},
        {R"({"latestTimesProcessed":[{"index":1,"name":2}]})", "json value is not a string", 0},
        {R"({"latestTimesProcessed":[)" + good + R"(,{"index":1,"name":"b","unixTimeMilliseconds":"1"}]})",
         "json schema invalid", 1},
        {R"({"latestTimesProcessed":[{"index":1,"name":"b","unixTimeMilliseconds":1e300}]})", "json schema invalid", 0},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.json);
        ProgressState state;
        state.mLatestTimesProcessed[{"x", 0}] = Time(1, 0.0);
        state.mLatestTimesProcessed[{"y", 0}] = Time(2, 0.0);
        const auto document = Parse(refused.json);
        EXPECT_EQ(RuntimeErrorMessage([&] { ProgressStateFromJson(state, document); }), refused.message);
        EXPECT_EQ(state.mLatestTimesProcessed.size(), refused.keptEntries);
    }
}

TEST(ProgressStateTest, DigitalStateLeavesTheObjectAlone) {
    // DigitalState has no members of its own in JSON, so its writer adds nothing, not even an
    // empty member, and its reader accepts an object that says nothing about it.
    const std::string text = R"({"name":"n","latestTimesProcessed":[]})";
    auto document = Parse(text);
    DigitalState state;
    DigitalStateToJson(document, state, document.GetAllocator());
    EXPECT_EQ(Compact(document), text);
    DigitalStateFromJson(state, document);
    EXPECT_EQ(Compact(document), text);
}

TEST(ProgressStateTest, CombinedStateWritesEveryBaseIntoOneObjectAndReadsItBack) {
    DigitalTriggerLikeProgressState state;
    state.mName = "trigger";
    state.mLatestTimesProcessed[{"data-in", 0}] = Time(99, 0.5);

    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    // Three writers fill one flat object, each adding its own members. The readers later pick
    // theirs by name from the same object and pass over the rest.
    NodeStateToJson(document, state, allocator);
    ProgressStateToJson(document, state, allocator);
    DigitalStateToJson(document, state, allocator);

    const auto reparsed = Parse(Compact(document));
    ASSERT_TRUE(reparsed.HasMember("name"));
    DigitalTriggerLikeProgressState read;
    NodeStateFromJson(read, reparsed);
    ProgressStateFromJson(read, reparsed);
    DigitalStateFromJson(read, reparsed);
    EXPECT_EQ(read.mName, "trigger");
    ExpectSameProgress(read.mLatestTimesProcessed, state.mLatestTimesProcessed);
}

} // namespace
