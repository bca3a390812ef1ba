#include "exporter_node/ExporterNode.h"
#include "exporter_node/tests/ExporterTestSupport.h"
#include "graph/actions/signal/SetValueConfiguration.h"
#include "graph/actions/node/StartExecution.h"
#include "graph/engine/Node.h"
#include "graph/engine/PipeReader.h"
#include "graph/engine/PipeWriter.h"
#include "support/TaskExecutorTestSupport.h"
#include "support/TestInjector.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace ExporterTest;
using TaskExecutorTestSupport::Drain;
using Tervan::Graph::AnalogExportData;
using Tervan::Graph::AnalogExporterNode;
using Tervan::Graph::DigitalExporterNode;
using Tervan::Graph::Node;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeWriter;
using TestSupport::TestInjector;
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

} // namespace
