/*
 * Drives the digital and analog exporter nodes through a test harness: requests and cancels go in
 * on "in", passes run one at a time with Execute or together with RunUntilIdle, and the records
 * sent to "out" are compared as short text lines. Taking the output empties it, so a later take
 * shows what came after the earlier one. Tests that act on a running export use a store too large
 * for one pass and push, cancel, stop or disconnect between passes. Node state is read after the
 * queued actions have been applied, since a pass publishes its progress through an action. File
 * exports run in a temporary directory whose entries are compared afterwards, which shows leftover
 * or missing files as well as wrong content.
 */
#include "exporter_node/ExporterNode.h"
#include "exporter_node/ExporterState.h"
#include "exporter_node/UpdateExportProgressPrivateAction.h"
#include "exporter_node/tests/ExporterTestSupport.h"
#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/records/cancellation/CancelCompletedData.h"
#include "graph/records/export/ExportResultData.h"
#include "graph/records/VectorData.h"
#include "graph/state/NodeExecutionState.h"
#include "support/ChildProcess.h"
#include "support/JsonTestSupport.h"
#include "support/LockedStdoutCapture.h"
#include "support/NodeHarness.h"
#include "support/TempDirectory.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/json/JsonConverter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using namespace ExporterTest;
namespace fs = std::filesystem;
using Tervan::Graph::AnalogExportData;
using Tervan::Graph::AnalogExporterNode;
using Tervan::Graph::CancelCompletedData;
using Tervan::Graph::DigitalExportData;
using Tervan::Graph::DigitalExporterNode;
using Tervan::Graph::ExporterState;
using Tervan::Graph::SignalType;
using TestSupport::NodeHarness;
using TestSupport::RuntimeErrorMessage;
using TestSupport::TempDirectory;
using Records = std::vector<std::shared_ptr<const Tervan::Graph::Data>>;
using Texts = std::vector<std::string>;

// One line per record: "export <id> <status> <samples>" or "cancel <id> ok" / "cancel <id> <description>".
std::string Summary(const Tervan::Graph::Data& record) {
    // The record's dynamic type picks the format. The status enumerator's value is itself a
    // character, so the cast prints it directly: a complete export 8 of five samples reads "export
    // 8 C 5".
    if (const auto* result = dynamic_cast<const ExportResultData*>(&record)) {
        return "export " + std::to_string(result->mId) + " " + static_cast<char>(result->mStatus) + " " +
               std::to_string(result->mNumberOfSamples);
    }
    if (const auto* cancel = dynamic_cast<const CancelCompletedData*>(&record)) {
        // The id is the cancel's own, not that of the export it names. A failed cancel without a
        // description shows as "?", so it cannot be mistaken for "ok".
        return "cancel " + std::to_string(cancel->mId) + " " +
               (cancel->mStatus == CancelCompletedData::Status::Success ? "ok" : cancel->mDescription.value_or("?"));
    }
    // Any further record type still yields a line, so an unexpected record breaks the comparison
    // instead of vanishing from it.
    return "other";
}

// Keeps the order of the records, because many tests check which answer comes first. The pointers
// must not be null.
Texts Summaries(const Records& records) {
    Texts texts;
    for (const auto& record : records) {
        texts.push_back(Summary(*record));
    }
    return texts;
}

// Takes the pending output out of the harness, so calling it twice in a test splits the records
// into those before and those after the steps in between.
Texts TakeSummaries(NodeHarness& harness) {
    return Summaries(harness.TakeOutput());
}

// Takes the output and expects exactly one record in it. It returns a value, so a fatal gtest
// assertion cannot be used here; with any other count the test is marked failed and a default
// result is returned, which lets callers dereference it.
std::shared_ptr<const ExportResultData> OnlyResult(NodeHarness& harness) {
    const auto records = harness.TakeOutput();
    EXPECT_EQ(records.size(), 1u) << ::testing::PrintToString(Summaries(records));
    if (records.size() != 1) {
        return std::make_shared<ExportResultData>();
    }
    return std::dynamic_pointer_cast<const ExportResultData>(records.front());
}

// std::get throws if the result holds the analog alternative, so using this also checks the kind.
// The reference points into the result, which must outlive it.
const DigitalExportData& DigitalOf(const ExportResultData& result) {
    return std::get<DigitalExportData>(result.mData);
}

const AnalogExportData& AnalogOf(const ExportResultData& result) {
    return std::get<AnalogExportData>(result.mData);
}

// Sets the conversion of stored analog values to exported ones, sample * multiplier + offset. With
// 0.5 and 1.0 a stored 3 is exported as 2.5; with 1.0 and 0.0 the stored numbers come out
// unchanged.
void SetValueConfiguration(NodeHarness& harness, double multiplier, double offset) {
    Tervan::Graph::AnalogActions::SetValueConfiguration action;
    action.mValue = {multiplier, offset};
    harness.GetStore().Dispatch(action);
}

template <SignalType Signal>
std::shared_ptr<const ExporterState<Signal>> StateOf(NodeHarness& harness) {
    // A pass may return while its state updates are still queued as actions. Reading without this
    // wait could show the state from before the pass.
    harness.WaitForQueuedActions();
    return harness.GetStateAs<ExporterState<Signal>>();
}

// 2,500,000 samples of a slow square wave in chunks of 400,000: an export of it takes three passes.
const DigitalDataCollection& LongDigitalStore() {
    // Built on first use and shared by the tests of this process, as filling 2.5 million levels
    // for each would be slow. It is handed out as const, so one test cannot change it for the
    // next.
    static const auto collection = [] {
        std::vector<BitState> levels(2500000);
        for (size_t i = 0; i < levels.size(); ++i) {
            // Blocks of 3,000 equal samples: 0 to 2999 are low, 3000 to 5999 high, so the level
            // changes at every multiple of 3,000.
            levels[i] = (i / 3000) % 2 == 0 ? L : H;
        }
        // Six chunks of 400,000 and one of 100,000 make up the 2,500,000. A step of 1,000,000 ends
        // in the middle of a chunk, so reading has to resume inside one.
        return DigitalCollectionOf(levels, {400000, 400000, 400000, 400000, 400000, 400000, 100000});
    }();
    return collection;
}

const DigitalDataCollection& ShortDigitalStore() {
    // The chunk edge lies at sample 2, exactly where the level first rises, so a transition
    // between two chunks has to be noticed. The transitions are at 2 and 4.
    static const auto collection = DigitalCollectionOf({L, L, H, H, L}, {2, 3});
    return collection;
}

// ---- The node shell

TEST(ExporterNodeTest, TheInitialStatesDeclareThePortsAndTheAcceptedStoreInterface) {
    // Both kinds go through the same checks; the node type, the store interface it accepts and its
    // state type are what differ.
    for (const auto& [kind, api, state] :
         {std::tuple{"Tervan::Graph::DigitalExporterNode", "Tervan::Graph::DigitalStoreApi",
                     "Tervan::Graph::DigitalExporterState"},
          std::tuple{"Tervan::Graph::AnalogExporterNode", "Tervan::Graph::AnalogStoreApi",
                     "Tervan::Graph::AnalogExporterState"}}) {
        NodeHarness harness(kind);
        EXPECT_EQ(harness.GetKernel().GetTypeId().GetName(), kind);
        const auto initial = harness.GetInitialState();
        EXPECT_EQ(initial->GetTypeId().GetName(), state);
        const auto& in = initial->mInputPorts.at("in");
        EXPECT_EQ(in.mLength, 1u);
        EXPECT_EQ(in.mSupportedDataTypes, Texts{"Tervan::Graph::ExportRequestData"});
        const auto& out = initial->mOutputPorts.at("out");
        EXPECT_EQ(out.mLength, 1u);
        EXPECT_EQ(out.mSupportedDataTypes, Texts{"Tervan::Graph::ExportResultData"});
        // Fatal, because the next line dereferences the optional.
        ASSERT_TRUE(initial->mApisAccepted.has_value());
        EXPECT_EQ(initial->mApisAccepted->mCompatibleTypes, Texts{api});
        EXPECT_FALSE(initial->mApiProvided.has_value());
        const std::string json = harness.GetStateJson();
        // rfind with position 0 can match at the start alone, so this tests for a prefix: the
        // queue count has to be the first member of the JSON.
        EXPECT_EQ(json.rfind(R"({"requestsInQueue":0,)", 0), 0u) << json;
        // The closing brace is part of the searched text, so the type name has to be the last
        // member of its object.
        EXPECT_NE(json.find(std::string(R"("type":")") + state + R"("})"), std::string::npos) << json;
    }
}

TEST(ExporterNodeTest, ListsTheRecordConvertersAndItsStateConverterInOrder) {
    for (const auto& [kind, state] :
         {std::pair{"Tervan::Graph::DigitalExporterNode", "Tervan::Graph::DigitalExporterState"},
          std::pair{"Tervan::Graph::AnalogExporterNode", "Tervan::Graph::AnalogExporterState"}}) {
        NodeHarness harness(kind);
        Texts types;
        for (const auto& converter : harness.GetKernel().GetConverters()) {
            // The cast is to a reference and throws std::bad_cast for a converter that is no
            // JsonConverter, which fails the test.
            types.push_back(dynamic_cast<const Tervan::JsonConverter&>(*converter).GetTypeId().GetName());
        }
        // The whole list is compared, so the order counts, as does any converter added or dropped.
        // The state converter, second in the list, is the one entry that depends on the kind.
        EXPECT_EQ(types, (Texts{"Tervan::Graph::RequestCancelData", state, "Tervan::Graph::CancelCompletedData",
                                "Tervan::Graph::ExportRequestData", "Tervan::Graph::ExportResultData"}));
    }
}

TEST(ExporterNodeTest, TakesOnlyItsKindsStoreInterfaceAndKeepsTheOneItHasOtherwise) {
    // Starts without a store interface, so the first IsValid shows that the two attached pipes are
    // not enough.
    auto harness = MakeExporter<AnalogExporterNode, Tervan::Graph::AnalogStoreApi>(nullptr);
    EXPECT_FALSE(harness->IsValid());
    const auto analog = AnalogCollectionOf({-2, 0, 3});
    harness->SetApi(std::make_unique<Tervan::Graph::AnalogStoreApi>(analog));
    EXPECT_TRUE(harness->IsValid());
    // Both refused calls throw, one for null and one for the wrong kind. The export below then
    // proves that neither of them disturbed the interface already set.
    EXPECT_EQ(RuntimeErrorMessage([&] { harness->SetApi(nullptr); }), "Cannot UniquePtrCast nullptr");
    EXPECT_EQ(RuntimeErrorMessage(
                  [&] { harness->SetApi(std::make_unique<Tervan::Graph::DigitalStoreApi>(ShortDigitalStore())); }),
              "UniquePtrCast failed");

    // The analog store is still the one read.
    ASSERT_TRUE(harness->Start());
    // The identity conversion, so the exported floats can be compared with the stored integers
    // directly. An analog export without a value configuration would end in an error.
    SetValueConfiguration(*harness, 1.0, 0.0);
    harness->Push(Request(1, 0, 3));
    harness->RunUntilIdle();
    const auto result = OnlyResult(*harness);
    EXPECT_EQ(AnalogOf(*result).mAnalogSamples, (std::vector<float>{-2.0f, 0.0f, 3.0f}));
}

TEST(ExporterNodeTest, IsValidWithOnePipeOnEachPortAndAStoreInterface) {
    NodeHarness harness(std::make_unique<DigitalExporterNode>());
    // The three requirements are met one after another, and the node stays invalid until the last
    // of them is there. Taking the interface away afterwards makes it invalid again, so validity
    // follows the present connections.
    EXPECT_FALSE(harness.IsValid());
    harness.SetApi(std::make_unique<Tervan::Graph::DigitalStoreApi>(ShortDigitalStore()));
    EXPECT_FALSE(harness.IsValid());
    harness.AttachInput("in");
    EXPECT_FALSE(harness.IsValid());
    harness.AttachOutput("out");
    EXPECT_TRUE(harness.IsValid());
    harness.ClearApi();
    EXPECT_FALSE(harness.IsValid());
}

TEST(ExporterNodeTest, DropsRecordsOfOtherTypesWithoutAWord) {
    auto harness = DigitalExporter(ShortDigitalStore());
    harness->Push(std::make_shared<Tervan::Graph::VectorData<uint8_t>>(std::vector<uint8_t>{1, 2}));
    // One pass is enough to consume the record. The count also shows that a dropped record does
    // not leave the node asking for more passes.
    EXPECT_EQ(harness->RunUntilIdle(), 1u);
    EXPECT_TRUE(harness->TakeOutput().empty());
}

TEST(ExporterNodeTest, OnlyAPassThatMovesAnExportOnPublishesProgress) {
    // Each case prepares a fresh node and is followed by exactly one Execute, so the expected
    // answers and the progress count are those of a single pass.
    struct Case {
        const char* mWhat;
        std::function<void(NodeHarness&)> mPass;
        Texts mAnswers;
        int mProgressUpdates;
    };
    const Case cases[] = {
        {"a record of another type",
         [](NodeHarness& harness) {
             harness.Push(std::make_shared<Tervan::Graph::VectorData<uint8_t>>(std::vector<uint8_t>{1, 2}));
         },
         {},
         0},
        {"a cancel of no export",
         [](NodeHarness& harness) { harness.Push(Cancel(8, 5)); },
         {"cancel 8 Cancel Request Failed"},
         0},
        {"a request without a store interface",
         [](NodeHarness& harness) {
             // The interface goes before the request is pushed, so the request is met by a pass
             // that has no store. It is answered with an error, yet no export was moved on and no
             // progress is published.
             harness.ClearApi();
             harness.Push(Request(3, 0, 5));
         },
         {"export 3 E 0"},
         0},
        {"a request that is stepped",
         [](NodeHarness& harness) { harness.Push(Request(3, 0, 5)); },
         {"export 3 C 5"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        auto harness = DigitalExporter(ShortDigitalStore());
        // Counts the progress actions by a thunk on their type. The counter is atomic and read
        // after WaitForQueuedActions, so actions still queued when Execute returns are included.
        std::atomic<int> updates{0};
        harness->GetStore().AddThunk(
            Tervan::Graph::ExporterActions::UpdateExportProgressPrivateAction<SignalType::Digital>::TypeId(),
            [&updates](auto&, const auto&) { ++updates; });
        // The last case ends its export of five samples within this one pass and still publishes
        // once: progress goes with the step, not with an export being left unfinished.
        c.mPass(*harness);
        harness->Execute();
        harness->WaitForQueuedActions();
        EXPECT_EQ(TakeSummaries(*harness), c.mAnswers);
        EXPECT_EQ(updates.load(), c.mProgressUpdates);
    }
}

TEST(ExporterNodeTest, KeepsAskingForPassesUntilTheLastExportHasEndedOneStepEach) {
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(4, 0, 2500000));
    ASSERT_TRUE(harness->ShouldProcess());
    // The first step covers 1,000,000 of the 2,500,000 samples, which is 40 percent; the second
    // brings it to 80, and the third reads the remaining 500,000 and ends the export.
    harness->Execute();
    EXPECT_TRUE(harness->ShouldProcess());
    auto state = StateOf<SignalType::Digital>(*harness);
    // Fatal, since the checks below dereference the progress.
    ASSERT_TRUE(state->mRequestProgress.has_value());
    EXPECT_EQ(state->mRequestProgress->mId, 4u);
    EXPECT_DOUBLE_EQ(state->mRequestProgress->mPercentComplete, 40.0);
    harness->Execute();
    EXPECT_DOUBLE_EQ(StateOf<SignalType::Digital>(*harness)->mRequestProgress->mPercentComplete, 80.0);
    // Nothing is sent while the export runs; its single result comes with the last step.
    EXPECT_TRUE(harness->TakeOutput().empty());
    harness->Execute();
    EXPECT_FALSE(harness->ShouldProcess());
    EXPECT_EQ(TakeSummaries(*harness), Texts{"export 4 C 2500000"});
    // The finished export leaves no progress behind.
    state = StateOf<SignalType::Digital>(*harness);
    EXPECT_FALSE(state->mRequestProgress.has_value());
    EXPECT_EQ(state->mRequestsInQueue, 0u);
}

// ---- Requests, the queue and cancellation

TEST(ExporterNodeTest, QueuedExportsRunOneAtATimeLowestIdFirst) {
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(9, 0, 2500000));
    // This pass makes 9 the running export before the lower ids exist. Pushed together with them,
    // it would not be certain to go first.
    harness->Execute();
    harness->Push(Request(7, 0, 10));
    harness->Push(Request(3, 0, 20));
    // One pass takes both waiting requests into the queue and also moves 9 on. The lower ids do
    // not displace the running export; they are ordered among themselves, so 3 goes before 7
    // although it came later.
    harness->Execute();
    const auto state = StateOf<SignalType::Digital>(*harness);
    EXPECT_EQ(state->mRequestsInQueue, 2u);
    EXPECT_EQ(state->mRequestProgress->mId, 9u);
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 9 C 2500000", "export 3 C 20", "export 7 C 10"}));
}

TEST(ExporterNodeTest, ADuplicateOfAQueuedIdIsRefusedButTheRunningIdMayComeAgain) {
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(1, 0, 2500000));
    // Puts 1 in the running place, outside the queue. That is why the second request with id 1
    // below is accepted: ids have to be unique among the queued exports alone.
    harness->Execute();
    harness->Push(Request(2, 0, 5));
    harness->Push(Request(1, 10, 15));
    harness->Execute();
    // Id 2 is still queued, so this one is refused. It asks for 7 samples where the first asked
    // for 5, which lets the final "export 2 C 5" show which of the two was kept.
    harness->Push(Request(2, 0, 7));
    harness->Push(Request(5, 0, 3));
    // The refusal is an exception out of the pass. The node has to stay usable after it: the
    // running export, the queue and the record behind the refused one are finished by the passes
    // that follow.
    EXPECT_EQ(RuntimeErrorMessage([&] { harness->Execute(); }), "Duplicate export request ID encountered");
    // The refused request gets no answer; the record behind it waits for the next pass.
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 1 C 2500000", "export 1 C 5", "export 2 C 5", "export 5 C 3"}));
}

TEST(ExporterNodeTest, CancellingAQueuedExportAnswersAbortedThenSuccess) {
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(1, 0, 2500000));
    harness->Push(Request(2, 0, 10));
    harness->Push(Request(3, 0, 10));
    // One pass takes in the three requests and starts 1, which leaves 2 and 3 in the queue.
    harness->Execute();
    EXPECT_EQ(StateOf<SignalType::Digital>(*harness)->mRequestsInQueue, 2u);
    // The first number is the cancel's own id, the second the export it is meant for.
    harness->Push(Cancel(50, 2));
    harness->Execute();
    // The export's own answer comes before the cancel's, so a receiver has seen export 2 end by
    // the time it learns that the cancel succeeded. The running export is not touched.
    EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 2 A 0", "cancel 50 ok"}));
    EXPECT_EQ(StateOf<SignalType::Digital>(*harness)->mRequestsInQueue, 1u);
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 1 C 2500000", "export 3 C 10"}));
}

TEST(ExporterNodeTest, CancellingTheRunningExportStartsTheNextInTheSamePass) {
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(1, 0, 2500000));
    harness->Push(Request(2, 0, 1500000));
    harness->Execute();
    harness->Push(Cancel(60, 1));
    // Cancelling 1 frees the running place, and the same pass then takes 2 from the queue and
    // steps it. Without that the progress checked below would be missing.
    harness->Execute();
    EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 1 A 0", "cancel 60 ok"}));
    const auto state = StateOf<SignalType::Digital>(*harness);
    ASSERT_TRUE(state->mRequestProgress.has_value());
    EXPECT_EQ(state->mRequestProgress->mId, 2u);
    // Export 2 has read 1,000,000 of its 1,500,000 samples, about 66.7 percent. The division is
    // inexact, hence the tolerance.
    EXPECT_NEAR(state->mRequestProgress->mPercentComplete, 100.0 / 1.5, 1e-9);
    EXPECT_EQ(state->mRequestsInQueue, 0u);
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), Texts{"export 2 C 1500000"});
}

TEST(ExporterNodeTest, CancellingTheLastRunningExportClearsTheProgress) {
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(1, 0, 2500000));
    harness->Execute();
    harness->Push(Cancel(61, 1));
    // With nothing queued behind it, the cancelled export leaves neither progress nor a reason for
    // another pass.
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 1 A 0", "cancel 61 ok"}));
    EXPECT_FALSE(StateOf<SignalType::Digital>(*harness)->mRequestProgress.has_value());
    EXPECT_FALSE(harness->ShouldProcess());
}

TEST(ExporterNodeTest, CancellingAnExportThatHasEndedOrNeverCameFails) {
    auto harness = DigitalExporter(ShortDigitalStore());
    harness->Push(Request(1, 0, 5));
    // Export 1 has to be over before its cancel arrives. An ended export and an id that was never
    // used are answered alike, and neither cancel yields an export record.
    harness->RunUntilIdle();
    harness->Push(Cancel(70, 1));
    harness->Push(Cancel(71, 99));
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness),
              (Texts{"export 1 C 5", "cancel 70 Cancel Request Failed", "cancel 71 Cancel Request Failed"}));
}

TEST(ExporterNodeTest, TheAbortedResultsCarryTheirKindsEmptyData) {
    auto digital = DigitalExporter(LongDigitalStore());
    digital->Push(Request(1, 0, 2500000));
    digital->Push(Cancel(2, 1));
    digital->Execute();
    digital->Execute();
    auto records = digital->TakeOutput();
    ASSERT_EQ(Summaries(records), (Texts{"export 1 A 0", "cancel 2 ok"}));
    // Refers into the first record, so it must not be used after records is filled again for the
    // analog half.
    const auto& digitalData = DigitalOf(dynamic_cast<const ExportResultData&>(*records[0]));
    EXPECT_EQ(digitalData.mInitialBitState, L);
    // An aborted result has no list at all. This differs from a file export that completed, whose
    // list is there but empty.
    EXPECT_FALSE(digitalData.mTransitions.has_value());

    // Two million samples need two passes, so one Execute leaves the export running and the cancel
    // meets it half done. No value configuration is set; that is missed at an export's end, which
    // this one does not reach.
    auto analog = AnalogExporter(AnalogCollectionOf(std::vector<int16_t>(2000000, 1)));
    analog->Push(Request(1, 0, 2000000));
    analog->Execute();
    analog->Push(Cancel(2, 1));
    analog->Execute();
    records = analog->TakeOutput();
    ASSERT_EQ(Summaries(records), (Texts{"export 1 A 0", "cancel 2 ok"}));
    EXPECT_FALSE(AnalogOf(dynamic_cast<const ExportResultData&>(*records[0])).mAnalogSamples.has_value());
}

// ---- What completed exports carry

TEST(ExporterNodeTest, ADigitalExportInTheResultCarriesTheFirstLevelAndTheTransitions) {
    auto harness = DigitalExporter(ShortDigitalStore());
    harness->Push(Request(8, 0, 5));
    harness->RunUntilIdle();
    const auto result = OnlyResult(*harness);
    EXPECT_EQ(result->mId, 8u);
    EXPECT_EQ(result->mStatus, ExportResultData::Status::Complete);
    EXPECT_EQ(result->mNumberOfSamples, 5);
    // The sampling configuration is the store's, passed on so that sample numbers can be turned
    // into times.
    EXPECT_EQ(result->mSamplingConfiguration, kConfiguration);
    EXPECT_FALSE(result->mDescription.has_value());
    EXPECT_EQ(DigitalOf(*result).mInitialBitState, L);
    // Low, low, high, high, low: the level changes at samples 2 and 4. Together with the initial
    // level and the sample count these positions describe the whole signal.
    EXPECT_EQ(DigitalOf(*result).mTransitions, (std::vector<int64_t>{2, 4}));
}

TEST(ExporterNodeTest, ADigitalFileExportWritesTheTransitionsAndReturnsOnlyTheCounts) {
    const TempDirectory directory;
    auto harness = DigitalExporter(ShortDigitalStore());
    harness->Push(Request(8, 0, 5, (directory / "out.bin").string()));
    harness->RunUntilIdle();
    const auto result = OnlyResult(*harness);
    EXPECT_EQ(result->mStatus, ExportResultData::Status::Complete);
    EXPECT_EQ(result->mNumberOfSamples, 5);
    EXPECT_EQ(DigitalOf(*result).mInitialBitState, L);
    // Present but empty: the transitions went to the file and are not sent a second time. The
    // initial level is still needed from the result, as the file holds the transitions alone.
    EXPECT_EQ(DigitalOf(*result).mTransitions, std::vector<int64_t>{});
    EXPECT_EQ(ReadFile(directory / "out.bin"), BytesOf(std::vector<int64_t>{2, 4}));
    // The data passes through a new file beside the destination, so a single entry shows that
    // nothing of it is left behind.
    EXPECT_EQ(Entries(directory.Path()), Texts{"out.bin"});
}

TEST(ExporterNodeTest, AFileExportOverManyPassesEqualsTheExportInTheResult) {
    const TempDirectory directory;
    auto harness = DigitalExporter(LongDigitalStore());
    // The store's 1,000,000 samples per second over 333,333 gives a factor of 3. The interval
    // holds 2,497,766 samples, and taking every third from 1234 on gives 832,589. Since 400,000 is
    // no multiple of 3, the stride meets the chunk edges at different offsets and has to be
    // carried across them.
    harness->Push(Request(1, 1234, 2499000, std::nullopt, 333333.0));
    harness->Push(Request(2, 1234, 2499000, (directory / "long.bin").string(), 333333.0));
    harness->RunUntilIdle();
    const auto records = harness->TakeOutput();
    ASSERT_EQ(Summaries(records), (Texts{"export 1 C 832589", "export 2 C 832589"}));
    const auto& inResult = DigitalOf(dynamic_cast<const ExportResultData&>(*records[0]));
    EXPECT_EQ(inResult.mInitialBitState, L);
    ASSERT_TRUE(inResult.mTransitions.has_value());
    // The last sample taken is 2,498,998, and the multiples of 3,000 from 3,000 to 2,496,000 lie
    // before it: 832 level changes.
    EXPECT_EQ(inResult.mTransitions->size(), 832u);
    EXPECT_EQ(ReadFile(directory / "long.bin"), BytesOf(*inResult.mTransitions));
    EXPECT_EQ(DigitalOf(dynamic_cast<const ExportResultData&>(*records[1])).mInitialBitState, L);
}

TEST(ExporterNodeTest, AnExportOfNoSamplesCompletesAtOnceAndLeavesAnEmptyFile) {
    const TempDirectory directory;
    auto digital = DigitalExporter(ShortDigitalStore());
    // The interval is half open, so 3 to 3 holds no samples. It completes normally, and the empty
    // file is still created because the request asked for one.
    digital->Push(Request(1, 3, 3, (directory / "digital.bin").string()));
    digital->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*digital), Texts{"export 1 C 0"});
    EXPECT_EQ(ReadFile(directory / "digital.bin"), "");

    auto analog = AnalogExporter(AnalogCollectionOf({1, 2, 3}));
    SetValueConfiguration(*analog, 1.0, 0.0);
    // The analog store holds three samples, so this empty interval begins right at its end. That
    // position is accepted, though no sample is stored there.
    analog->Push(Request(1, 3, 3, (directory / "analog.bin").string()));
    analog->Push(Request(2, 1, 1));
    analog->RunUntilIdle();
    const auto records = analog->TakeOutput();
    EXPECT_EQ(Summaries(records), (Texts{"export 1 C 0", "export 2 C 0"}));
    EXPECT_EQ(AnalogOf(dynamic_cast<const ExportResultData&>(*records[1])).mAnalogSamples, std::vector<float>{});
    EXPECT_TRUE(fs::is_regular_file(directory / "analog.bin"));
    EXPECT_EQ(fs::file_size(directory / "analog.bin"), 0u);
}

TEST(ExporterNodeTest, AnExportOfAStoreThatHasReceivedNoSamplesFailsWithoutAFileAndSaysWhy) {
    const TempDirectory directory;
    const std::string digitalFile = (directory / "digital.bin").string();
    const std::string analogFile = (directory / "analog.bin").string();
    const std::string reason = " failed: the store has received no samples yet [ ";
    // Has to exist before the first export runs, since it collects the lines the failures print.
    const TestSupport::LockedStdoutCapture capture;
    // Neither store has a sampling configuration; the intervals are times, so any of them maps to sample 0 there.
    auto digital = DigitalExporter(DigitalDataCollection({}));
    digital->Push(Request(1, 0, 10000, digitalFile));
    digital->Push(Request(2, 5000000, 10000000));
    digital->RunUntilIdle();
    auto analog = AnalogExporter(AnalogDataCollection({}));
    SetValueConfiguration(*analog, 1.0, 0.0);
    // An empty interval does not help here: with a filled store it completes, but without any
    // samples received it fails as the others do.
    analog->Push(Request(3, 0, 0, analogFile));
    analog->Push(Request(4, 0, 10000));
    analog->RunUntilIdle();

    Records results = digital->TakeOutput();
    for (const auto& record : analog->TakeOutput()) {
        results.push_back(record);
    }
    ASSERT_EQ(Summaries(results), (Texts{"export 1 E 0", "export 2 E 0", "export 3 E 0", "export 4 E 0"}));
    for (const auto& record : results) {
        // The failed result at its defaults, as every failed export.
        ExportResultData expected;
        // The id and the status are all that differs from a default result. The reason is printed
        // and not put into the record's description.
        expected.mId = dynamic_cast<const ExportResultData&>(*record).mId;
        expected.mStatus = ExportResultData::Status::Error;
        EXPECT_TRUE(dynamic_cast<const ExportResultData&>(*record) == expected) << expected.mId;
    }
    EXPECT_EQ(Entries(directory.Path()), Texts{});

    const std::vector<std::string> lines = capture.LinesStartingWith("Export ");
    const Texts expected{"Export 1 to " + digitalFile + reason, "Export 2" + reason,
                         "Export 3 to " + analogFile + reason, "Export 4" + reason};
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < expected.size(); ++i) {
        // Compares up to the opening bracket; what follows it is left open. substr on a line that
        // is too short returns what is there, so the comparison fails instead of throwing.
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]);
    }
}

TEST(ExporterNodeTest, TheResampleRateKeepsEveryFactorthSampleOfTheStoresRate) {
    struct Case {
        std::optional<double> rate;
        int64_t samples;
    };
    // Ten samples at 1,000,000 per second.
    const std::vector<Case> cases{
        {std::nullopt, 10},
        {250000.0, 3},
        {300000.0, 4},
        {1000000.0, 10},
        {2000000.0, 10},
        {0.0, 10},
        {-250000.0, 10},
        {std::numeric_limits<double>::infinity(), 10},
        {std::numeric_limits<double>::quiet_NaN(), 10},
        {1e-300, 10},
        {999999.0, 10},
        {100001.0, 10 / 9 + 1},
    };
    std::vector<BitState> levels{L, H, L, H, L, H, L, H, L, H};
    const auto collection = DigitalCollectionOf(levels);
    auto harness = DigitalExporter(collection);
    // The node is reused for all cases, with a new id for each request.
    uint64_t id = 0;
    for (const Case& test : cases) {
        harness->Push(Request(++id, 0, 10, std::nullopt, test.rate));
        harness->RunUntilIdle();
        const auto result = OnlyResult(*harness);
        // In the failure message -1 stands for a request without a rate; no case uses that value.
        EXPECT_EQ(result->mNumberOfSamples, test.samples) << (test.rate ? *test.rate : -1.0);
        // The result names the store's own rate, not the one asked for.
        EXPECT_EQ(result->mSamplingConfiguration.mSampleRate, 1e6);
    }

    // Low, High, High, Low with factor 2: Low, High.
    const auto pairs = DigitalCollectionOf({L, H, H, L});
    auto decimating = DigitalExporter(pairs);
    decimating->Push(Request(1, 0, 4, std::nullopt, 500000.0));
    decimating->RunUntilIdle();
    // Samples 0 and 2 are kept. The transition is at 1, because positions count exported samples
    // and not those of the store.
    EXPECT_EQ(DigitalOf(*OnlyResult(*decimating)).mTransitions, std::vector<int64_t>{1});
}

TEST(ExporterNodeTest, AnalogExportsConvertWithTheLastValueConfiguration) {
    const TempDirectory directory;
    // The middle chunk is empty, so reading has to step over it without losing its place.
    auto harness = AnalogExporter(AnalogCollectionOf({-2, 0, 3, 7, 9, 11, 13}, {2, 0, 5}));
    // None yet: the export fails at its end, and its new file goes.
    harness->Push(Request(1, 0, 3));
    harness->Push(Request(2, 0, 3, (directory / "early.bin").string()));
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 1 E 0", "export 2 E 0"}));
    EXPECT_TRUE(Entries(directory.Path()).empty());

    // Stored -2, 0 and 3 become 0, 1 and 2.5.
    SetValueConfiguration(*harness, 0.5, 1.0);
    harness->Push(Request(3, 0, 3));
    harness->Push(Request(4, 0, 3, (directory / "analog.bin").string()));
    // 1,000,000 over 400,000 is 2.5, rounded down to a factor of 2.
    harness->Push(Request(5, 0, 7, std::nullopt, 400000.0));
    harness->RunUntilIdle();
    const auto records = harness->TakeOutput();
    ASSERT_EQ(Summaries(records), (Texts{"export 3 C 3", "export 4 C 3", "export 5 C 4"}));
    EXPECT_EQ(AnalogOf(dynamic_cast<const ExportResultData&>(*records[0])).mAnalogSamples,
              (std::vector<float>{0.0f, 1.0f, 2.5f}));
    EXPECT_EQ(AnalogOf(dynamic_cast<const ExportResultData&>(*records[1])).mAnalogSamples, std::vector<float>{});
    // Three floats of four bytes each. The length is given because the text contains zero bytes,
    // and the first of them would otherwise end the string.
    EXPECT_EQ(ReadFile(directory / "analog.bin"), std::string("\0\0\0\0\0\0\x80\x3f\0\0\x20\x40", 12));
    // Factor 2: samples 0, 2, 4 and 6.
    EXPECT_EQ(AnalogOf(dynamic_cast<const ExportResultData&>(*records[2])).mAnalogSamples,
              (std::vector<float>{0.0f, 2.5f, 5.5f, 7.5f}));

    // A configuration that arrives while an export runs holds for all of its samples.
    auto longer = AnalogExporter(AnalogCollectionOf(std::vector<int16_t>(1500000, 2)));
    SetValueConfiguration(*longer, 1.0, 0.0);
    longer->Push(Request(1, 0, 1500000));
    // Reads the first 1,000,000 samples under a multiplier of 1. The new multiplier arrives before
    // the second and last step.
    longer->Execute();
    SetValueConfiguration(*longer, 3.0, 0.0);
    longer->RunUntilIdle();
    // A copy, because the result is a temporary and is gone after this statement.
    const auto samples = AnalogOf(*OnlyResult(*longer)).mAnalogSamples;
    ASSERT_TRUE(samples.has_value());
    EXPECT_EQ(samples->size(), 1500000u);
    // Every sample is 2 * 3, those read before the change included. Values converted as they were
    // read would have left a million of them at 2.
    EXPECT_EQ(std::count(samples->begin(), samples->end(), 6.0f), 1500000);
}

TEST(ExporterNodeTest, AnalogExportsOverManyPassesMatchThePlainConversionWhateverTheConfigurationDid) {
    std::vector<int16_t> values(1500000);
    for (size_t i = 0; i < values.size(); ++i) {
        // Spreads the values over -2000 to 2000 with neighbours far apart, so a sample that is
        // skipped or read twice shows. The remainder becomes an int before 2,000 is taken off, as
        // the unsigned type would wrap below zero.
        values[i] = static_cast<int16_t>(static_cast<int>(i * 7919 % 4001) - 2000);
    }
    // The chunks have uneven sizes, one is empty, and an edge lies at exactly 1,000,000. Together
    // they hold the 1,500,000 values.
    const auto collection = AnalogCollectionOf(values, {300001, 0, 699999, 500000});
    // Neither end lies on a chunk edge. The interval holds 1,499,988 samples, so with factor 3
    // there are 499,996 to export, from sample 7 to 1,499,992.
    const int64_t first = 7;
    const int64_t end = 1499995;
    // Factor 3.
    const double rate = 333333.0;
    // Calculates in double and narrows to float once, at the end. The results are compared
    // exactly, so the node has to round in the same way.
    const auto reference = [&](double multiplier, double offset) {
        std::vector<float> expected;
        for (int64_t i = first; i < end; i += 3) {
            expected.push_back(
                static_cast<float>(static_cast<double>(values[static_cast<size_t>(i)]) * multiplier + offset));
        }
        return expected;
    };
    struct Case {
        const char* name;
        // The configuration before the first pass (none when not set) and before the last.
        std::optional<double> before;
        double last;
    };
    const std::vector<Case> cases{
        {"unchanged", 0.25, 0.25},
        {"changed while running", 0.25, -4.0},
        {"set only while running", std::nullopt, 0.5},
    };
    for (const Case& test : cases) {
        const TempDirectory directory;
        // The export into the result goes first and leaves the directory empty, so the file found
        // in the second round is that round's own.
        for (const bool toFile : {false, true}) {
            auto harness = AnalogExporter(collection);
            if (test.before) {
                SetValueConfiguration(*harness, *test.before, -3.0);
            }
            const auto destination = toFile ? std::optional((directory / "analog.bin").string()) : std::nullopt;
            harness->Push(Request(1, first, end, destination, rate));
            harness->Execute();
            SetValueConfiguration(*harness, test.last, -3.0);
            // One further pass finishes the export, so the configuration set just above arrived
            // after the first step and before the last.
            EXPECT_EQ(harness->RunUntilIdle(), 1u) << test.name;
            const auto result = OnlyResult(*harness);
            const auto expected = reference(test.last, -3.0);
            ASSERT_EQ(result->mNumberOfSamples, static_cast<int64_t>(expected.size())) << test.name;
            if (toFile) {
                EXPECT_EQ(AnalogOf(*result).mAnalogSamples, std::vector<float>{}) << test.name;
                // Compared inside EXPECT_TRUE, so a mismatch does not print half a million values.
                EXPECT_TRUE(ReadFile(directory / "analog.bin") == BytesOf(expected)) << test.name;
                EXPECT_EQ(Entries(directory.Path()), Texts{"analog.bin"}) << test.name;
            } else {
                EXPECT_TRUE(AnalogOf(*result).mAnalogSamples == expected) << test.name;
            }
        }
    }
}

// ---- Failures

TEST(ExporterNodeTest, ExportsThatCannotBeReadEndWithAnErrorResultAndLeaveTheDestinationAlone) {
    const TempDirectory directory;
    WriteFile(directory / "kept.bin", "previous export");
    struct Case {
        const char* name;
        int64_t first;
        int64_t end;
    };
    // The first case ends ten samples past the store, so its early steps succeed and it fails with
    // part of the data already read. The destination must be untouched even then.
    const std::vector<Case> cases{
        {"past the stored samples", 1000, 2500010},
        {"before the first stored sample", -5, 10},
        {"reversed", 20, 10},
    };
    for (const Case& test : cases) {
        auto harness = DigitalExporter(LongDigitalStore());
        harness->Push(Request(1, test.first, test.end));
        harness->Push(Request(2, test.first, test.end, (directory / "kept.bin").string()));
        harness->RunUntilIdle();
        EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 1 E 0", "export 2 E 0"})) << test.name;
        EXPECT_EQ(ReadFile(directory / "kept.bin"), "previous export") << test.name;
        // Shows that the failed file export also removed the new file it may have begun.
        EXPECT_EQ(Entries(directory.Path()), Texts{"kept.bin"}) << test.name;
    }
}

TEST(ExporterNodeTest, AFailedExportPrintsWhyWithItsRequestAndDestination) {
    const TempDirectory directory;
    const std::string missing = (directory / "missing" / "x.bin").string();
    const std::string early = (directory / "early.bin").string();
    const std::string unassigned =
        "ExporterNodeInternals::OnExportTaskData: required export sample transform is not assigned [ ";
    const TestSupport::LockedStdoutCapture capture;
    auto analog = AnalogExporter(AnalogCollectionOf({1, 2}));
    // No value configuration is set for this node, so both analog exports fail for want of a
    // conversion, one with a file and one without.
    analog->Push(Request(1, 0, 2, early));
    analog->Push(Request(2, 0, 2));
    analog->RunUntilIdle();
    auto digital = DigitalExporter(LongDigitalStore());
    digital->Push(Request(3, 0, 5, missing));
    digital->Push(Request(4, 1000, 2500010));
    digital->Push(Request(5, 20, 10));
    digital->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*analog), (Texts{"export 1 E 0", "export 2 E 0"}));
    // Export 5 answers first although it was pushed last: a reversed interval is refused when the
    // request is taken in, while 3 and 4 wait for their turn.
    EXPECT_EQ(TakeSummaries(*digital), (Texts{"export 5 E 0", "export 3 E 0", "export 4 E 0"}));

    const std::vector<std::string> lines = capture.LinesStartingWith("Export ");
    // The printed lines follow the order of the answers. Requests give an exclusive end, but the
    // message names the last sample, so an end of 2500010 is printed as 2500009.
    const Texts expected{
        "Export 1 to " + early + " failed: " + unassigned,
        "Export 2 failed: " + unassigned,
        "Export 5 failed: Export interval ends before it begins [ ",
        "Export 3 to " + missing + " failed: Invalid Export File (open: No such file or directory) [ ",
        "Export 4 failed: samples 1000 to 2500009 are not all in the store, which holds samples 0 to 2499999 [ ",
    };
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]);
    }
}

// The line names the samples the request asked for, whichever step of it reached outside the store.
TEST(ExporterNodeTest, AnExportReachingOutsideTheStoreNamesTheRangeAskedFor) {
    // mEnd is exclusive as in a request, while mRange and mHeld name the last sample itself.
    struct Case {
        const char* mWhat;
        SignalType mKind;
        int64_t mFirst;
        int64_t mEnd;
        const char* mRange;
        const char* mHeld;
    };
    // The digital store holds 2,500,000 samples, the analog one 1,000; a step reads 1,000,000.
    const Case cases[] = {
        {"digital, failing in its third step", SignalType::Digital, 0, 7500000, "0 to 7499999", "0 to 2499999"},
        {"digital, from inside the store", SignalType::Digital, 1500000, 2600000, "1500000 to 2599999",
         "0 to 2499999"},
        {"analog, failing in its first step", SignalType::Analog, 0, 2000000, "0 to 1999999", "0 to 999"},
        {"analog, from before the store", SignalType::Analog, -5, 10, "-5 to 9", "0 to 999"},
    };
    // Two chunks, so the held range 0 to 999 has to come from the store as a whole and not from
    // one of them.
    const auto analogStore = AnalogCollectionOf(std::vector<int16_t>(1000, 7), {600, 400});
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mWhat);
        const TestSupport::LockedStdoutCapture capture;
        auto harness = test.mKind == SignalType::Digital ? DigitalExporter(LongDigitalStore())
                                                         : AnalogExporter(analogStore);
        if (test.mKind == SignalType::Analog) {
            // With a conversion in place, the range is the one thing that can fail the analog
            // export.
            SetValueConfiguration(*harness, 1.0, 0.0);
        }
        harness->Push(Request(9, test.mFirst, test.mEnd));
        harness->RunUntilIdle();
        EXPECT_EQ(TakeSummaries(*harness), Texts{"export 9 E 0"});
        const std::string expected = std::string("Export 9 failed: samples ") + test.mRange +
                                     " are not all in the store, which holds samples " + test.mHeld + " [ ";
        const auto lines = capture.LinesStartingWith("Export ");
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
    }
}

TEST(ExporterNodeTest, AReversedIntervalFailsAtOnceEvenBehindARunningExport) {
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(1, 0, 2500000));
    harness->Execute();
    harness->Push(Request(2, 50, 40));
    // The reversed request is answered in the pass that takes it in. It does not enter the queue,
    // and export 1 keeps the running place.
    harness->Execute();
    EXPECT_EQ(TakeSummaries(*harness), Texts{"export 2 E 0"});
    const auto state = StateOf<SignalType::Digital>(*harness);
    EXPECT_EQ(state->mRequestsInQueue, 0u);
    EXPECT_EQ(state->mRequestProgress->mId, 1u);
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), Texts{"export 1 C 2500000"});
}

// Without a store the node is not started again: every export it holds ends at once, and nothing of it waits for a
// pass that never comes.
TEST(ExporterNodeTest, ADisconnectedStoreEndsEveryExportAtOnce) {
    const TempDirectory directory;
    const std::string kept = (directory / "kept.bin").string();
    const std::string third = (directory / "third.bin").string();
    WriteFile(kept, "previous export");
    // Set up before the exports so that the lines printed during the disconnect are collected.
    const TestSupport::LockedStdoutCapture capture;
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(1, 0, 2500000, kept));
    harness->Push(Request(2, 0, 2500000));
    harness->Push(Request(3, 10, 20, third));
    // Export 1 takes its first step: its new file lies beside the destination.
    harness->Execute();
    EXPECT_TRUE(harness->TakeOutput().empty());
    // The old kept.bin and the new file of export 1. Export 3 is still queued and has not created
    // anything for third.bin yet.
    EXPECT_EQ(Entries(directory.Path()).size(), 2u);
    // Sent after the store went, this one waits on "in" for a pass.
    harness->Push(Request(4, 0, 5));

    // No pass runs between this and the check: clearing the interface itself answers the running
    // export, then the queued ones, then the request still waiting on the input.
    harness->ClearApi();
    EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 1 E 0", "export 2 E 0", "export 3 E 0", "export 4 E 0"}));
    // The unfinished file is gone, third.bin was not created, and the old content of kept.bin is
    // still in place.
    EXPECT_EQ(Entries(directory.Path()), Texts{"kept.bin"});
    EXPECT_EQ(ReadFile(kept), "previous export");
    const auto state = StateOf<SignalType::Digital>(*harness);
    EXPECT_FALSE(state->mRequestProgress.has_value());
    EXPECT_EQ(state->mRequestsInQueue, 0u);
    EXPECT_EQ(state->mExecutionState, Tervan::Graph::NodeExecutionState::Invalid);
    EXPECT_FALSE(harness->ShouldProcess());
    const std::string disconnected = " failed: its store was disconnected from the exporter [ ";
    const Texts expected{"Export 1 to " + kept + disconnected, "Export 2" + disconnected,
                         "Export 3 to " + third + disconnected,
                         "Export 4" + disconnected};
    const auto lines = capture.LinesStartingWith("Export ");
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]);
    }

    // Connected again and started, it exports as before.
    harness->SetApi(std::make_unique<Tervan::Graph::DigitalStoreApi>(ShortDigitalStore()));
    // The disconnect left the node in the Invalid state, so a new interface is not enough; it has
    // to be started again.
    ASSERT_TRUE(harness->Start());
    harness->Push(Request(5, 0, 5));
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), Texts{"export 5 C 5"});
}

TEST(ExporterNodeTest, ARequestWithoutAStoreInterfaceGetsAnErrorResult) {
    auto harness = DigitalExporter(ShortDigitalStore());
    // The node holds no export at this point, so the disconnect itself answers nothing and the one
    // record below belongs to the request pushed next.
    harness->ClearApi();
    // A pass may still run after the interface went.
    harness->Push(Request(3, 0, 5));
    harness->Execute();
    EXPECT_EQ(TakeSummaries(*harness), Texts{"export 3 E 0"});
    EXPECT_FALSE(harness->ShouldProcess());
}

TEST(ExporterNodeTest, DestinationsThatAreNoRegularFileAreRefusedWithoutBeingOpened) {
    const TempDirectory directory;
    // Opening a fifo for writing blocks until a reader comes. Were the node to open it, the test
    // would hang here instead of failing.
    ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
    fs::create_directory(directory / "folder");
    // /dev/null would accept the data, so the error for it shows that the kind of file is checked
    // and not merely whether writing works.
    for (const fs::path& destination : {directory / "fifo", directory / "folder", directory / "missing" / "x.bin",
                                        fs::path("/dev/null"), fs::path("")}) {
        auto digital = DigitalExporter(ShortDigitalStore());
        digital->Push(Request(1, 0, 5, destination.string()));
        digital->RunUntilIdle();
        EXPECT_EQ(TakeSummaries(*digital), Texts{"export 1 E 0"}) << destination;

        auto analog = AnalogExporter(AnalogCollectionOf({1, 2}));
        // Without this the analog export would fail for want of a conversion, and the error would
        // say nothing about the destination.
        SetValueConfiguration(*analog, 1.0, 0.0);
        analog->Push(Request(1, 0, 2, destination.string()));
        analog->RunUntilIdle();
        EXPECT_EQ(TakeSummaries(*analog), Texts{"export 1 E 0"}) << destination;
    }
    EXPECT_TRUE(fs::is_fifo(directory / "fifo"));
    // The missing directory was not created either, and no new file was left beside the refused
    // destinations.
    EXPECT_EQ(Entries(directory.Path()), (Texts{"fifo", "folder"}));
    EXPECT_TRUE(fs::is_empty(directory / "folder"));
}

TEST(ExporterNodeTest, ASymbolicLinkDestinationReplacesItsTarget) {
    const TempDirectory directory;
    WriteFile(directory / "target.bin", "old");
    // The target is relative, so it is looked up in the link's own directory and not in the
    // working directory of the test.
    fs::create_symlink("target.bin", directory / "link.bin");
    auto harness = DigitalExporter(ShortDigitalStore());
    harness->Push(Request(1, 0, 5, (directory / "link.bin").string()));
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), Texts{"export 1 C 5"});
    // The data has to go to the file the link points to. Replacing the path as given would leave a
    // regular file here and the old content in the target.
    EXPECT_TRUE(fs::is_symlink(directory / "link.bin"));
    EXPECT_EQ(ReadFile(directory / "target.bin"), BytesOf(std::vector<int64_t>{2, 4}));
}

TEST(ExporterNodeTest, AWriteErrorGivesAnErrorResultAndKeepsTheOldFile) {
    const TempDirectory directory;
    const fs::path destination = directory / "limited.bin";
    WriteFile(destination, "old");
    for (const bool analog : {false, true}) {
        // In a child, whose file-size limit and signal disposition end with it.
        const auto child = TestSupport::RunInChildProcess([&] {
            // Going past the limit raises this signal, which ends the process by default. Ignored,
            // it lets the write fail with an error the node can report.
            std::signal(SIGXFSZ, SIG_IGN);
            // 4,096 bytes, as the soft and the hard limit. Both exports exceed it by far: 100,000
            // floats take 400,000 bytes, and the 99,999 transitions of the alternating levels take
            // 799,992.
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::unique_ptr<NodeHarness> harness;
            if (analog) {
                harness = AnalogExporter(AnalogCollectionOf(std::vector<int16_t>(100000, 5)));
                SetValueConfiguration(*harness, 1.0, 0.0);
                harness->Push(Request(1, 0, 100000, destination.string()));
            } else {
                std::vector<BitState> levels(100000);
                for (size_t i = 0; i < levels.size(); ++i) {
                    // Alternating levels give a transition at every sample but the first, which
                    // makes the digital file large enough to meet the limit.
                    levels[i] = i % 2 == 0 ? L : H;
                }
                harness = DigitalExporter(DigitalCollectionOf(levels));
                harness->Push(Request(1, 0, 100000, destination.string()));
            }
            harness->RunUntilIdle();
            for (const auto& text : TakeSummaries(*harness)) {
                // The parent sees the child's output alone, so the answers are written there, each
                // closed by a semicolon to make the end of the text exact.
                std::cout << text << ";";
            }
        });
        // Fails if a signal ended the child, and then names that signal.
        ASSERT_TRUE(child.mExited) << child.mSignal;
        // The failure's line names the destination and the system's reason.
        const std::string failure = "Export 1 to " + destination.string() + " failed: write: File too large [ ";
        EXPECT_EQ(child.mOutput.substr(0, failure.size()), failure) << analog;
        // The newline belongs to the failure's line. Ending here also shows that there was one
        // answer and that nothing was printed after it.
        EXPECT_TRUE(child.mOutput.ends_with("\nexport 1 E 0;")) << child.mOutput;
        EXPECT_EQ(ReadFile(destination), "old");
        EXPECT_EQ(Entries(directory.Path()), Texts{"limited.bin"});
    }
}

TEST(ExporterNodeTest, DestroyingTheNodeEndsItsExportsAndRemovesTheirNewFiles) {
    const TempDirectory directory;
    WriteFile(directory / "kept.bin", "before");
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(1, 0, 2500000, (directory / "kept.bin").string()));
    harness->Push(Request(2, 0, 2500000, (directory / "other.bin").string()));
    harness->Execute();
    // The old kept.bin and the new file of export 1. Export 2 is queued and has no file yet.
    EXPECT_EQ(Entries(directory.Path()).size(), 2u);
    EXPECT_TRUE(harness->TakeOutput().empty());
    // Destroys the harness with one export running and one queued. The unfinished file has to be
    // removed on this path too, with no further pass to do it.
    harness.reset();
    EXPECT_EQ(Entries(directory.Path()), Texts{"kept.bin"});
    EXPECT_EQ(ReadFile(directory / "kept.bin"), "before");
}

// ---- Life of the node

TEST(ExporterNodeTest, ExportsSurviveAStopAndARestartSendsEachRecordOnce) {
    auto harness = DigitalExporter(LongDigitalStore());
    harness->Push(Request(1, 0, 2500000));
    harness->Execute();
    // Stops after 1,000,000 samples. The full count in the final answer shows that the export went
    // on after the restart without losing those already read.
    harness->Stop();
    ASSERT_TRUE(harness->Start());
    ASSERT_TRUE(harness->ShouldProcess());
    harness->RunUntilIdle();
    // The second stop comes after the export has ended. The output is first taken at the end of
    // the test, so a result sent again by the restart would show as an extra line.
    harness->Stop();
    ASSERT_TRUE(harness->Start());
    harness->Push(Request(2, 0, 5));
    harness->RunUntilIdle();
    EXPECT_EQ(TakeSummaries(*harness), (Texts{"export 1 C 2500000", "export 2 C 5"}));
}

TEST(ExporterNodeTest, TheMemoryFigureFollowsWhatTheExportsHold) {
    auto harness = AnalogExporter(AnalogCollectionOf(std::vector<int16_t>(1500000, 2)));
    SetValueConfiguration(*harness, 1.0, 0.0);
    harness->Push(Request(1, 0, 1500000));
    harness->Execute();
    // Room for every sample the export keeps.
    EXPECT_GE(harness->GetMemoryTotal(), 1500000 * 2);
    harness->RunUntilIdle();
    // Read before the result is taken: once sent, the samples no longer count as the node's
    // memory, even while the record still waits in the output.
    EXPECT_EQ(harness->GetMemoryTotal(), 0);
    EXPECT_EQ(OnlyResult(*harness)->mNumberOfSamples, 1500000);

    auto digital = DigitalExporter(LongDigitalStore());
    digital->Push(Request(1, 0, 2500000));
    digital->Execute();
    EXPECT_GT(digital->GetMemoryTotal(), 0);
    // Ending by a cancel has to bring the figure back to zero just as completion does.
    digital->Push(Cancel(2, 1));
    digital->RunUntilIdle();
    EXPECT_EQ(digital->GetMemoryTotal(), 0);
}

} // namespace
