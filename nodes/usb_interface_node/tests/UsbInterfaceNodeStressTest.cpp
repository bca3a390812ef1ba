/*
 * Runs the node against streams that deliver on their own threads while devices come and go,
 * starts arrive from several threads, or the node itself is started again. StreamingTamsel writes
 * a running number into each buffer, and Numbers reads these back from the node's output, so that
 * a lost, repeated or reordered buffer shows. PlugInStreaming puts such a model behind the device
 * manager, and a latch given to NotifyAfter tells a test how far the stream has come. The numbers
 * run on from one capture to the next, so a later capture is measured from the value Delivered had
 * before it.
 */
#include "UsbInterfaceNodeTestSupport.h"

#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "usb_interface_node/CaptureActions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace UsbInterfaceNodeTesting;


// A 4-channel model whose stream thread delivers numbered 8-byte buffers (at most kLimit a capture, then it waits for
// the stop),
// and ends with an error code when the test asks for one.
class StreamingTamsel : public VantixTamselDevice {
public:
    // Public because a test arms its latch with it and expects exactly this many buffers from each
    // capture.
    static constexpr uint64_t kLimit = 4000;
    using VantixTamselDevice::VantixTamselDevice;
    // The stream thread uses the members, and destroying a joinable std::thread terminates the
    // program, so it has to be joined first. Stop comes before the join, as a stream waiting at
    // kLimit would otherwise never return.
    ~StreamingTamsel() override {
        Stop();
        JoinStreamThreads();
    }

    void StartSampling(DeviceSettings&) override {
        {
            std::lock_guard lock(mMutex);
            // Cleared before the thread exists, or the stop of the capture before would end the
            // new stream at once.
            mStopping = false;
            mCaptureStart = mDelivered.load();
        }
        // Assigning to a std::thread that is still joinable terminates the program, so
        // JoinStreamThreads must have run since the last start.
        mThread = std::thread([this] { Stream(); });
    }
    // Only asks for the end: a buffer on its way may still go out until JoinStreamThreads returns.
    // The flag is set under the mutex so that the stream cannot check it, miss the notification
    // and then sleep.
    void Stop() override {
        {
            std::lock_guard lock(mMutex);
            mStopping = true;
        }
        mChanged.notify_all();
    }
    void JoinStreamThreads() override {
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    // Ends the stream with `code`, as a failed transfer does.
    void FailStream(VantixExceptionType code) {
        {
            std::lock_guard lock(mMutex);
            mFailCode = code;
        }
        mChanged.notify_all();
    }
    // Counts down once `count` buffers have gone out.
    void NotifyAfter(uint64_t count, std::latch* latch) {
        std::lock_guard lock(mMutex);
        // The count is a total over all captures and must lie above what has been delivered
        // already, because Stream compares it for equality. After 4000 buffers, 4100 fires 100
        // buffers into the next capture.
        mNotifyAt = count;
        mLatch = latch;
    }
    uint64_t Delivered() const { return mDelivered.load(); }

private:
    void Stream() {
        for (;;) {
            {
                std::unique_lock lock(mMutex);
                // Sleeps only at the limit: a capture that starts at 4000 sends the numbers 4000
                // to 7999 and then waits here for a stop or a failure.
                mChanged.wait(lock, [&] { return mStopping || mFailCode || mDelivered.load() - mCaptureStart < kLimit; });
                if (mStopping) {
                    return;
                }
                if (mFailCode) {
                    // Taken out as it is read, so that one code ends one stream only.
                    const VantixExceptionType code = *std::exchange(mFailCode, std::nullopt);
                    // The callback runs without the mutex, so that a call to Stop made from within
                    // it could still lock it.
                    lock.unlock();
                    mErrorCallback(GetDeviceId(), code);
                    return;
                }
            }
            const uint64_t number = mDelivered.load();
            auto* buffer = static_cast<U8*>(std::malloc(sizeof(number)));
            std::memcpy(buffer, &number, sizeof(number));
            mDataCallback(GetDeviceId(), buffer, sizeof(number));
            // Raised only after the callback has returned, so every number below Delivered has
            // been handed over. This thread is the only one that writes the counter, so a separate
            // load and store are enough.
            mDelivered.store(number + 1);
            std::latch* latch = nullptr;
            {
                std::lock_guard lock(mMutex);
                if (mLatch != nullptr && number + 1 == mNotifyAt) {
                    // Clearing the pointer makes the latch count down once; a std::latch must not
                    // be counted below zero.
                    latch = std::exchange(mLatch, nullptr);
                }
            }
            if (latch != nullptr) {
                latch->count_down();
            }
        }
    }

    // Guards the flags below; a leaf lock, never held while a callback runs.
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mStopping = false;
    std::optional<VantixExceptionType> mFailCode;
    uint64_t mNotifyAt = 0;
    uint64_t mCaptureStart = 0;
    std::latch* mLatch = nullptr;
    std::atomic<uint64_t> mDelivered{0};
    std::thread mThread;
};

class UsbInterfaceNodeStressTest : public ::testing::Test, public NodeFixture {
protected:
    UsbInterfaceNodeStressTest() {
        Harness().AttachOutput("out");
        EXPECT_TRUE(Harness().Start());
        WaitForDevices(kSimulatedDefaults);
    }

    std::shared_ptr<StreamingTamsel> PlugInStreaming(const std::string& path) {
        std::shared_ptr<StreamingTamsel> made;
        std::mutex mutex; // guards made
        // The factory refers to local variables of this function, so BuildModel has to be put back
        // before the function returns.
        Manager().SetModelFactory([&](::DeviceType, std::shared_ptr<UsbDevice> usb, const auto&, bool) {
            auto model = std::make_shared<StreamingTamsel>(std::move(usb));
            std::lock_guard lock(mutex);
            made = model;
            return std::shared_ptr<GenericDevice>(model);
        });
        Manager().PlugIn(path, ::DeviceType::Vantix4, TestDevicesManager::EmulatedDevice());
        // The model has been built once its device is listed. The list holds this id alone, since
        // the simulated devices go when a real one arrives.
        WaitForDevices({kBlankEepromId});
        Manager().SetModelFactory(&TestDevicesManager::BuildModel);
        std::lock_guard lock(mutex);
        return made;
    }

    // Every buffer the node sent after its settings record, as the numbers the stream wrote.
    std::vector<uint64_t> Numbers(const Output& output) {
        std::vector<uint64_t> numbers;
        for (const auto& buffer : output.mBuffers) {
            uint64_t number = 0;
            EXPECT_EQ(buffer.size(), sizeof(number));
            std::memcpy(&number, buffer.data(), sizeof(number));
            numbers.push_back(number);
        }
        return numbers;
    }

    void Dispatch(const Tervan::Redux::Action& action) { Harness().GetDispatcher().Dispatch(action); }

    TestSupport::Watchdog mWatchdog{std::chrono::seconds(240)};
    TestSupport::LockedStdoutCapture mCapture;
};

TEST_F(UsbInterfaceNodeStressTest, ARealDeviceArrivingEndsTheSimulatedCaptureAndRemovesTheSimulatedDevices) {
    for (int round = 0; round < 3; ++round) {
        Dispatch(StartCapture(kSimulated8));
        ASSERT_EQ(State()->capturingDevice, kSimulated8);
        // The simulation streams on its own thread while the real device arrives.
        while (TakeOutput().mBuffers.empty()) {
            // Paces the polling by the manager's scans instead of spinning.
            Manager().WaitForScans(1);
        }
        const std::string path = "1:" + std::to_string(10 + round);
        Manager().PlugIn(path, ::DeviceType::Vantix4, TestDevicesManager::EmulatedDevice());
        WaitForDevices({kBlankEepromId});
        EXPECT_FALSE(State()->capturingDevice.has_value());
        Manager().Unplug(path);
        WaitForDevices(kSimulatedDefaults);
        // Drops what the ended capture left behind, so that the next round waits for buffers of
        // its own.
        TakeOutput();
    }
}

TEST_F(UsbInterfaceNodeStressTest, ACaptureWhoseDeviceIsUnpluggedEndsByItsStreamErrorWithEveryBufferDeliveredOnce) {
    const auto model = PlugInStreaming("2:1");
    std::latch streaming(1);
    // Armed before the start, so that the stream cannot pass buffer 200 unnoticed.
    model->NotifyAfter(200, &streaming);
    Dispatch(StartCapture(kBlankEepromId));
    streaming.wait();
    Manager().Unplug("2:1");
    WaitForDevices(kSimulatedDefaults);
    // Sent only after the device has left the list: the capture is to end by this error, not by
    // the removal.
    model->FailStream(VantixExceptionType::ReadTimeout);
    // The error comes from the stream thread, so its effect on the state has to be waited for. No
    // buffer follows it, which makes Delivered final below.
    WaitForState([](const TervanDeviceState& state) { return !state.capturingDevice.has_value(); });
    EXPECT_EQ(State()->error, TervanDeviceState::CaptureError::ReadTimeout);

    const Output output = TakeOutput();
    ASSERT_FALSE(output.mOrder.empty());
    EXPECT_EQ(output.mOrder.front(), 'S');
    EXPECT_EQ(output.mSettings.size(), 1u);
    const std::vector<uint64_t> numbers = Numbers(output);
    ASSERT_EQ(numbers.size(), model->Delivered());
    for (uint64_t index = 0; index < numbers.size(); ++index) {
        ASSERT_EQ(numbers[index], index);
    }
}

TEST_F(UsbInterfaceNodeStressTest, StartsDuringACaptureAreIgnoredWhileEveryBufferGoesOutOnce) {
    const auto model = PlugInStreaming("3:1");
    Dispatch(StartCapture(kBlankEepromId));
    constexpr int kThreads = 4;
    // Lets the four threads go together, so that their 200 starts overlap each other and the
    // stream.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int attempt = 0; attempt < 50; ++attempt) {
                Dispatch(StartCapture(kBlankEepromId));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    Dispatch(StopCapture());
    const Output output = TakeOutput();
    // A single settings record shows that none of the repeated starts began another capture.
    EXPECT_EQ(output.mSettings.size(), 1u);
    EXPECT_EQ(output.mOrder.front(), 'S');
    const std::vector<uint64_t> numbers = Numbers(output);
    ASSERT_EQ(numbers.size(), model->Delivered());
    for (uint64_t index = 0; index < numbers.size(); ++index) {
        ASSERT_EQ(numbers[index], index);
    }

    // A second capture after a restart of the node reaches the new writers, each buffer once.
    Harness().Stop();
    ASSERT_TRUE(Harness().Start());
    std::latch streaming(1);
    // The counter runs on over the restart, so both the latch and the expected number of buffers
    // are relative to this value.
    const uint64_t before = model->Delivered();
    model->NotifyAfter(before + 100, &streaming);
    Dispatch(StartCapture(kBlankEepromId));
    streaming.wait();
    Dispatch(StopCapture());
    const Output second = TakeOutput();
    EXPECT_EQ(second.mSettings.size(), 1u);
    EXPECT_EQ(second.mBuffers.size(), model->Delivered() - before);
}

// A start of the node while it captures (a graph Start sent to a graph that runs) takes the writer list anew while
// the stream thread pushes on the one it read: every buffer still reaches the consumer, once and in order.
TEST_F(UsbInterfaceNodeStressTest, StartsOfTheRunningNodeDuringACaptureLoseNoBuffer) {
    const auto model = PlugInStreaming("4:1");
    for (int capture = 0; capture < 3; ++capture) {
        const uint64_t before = model->Delivered();
        std::latch streamed(1);
        // Set to the capture's last buffer: 4000 for the first capture, 8000 for the second and
        // 12000 for the third.
        model->NotifyAfter(before + StreamingTamsel::kLimit, &streamed);
        Dispatch(StartCapture(kBlankEepromId));
        while (model->Delivered() < before + StreamingTamsel::kLimit) {
            ASSERT_TRUE(Harness().Start());
            mWatchdog.Progress();
        }
        // Delivered reaches the limit just before the stream counts the latch down, so the loop
        // may end first. Without this wait the latch could go out of scope while the stream still
        // uses it.
        streamed.wait();
        Dispatch(StopCapture());
        const Output output = TakeOutput();
        EXPECT_EQ(output.mOrder.front(), 'S');
        EXPECT_EQ(output.mOrder.back(), 'E');
        const std::vector<uint64_t> numbers = Numbers(output);
        ASSERT_EQ(numbers.size(), StreamingTamsel::kLimit) << "capture " << capture;
        for (uint64_t index = 0; index < numbers.size(); ++index) {
            // Numbers continue across captures: the second one holds 4000 to 7999.
            ASSERT_EQ(numbers[index], before + index);
        }
    }
}

} // namespace
