/*
 * Checks how an export task walks a half-open sample range of a store in steps, reports each step
 * to a data callback and ends with at most one of its error, complete and cancel callbacks. Most
 * tests build a LoggedTask, drive it with Step, Cancel or destruction, and compare the text log
 * its callbacks left with the expected one. The log thus fixes the order of the callbacks, the
 * range of each step and the task's status at that moment. Most of them read one large digital
 * store that is built once, and the last test repeats the stepping on an analog store.
 */
#include "exporter_node/ExportTask.h"
#include "exporter_node/tests/ExporterTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ExporterTest;
using Tervan::SampleInterval;
using Tervan::Graph::DigitalStoreApi;
using Tervan::Graph::SignalType;

using DigitalTask = Tervan::Graph::Detail::ExportTask<SignalType::Digital>;
using AnalogTask = Tervan::Graph::Detail::ExportTask<SignalType::Analog>;
using Status = DigitalTask::Status;

// A task whose callbacks write what happens to a log: "data first..end" per step, then "complete", "error" or
// "cancel" with the status the task had when the callback ran.
struct LoggedTask {
    // The callbacks capture this, so the object has to stay at its address for as long as the task
    // exists.
    LoggedTask(const DigitalDataCollection& collection,
               int64_t first,
               int64_t end,
               std::function<void(SampleInterval)> onData = nullptr)
        : api(collection) {
        const auto endCallback = [this](const char* name) {
            // The inner lambda copies this and name, so it stays valid after the constructor and
            // endCallback are gone; name points to a string literal.
            return [this, name](const DigitalTask& task) {
                log.push_back(std::string(name) + " " + static_cast<char>(task.GetStatus()));
            };
        };
        task = std::make_unique<DigitalTask>(
            [this, onData](const DigitalTask& task, const DigitalTask::Reader& reader, SampleInterval samples) {
                // The reader covers the store from sample 0 whatever range was requested; only
                // samples tells which part belongs to this step.
                EXPECT_EQ(reader.GetSampleInterval().mBegin, 0);
                log.push_back("data " + std::to_string(samples.mBegin) + ".." + std::to_string(samples.mEnd) + " " +
                              static_cast<char>(task.GetStatus()));
                // Runs after the log entry, so a callback that throws still leaves its data line.
                if (onData) {
                    onData(samples);
                }
            },
            endCallback("error"), endCallback("complete"), endCallback("cancel"), *Request(5, first, end), api);
    }

    DigitalStoreApi api;
    std::vector<std::string> log;
    // Declared last and so destroyed first: destroying an unfinished task runs the cancel
    // callback, which still writes to log.
    std::unique_ptr<DigitalTask> task;
};

using Log = std::vector<std::string>;

// 2,000,100 samples: long runs, so the store stays small.
const DigitalDataCollection& LargeStore() {
    static const auto collection = [] {
        std::vector<BitState> levels(2000100, L);
        // Each 300,000 samples start with 100,000 high ones and the rest stay low; the last high
        // run is 1,800,000..1,900,000.
        for (size_t i = 0; i < levels.size(); i += 300000) {
            std::fill(levels.begin() + static_cast<ptrdiff_t>(i),
                      levels.begin() + static_cast<ptrdiff_t>(std::min(levels.size(), i + 100000)), H);
        }
        // The sizes add up to the 2,000,100 levels. With boundaries at 700,000 and 1,400,000,
        // steps of a million samples have to read across them.
        return DigitalCollectionOf(levels, {700000, 700000, 600100});
    }();
    return collection;
}

TEST(ExportTaskTest, TakesItsRangeAndIdentityFromTheRequestAndTheStore) {
    LoggedTask logged(LargeStore(), 10, 30);
    const DigitalTask& task = *logged.task;
    EXPECT_EQ(task.GetStatus(), Status::Pending);
    EXPECT_EQ(task.GetId(), 5u);
    EXPECT_EQ(task.GetSampleRange(), (std::pair<int64_t, int64_t>{10, 30}));
    EXPECT_EQ(task.GetSamplesRead(), 0);
    EXPECT_EQ(task.GetSamplingConfiguration(), kConfiguration);
    EXPECT_EQ(task.GetInterval(), Request(5, 10, 30)->mInterval);
    EXPECT_FALSE(task.IsFinished());

    // Times between samples go to the nearest one, halves away from zero.
    auto request = std::make_shared<ExportRequestData>();
    // Sample 0 need not lie at time zero, hence the offset. The offsets amount to 2.5 and 7.4
    // samples, which round to 3 and 7.
    request->mInterval = {kConfiguration.SampleToTime(0) + 2.5e-6, kConfiguration.SampleToTime(0) + 7.4e-6};
    // All four callbacks are null, which construction and the destruction of a task that was never
    // stepped must tolerate.
    const DigitalTask rounded(nullptr, nullptr, nullptr, nullptr, *request, logged.api);
    EXPECT_EQ(rounded.GetSampleRange(), (std::pair<int64_t, int64_t>{3, 7}));
}

TEST(ExportTaskTest, StepsThroughTheRangeAndCompletesAfterTheLastDataCallback) {
    LoggedTask logged(LargeStore(), 50, 2000050);
    EXPECT_EQ(logged.task->Step(1000000), Status::Running);
    EXPECT_EQ(logged.task->GetSamplesRead(), 1000000);
    EXPECT_DOUBLE_EQ(logged.task->GetPercentComplete(), 50.0);
    EXPECT_EQ(logged.task->Step(1000000), Status::Complete);
    // The status is already C during the last data callback, before the complete callback runs.
    EXPECT_EQ(logged.log, (Log{"data 50..1000050 I", "data 1000050..2000050 C", "complete C"}));
    EXPECT_DOUBLE_EQ(logged.task->GetPercentComplete(), 100.0);

    // A finished task is not stepped again.
    EXPECT_EQ(logged.task->Step(1000000), Status::Complete);
    EXPECT_FALSE(logged.task->Cancel());
    logged.task.reset();
    // Still two data entries and one complete: neither the extra Step, the refused Cancel nor the
    // destruction called back.
    EXPECT_EQ(logged.log.size(), 3u);
}

TEST(ExportTaskTest, EndsAsTheStoreAndTheRangeAllow) {
    struct Case {
        const char* name;
        int64_t first;
        int64_t end;
        std::vector<int64_t> steps;
        Log log;
    };
    // An end past the store is noticed only by the step that reaches it: 1000000..2000000 is
    // delivered, then the next step would need samples up to 2,000,103 of 2,000,100 and fails.
    // Zero and negative step sizes leave the position at 0, so the following step of 5 still
    // covers 0..5.
    const std::vector<Case> cases{
        {"an empty range completes at its first step", 7, 7, {1000000}, {"data 7..7 C", "complete C"}},
        {"the last sample of the store", 2000099, 2000100, {10}, {"data 2000099..2000100 C", "complete C"}},
        {"short steps", 0, 5, {2, 2, 2}, {"data 0..2 I", "data 2..4 I", "data 4..5 C", "complete C"}},
        {"running past the stored samples fails without a data callback at that step",
         1000000,
         2000103,
         {1000000, 1000000},
         {"data 1000000..2000000 I", "error E"}},
        {"starting at the end of the store", 2000100, 2000101, {10}, {"error E"}},
        {"starting before the first sample", -1, 5, {10}, {"error E"}},
        {"a reversed range fails at once", 30, 10, {10}, {"error E"}},
        {"a step of nothing reads nothing",
         0,
         5,
         {0, -3, 5},
         {"data 0..0 I", "data 0..0 I", "data 0..5 C", "complete C"}},
    };
    for (const Case& test : cases) {
        LoggedTask logged(LargeStore(), test.first, test.end);
        for (const int64_t step : test.steps) {
            logged.task->Step(step);
        }
        EXPECT_EQ(logged.log, test.log) << test.name;
        // The log is compared before the task is destroyed, so a task left unfinished would show
        // no cancel entry; this check catches it.
        EXPECT_TRUE(logged.task->IsFinished()) << test.name;
    }
}

TEST(ExportTaskTest, AStoreThatHasReceivedNoSamplesFailsTheFirstStepWithoutData) {
    // No sampling configuration: rate 0, so every time maps to sample 0 and each range looks empty.
    const DigitalDataCollection unconfigured({});
    // The range 0..10 also collapses to 0..0 here, so it must not pass for an empty export that
    // completes.
    for (const auto& [first, end] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {0, 10}}) {
        LoggedTask logged(unconfigured, first, end);
        EXPECT_EQ(logged.task->Step(100), Status::Error) << first << ".." << end;
        EXPECT_EQ(logged.log, Log{"error E"}) << first << ".." << end;
    }

    // An empty range of a store that has a rate still completes.
    const auto configuredButEmpty = DigitalCollectionOf({});
    LoggedTask empty(configuredButEmpty, 0, 0);
    EXPECT_EQ(empty.task->Step(100), Status::Complete);
    EXPECT_EQ(empty.log, (Log{"data 0..0 C", "complete C"}));
}

TEST(ExportTaskTest, AFailingDataCallbackFailsTheTaskInsteadOfCompletingIt) {
    // Step catches the exception and turns it into the Error status, so nothing is thrown at its
    // caller.
    LoggedTask logged(LargeStore(), 0, 10, [](SampleInterval) { throw std::runtime_error("disk full"); });
    EXPECT_EQ(logged.task->Step(100), Status::Error);
    // The data entry shows C because the step reached the end of the range, yet the failure
    // replaces the complete callback with the error one.
    EXPECT_EQ(logged.log, (Log{"data 0..10 C", "error E"}));

    DigitalStoreApi api(LargeStore());
    // Built directly because LoggedTask always supplies a data callback. With no error callback
    // either, the failure shows only in what Step returns.
    DigitalTask withoutData(nullptr, nullptr, nullptr, nullptr, *Request(1, 0, 10), api);
    EXPECT_EQ(withoutData.Step(100), Status::Error);
}

TEST(ExportTaskTest, CancelEndsAPendingOrRunningTaskOnce) {
    LoggedTask pending(LargeStore(), 0, 10);
    EXPECT_TRUE(pending.task->Cancel());
    EXPECT_EQ(pending.task->GetStatus(), Status::Aborted);
    EXPECT_FALSE(pending.task->Cancel());
    EXPECT_EQ(pending.task->Step(10), Status::Aborted);
    pending.task.reset();
    // The second Cancel, the Step and the destruction after the first Cancel add nothing.
    EXPECT_EQ(pending.log, (Log{"cancel A"}));

    LoggedTask running(LargeStore(), 0, 10);
    running.task->Step(4);
    // Destroying a running task cancels it, with the status already Aborted when the callback
    // runs.
    running.task.reset();
    EXPECT_EQ(running.log, (Log{"data 0..4 I", "cancel A"}));

    // The reversed range fails at its first step, and an error is as final as a completion: Cancel
    // returns false and destruction adds no entry.
    LoggedTask failed(LargeStore(), 10, 5);
    failed.task->Step(4);
    EXPECT_FALSE(failed.task->Cancel());
    failed.task.reset();
    EXPECT_EQ(failed.log, (Log{"error E"}));
}

TEST(ExportTaskTest, TheAnalogTaskReadsItsStoreTheSameWay) {
    const auto collection = AnalogCollectionOf({1, 2, 3, 4, 5}, {2, 3});
    const Tervan::Graph::AnalogStoreApi api(collection);
    std::vector<SampleInterval> steps;
    bool completed = false;
    AnalogTask task(
        [&](const AnalogTask&, const AnalogTask::Reader&, SampleInterval samples) { steps.push_back(samples); },
        nullptr, [&](const AnalogTask&) { completed = true; }, nullptr, *Request(2, 1, 5), api);
    EXPECT_EQ(task.Step(3), AnalogTask::Status::Running);
    EXPECT_EQ(task.Step(3), AnalogTask::Status::Complete);
    // The first step takes three samples from 1 and crosses the chunk boundary at 2; the second
    // asks for three but is cut to the one left.
    EXPECT_EQ(steps, (std::vector<SampleInterval>{{1, 4}, {4, 5}}));
    EXPECT_TRUE(completed);
}

} // namespace
