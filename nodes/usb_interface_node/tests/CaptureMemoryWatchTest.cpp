#include "UsbInterfaceNodeTestSupport.h"

#include "support/LockedStdoutCapture.h"
#include "support/ManualClock.h"
#include "support/Watchdog.h"
#include "tervan_base/time/SystemClock.h"
#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/detail/CaptureMemoryWatch.h"

#include "graph/records/device/CaptureTransferData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace UsbInterfaceNodeTesting;
using namespace std::chrono_literals;
using Tervan::Graph::Detail::CaptureMemoryWatch;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr int64_t kInterval = CaptureMemoryWatch::kCheckIntervalNs;

// The available memory every watch reads while this lives: a figure the test sets (none: unreadable).
class ScriptedMemory {
public:
    ScriptedMemory() : mShared(std::make_shared<Shared>()) {
        CaptureMemoryWatch::SetProbe([shared = mShared]() -> std::optional<uint64_t> {
            std::lock_guard lock(shared->mMutex);
            ++shared->mReads;
            return shared->mBytes;
        });
    }
    ~ScriptedMemory() { CaptureMemoryWatch::SetProbe(nullptr); }
    ScriptedMemory(const ScriptedMemory&) = delete;
    ScriptedMemory& operator=(const ScriptedMemory&) = delete;

    void Set(std::optional<uint64_t> bytes) {
        std::lock_guard lock(mShared->mMutex);
        mShared->mBytes = bytes;
    }
    int Reads() const {
        std::lock_guard lock(mShared->mMutex);
        return mShared->mReads;
    }

private:
    struct Shared {
        std::mutex mMutex; // guards the members below; a leaf lock
        std::optional<uint64_t> mBytes;
        int mReads = 0;
    };
    // Shared with the probe, which a check may still hold while this goes.
    std::shared_ptr<Shared> mShared;
};

struct Report {
    uint64_t mCapture;
    uint64_t mAvailable;
    uint64_t mFloor;
    friend bool operator==(const Report&, const Report&) = default;
};

TEST(MemoryFloorTextTest, AFloorIsAWholeNumberOfMiBAndOnePastTheRangeIsTheLargest) {
    constexpr uint64_t kLargest = 17592186044415ULL * kMiB;
    const struct {
        const char* mText;
        std::optional<uint64_t> mBytes;
        bool mPastRange;
    } cases[] = {
        {"0", 0, false},
        {"512", 512 * kMiB, false},
        {"0008", 8 * kMiB, false},
        {"17592186044415", kLargest, false},
        {"17592186044416", kLargest, true},
        {"18446744073709551615", kLargest, true},
        {"99999999999999999999999", kLargest, true},
        {"", std::nullopt, false},
        {"garbage", std::nullopt, false},
        {"12a", std::nullopt, false},
        {"-5", std::nullopt, false},
        {"+5", std::nullopt, false},
        {" 5", std::nullopt, false},
        {"5 ", std::nullopt, false},
        {"1.5", std::nullopt, false},
        {nullptr, std::nullopt, false},
    };
    for (const auto& [text, bytes, pastRange] : cases) {
        const auto parsed = Tervan::Graph::Detail::ParseMemoryFloorMiB(text);
        EXPECT_EQ(parsed.mBytes, bytes) << (text ? text : "(none)");
        EXPECT_EQ(parsed.mPastRange, pastRange) << (text ? text : "(none)");
    }
}

class CaptureMemoryWatchTest : public ::testing::Test {
protected:
    CaptureMemoryWatchTest()
        : mClock(std::make_shared<TestSupport::ManualClock>(1'000'000'000)),
          mWatch(mClock, [this](uint64_t capture, uint64_t available, uint64_t floor) {
              mReports.push_back({capture, available, floor});
          }) {}

    const uint64_t mFloor = CaptureMemoryWatch::FloorBytes();
    ScriptedMemory mMemory;
    std::shared_ptr<TestSupport::ManualClock> mClock;
    // Written by the checks, which run on the test's thread as it advances the clock.
    std::vector<Report> mReports;
    CaptureMemoryWatch mWatch;
};

TEST_F(CaptureMemoryWatchTest, ChecksOnceAnIntervalAndReportsOnceBelowTheFloor) {
    ASSERT_GT(mFloor, kMiB);
    mMemory.Set(mFloor);
    mWatch.Start(7);
    mClock->Advance(kInterval - 1);
    EXPECT_EQ(mMemory.Reads(), 0);
    mClock->Advance(1);
    EXPECT_EQ(mMemory.Reads(), 1);
    EXPECT_EQ(mClock->GetPendingAlarmCount(), 1u) << "at the floor the capture goes on";

    mMemory.Set(std::nullopt);
    mClock->Advance(kInterval);
    EXPECT_EQ(mMemory.Reads(), 2);
    EXPECT_EQ(mClock->GetPendingAlarmCount(), 1u) << "an unreadable figure skips the check";

    mMemory.Set(mFloor - 1);
    mClock->Advance(kInterval);
    EXPECT_EQ(mReports, (std::vector<Report>{{7, mFloor - 1, mFloor}}));
    EXPECT_EQ(mClock->GetPendingAlarmCount(), 0u);
    mClock->Advance(10 * kInterval);
    EXPECT_EQ(mMemory.Reads(), 3) << "the watch ended with its report";
    EXPECT_EQ(mReports.size(), 1u);
}

TEST_F(CaptureMemoryWatchTest, AStoppedOrReplacedWatchChecksNothingMoreForItsCapture) {
    mMemory.Set(0);
    mWatch.Start(1);
    mWatch.Stop();
    EXPECT_EQ(mClock->GetPendingAlarmCount(), 0u);
    mClock->Advance(kInterval);
    EXPECT_EQ(mMemory.Reads(), 0);

    mWatch.Start(2);
    mWatch.Start(3);
    EXPECT_EQ(mClock->GetPendingAlarmCount(), 1u);
    mClock->Advance(kInterval);
    EXPECT_EQ(mReports, (std::vector<Report>{{3, 0, mFloor}}));
    mWatch.Stop();
    mWatch.Stop();
}

// On the real clock's alarm thread: starts and stops race the checks. No report comes for a capture once its Stop
// has returned, and none for a capture but the one started last.
TEST(CaptureMemoryWatchStressTest, NoReportArrivesOnceItsCaptureIsStopped) {
    TestSupport::Watchdog watchdog;
    ScriptedMemory memory;
    memory.Set(0);
    auto clock = std::make_shared<Tervan::SystemClock>();
    std::mutex mutex; // guards reported
    std::condition_variable changed;
    uint64_t reported = 0;
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> stoppedThrough{0};
    std::atomic<int> misplaced{0};
    {
        CaptureMemoryWatch watch(clock, [&](uint64_t capture, uint64_t, uint64_t) {
            if (capture <= stoppedThrough.load() || capture != started.load()) {
                ++misplaced;
            }
            std::lock_guard lock(mutex);
            reported = capture;
            changed.notify_all();
        });
        for (uint64_t capture = 1; capture <= 60; ++capture) {
            started = capture;
            watch.Start(capture);
            if (capture % 3 == 0) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return reported == capture; });
            }
            watch.Stop();
            stoppedThrough = capture;
        }
    }
    EXPECT_EQ(misplaced.load(), 0);
}

// --- The capture interface node ends a capture at the floor ----------------------------------------------------------

class CaptureMemoryFloorTest : public ::testing::Test, public NodeFixture {
protected:
    CaptureMemoryFloorTest() {
        Harness().AttachOutput("out");
        EXPECT_TRUE(Harness().Start());
        WaitForDevices(kSimulatedDefaults);
        UseScriptedModels();
        Manager().PlugIn("1:2", ::DeviceType::Vantix4, TestDevicesManager::EmulatedDevice());
        WaitForDevices({kBlankEepromId});
        mModel = Model(0);
    }

    void Dispatch(const Tervan::Redux::Action& action) { Harness().GetDispatcher().Dispatch(action); }
    void AdvanceAndSettle() {
        Clock().Advance(kInterval);
        Harness().WaitForQueuedActions();
    }

    TestSupport::Watchdog mWatchdog;
    TestSupport::LockedStdoutCapture mCapture;
    const uint64_t mFloor = CaptureMemoryWatch::FloorBytes();
    ScriptedMemory mMemory;
    std::shared_ptr<ScriptedTamsel> mModel;
};

TEST_F(CaptureMemoryFloorTest, ACaptureEndsAsOnADeviceErrorWhenTheMachineRunsLowAndWhatItSentStays) {
    ASSERT_GT(mFloor, kMiB);
    mMemory.Set(mFloor + kMiB);
    Dispatch(StartCapture(kBlankEepromId));
    mModel->Deliver({1, 2, 3});
    AdvanceAndSettle();
    EXPECT_EQ(State()->capturingDevice, kBlankEepromId);

    mMemory.Set(mFloor - kMiB);
    mModel->Deliver({4});
    AdvanceAndSettle();
    EXPECT_FALSE(State()->capturingDevice.has_value());
    EXPECT_EQ(State()->error, TervanDeviceState::CaptureError::OtherError);
    EXPECT_EQ(mModel->mStops.load(), 1);
    EXPECT_EQ(mModel->mJoins.load(), 1);
    const std::string line = "Capture of device " + std::to_string(kBlankEepromId) + " ended: the machine has " +
                             std::to_string(mFloor / kMiB - 1) +
                             " MiB of memory available, below the capture memory floor of " +
                             std::to_string(mFloor / kMiB) + " MiB [";
    EXPECT_THAT(mCapture.Text(), HasSubstr(line));
    const Output output = TakeOutput();
    EXPECT_EQ(output.mOrder, "SDDE");
    EXPECT_EQ(output.mBuffers, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4}}));
    EXPECT_EQ(Clock().GetPendingAlarmCount(), 0u);

    // The next capture starts afresh and is watched again; a stop ends its watch.
    mMemory.Set(mFloor);
    Dispatch(StartCapture(kBlankEepromId));
    EXPECT_EQ(State()->error, TervanDeviceState::CaptureError::NoError);
    AdvanceAndSettle();
    EXPECT_EQ(State()->capturingDevice, kBlankEepromId);
    Dispatch(StopCapture());
    EXPECT_EQ(Clock().GetPendingAlarmCount(), 0u);
    mMemory.Set(0);
    AdvanceAndSettle();
    EXPECT_EQ(mModel->mStops.load(), 2);
    EXPECT_EQ(State()->error, TervanDeviceState::CaptureError::NoError) << "a stopped capture is not watched";
}

// Runs `hook` between the node's cut of a capture at the floor and the queuing of the capture's end while this lives.
class BetweenCutAndEnd {
public:
    explicit BetweenCutAndEnd(std::function<void()> hook) { CaptureMemoryWatch::SetBetweenCutAndEnd(std::move(hook)); }
    ~BetweenCutAndEnd() { CaptureMemoryWatch::SetBetweenCutAndEnd(nullptr); }
    BetweenCutAndEnd(const BetweenCutAndEnd&) = delete;
    BetweenCutAndEnd& operator=(const BetweenCutAndEnd&) = delete;
};

// A stop that comes as the floor is crossed, after the capture was cut off and before its end reaches the node's
// queue (a window of milliseconds, held open here until the stop waits for the report), drops what is still queued all
// the same: the stop's answer, and the state after it, carry the floor's error, and the line says why.
TEST_F(CaptureMemoryFloorTest, AStopThatComesAsTheFloorIsCrossedEndsTheCaptureWithTheFloorsError) {
    ASSERT_GT(mFloor, kMiB);
    mMemory.Set(mFloor + kMiB);
    Dispatch(StartCapture(kBlankEepromId));
    mModel->Deliver({1, 2, 3});
    std::thread stopper;
    std::optional<TervanDeviceState::CaptureError> answered;
    {
        const BetweenCutAndEnd hook([&] {
            stopper = std::thread([&] {
                Dispatch(StopCapture());
                answered = State()->error;
            });
            // The stop holds the node's lock and waits for this report: it is handled before the report's end.
            while (Clock().GetWaitingCancelCount() == 0) {
                std::this_thread::sleep_for(1ms);
            }
        });
        mMemory.Set(mFloor - kMiB);
        Clock().Advance(kInterval);
        ASSERT_TRUE(stopper.joinable());
        stopper.join();
    }
    Harness().WaitForQueuedActions();
    EXPECT_EQ(answered, TervanDeviceState::CaptureError::OtherError);
    EXPECT_FALSE(State()->capturingDevice.has_value());
    EXPECT_EQ(State()->error, TervanDeviceState::CaptureError::OtherError);
    EXPECT_EQ(mModel->mStops.load(), 1);
    EXPECT_THAT(mCapture.LinesStartingWith("Capture of device " + std::to_string(kBlankEepromId) + " ended: "),
                ElementsAre(StartsWith("Capture of device " + std::to_string(kBlankEepromId) +
                                       " ended: the machine has " + std::to_string(mFloor / kMiB - 1) + " MiB")));
}

// An instrument error that reaches the node as the floor is crossed, after the cut and before the floor's end is
// queued, ends the capture with its own error: the stop it brings keeps that error rather than the floor's.
TEST_F(CaptureMemoryFloorTest, AnInstrumentErrorAsTheFloorIsCrossedKeepsItsOwnError) {
    ASSERT_GT(mFloor, kMiB);
    mMemory.Set(mFloor + kMiB);
    Dispatch(StartCapture(kBlankEepromId));
    mModel->Deliver({1, 2, 3});
    {
        const BetweenCutAndEnd hook([&] { mModel->Fail(VantixExceptionType::ReadTimeout); });
        mMemory.Set(mFloor - kMiB);
        Clock().Advance(kInterval);
    }
    Harness().WaitForQueuedActions();
    EXPECT_FALSE(State()->capturingDevice.has_value());
    EXPECT_EQ(State()->error, TervanDeviceState::CaptureError::ReadTimeout);
    EXPECT_EQ(mModel->mStops.load(), 1);
}

// Crossing the floor cuts the capture off at once: the transfers it sent are marked, so that the disaggregator drops
// those still queued, and a buffer the stream delivers before it is joined is not sent. A line counts what was dropped
// once the capture's last transfer is gone.
TEST_F(CaptureMemoryFloorTest, CrossingTheFloorCutsTheCapturesTransfersOff) {
    const auto cutOff = [](const std::shared_ptr<const Tervan::Graph::Data>& record) {
        const auto* transfer = dynamic_cast<const Tervan::Graph::CaptureTransferData*>(record.get());
        return transfer != nullptr && transfer->IsCutOff();
    };
    ASSERT_GT(mFloor, kMiB);
    mMemory.Set(mFloor + kMiB);
    mModel->OnStop([model = mModel.get()] { model->Deliver({5, 6}); });
    Dispatch(StartCapture(kBlankEepromId));
    mModel->Deliver({1, 2, 3});
    mMemory.Set(mFloor - kMiB);
    AdvanceAndSettle();
    EXPECT_EQ(mModel->mStops.load(), 1);
    auto records = Harness().TakeOutput("out", 0);
    ASSERT_EQ(records.size(), 3u) << "the settings, the one transfer sent before the floor was crossed, the end";
    EXPECT_EQ(*std::dynamic_pointer_cast<const Tervan::Graph::VectorData<uint8_t>>(records[1])->mData,
              (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(cutOff(records[1]));
    const std::string prefix = "Capture of device " + std::to_string(kBlankEepromId) + ": ";
    EXPECT_THAT(mCapture.LinesStartingWith(prefix), ElementsAre()) << "a transfer of the capture is still held";
    records.clear();
    EXPECT_THAT(mCapture.LinesStartingWith(prefix),
                ElementsAre(StartsWith(prefix + "1 transfer, 2 bytes (0 MiB), still queued when the capture memory "
                                                "floor ended the capture were dropped, not stored [ ")));

    // A stop that is not the floor's cuts nothing off.
    mMemory.Set(mFloor);
    mModel->OnStop([model = mModel.get()] { model->Deliver({7}); });
    Dispatch(StartCapture(kBlankEepromId));
    mModel->Deliver({8});
    Dispatch(StopCapture());
    records = Harness().TakeOutput("out", 0);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_FALSE(cutOff(records[1]));
    EXPECT_FALSE(cutOff(records[2]));
    EXPECT_EQ(*std::dynamic_pointer_cast<const Tervan::Graph::VectorData<uint8_t>>(records[2])->mData,
              (std::vector<uint8_t>{7}));
}

} // namespace
