#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "vantix_interface/models/VantixOrvaneDevice.h"
#include "vantix_interface/models/VantixProfessional16Device.h"
#include "vantix_interface/models/VantixProfessional8Device.h"
#include "vantix_interface/testing/AdvancedSettingsHelpers.h"
#include "vantix_interface/testing/CaptureRecorder.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/testing/FakeTwoFpgaBoard.h"
#include "vantix_interface/testing/ScriptedSimulation.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace {

DeviceSettings MixedSettings(DeviceType type, U32 digitalRate, U32 analogRate) {
    DeviceSettings settings = MakeAdvancedSettings(type, 8, {digitalRate}, {{analogRate, analogRate}});
    EnableChannels(settings, {0, 1, 4}, {2, 7});
    EXPECT_TRUE(SelectAdvancedOption(settings, digitalRate, analogRate, analogRate));
    return settings;
}

// Simulated captures started, restarted and stopped over and over from the test thread while the worker fills,
// delivers or waits for its pace; the last one ends with the device. (In these tests each round is a step for the
// watchdog: a busy machine slows the simulated instruments' pace, a deadlock stops a round for good.)
TEST(TwoFpgaConcurrencyTest, SimulatedCapturesStartRestartAndStopCleanly) {
    TestSupport::Watchdog watchdog;
    for (const DeviceType type : {DeviceType::VantixPro8, DeviceType::Vantix8}) {
        std::unique_ptr<Vantix2FpgaDevice> device;
        if (type == DeviceType::Vantix8) {
            device = std::make_unique<VantixOrvaneDevice>(DeviceId(3, type));
        } else {
            device = std::make_unique<VantixProfessional8Device>(DeviceId(3, type));
        }
        const U32 digitalRate = type == DeviceType::Vantix8 ? 10'000'000 : 12'500'000;
        const U32 analogRate = type == DeviceType::Vantix8 ? 1'250'000 : 3'125'000;
        ScriptedSimulation simulation;
        std::vector<uint64_t> transitions;
        for (uint64_t t = 5; t < 200'000'000; t += 977) {
            transitions.push_back(t);
        }
        simulation.AddChannel(3, 1, digitalRate, false, transitions);
        device->AddFakeDataGenerator(simulation.GetGenerator());
        CaptureRecorder recorder;
        recorder.Attach(*device);
        for (int round = 0; round < 12; ++round) {
            DeviceSettings settings = MixedSettings(type, digitalRate, analogRate);
            device->StartSampling(settings);
            if (round % 3 == 1) {
                ASSERT_TRUE(recorder.WaitForBuffers(recorder.Buffers().size() + 1));
            }
            if (round % 4 != 3) {
                device->Stop();
            }
            device->JoinStreamThreads();
            watchdog.Progress();
        }
        EXPECT_TRUE(recorder.Errors().empty());
        // Destroyed with a capture running.
        DeviceSettings settings = MixedSettings(type, digitalRate, analogRate);
        device->StartSampling(settings);
        device.reset();
    }
}

// Stops that land while a buffer is being made, after zero, one or two buffers were handed on: the stream ends between
// two blocks of the buffer, nothing arrives once the join has returned, and every buffer handed on is whole.
TEST(TwoFpgaConcurrencyTest, StopsWithinABufferEndTheStreamBeforeTheJoinReturns) {
    TestSupport::Watchdog watchdog;
    VantixProfessional8Device device(DeviceId(4, DeviceType::VantixPro8));
    CaptureRecorder recorder;
    recorder.Attach(device);
    U32 transferSize = 0;
    size_t delivered = 0;
    for (int round = 0; round < 30; ++round) {
        DeviceSettings settings = MixedSettings(DeviceType::VantixPro8, 12'500'000, 3'125'000);
        transferSize = device.ComputeIdealTransferSize(settings.GetCaptureBitRate());
        // Nothing came between the last join and this start.
        ASSERT_EQ(recorder.Buffers().size(), delivered);
        device.StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForBuffers(delivered + static_cast<size_t>(round % 3)));
        device.Stop();
        device.JoinStreamThreads();
        delivered = recorder.Buffers().size();
        watchdog.Progress();
    }
    EXPECT_TRUE(recorder.Errors().empty());
    for (const std::vector<U8>& buffer : recorder.Buffers()) {
        EXPECT_EQ(buffer.size(), transferSize);
    }
}

// The caller sets the LED and reads the temperature while the stream thread starts and stops the data source and
// sends the stop command: every command keeps its reply and both sides' scrambler seeds stay in step.
TEST(TwoFpgaConcurrencyTest, CallerCommandsInterleaveWithTheStreamThreadsCommands) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    for (const DeviceType type : {DeviceType::VantixPro16, DeviceType::Vantix8}) {
        FakeTwoFpgaBoard board = FakeTwoFpgaBoard::Make(type);
        std::unique_ptr<Vantix2FpgaDevice> device;
        if (type == DeviceType::Vantix8) {
            device = std::make_unique<VantixOrvaneDevice>(board.Usb(), nullptr);
        } else {
            device = std::make_unique<VantixProfessional16Device>(board.Usb(), nullptr, false);
        }
        for (int round = 0; round < 8; ++round) {
            board.Usb()->SetStreamSource(DeliverThenHold(1));
            CaptureRecorder recorder;
            recorder.Attach(*device);
            DeviceSettings settings = device->GetDeviceSettings();
            EnableChannels(settings, {0, 1}, {0});
            ASSERT_TRUE(SelectFirstMixedOption(settings, type == DeviceType::Vantix8 ? 1'250'000 : 3'125'000,
                                               type == DeviceType::Vantix8 ? 1'250'000 : 3'125'000));
            std::latch started(2);
            std::thread caller([&] {
                started.arrive_and_wait();
                for (int i = 0; i < 10; ++i) {
                    device->SetRgbLed(static_cast<U8>(i), 0, 0);
                    if (type == DeviceType::Vantix8) {
                        static_cast<VantixOrvaneDevice&>(*device).GetTemperatureC();
                    } else {
                        static_cast<VantixProfessionalDevice&>(*device).GetTemperatureC();
                    }
                }
            });
            started.arrive_and_wait();
            device->StartSampling(settings);
            ASSERT_TRUE(recorder.WaitForBuffers(1));
            device->Stop();
            caller.join();
            device->JoinStreamThreads();
            EXPECT_TRUE(recorder.Errors().empty());
            watchdog.Progress();
        }
        EXPECT_EQ(board.Usb()->HostSeed(), board.Usb()->DeviceSeed());
        EXPECT_TRUE(board.Usb()->UnknownCommands().empty());
        EXPECT_TRUE(board.Usb()->WithState([](FakeDeviceState& state) { return state.mReplies.empty(); }));
    }
}

} // namespace
