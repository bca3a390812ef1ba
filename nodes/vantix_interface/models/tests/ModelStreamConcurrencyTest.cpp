/*
 * Runs whole captures over and over on two device models and checks that starting, stopping and
 * commanding a device from different threads do not disturb each other. Each round attaches a
 * fresh recorder, starts sampling, usually waits for a buffer, then calls Stop and
 * JoinStreamThreads before the recorder goes out of scope. The first test simulates its data; the
 * second drives fake USB devices, whose seeds, unknown commands and leftover replies show
 * afterwards whether any exchange was mixed up.
 */
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/models/Vantix16Device.h"
#include "vantix_interface/models/VantixTamselDevice.h"
#include "vantix_interface/testing/CaptureRecorder.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/testing/ScriptedSimulation.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Picks a performance option by position, with analog on channel 0 enabled for indexes 0 to 5 and
// disabled from 6 up. The options are read after that switch, so they belong to the settings as
// they will be used; at() throws if the index is past the list.
DeviceSettings TamselSettings(VantixAnalyzerDevice& device, U32 optionIndex) {
    DeviceSettings settings = device.GetDeviceSettings();
    std::vector<SampleRateOption> options;
    settings.ChannelConfigByIndex(0).EnableAnalog(optionIndex < 6);
    settings.GetAnalogBasicPerformanceOptions(options);
    settings.SetAnalogBasicPerformanceOption(options.at(optionIndex));
    return settings;
}

// Simulated captures started and stopped over and over, with a generator, each ended by an interrupt from the test
// thread while the simulation thread fills, delivers or sleeps.
TEST(ModelStreamConcurrencyTest, SimulatedCapturesStartAndStopCleanly) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    VantixTamselDevice device(DeviceId(9, DeviceType::Vantix4));
    ScriptedSimulation simulation;
    std::vector<uint64_t> transitions;
    for (uint64_t t = 5; t < 100'000'000; t += 977) {
        transitions.push_back(t);
    }
    simulation.AddChannel(9, 1, 12'000'000, false, transitions);
    device.AddFakeDataGenerator(simulation.GetGenerator());
    for (int round = 0; round < 20; ++round) {
        CaptureRecorder recorder;
        recorder.Attach(device);
        // Even rounds capture with analog off (option 6), odd rounds with it on (option 0), so the
        // same device keeps switching between the two.
        DeviceSettings settings = TamselSettings(device, round % 2 == 0 ? 6 : 0);
        device.StartSampling(settings);
        // Rounds 0, 3, 6 and so on stop straight away, so the interrupt can also land before the
        // first buffer has been delivered.
        if (round % 3 != 0) {
            ASSERT_TRUE(recorder.WaitForBuffers(1));
        }
        device.Stop();
        device.JoinStreamThreads();
        EXPECT_TRUE(recorder.Errors().empty());
    }
}

// The caller commands the device (LED, register writes) while the stream thread sends the start and stop commands:
// every command keeps its reply and the scrambler seeds stay in step.
TEST(ModelStreamConcurrencyTest, CallerCommandsInterleaveWithTheStreamThreadsCommands) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    auto usb = MakeInitialisedFakeDevice(DeviceType::Vantix4);
    VantixTamselDevice device(usb);
    for (int round = 0; round < 10; ++round) {
        usb->SetStreamSource(DeliverThenHold(1));
        CaptureRecorder recorder;
        recorder.Attach(device);
        // Holds StartSampling back until the LED thread is running, so that its twenty commands
        // overlap the start of the capture.
        std::latch ledsStarted(1);
        std::thread leds([&] {
            ledsStarted.count_down();
            for (int i = 0; i < 20; ++i) {
                device.SetRgbLed(static_cast<U8>(i), 0, 0);
            }
        });
        ledsStarted.wait();
        DeviceSettings settings = TamselSettings(device, 6);
        device.StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForBuffers(1));
        device.Stop();
        leds.join();
        device.JoinStreamThreads();
        EXPECT_TRUE(recorder.Errors().empty());
    }
    EXPECT_EQ(usb->HostSeed(), usb->DeviceSeed());
    EXPECT_TRUE(usb->UnknownCommands().empty());

    // The query is process-wide: it answers low voltage while this device is built and used, and
    // is cleared below so that later tests do not inherit it.
    gVantix16VoltageModeCallback.Set([](DeviceId) { return false; });
    auto usb16 = MakeInitialisedFakeDevice(DeviceType::Vantix16);
    Vantix16Device device16(usb16, nullptr);
    for (int round = 0; round < 10; ++round) {
        usb16->SetStreamSource(DeliverThenHold(1));
        CaptureRecorder recorder;
        recorder.Attach(device16);
        std::thread led([&] {
            for (int i = 0; i < 20; ++i) {
                device16.SetLed(static_cast<U8>(i));
            }
        });
        DeviceSettings settings = device16.GetDeviceSettings();
        settings.SetDigitalOnlyPerformanceOption(SampleRateOption(1'000'000));
        device16.StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForBuffers(1));
        device16.Stop();
        led.join();
        device16.JoinStreamThreads();
    }
    gVantix16VoltageModeCallback.Set(nullptr);
    EXPECT_TRUE(usb16->UnknownCommands().empty());
    // A reply still queued here would mean that some command did not collect its own answer.
    EXPECT_TRUE(usb16->WithState([](FakeDeviceState& state) { return state.mReplies.empty(); }));
}

} // namespace
