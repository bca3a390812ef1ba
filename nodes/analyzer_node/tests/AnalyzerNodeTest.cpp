// The analyzer host node's kernel: its first state and ports, the interfaces it takes and offers, its converters,
// when it has work, and the records it drops.
#include "AnalyzerNodeTestSupport.h"

#include "analyzer_node/AnalyzerNodeApi.h"
#include "analyzer_node/records/ListRequestData.h"
#include "analyzer_node/records/RenderRequestData.h"
#include "graph/records/JsonData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "stores/AnalogStoreApi.h"
#include "stores/DigitalStoreApi.h"
#include "support/JsonTestSupport.h"
#include "support/Watchdog.h"
#include "tervan_base/TervanException.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

using AnalyzerNodeTestSupport::AnalyzerHarness;
using namespace Tervan::Graph;

// The collection is new and empty on each call, with no samples and no sampling configuration.
// That is enough for tests that only ask at which index a store may be connected.
std::unique_ptr<Api> DigitalStore() {
    return std::make_unique<DigitalStoreApi>(DigitalDataCollection(DigitalDataCollection::Configuration{}));
}

TEST(AnalyzerNodeTest, FirstStateDeclaresThePortsAndInterfaces) {
    AnalyzerHarness node;
    const auto state = node.State();
    EXPECT_EQ(state->mName, "unnamed");
    EXPECT_TRUE(state->mAvailableAnalyzerPlugins.empty());
    EXPECT_FALSE(state->mCurrentAnalyzer.has_value());
    EXPECT_EQ(state->mOutputPorts.at("simulation"), (PortDescription{16, {"Tervan::Graph::DigitalData"}, {}}));
    EXPECT_EQ(state->mOutputPorts.at("results"), (PortDescription{1,
                                                                  {"Tervan::Graph::LegacyAnalyzer::RenderResultData",
                                                                   "Tervan::Graph::LegacyAnalyzer::ListResultData"},
                                                                  {}}));
    EXPECT_EQ(state->mOutputPorts.at("frames"), (PortDescription{1, {"Tervan::Graph::JsonData"}, {}}));
    EXPECT_EQ(state->mInputPorts.at("requests"), (PortDescription{1,
                                                                  {"Tervan::Graph::LegacyAnalyzer::RenderRequestData",
                                                                   "Tervan::Graph::LegacyAnalyzer::ListRequestData"},
                                                                  {}}));
    // The lookups above use at(), which throws for a missing port but would not notice an
    // additional one. The two counts make the lists exhaustive.
    EXPECT_EQ(state->mOutputPorts.size(), 3u);
    EXPECT_EQ(state->mInputPorts.size(), 1u);
    ASSERT_TRUE(state->mApisAccepted.has_value());
    EXPECT_EQ(state->mApisAccepted->mCompatibleTypes, std::vector<std::string>{"Tervan::Graph::DigitalStoreApi"});
    // The bound is inclusive: indexes 0 to 15 are valid, sixteen in all.
    // TakesDigitalStoresAtIndexesBelowSixteenOnly tries both sides of it with 15 and 16.
    EXPECT_EQ(state->mApisAccepted->mHighestValidIndex, 15u);
    EXPECT_EQ(state->mApiProvided, "Tervan::Graph::AnalyzerNodeApi");
    // Compared as text, so the order of the members and the null for an absent analyzer are part
    // of what is fixed here.
    EXPECT_EQ(node.Harness().GetStateJson(),
              R"({"type":"Tervan::Graph::LegacyAnalyzerState","availableAnalyzerPlugins":[],"currentAnalyzer":null})");
}

// The members of the state's JSON form, in order.
std::vector<std::string> StateMembers(AnalyzerHarness& node) {
    // An action still queued could change the state after it was read, so the queue is drained
    // first.
    node.Harness().WaitForQueuedActions();
    const auto document = TestSupport::Parse(node.Harness().GetStateJson());
    std::vector<std::string> members;
    // The names are kept in document order. The caller compares whole vectors, so an added,
    // missing or moved member fails alike.
    for (const auto& member : document.GetObject()) {
        members.emplace_back(member.name.GetString());
    }
    return members;
}

// From the first state through a load, a selection, refused and taken settings, an analysis and its stop, every state
// the node publishes carries its own three members and nothing of the node state base, its memory figure included.
TEST(AnalyzerNodeTest, EveryStateShowsItsOwnMembersOnly) {
    // WaitUntil below has no timeout of its own; the watchdog is what bounds it.
    TestSupport::Watchdog watchdog;
    AnalyzerNodeTestSupport::TestStore store;
    // Eleven runs of 5 samples with alternating level, the first low: 55 samples with ten
    // transitions between the runs, which is 55 µs at the store's default rate of 1 MHz.
    store.Append(std::vector<uint64_t>(11, 5), Tervan::Digital::BitState_impl::Low);
    AnalyzerHarness node;
    // Lent before the node starts, because changing a connection of a running node restarts it,
    // and that stops an analysis.
    node.Harness().SetApi(store.Api(), 0);
    const std::vector<std::string> own{"type", "availableAnalyzerPlugins", "currentAnalyzer"};
    EXPECT_EQ(StateMembers(node), own) << "first state";
    node.Load(AnalyzerNodeTestSupport::PluginFile("EdgeCounter"));
    EXPECT_EQ(StateMembers(node), own) << "loaded";
    node.Select("Edge Counter");
    EXPECT_EQ(StateMembers(node), own) << "selected";
    // These differ from the settings taken further down in two values: the channel is left empty
    // and the last flag is false. The analyzer must stay selected but NotReady, so that the
    // refused state is looked at too.
    node.SetSettings({ChannelValue{}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{false}});
    ASSERT_TRUE(std::holds_alternative<NotReady>(node.State()->mCurrentAnalyzer->mState));
    EXPECT_EQ(StateMembers(node), own) << "settings refused";
    node.SetSettings({ChannelValue{0}, NumberListValue{1}, IntegerValue{0}, TextValue{"F"}, BoolValue{true}});
    // Ready() throws std::logic_error when there is no current analyzer or it is not ready, so not
    // throwing is the proof that the settings were taken.
    ASSERT_NO_THROW(node.Ready());
    EXPECT_EQ(StateMembers(node), own) << "ready";
    ASSERT_TRUE(node.Harness().Start());
    node.StartAnalysis();
    // The interval appears only once the analysis has made progress on its own thread, so it is
    // polled for. Each round drains the queued actions before it reads the state. If the analyzer
    // stopped being ready, Ready() would throw and end the test instead of polling on.
    AnalyzerNodeTestSupport::WaitUntil([&node] {
        node.Harness().WaitForQueuedActions();
        return node.Ready().mProcessedInterval.has_value();
    });
    EXPECT_TRUE(node.Ready().mIsAnalyzing);
    EXPECT_EQ(StateMembers(node), own) << "analyzing";
    node.StopAnalysis();
    EXPECT_EQ(StateMembers(node), own) << "stopped";
}

// The NodeHarness is built directly because AnalyzerHarness always puts a clock provider in the
// injector. The exception has to come out of the construction itself.
TEST(AnalyzerNodeTest, NeedsAClock) {
    TestSupport::ExpectThrows<Tervan::TervanException>(
        [] { TestSupport::NodeHarness harness(std::make_unique<AnalyzerNode>()); },
        "Unable to obtain desired interface", "no clock provider");
}

TEST(AnalyzerNodeTest, StartsWithNothingConnectedAndHasNoWork) {
    AnalyzerHarness node;
    EXPECT_TRUE(node.Harness().Start());
    EXPECT_FALSE(node.Harness().ShouldProcess());
    // RunUntilIdle returns the number of passes it ran, so 0 means that starting alone caused
    // none.
    EXPECT_EQ(node.Harness().RunUntilIdle(), 0u);
}

TEST(AnalyzerNodeTest, ShouldProcessFollowsTheRequestsInput) {
    AnalyzerHarness node;
    AnalyzerNode& kernel = node.Kernel();
    // An empty map, as for a node with no pipes, is answered with false. Only a map that has
    // entries but lacks "requests" throws, as the last case shows.
    EXPECT_FALSE(kernel.ShouldProcess({}));
    EXPECT_TRUE(kernel.ShouldProcess({{Port{"requests", 0}, PipeState{true, 112}}}));
    EXPECT_FALSE(kernel.ShouldProcess({{Port{"requests", 0}, PipeState{false, 0}}}));
    // Caught by hand rather than with EXPECT_THROW so that the text can be checked as well.
    // "map::at" is the wording of libstdc++, so this expectation depends on that standard library.
    try {
        kernel.ShouldProcess({{Port{"other", 0}, PipeState{true, 1}}});
        ADD_FAILURE() << "a map without the requests input was accepted";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "map::at");
    }
}

TEST(AnalyzerNodeTest, TakesDigitalStoresAtIndexesBelowSixteenOnly) {
    AnalyzerHarness node;
    EXPECT_NO_THROW(node.Harness().SetApi(DigitalStore(), 15));
    EXPECT_THROW(node.Harness().SetApi(DigitalStore(), 16), std::out_of_range);
    // Index 0 is valid, so this refusal can only be about the type of the store. It also has
    // another exception type than a bad index, which gives std::out_of_range.
    TestSupport::ExpectThrows<Tervan::TervanException>(
        [&node] {
            node.Harness().SetApi(
                std::make_unique<AnalogStoreApi>(AnalogDataCollection(AnalogDataCollection::Configuration{})), 0);
        },
        "Incompatible API", "analog store");
    // Index 15 holds the store connected above, while index 0 is empty because the analog store
    // was refused. Clearing either is accepted; only an index out of range throws.
    EXPECT_NO_THROW(node.Harness().ClearApi(15));
    EXPECT_NO_THROW(node.Harness().ClearApi(0));
    EXPECT_THROW(node.Harness().ClearApi(16), std::out_of_range);
}

TEST(AnalyzerNodeTest, OffersFrameCountsThatOutliveNoNode) {
    std::unique_ptr<Api> api;
    {
        // This scope destroys the harness and its kernel while the interface, owned outside it,
        // lives on. The call after the scope must therefore answer 0 without reaching into the
        // destroyed node.
        AnalyzerHarness node;
        api = node.Kernel().GetApi();
        const auto* counts = dynamic_cast<const AnalyzerNodeApi*>(api.get());
        // Being fatal, this also covers the reference cast after the scope, which would throw
        // std::bad_cast for another type.
        ASSERT_NE(counts, nullptr);
        EXPECT_EQ(counts->GetNumFrames(), 0u);
        EXPECT_EQ(counts->GetFirstFrame(), 0u);
    }
    EXPECT_EQ(dynamic_cast<const AnalyzerNodeApi&>(*api).GetNumFrames(), 0u);
    EXPECT_EQ(AnalyzerNodeApi::GetTypeName(), "Tervan::Graph::AnalyzerNodeApi");
}

TEST(AnalyzerNodeTest, ConvertsItsStateActionsRenderRecordsAndFrameRows) {
    AnalyzerHarness node;
    std::vector<std::string> names;
    for (const auto& converter : node.Kernel().GetConverters()) {
        names.push_back(converter->GetTypeId().GetName());
    }
    // The order counts, as whole vectors are compared. ListRequestData and ListResultData are
    // absent although the ports name them: they have no converter here.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Tervan::Graph::LegacyAnalyzerState",
                         "Tervan::Graph::LegacyAnalyzerActions::LoadAnalyzers",
                         "Tervan::Graph::LegacyAnalyzerActions::SelectAnalyzer",
                         "Tervan::Graph::LegacyAnalyzerActions::SetAnalyzerSettings",
                         "Tervan::Graph::LegacyAnalyzerActions::StartSimulation",
                         "Tervan::Graph::LegacyAnalyzerActions::StopSimulation",
                         "Tervan::Graph::LegacyAnalyzerActions::StartAnalysis",
                         "Tervan::Graph::LegacyAnalyzerActions::StopAnalysis",
                         "Tervan::Graph::LegacyAnalyzerActions::StartExport",
                         "Tervan::Graph::LegacyAnalyzerActions::StopExport",
                         "Tervan::Graph::LegacyAnalyzer::RenderRequestData",
                         "Tervan::Graph::LegacyAnalyzer::RenderResultData",
                         "Tervan::Graph::JsonData",
                     }));
}

TEST(AnalyzerNodeTest, ExportActionsAreAcceptedAndChangeNothing) {
    AnalyzerHarness node;
    const auto before = node.Harness().GetStateJson();
    LegacyAnalyzerActions::StartExport start;
    start.mFilePath = "/tmp/export.txt";
    EXPECT_NO_THROW(node.Dispatch(start));
    EXPECT_NO_THROW(node.Dispatch(LegacyAnalyzerActions::StopExport()));
    // Dispatch is synchronous, so both actions have been handled by now and the states can be
    // compared without waiting.
    EXPECT_EQ(node.Harness().GetStateJson(), before);
}

TEST(AnalyzerNodeTest, RequestsWithoutAnAnalysisAreConsumedUnanswered) {
    AnalyzerHarness node;
    // Both pipes are attached before the start, as attaching one to a running node restarts it.
    // The output is there so that an answer, if one were sent, would be seen.
    node.Harness().AttachInput("requests");
    node.Harness().AttachOutput("results");
    ASSERT_TRUE(node.Harness().Start());
    node.Harness().Push(std::make_shared<LegacyAnalyzer::ListRequestData>(), "requests");
    node.Harness().Push(std::make_shared<LegacyAnalyzer::RenderRequestData>(), "requests");
    // One pass for each request, of either type the port takes. That the node then goes idle shows
    // neither is left waiting in the input for an analysis to begin.
    EXPECT_EQ(node.Harness().RunUntilIdle(), 2u);
    EXPECT_TRUE(node.Harness().TakeOutput("results").empty());
}

} // namespace
