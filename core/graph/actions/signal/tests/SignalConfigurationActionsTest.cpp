/*
 * Checks the signal configuration actions at three levels: Apply called directly on a state,
 * Dispatch through a ReduxStore, and the JSON converters, both alone and inside a registry. Two
 * small state classes are the targets, one with the analog, synchronous and store parts and one
 * without them, so the private actions meet a state they can change and one they must refuse.
 * Written JSON is compared as exact text, which pins member order and number format as well as the
 * values. The last tests cover the value configuration as a member of the analog state's own JSON.
 */
#include "support/JsonTestSupport.h"
#include "graph/state/AnalogState.h"
#include "graph/state/CloneStateRecord.h"
#include "graph/state/NodeState.h"
#include "graph/actions/signal/SetDataInterval.h"
#include "graph/actions/signal/SetDiscardDataOlderThan.h"
#include "graph/actions/signal/SetDiscardDataOlderThanJsonConverter.h"
#include "graph/actions/signal/SetSamplingConfigurationPrivate.h"
#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/actions/signal/SetValueConfigurationJsonConverter.h"
#include "graph/actions/signal/SetValueConfigurationPrivate.h"
#include "graph/state/StateJson.h"
#include "graph/state/StoreState.h"
#include "graph/state/SynchronousState.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/RapidjsonException.h"
#include "tervan_base/redux/ReduxStore.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using TestSupport::Compact;
using TestSupport::ExpectThrows;
using TestSupport::Parse;

using namespace Tervan::Graph;
using Tervan::ConverterRegistry;
using Tervan::GraphTime;
using Tervan::JsonToString;
using Tervan::Redux::Action;
using Tervan::Redux::ReduxStore;
using Tervan::Redux::State;


// A node kind's state with every signal base.
class AnalogStoreLikeState : public virtual AnalogState, public SynchronousState, public StoreState {
public:
    TERVAN_DECLARE_TYPE_ID();
    // State is a virtual base, so this most derived class has to initialize it, and an initializer
    // for State in one of the bases is ignored.
    AnalogStoreLikeState() : State(TypeId()) {}
    // The clone must be the complete record with all its parts, since an action is applied to the
    // clone and the clone is then published.
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(AnalogStoreLikeState, "Tests::AnalogStoreLikeState")

// A node kind's state with none of them.
class PlainNodeLikeState : public virtual NodeState {
public:
    TERVAN_DECLARE_TYPE_ID();
    PlainNodeLikeState() : State(TypeId()) {}
    std::shared_ptr<State> Clone() const override { return CloneStateRecord(*this); }
};
TERVAN_DEFINE_TYPE_ID(PlainNodeLikeState, "Tests::PlainNodeLikeState")

AnalogActions::SetValueConfigurationPrivate ValueConfigurationAction(double multiplier, double offset) {
    AnalogActions::SetValueConfigurationPrivate action;
    // The order is multiplier, then offset. Both are doubles, so swapping them would still
    // compile.
    action.mValue = {multiplier, offset};
    return action;
}

StoreActions::SetDataInterval DataIntervalAction(GraphTime begin, GraphTime end) {
    StoreActions::SetDataInterval action;
    // Begin comes first, then end. The pair is not sorted, which lets a test build a range that
    // runs backwards.
    action.mDataInterval = {begin, end};
    return action;
}

SynchronousActions::SetSamplingConfigurationPrivate SamplingAction(double rate, GraphTime sampleZero) {
    SynchronousActions::SetSamplingConfigurationPrivate action;
    action.mSamplingConfiguration.mSampleRate = rate;
    action.mSamplingConfiguration.mSampleZeroTime = sampleZero;
    return action;
}

TEST(SignalConfigurationActionsTest, ActionsCarryTheirTypeIdsAndStartAtZero) {
    const AnalogActions::SetValueConfiguration command;
    const AnalogActions::SetValueConfigurationPrivate privateValue;
    const StoreActions::SetDataInterval interval;
    const StoreActions::SetDiscardDataOlderThan discard;
    const SynchronousActions::SetSamplingConfigurationPrivate sampling;
    // The table points at the locals above, so the actions are reached through their base without
    // being sliced or copied.
    const std::vector<std::pair<const Action*, std::string>> table = {
        {&command, "Tervan::Graph::AnalogActions::SetValueConfiguration"},
        {&privateValue, "Tervan::Graph::AnalogActions::SetValueConfigurationPrivate"},
        {&interval, "Tervan::Graph::StoreActions::SetDataInterval"},
        {&discard, "Tervan::Graph::StoreActions::SetDiscardDataOlderThan"},
        {&sampling, "Tervan::Graph::SynchronousActions::SetSamplingConfigurationPrivate"},
    };
    for (const auto& [action, name] : table) {
        // For the two commands this text is also the "type" in their JSON, so changing it would
        // break the match with JSON written earlier.
        EXPECT_EQ(action->GetTypeId().GetName(), name);
    }
    EXPECT_EQ(command.GetTypeId(), AnalogActions::SetValueConfiguration::TypeId());
    EXPECT_EQ(sampling.GetTypeId(), SynchronousActions::SetSamplingConfigurationPrivate::TypeId());
    // A new action holds zeros until the caller fills it. A private action dispatched unfilled
    // would therefore overwrite the state with zeros, not leave it as it was.
    EXPECT_EQ(command.mValue.mMultiplier, 0.0);
    EXPECT_EQ(command.mValue.mOffset, 0.0);
    EXPECT_EQ(privateValue.mValue.mMultiplier, 0.0);
    EXPECT_EQ(interval.mDataInterval, Tervan::TimeRange{});
    EXPECT_EQ(discard.mDiscardOlderThan, GraphTime());
    EXPECT_EQ(sampling.mSamplingConfiguration.mSampleRate, 0.0);
    EXPECT_EQ(sampling.mSamplingConfiguration.mSampleZeroTime, GraphTime());
}

TEST(SignalConfigurationActionsTest, CommandsLeaveTheStateToThunks) {
    AnalogStoreLikeState state;
    AnalogActions::SetValueConfiguration command;
    command.mValue = {5.0, 6.0};
    StoreActions::SetDiscardDataOlderThan discard;
    discard.mDiscardOlderThan = GraphTime::FromParts({99, 0.0});
    // Neither command struct overrides Apply, so the inherited one runs here and returns false,
    // meaning nothing was applied. The commands carry 5, 6 and 99, so an unwanted write would show
    // against the zeros checked below.
    EXPECT_FALSE(command.Apply(state));
    EXPECT_FALSE(discard.Apply(state));
    EXPECT_EQ(state.mValueConfiguration.mMultiplier, 0.0);
    EXPECT_EQ(state.mDiscardOlderThan, GraphTime());
}

TEST(SignalConfigurationActionsTest, PrivateActionsStoreTheirValuesUnchecked) {
    AnalogStoreLikeState state;
    // In milliseconds these are 2000.5 and -1000.25, one on each side of zero and both with a
    // fraction.
    const GraphTime later = GraphTime::FromParts({2000, 0.5});
    const GraphTime earlier = GraphTime::FromParts({-1000, -0.25});

    EXPECT_TRUE(ValueConfigurationAction(-2.5, 7.0).Apply(state));
    EXPECT_EQ(state.mValueConfiguration.mMultiplier, -2.5);
    EXPECT_EQ(state.mValueConfiguration.mOffset, 7.0);

    // The range begins at 2000.5 and ends at -1000.25, and both ends must arrive unswapped.
    EXPECT_TRUE(DataIntervalAction(later, earlier).Apply(state));
    EXPECT_EQ(state.mDataInterval.mBegin, later);
    EXPECT_EQ(state.mDataInterval.mEnd, earlier);

    // A rate of zero is stored like any other, so code that divides by the rate has to check it
    // for itself.
    EXPECT_TRUE(SamplingAction(0.0, later).Apply(state));
    EXPECT_EQ(state.mSamplingConfiguration.mSampleRate, 0.0);
    EXPECT_EQ(state.mSamplingConfiguration.mSampleZeroTime, later);

    // The same values again still count as applied.
    EXPECT_TRUE(SamplingAction(0.0, later).Apply(state));
    // The other bases are untouched.
    EXPECT_EQ(state.mName, "unnamed");
    EXPECT_EQ(state.mDiscardOlderThan, GraphTime());
}

TEST(SignalConfigurationActionsTest, PrivateActionsRefuseStatesWithoutTheirBase) {
    PlainNodeLikeState plain;
    // The calls sit in lambdas so that they run inside EXPECT_THROW below and not while the table
    // is built. Capturing by reference is fine, as `plain` outlives the table.
    const std::vector<std::pair<std::string, std::function<void()>>> applies = {
        {"value configuration", [&] { ValueConfigurationAction(1, 2).Apply(plain); }},
        {"data interval", [&] { DataIntervalAction(GraphTime(), GraphTime()).Apply(plain); }},
        {"sampling", [&] { SamplingAction(1, GraphTime()).Apply(plain); }},
    };
    for (const auto& [name, apply] : applies) {
        // The reference form of dynamic_cast throws when the part is absent, where the pointer
        // form would give null. The name tells which action failed to throw.
        EXPECT_THROW(apply(), std::bad_cast) << name;
    }
}

// Provides stores for the dispatch tests, built from a given initial state and the fixture's task
// executor provider.
class SignalConfigurationStoreTest : public ::testing::Test {
protected:
    ReduxStore MakeStore(std::shared_ptr<State> initial) {
        // The injector is needed only while the store is constructed and ends with this call.
        Tervan::DependencyInjector injector;
        injector.Add(mProvider);
        // The store is built directly in the caller's variable, so ReduxStore needs no copy or
        // move constructor here.
        return ReduxStore(std::move(initial), injector);
    }

    // Held by the fixture, which outlives the locals of a test body, so the provider is still
    // there when a store is destroyed.
    std::shared_ptr<DefaultTaskExecutorProvider> mProvider = std::make_shared<DefaultTaskExecutorProvider>();
};

TEST_F(SignalConfigurationStoreTest, ARefusedActionPublishesNothing) {
    ReduxStore store = MakeStore(std::make_shared<PlainNodeLikeState>());
    // This keeps the published record itself, so the comparison at the end is one of identity and
    // not of contents.
    const std::shared_ptr<const State> before = store.GetState();
    // The exception from Apply comes out of Dispatch to the caller, so whoever dispatches a
    // private action to the wrong kind of node learns of it there.
    EXPECT_THROW(store.Dispatch(SamplingAction(48000.0, GraphTime())), std::bad_cast);
    EXPECT_EQ(store.GetState(), before);
}

TEST_F(SignalConfigurationStoreTest, EveryApplyPublishesANewStateEvenWhenUnchanged) {
    ReduxStore store = MakeStore(std::make_shared<AnalogStoreLikeState>());
    const auto interval = DataIntervalAction(GraphTime::FromParts({1, 0.0}), GraphTime::FromParts({2, 0.0}));
    // Holding on to each published state matters for the comparisons below: if an old record were
    // freed, a new one could get the same address and look unchanged.
    const std::shared_ptr<const State> initial = store.GetState();
    store.Dispatch(interval);
    const std::shared_ptr<const State> first = store.GetState();
    store.Dispatch(interval);
    const std::shared_ptr<const State> second = store.GetState();
    // These compare pointers. The second dispatch writes the same range of 1 to 2 again and still
    // yields a new record, so a new pointer does not prove that a value changed.
    EXPECT_NE(first, initial);
    EXPECT_NE(second, first);
    const auto& published = dynamic_cast<const AnalogStoreLikeState&>(*second);
    // The cast above would also accept a derived class; typeid shows that cloning kept the exact
    // one.
    EXPECT_EQ(typeid(published), typeid(AnalogStoreLikeState));
    EXPECT_EQ(published.mDataInterval, interval.mDataInterval);
    // The records published earlier are not changed.
    EXPECT_EQ(dynamic_cast<const StoreState&>(*initial).mDataInterval, Tervan::TimeRange{});

    store.Dispatch(ValueConfigurationAction(3, 4));
    // The offset is the second argument, 4. It is read through the AnalogState part of the state
    // now current, not from `second`, which stays as it was.
    EXPECT_EQ(dynamic_cast<const AnalogState&>(*store.GetState()).mValueConfiguration.mOffset, 4.0);
}

// ---- Value configuration command ----

TEST(SetValueConfigurationJsonTest, ReadsAnyNumbersAndWritesFloatingPoint) {
    // The converter ignores its registry argument, so an empty registry is enough.
    ConverterRegistry registry;
    AnalogActions::SetValueConfigurationJsonConverter converter;
    EXPECT_EQ(converter.GetTypeId(), AnalogActions::SetValueConfiguration::TypeId());
    // The type is not read: the registry has already chosen the converter by it.
    for (const char* text :
         {R"({"type":"Tervan::Graph::AnalogActions::SetValueConfiguration","value":{"multiplier":2,"offset":-1}})",
          R"({"type":"Tervan::Graph::StoreActions::SetDataInterval","value":{"offset":-1.0,"multiplier":2.0}})",
          R"({"value":{"multiplier":2,"offset":-1,"extra":"x"}})"}) {
        // The three texts vary what must not matter: integer or floating-point numbers, member
        // order, a wrong or absent "type", and an unknown extra member.
        const auto read = converter.FromJson(Parse(text), registry);
        const auto& action = dynamic_cast<const AnalogActions::SetValueConfiguration&>(*read);
        EXPECT_EQ(action.mValue.mMultiplier, 2.0) << text;
        EXPECT_EQ(action.mValue.mOffset, -1.0) << text;
        // Whatever the input looked like, the output is the same: the command's own type,
        // multiplier before offset, and 2 written as 2.0.
        EXPECT_EQ(Compact(converter.ToJson(action, registry)),
                  R"({"type":"Tervan::Graph::AnalogActions::SetValueConfiguration",)"
                  R"("value":{"multiplier":2.0,"offset":-1.0}})");
    }
}

TEST(SetValueConfigurationJsonTest, RefusesMissingOrNonNumericValues) {
    ConverterRegistry registry;
    AnalogActions::SetValueConfigurationJsonConverter converter;
    // The cases fail at different depths. A string or null is found but is no number; an array
    // under "value" has no element called "multiplier"; and the last three have no "value" at all.
    // In the second case the multiplier 2 is read first and only the offset fails.
    for (const char* text : {R"({"value":{"multiplier":"2","offset":1}})", R"({"value":{"multiplier":2}})",
                             R"({"value":{"multiplier":2,"offset":null}})", R"({"value":[2,1]})",
                             R"({"type":"Tervan::Graph::AnalogActions::SetValueConfiguration"})", "[]", "2"}) {
        ExpectThrows<std::runtime_error>([&] { converter.FromJson(Parse(text), registry); },
                                         "json value is not a double", text);
    }
    // Writing fails differently from reading: an action of another type is refused by the cast
    // before any JSON is built.
    EXPECT_THROW(converter.ToJson(StoreActions::SetDiscardDataOlderThan(), registry), std::bad_cast);
}

// ---- Discard age command ----

TEST(SetDiscardDataOlderThanJsonTest, ReadsAndWritesTheTime) {
    ConverterRegistry registry;
    StoreActions::SetDiscardDataOlderThanJsonConverter converter;
    EXPECT_EQ(converter.GetTypeId(), StoreActions::SetDiscardDataOlderThan::TypeId());
    StoreActions::SetDiscardDataOlderThan action;
    // Both parts are nonzero, so losing either one on the way would show.
    action.mDiscardOlderThan = GraphTime::FromParts({1500, 0.25});
    const std::string written = Compact(converter.ToJson(action, registry));
    EXPECT_EQ(written, R"({"type":"Tervan::Graph::StoreActions::SetDiscardDataOlderThan",)"
                       R"("discardOlderThan":{"unixTimeMilliseconds":1500.0,"fractionalMilliseconds":0.25}})");
    // The two literals are wrapped in std::string because a braced list in a range-for needs
    // elements of one type, and `written` is already a string.
    for (const std::string& text :
         {written, std::string(R"({"discardOlderThan":{"unixTimeMilliseconds":1500,"fractionalMilliseconds":0.25}})"),
          std::string(R"({"type":"other","discardOlderThan":{"fractionalMilliseconds":1500.25}})")}) {
        // The third text has no "unixTimeMilliseconds" and puts 1500.25 into the fraction. It must
        // still equal 1500 plus 0.25, so times compare by their value and not by how it was split.
        const auto read = converter.FromJson(Parse(text), registry);
        EXPECT_EQ(dynamic_cast<const StoreActions::SetDiscardDataOlderThan&>(*read).mDiscardOlderThan,
                  action.mDiscardOlderThan)
            << text;
    }
}

TEST(SetDiscardDataOlderThanJsonTest, RefusesAMissingOrMalformedTime) {
    ConverterRegistry registry;
    StoreActions::SetDiscardDataOlderThanJsonConverter converter;
    // Here the member is absent, of the wrong kind, or an object with a string where a number
    // belongs. The last two texts are not objects at all, so the converter must not search them
    // for members.
    for (const char* text : {R"({"type":"Tervan::Graph::StoreActions::SetDiscardDataOlderThan"})",
                             R"({"discardOlderThan":5})", R"({"discardOlderThan":null})", R"({"discardOlderThan":[]})",
                             R"({"discardOlderThan":{"unixTimeMilliseconds":"1"}})", "[]", "null"}) {
        ExpectThrows<RapidjsonException>([&] { converter.FromJson(Parse(text), registry); }, "json schema invalid",
                                         text);
    }
    // The other command serves as the wrong type; it is an Action too, but the cast tells them
    // apart.
    EXPECT_THROW(converter.ToJson(AnalogActions::SetValueConfiguration(), registry), std::bad_cast);
}

TEST(SignalConfigurationCommandsJsonTest, TravelThroughARegistryByTheirTypes) {
    ConverterRegistry registry;
    // The registry takes ownership of the converters and files them by their type ids, so no
    // converter has to be named in the calls below.
    registry.AddConverter(std::make_unique<AnalogActions::SetValueConfigurationJsonConverter>());
    registry.AddConverter(std::make_unique<StoreActions::SetDiscardDataOlderThanJsonConverter>());

    AnalogActions::SetValueConfiguration value;
    // One small fraction and one large number, compared exactly afterwards, show that the text
    // form loses no precision.
    value.mValue = {0.001, 1e6};
    // The command goes all the way to text and back, so the registry has only the "type" member to
    // choose the converter by.
    const auto readValue = registry.FromJson(Compact(registry.ToJson(value)));
    const auto& valueCopy = dynamic_cast<const AnalogActions::SetValueConfiguration&>(*readValue);
    EXPECT_EQ(valueCopy.mValue.mMultiplier, 0.001);
    EXPECT_EQ(valueCopy.mValue.mOffset, 1e6);

    StoreActions::SetDiscardDataOlderThan discard;
    // Both parts are negative, a time 42.5 milliseconds before zero, and the sign has to survive
    // in each.
    discard.mDiscardOlderThan = GraphTime::FromParts({-42, -0.5});
    const auto readDiscard = registry.FromJson(Compact(registry.ToJson(discard)));
    EXPECT_EQ(dynamic_cast<const StoreActions::SetDiscardDataOlderThan&>(*readDiscard).mDiscardOlderThan,
              discard.mDiscardOlderThan);

    // The private actions have no JSON form.
    ExpectThrows<std::runtime_error>([&] { registry.ToJson(ValueConfigurationAction(1, 2)); },
                                     "Could not find appropriate Converter for provided JSON type", "private action");
}

// ---- Analog state member ----

TEST(AnalogStateJsonTest, RoundTripsTheValueConfiguration) {
    // The state has other parts too, but the expected text holds only "valueConfiguration": the
    // analog functions handle just their own member.
    AnalogStoreLikeState state;
    state.mValueConfiguration = {-3.75, 0.1};
    rapidjson::Document document(rapidjson::kObjectType);
    // The function adds to an object supplied by the caller, so the document must already be an
    // object, and the allocator must be the document's own.
    AnalogStateToJson(document, state, document.GetAllocator());
    EXPECT_EQ(Compact(document), R"({"valueConfiguration":{"multiplier":-3.75,"offset":0.1}})");
    // A second state, starting at zero, makes sure that the values checked below came from the
    // JSON.
    AnalogStoreLikeState read;
    AnalogStateFromJson(read, Parse(Compact(document)));
    EXPECT_EQ(read.mValueConfiguration.mMultiplier, -3.75);
    EXPECT_EQ(read.mValueConfiguration.mOffset, 0.1);
}

TEST(AnalogStateJsonTest, RefusesValueConfigurationsWithoutNumbers) {
    // An absent or null "valueConfiguration" is an error and does not fall back to zeros; neither
    // does a lone multiplier.
    for (const char* text : {R"({"valueConfiguration":{"multiplier":"2","offset":0}})", R"({})",
                             R"({"valueConfiguration":null})", R"({"valueConfiguration":{"multiplier":1}})", "[]"}) {
        // A new state for each text keeps a partly read one from reaching the next case.
        AnalogStoreLikeState state;
        ExpectThrows<std::runtime_error>([&] { AnalogStateFromJson(state, Parse(text)); }, "json value is not a double",
                                         text);
    }
    // A value read before the failure stays.
    ValueConfiguration configuration{9.0, 9.0};
    ExpectThrows<std::runtime_error>(
        [&] { ValueConfigurationFromJson(configuration, Parse(R"({"multiplier":4,"offset":false})")); },
        "json value is not a double", "bad offset");
    // Starting from 9 and 9, the multiplier 4 is stored before `false` is refused, which leaves 4
    // and 9. A caller that wants all or nothing should read into a temporary and copy it on
    // success.
    EXPECT_EQ(configuration.mMultiplier, 4.0);
    EXPECT_EQ(configuration.mOffset, 9.0);
}

} // namespace
