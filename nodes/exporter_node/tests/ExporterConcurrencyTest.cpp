#include "exporter_node/ExporterNode.h"
#include "exporter_node/ExporterState.h"
#include "exporter_node/tests/ExporterTestSupport.h"
#include "graph/actions/graph/AddNode.h"
#include "graph/actions/graph/AddPipe.h"
#include "graph/actions/graph/ConnectApi.h"
#include "graph/actions/graph/DisconnectApi.h"
#include "graph/actions/graph/RemoveNode.h"
#include "graph/actions/graph/RemovePipe.h"
#include "graph/actions/graph/RouteAction.h"
#include "graph/actions/graph/SetPorts.h"
#include "graph/actions/graph/Start.h"
#include "graph/actions/graph/Stop.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/engine/Graph.h"
#include "graph/engine/Node.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/state/NodeExecutionState.h"
#include "sample_data/AnalogData.h"
#include "support/LockedStdoutCapture.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/TempDirectory.h"
#include "support/TestInjector.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace ExporterTest;
using TaskExecutorTestSupport::Drain;
using TaskExecutorTestSupport::WorkerGate;
using Tervan::Graph::AnalogExportData;
using Tervan::Graph::AnalogExporterNode;
using Tervan::Graph::DigitalExporterNode;
using Tervan::Graph::Node;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using TestSupport::TestInjector;
using TestSupport::WaitFor;
using TestSupport::Watchdog;

// An exporter as a graph runs it: a node on a task pool of one worker, fed through a pipe, read through another.
struct RunningExporter {
    RunningExporter(TestInjector& injector,
                    std::unique_ptr<Tervan::Graph::Kernel> kernel,
                    std::unique_ptr<Tervan::Graph::Api> api)
        : node(std::make_unique<Node>(injector.Get(), std::move(kernel))) {
        node->SetApi(std::move(api), 0);
        node->ConnectInput(PipeReader(feeder), "in", 0);
        results = node->ConnectOutput("out", 0);
        node->Dispatch(Tervan::Graph::NodeActions::StartExecution());
    }

    std::vector<std::shared_ptr<const ExportResultData>> TakeResults() {
        std::vector<std::shared_ptr<const ExportResultData>> taken;
        while (results.HasData()) {
            taken.push_back(std::dynamic_pointer_cast<const ExportResultData>(results.Pop()));
        }
        return taken;
    }

    PipeWriter feeder;
    PipeReader results;
    std::unique_ptr<Node> node;
};

// With one worker, Drain returns only once no pass is queued any more: a node that kept asking for passes after its
// exports ended would never let it return, and the watchdog would end the test.
TEST(ExporterConcurrencyTest, ANodeAsksForPassesOnlyWhileItHasExports) {
    Watchdog watchdog(std::chrono::seconds(120), "ANodeAsksForPassesOnlyWhileItHasExports");
    TestInjector injector(1);
    std::vector<BitState> levels(2300000);
    for (size_t i = 0; i < levels.size(); ++i) {
        levels[i] = (i / 1000) % 2 == 0 ? L : H;
    }
    const auto collection = DigitalCollectionOf(levels, {1000000, 1000000, 300000});
    RunningExporter exporter(injector, std::make_unique<DigitalExporterNode>(),
                             std::make_unique<Tervan::Graph::DigitalStoreApi>(collection));

    exporter.feeder.Push(Request(1, 0, 2300000));
    exporter.feeder.Push(Request(2, 10, 10));
    exporter.feeder.Push(Request(3, 9, 2));
    Drain(injector.GetPool());
    auto results = exporter.TakeResults();
    ASSERT_EQ(results.size(), 3u);
    // A pass may start between the pushes, so the order of the results is not fixed.
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a->mId < b->mId; });
    EXPECT_EQ(results[0]->mNumberOfSamples, 2300000);
    EXPECT_EQ(results[1]->mNumberOfSamples, 0);
    EXPECT_EQ(results[2]->mId, 3u);
    EXPECT_EQ(results[2]->mStatus, ExportResultData::Status::Error);

    // Idle, it still takes the next request.
    Drain(injector.GetPool());
    exporter.feeder.Push(Request(4, 0, 5));
    Drain(injector.GetPool());
    results = exporter.TakeResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]->mId, 4u);
}

// The value configuration comes on a client's thread while passes convert on the pool; every export converts all
// its samples with one configuration.
TEST(ExporterConcurrencyTest, ValueConfigurationsMayArriveWhileExportsConvert) {
    Watchdog watchdog(std::chrono::seconds(120), "ValueConfigurationsMayArriveWhileExportsConvert");
    TestInjector injector(1);
    const auto collection = AnalogCollectionOf(std::vector<int16_t>(200000, 3), {50000, 150000});
    RunningExporter exporter(injector, std::make_unique<AnalogExporterNode>(),
                             std::make_unique<Tervan::Graph::AnalogStoreApi>(collection));

    constexpr int kExports = 12;
    std::atomic<bool> done{false};
    std::latch started(2);
    std::thread client([&] {
        started.arrive_and_wait();
        Tervan::Graph::AnalogActions::SetValueConfiguration action;
        for (int round = 0; !done.load(); ++round) {
            action.mValue = {round % 2 == 0 ? 1.0 : 2.0, 0.0};
            exporter.node->Dispatch(action);
        }
    });
    {
        Tervan::Graph::AnalogActions::SetValueConfiguration first;
        first.mValue = {1.0, 0.0};
        exporter.node->Dispatch(first);
    }
    started.arrive_and_wait();
    for (int id = 1; id <= kExports; ++id) {
        exporter.feeder.Push(Request(static_cast<uint64_t>(id), 0, 200000));
    }
    Drain(injector.GetPool());
    done = true;
    client.join();

    const auto results = exporter.TakeResults();
    ASSERT_EQ(results.size(), static_cast<size_t>(kExports));
    for (const auto& result : results) {
        ASSERT_EQ(result->mStatus, ExportResultData::Status::Complete);
        const auto& samples = *std::get<AnalogExportData>(result->mData).mAnalogSamples;
        ASSERT_EQ(samples.size(), 200000u);
        EXPECT_TRUE(samples.front() == 3.0f || samples.front() == 6.0f);
        EXPECT_EQ(std::count(samples.begin(), samples.end(), samples.front()), 200000) << result->mId;
    }
}

// ShouldProcess and IsValid come from other threads while a pass steps exports; neither waits for the pass.
TEST(ExporterConcurrencyTest, TheEngineMayAskForWorkWhilePassesRun) {
    Watchdog watchdog(std::chrono::seconds(120), "TheEngineMayAskForWorkWhilePassesRun");
    std::vector<BitState> levels(2500000);
    for (size_t i = 0; i < levels.size(); ++i) {
        levels[i] = (i / 7) % 2 == 0 ? L : H;
    }
    const auto collection = DigitalCollectionOf(levels, {1250000, 1250000});
    auto harness = MakeExporter<DigitalExporterNode>(std::make_unique<Tervan::Graph::DigitalStoreApi>(collection), 2);
    harness->Push(Request(1, 0, 2500000));
    harness->Push(Request(2, 0, 2500000, std::nullopt, 250000.0));

    std::atomic<bool> done{false};
    std::latch started(2);
    std::thread engine([&] {
        started.arrive_and_wait();
        while (!done.load()) {
            harness->GetKernel().ShouldProcess({});
        }
    });
    started.arrive_and_wait();
    harness->RunUntilIdle();
    done = true;
    engine.join();
    EXPECT_FALSE(harness->GetKernel().ShouldProcess({}));
    const auto records = harness->TakeOutput();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(dynamic_cast<const ExportResultData&>(*records[1]).mNumberOfSamples, 625000);
}

// The store goes while a pass steps an export: the edit does not wait for the pass (a wait would hang here, the pass
// being held until the edit returns), and the pass ends the exports before it lets go of them.
TEST(ExporterConcurrencyTest, AStoreDisconnectedDuringAPassHasItsExportsEndedByThatPass) {
    Watchdog watchdog(std::chrono::seconds(60), "AStoreDisconnectedDuringAPassHasItsExportsEndedByThatPass");
    const TestSupport::TempDirectory directory;
    const auto collection = DigitalCollectionOf(std::vector<BitState>(2500000, L), {1250000, 1250000});
    auto harness = DigitalExporter(collection);
    harness->Push(Request(1, 0, 5));
    harness->Push(Request(2, 0, 2500000, (directory / "second.bin").string()));
    harness->Push(Request(3, 0, 2500000));
    std::vector<std::pair<uint64_t, ExportResultData::Status>> received;
    const auto receiving = harness->ReceiveOutput("out", 0, [&](std::shared_ptr<const Tervan::Graph::Data> record) {
        const auto& result = dynamic_cast<const ExportResultData&>(*record);
        received.emplace_back(result.mId, result.mStatus);
        if (received.size() == 1) {
            // On the pass's thread, while export 1 completes: the edit comes from another thread meanwhile.
            std::thread edit([&] { harness->ClearApi(); });
            edit.join();
            EXPECT_EQ(harness->GetState()->mExecutionState, Tervan::Graph::NodeExecutionState::Invalid);
        }
    });
    harness->Execute();
    using Status = ExportResultData::Status;
    EXPECT_EQ(received, (std::vector<std::pair<uint64_t, Status>>{
                            {1, Status::Complete}, {2, Status::Error}, {3, Status::Error}}));
    EXPECT_TRUE(Entries(directory.Path()).empty());
    harness->WaitForQueuedActions();
    const auto state = harness->GetStateAs<Tervan::Graph::ExporterState<Tervan::Graph::SignalType::Digital>>();
    EXPECT_FALSE(state->mRequestProgress.has_value());
    EXPECT_EQ(state->mRequestsInQueue, 0u);
    EXPECT_FALSE(harness->ShouldProcess());
}

// The store is replaced while a pass steps an export, and a request comes once the new store is there (as a client
// sends it after a list that disconnects one store and connects another): the pass ends the exports of the store that
// went and leaves that request to the new store, which exports it at the next pass.
TEST(ExporterConcurrencyTest, ARequestThatComesAfterAStoreReplacedDuringAPassIsExportedFromTheNewStore) {
    Watchdog watchdog(std::chrono::seconds(60), "ARequestThatComesAfterAStoreReplacedDuringAPass");
    const auto first = DigitalCollectionOf(std::vector<BitState>(100, L), {100});
    const auto second = DigitalCollectionOf(std::vector<BitState>(10, H), {10});
    auto harness = DigitalExporter(first);
    // A pass steps one export: export 2 is still queued when export 1 completes.
    harness->Push(Request(1, 0, 5));
    harness->Push(Request(2, 0, 100));
    using Status = ExportResultData::Status;
    std::vector<std::tuple<uint64_t, Status, int64_t>> received;
    const auto receiving = harness->ReceiveOutput("out", 0, [&](std::shared_ptr<const Tervan::Graph::Data> record) {
        const auto& result = dynamic_cast<const ExportResultData&>(*record);
        received.emplace_back(result.mId, result.mStatus, result.mNumberOfSamples);
        if (received.size() == 1) {
            // On the pass's thread, while export 1 completes: the edits and the request come from another thread.
            std::thread edit([&] {
                harness->ClearApi();
                harness->SetApi(std::make_unique<Tervan::Graph::DigitalStoreApi>(second));
                harness->Push(Request(3, 0, 10));
            });
            edit.join();
        }
    });
    harness->Execute();
    ASSERT_EQ(received.size(), 2u);
    ASSERT_TRUE(harness->Start());
    harness->RunUntilIdle();
    EXPECT_EQ(received, (std::vector<std::tuple<uint64_t, Status, int64_t>>{
                            {1, Status::Complete, 5}, {2, Status::Error, 0}, {3, Status::Complete, 10}}));
}

// ---- A store removed during an export ----

namespace Actions = Tervan::Graph::GraphActions;

// A session's graph on a pool of one worker: the analog store 1, fed through the graph input "samples" 0, lent to the
// exporter 2, and the store 3 ("samples" 1) lent to the exporter 4; the exporters take "requests" 0 and 1 and answer
// on "results" 0 and 1.
class ExportGraph {
public:
    static constexpr uint64_t kStore = 1, kExporter = 2, kOtherStore = 3, kOtherExporter = 4;
    // The store's feeding pipe and its interface connection.
    static constexpr uint64_t kStorePipe = 1, kStoreConnection = 1;

    ExportGraph(TestInjector& injector, int64_t samples) : mInjector(injector) {
        mRoot = std::make_unique<Node>(injector.Get(), std::make_unique<Tervan::Graph::Graph>());
        Actions::SetPorts ports;
        ports.mInputPorts.emplace(
            "samples", Tervan::Graph::PortDescription{2,
                                                      {Tervan::Graph::AnalogData::TypeId().GetName(),
                                                       Tervan::Graph::SamplingConfigurationData::TypeId().GetName()},
                                                      {}});
        ports.mInputPorts.emplace("requests",
                                  Tervan::Graph::PortDescription{2, {ExportRequestData::TypeId().GetName()}, {}});
        ports.mOutputPorts.emplace("results",
                                   Tervan::Graph::PortDescription{2, {ExportResultData::TypeId().GetName()}, {}});
        mRoot->Dispatch(ports);
        for (uint64_t index = 0; index < 2; ++index) {
            mRoot->ConnectInput(PipeReader(mSamples[index]), "samples", index);
            mRoot->ConnectInput(PipeReader(mRequests[index]), "requests", index);
            mResults[index] = mRoot->ConnectOutput("results", index);
        }
        AddNode(kStore, "AnalogStore");
        AddNode(kExporter, "AnalogExporterNode");
        AddNode(kOtherStore, "AnalogStore");
        AddNode(kOtherExporter, "AnalogExporterNode");
        AddPipe(kStorePipe, {0, "samples", 0}, {kStore, "in", 0});
        AddPipe(2, {0, "requests", 0}, {kExporter, "in", 0});
        AddPipe(3, {kExporter, "out", 0}, {0, "results", 0});
        AddPipe(4, {0, "samples", 1}, {kOtherStore, "in", 0});
        AddPipe(5, {0, "requests", 1}, {kOtherExporter, "in", 0});
        AddPipe(6, {kOtherExporter, "out", 0}, {0, "results", 1});
        ConnectApi(kStoreConnection, kStore, kExporter);
        ConnectApi(2, kOtherStore, kOtherExporter);
        for (const uint64_t exporter : {kExporter, kOtherExporter}) {
            auto configuration = std::make_unique<Tervan::Graph::AnalogActions::SetValueConfiguration>();
            configuration->mValue = {1.0, 0.0};
            Actions::RouteAction route;
            route.mNodeId = exporter;
            route.mAction = std::move(configuration);
            mRoot->Dispatch(route);
        }
        mRoot->Dispatch(Actions::Start());
        for (uint64_t index = 0; index < 2; ++index) {
            mSamples[index].Push(std::make_shared<const Tervan::Graph::SamplingConfigurationData>(kConfiguration, 0.0));
            const int64_t total = index == 0 ? samples : 1000;
            for (int64_t at = 0; at < total; at += 500000) {
                mSamples[index].Push(
                    AnalogChunk(std::vector<int16_t>(static_cast<size_t>(std::min<int64_t>(500000, total - at)), 3)));
            }
        }
        Drain(mInjector.GetPool());
    }

    void Request(uint64_t exporter, std::shared_ptr<ExportRequestData> request) {
        mRequests[exporter == kExporter ? 0 : 1].Push(std::move(request));
    }

    // The results that exporter has sent so far.
    std::vector<std::shared_ptr<const ExportResultData>> Results(uint64_t exporter) {
        auto& results = mResults[exporter == kExporter ? 0 : 1];
        std::vector<std::shared_ptr<const ExportResultData>> taken;
        while (const auto record = results.TryPop()) {
            taken.push_back(std::dynamic_pointer_cast<const ExportResultData>(record));
        }
        return taken;
    }

    // The store's feeding pipe goes, then (unless `connected`) its interface connection, then the store itself.
    void RemoveStore(bool connected) {
        Actions::RemovePipe pipe;
        pipe.mId = kStorePipe;
        mRoot->Dispatch(pipe);
        if (!connected) {
            Actions::DisconnectApi disconnect;
            disconnect.mId = kStoreConnection;
            mRoot->Dispatch(disconnect);
        }
        Actions::RemoveNode remove;
        remove.mId = kStore;
        mRoot->Dispatch(remove);
    }

    void Stop() { mRoot->Dispatch(Actions::Stop()); }
    void Start() { mRoot->Dispatch(Actions::Start()); }

    // As a session ends: the graph with every node goes.
    void Destroy() { mRoot.reset(); }

private:
    struct End {
        uint64_t node;
        std::string port;
        uint64_t index;
    };

    void AddNode(uint64_t id, const std::string& kind) {
        Actions::AddNode add;
        add.mId = id;
        add.mName = kind;
        add.mNodeType = "Tervan::Graph::" + kind;
        mRoot->Dispatch(add);
    }
    void AddPipe(uint64_t id, const End& from, const End& to) {
        Actions::AddPipe pipe;
        pipe.mId = id;
        pipe.mPipe.mFrom = {from.node, from.port, from.index};
        pipe.mPipe.mTo = {to.node, to.port, to.index};
        mRoot->Dispatch(pipe);
    }
    void ConnectApi(uint64_t id, uint64_t store, uint64_t exporter) {
        Actions::ConnectApi connect;
        connect.mId = id;
        connect.mConnection = {store, exporter, 0};
        mRoot->Dispatch(connect);
    }

    TestInjector& mInjector;
    PipeWriter mSamples[2];
    PipeWriter mRequests[2];
    PipeReader mResults[2];
    std::unique_ptr<Node> mRoot;
};

// The store of a file export goes while the export runs, disconnected first as a client would, or still connected.
// However the edit meets the export (its request still waiting on the exporter's input, the export between two passes
// with none running, or passes running on the pool meanwhile; or, in a stopped graph, its request waiting or the export
// begun), the export answers Error once and at once, with one line, and leaves no file: where no pass runs, the edit
// itself answers. The other exporter of the graph answers as before (once the graph runs again, where the edit leaves
// it valid), and the graph then ends.
TEST(ExporterConcurrencyTest, AStoreRemovedDuringAFileExportEndsItWithAnError) {
    enum class Moment { RequestWaiting, BetweenPasses, PassesRunning, StoppedRequestWaiting, StoppedExportBegun };
    struct Case {
        const char* mWhat;
        Moment mMoment;
        bool mConnected;
        const char* mReason;
    };
    const char* const disconnected = "its store was disconnected from the exporter";
    const char* const destroyed = "Attempted to use Reader when its data collection has been destroyed.";
    const Case cases[] = {
        {"disconnected, request waiting", Moment::RequestWaiting, false, disconnected},
        {"disconnected, between passes", Moment::BetweenPasses, false, disconnected},
        {"disconnected, passes running", Moment::PassesRunning, false, disconnected},
        {"still connected, request waiting", Moment::RequestWaiting, true, destroyed},
        {"still connected, between passes", Moment::BetweenPasses, true, destroyed},
        {"still connected, passes running", Moment::PassesRunning, true, destroyed},
        {"disconnected, request waiting in a stopped graph", Moment::StoppedRequestWaiting, false, disconnected},
        {"disconnected, export begun in a stopped graph", Moment::StoppedExportBegun, false, disconnected},
        {"still connected, request waiting in a stopped graph", Moment::StoppedRequestWaiting, true, destroyed},
        {"still connected, export begun in a stopped graph", Moment::StoppedExportBegun, true, destroyed},
    };
    Watchdog watchdog(std::chrono::seconds(240), "AStoreRemovedDuringAFileExportEndsItWithAnError");
    // Six passes of the export: the edit meets it unfinished.
    constexpr int64_t kSamples = 6000000;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mWhat);
        const TestSupport::TempDirectory directory;
        const std::string destination = (directory / "a0.f32").string();
        const TestSupport::LockedStdoutCapture capture;
        TestInjector injector(1);
        ExportGraph graph(injector, kSamples);
        const auto fileStarted = [&] { return !Entries(directory.Path()).empty(); };
        const bool stopped =
            test.mMoment == Moment::StoppedRequestWaiting || test.mMoment == Moment::StoppedExportBegun;
        // The graph stopped, and the pass that may still run over.
        const auto stop = [&] {
            graph.Stop();
            Drain(injector.GetPool());
        };

        std::optional<WorkerGate> gate;
        if (test.mMoment == Moment::RequestWaiting) {
            gate.emplace(injector.GetPool());
        }
        if (test.mMoment == Moment::StoppedRequestWaiting) {
            stop();
        }
        graph.Request(ExportGraph::kExporter, Request(7, 0, kSamples, destination));
        if (test.mMoment != Moment::RequestWaiting && test.mMoment != Moment::StoppedRequestWaiting) {
            ASSERT_TRUE(WaitFor(fileStarted, watchdog, std::chrono::seconds(60)));
        }
        if (test.mMoment == Moment::BetweenPasses) {
            // Runs once the pass in hand is over.
            gate.emplace(injector.GetPool());
        }
        if (test.mMoment == Moment::StoppedExportBegun) {
            stop();
        }
        ASSERT_TRUE(graph.Results(ExportGraph::kExporter).empty()) << "the export ended before the edit";
        graph.RemoveStore(test.mConnected);
        watchdog.Progress();
        std::vector<std::shared_ptr<const ExportResultData>> results;
        if (gate || stopped) {
            // Answered by the edit itself: no pass runs meanwhile, the pool held or the graph stopped.
            results = graph.Results(ExportGraph::kExporter);
            ASSERT_EQ(results.size(), 1u);
        }
        gate.reset();
        // A graph the edit leaves valid starts again; the answer given stays the only one.
        const bool runs = !stopped || test.mConnected;
        if (stopped && runs) {
            graph.Start();
        }

        const auto take = [&] {
            for (auto& result : graph.Results(ExportGraph::kExporter)) {
                results.push_back(std::move(result));
            }
            return !results.empty();
        };
        ASSERT_TRUE(WaitFor(take, watchdog, std::chrono::seconds(60))) << "the export never answered";
        Drain(injector.GetPool());
        take();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0]->mId, 7u);
        EXPECT_EQ(results[0]->mStatus, ExportResultData::Status::Error);
        EXPECT_TRUE(Entries(directory.Path()).empty()) << ::testing::PrintToString(Entries(directory.Path()));
        const auto lines = capture.LinesStartingWith("Export 7 ");
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
        const std::string expected = "Export 7 to " + destination + " failed: " + test.mReason + " [ ";
        EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
        watchdog.Progress();

        // The other exporter answers as before.
        if (runs) {
            graph.Request(ExportGraph::kOtherExporter, Request(8, 0, 1000));
            Drain(injector.GetPool());
            const auto other = graph.Results(ExportGraph::kOtherExporter);
            ASSERT_EQ(other.size(), 1u);
            EXPECT_EQ(other[0]->mStatus, ExportResultData::Status::Complete);
            EXPECT_EQ(other[0]->mNumberOfSamples, 1000);
        }
        graph.Destroy();
        watchdog.Progress();
    }
}

} // namespace
