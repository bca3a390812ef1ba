/*
 * Drives a running interface node through its dispatcher and checks the three places where its
 * work shows: the published state, the records on the pipe of "out", and the lines printed to
 * stdout. Tests that need exact transfers, errors or call counts replace the simulated devices
 * with a scripted model, which delivers what it is told and counts its starts, stops and joins.
 * The state is read straight after a dispatched action, but after a stream error only once the
 * queued actions have been waited for. Tests without the fixture call the Detail functions
 * directly on settings and rate options they build themselves.
 */
#include "UsbInterfaceNodeTestSupport.h"

#include "graph/records/device/CaptureTransferData.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/DeviceAdapterActions.h"
#include "usb_interface_node/detail/DeviceRecords.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/Vantix16Device.h"
#include "vantix_interface/settings/DeviceHelpers.h"

#include "tervan_base/TervanException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace UsbInterfaceNodeTesting;
using ::testing::HasSubstr;
using CaptureError = TervanDeviceState::CaptureError;
using ChannelType = TervanDeviceState::ChannelType;

// Each test begins with a started node, a pipe on "out", the simulated defaults and one more
// simulated device, kSimulated4. Tests that plug in a scripted model lose these devices from the
// list, so Device() is of use only in tests that stay with the simulated ones.
class UsbInterfaceNodeCaptureTest : public ::testing::Test, public NodeFixture {
protected:
    // The pipe is attached before the start, so nothing the node sends can miss it. The checks are
    // EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
    // allow; a failed start is therefore recorded and the body runs on.
    UsbInterfaceNodeCaptureTest() {
        Harness().AttachOutput("out");
        EXPECT_TRUE(Harness().Start());
        WaitForDevices(kSimulatedDefaults);
        AddSimulated4();
    }

    // A scripted 4-channel model in place of the simulated devices.
    std::shared_ptr<ScriptedTamsel> PlugInScripted() {
        // The wait names the scripted device alone, so the simulated devices have left the list by
        // the time this returns. Model(0) is taken after the wait, when the device is known to be
        // listed.
        UseScriptedModels();
        Manager().PlugIn("1:2", ::DeviceType::Vantix4, TestDevicesManager::EmulatedDevice());
        WaitForDevices({kBlankEepromId});
        return Model(0);
    }

    // Tests read State() right after this call. Effects that begin in the device or in a cutoff
    // (Fail, MarkNotWhole) take another way and need Harness().WaitForQueuedActions() first.
    void Dispatch(const Tervan::Redux::Action& action) { Harness().GetDispatcher().Dispatch(action); }

    // The simulated 4-channel model's entry.
    const TervanDeviceState::ConnectedDevice& Device(const TervanDeviceState& state) {
        // The result refers into the state passed in and is valid no longer than that state. Tests
        // that compare an entry before and after an action copy it with a plain auto.
        const auto found = std::find_if(state.connectedDevices.begin(), state.connectedDevices.end(),
                                        [](const auto& device) { return device.deviceId == kSimulated4; });
        // An ASSERT cannot be used in a function that returns a reference. gtest reports the
        // exception as a failure of the running test, and the end iterator is never dereferenced.
        if (found == state.connectedDevices.end()) {
            throw std::logic_error("the simulated 4-channel model is not listed");
        }
        return *found;
    }

    // Members are built after the NodeFixture base but before the constructor's body, so both are
    // in place when the node starts. They are destroyed before that base, the capture first.
    TestSupport::Watchdog mWatchdog;
    TestSupport::LockedStdoutCapture mCapture;
};

// The capture's end follows its last transfer, carrying the number the state shows for the capture.
TEST_F(UsbInterfaceNodeCaptureTest, ASimulatedCaptureSendsItsSettingsRecordThenItsStreamUntilStopped) {
    // Before the first start the number is absent rather than 0; numbering begins at 1.
    EXPECT_FALSE(State()->captureNumber.has_value());
    Dispatch(StartCapture(kSimulated4));
    EXPECT_EQ(State()->capturingDevice, kSimulated4);
    EXPECT_EQ(State()->captureNumber, std::optional<uint64_t>(1));
    Output output;
    // One take may return few records or none, so the takes are joined until three transfers are
    // in. mOrder holds one letter per record: S for settings, D for a transfer, E for a capture's
    // end. The wait in each round keeps the loop from spinning.
    while (output.mBuffers.size() < 3) {
        Output more = TakeOutput();
        output.mOrder += more.mOrder;
        output.mSettings.insert(output.mSettings.end(), more.mSettings.begin(), more.mSettings.end());
        output.mBuffers.insert(output.mBuffers.end(), more.mBuffers.begin(), more.mBuffers.end());
        Manager().WaitForScans(1);
    }
    // The stop clears capturingDevice but leaves captureNumber, so the state still tells which
    // capture was the latest.
    Dispatch(StopCapture());
    EXPECT_FALSE(State()->capturingDevice.has_value());
    EXPECT_EQ(State()->captureNumber, std::optional<uint64_t>(1));
    const Output rest = TakeOutput();
    // Transfers can still arrive between the last take and the stop, so the rest may be "E" as
    // well as "DDE". find gives the first E: in "DDE" that is 2, equal to size 3 less 1, which
    // proves a single end in last place. The rest must not be empty: size() - 1 would wrap to
    // npos, the value find returns for no match, and the check would pass with no end at all.
    EXPECT_EQ(rest.mOrder.find('S'), std::string::npos);
    ASSERT_FALSE(rest.mOrder.empty());
    EXPECT_EQ(rest.mOrder.find('E'), rest.mOrder.size() - 1) << rest.mOrder;
    EXPECT_EQ(rest.mCaptureEnds, std::vector<uint64_t>{1});
    EXPECT_TRUE(TakeOutput().mOrder.empty()) << "nothing arrives after the stop";

    // The next capture has the next number.
    Dispatch(StartCapture(kSimulated4));
    // A stop straight after the start may leave few transfers or none, so only the end's number is
    // compared here, not the order of the records.
    Dispatch(StopCapture());
    EXPECT_EQ(State()->captureNumber, std::optional<uint64_t>(2));
    EXPECT_EQ(TakeOutput().mCaptureEnds, std::vector<uint64_t>{2});

    // These checks use what was gathered during capture 1. The settings must come first and once,
    // since transfers cannot be taken apart without them.
    ASSERT_EQ(output.mOrder.front(), 'S');
    ASSERT_EQ(output.mSettings.size(), 1u);
    const auto& settings = *output.mSettings.front();
    EXPECT_EQ(settings.mDeviceType, Tervan::Graph::DeviceType::Vantix4);
    const auto rate = Device(*State()).settings.sampleRate;
    ASSERT_TRUE(rate.digital.has_value());
    // Digital channels 0 to 3 are enabled on this device by default, so the state's one digital
    // rate is expected on all four.
    for (size_t channel = 0; channel < 4; ++channel) {
        EXPECT_EQ(settings.mDigitalSamplingConfigurations[channel].mSampleRate, *rate.digital);
    }
    const auto& model = std::get<Vantix4Settings>(settings.mModelSettings);
    EXPECT_EQ(model.mAnalogDisabled, !rate.analog.has_value());
}

TEST_F(UsbInterfaceNodeCaptureTest, StartsOfUnknownDevicesOrDuringACaptureAreIgnoredWithALineNamingTheDevice) {
    // A start for a device that is not listed must leave no trace on "out", not even a settings
    // record.
    Dispatch(StartCapture(42));
    EXPECT_FALSE(State()->capturingDevice.has_value());
    EXPECT_TRUE(TakeOutput().mOrder.empty());
    EXPECT_THAT(mCapture.Text(), HasSubstr("Tervan::Graph::StartCapture for device 42, which is not connected ["));

    const auto model = PlugInScripted();
    Dispatch(StartCapture(kBlankEepromId));
    // The refusal names the requested device first and the capturing one second; here both are the
    // same. The count of starts stays at 1, so the second request never reaches the model.
    Dispatch(StartCapture(kBlankEepromId));
    EXPECT_EQ(model->mStarts.load(), 1);
    const std::string id = std::to_string(kBlankEepromId);
    EXPECT_THAT(mCapture.Text(), HasSubstr("Tervan::Graph::StartCapture for device " + id +
                                           " refused: the capture of device " + id + " is not stopped yet ["));
    model->Deliver({1, 2, 3});
    // An empty transfer is passed on as a record of its own and not dropped: the order has two D,
    // and the second buffer is empty.
    model->Deliver({});
    const Output output = TakeOutput();
    EXPECT_EQ(output.mOrder, "SDD");
    EXPECT_EQ(output.mBuffers, (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {}}));
    Dispatch(StopCapture());
    EXPECT_EQ(TakeOutput().mOrder, "E");
    EXPECT_EQ(model->mStops.load(), 1);
    EXPECT_EQ(model->mJoins.load(), 1);
    Dispatch(StopCapture());
    EXPECT_EQ(model->mStops.load(), 1) << "a stop without a capture does nothing";
}

TEST_F(UsbInterfaceNodeCaptureTest, StreamErrorsSetTheErrorAndEndTheCapture) {
    const auto model = PlugInScripted();
    // The codes are bits that can be combined. A single bit has its own error, while two bits give
    // MultipleErrors whichever they are: 5 is 1 + 4, and 20 is 4 + 16.
    const std::vector<std::pair<uint32_t, CaptureError>> cases{
        {1, CaptureError::ReadTimeout},        {2, CaptureError::ReadQueueError},
        {4, CaptureError::StartCommandError},  {8, CaptureError::DeviceSetupFailure},
        {16, CaptureError::OtherUsbError},     {5, CaptureError::MultipleErrors},
        {20, CaptureError::MultipleErrors},
    };
    for (const auto& [code, error] : cases) {
        // No StopCapture is sent between the rounds. That this start succeeds shows that a stream
        // error ends the capture completely, unlike a failed start, which blocks later starts
        // until a stop.
        Dispatch(StartCapture(kBlankEepromId));
        ASSERT_EQ(State()->error, CaptureError::NoError) << "a start clears the error";
        ASSERT_TRUE(State()->capturingDevice.has_value());
        // The same model serves all the cases and its count keeps growing, so each round compares
        // with the count just before its error.
        const int stops = model->mStops.load();
        model->Fail(static_cast<VantixExceptionType>(code));
        // The model's error reaches the state through a queued action. Without this wait the
        // checks could read the state from before it.
        Harness().WaitForQueuedActions();
        EXPECT_EQ(State()->error, error) << code;
        EXPECT_FALSE(State()->capturingDevice.has_value()) << code;
        EXPECT_EQ(model->mStops.load(), stops + 1) << code;
    }
    // The last case left MultipleErrors in the state. ReadTimeout is a different value, so a late
    // error that was applied would show here.
    model->Fail(VantixExceptionType::ReadTimeout);
    Harness().WaitForQueuedActions();
    EXPECT_EQ(State()->error, CaptureError::MultipleErrors) << "an error after the stop changes nothing";
}

// A transfer of a capture dropped on its way to the stores (one that reached a disaggregator without the capture's
// settings) shows in the state as OtherError while the state shows that capture, and only then.
TEST_F(UsbInterfaceNodeCaptureTest, ACaptureNotStoredWholeShowsOtherErrorWhileItIsTheLatest) {
    const auto model = PlugInScripted();
    // The cutoff the capture's transfers carry.
    const auto capture = [&] {
        // Starts a capture, sends one transfer and empties the pipe, so that the next call does
        // not find this capture's records. The transfer is needed because the cutoff is read from
        // it; without one the result is null.
        Dispatch(StartCapture(kBlankEepromId));
        model->Deliver({1, 2, 3});
        std::shared_ptr<Tervan::Graph::CaptureCutoff> cutoff;
        for (const auto& record : Harness().TakeOutput("out", 0)) {
            if (const auto transfer = std::dynamic_pointer_cast<const Tervan::Graph::CaptureTransferData>(record)) {
                cutoff = transfer->Cutoff();
            }
        }
        // An ASSERT would return without a value, which this lambda cannot do. The callers
        // therefore assert the pointer themselves before they use it.
        EXPECT_NE(cutoff, nullptr);
        return cutoff;
    };
    const auto first = capture();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Number(), 1u);
    // The first capture has to be stopped, or the second start would be refused. The test keeps
    // the first cutoff and can still mark it after its capture has ended.
    Dispatch(StopCapture());
    const auto second = capture();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->Number(), 2u);

    // A late word about the first capture leaves the second's state alone.
    EXPECT_TRUE(first->MarkNotWhole());
    Harness().WaitForQueuedActions();
    EXPECT_EQ(State()->error, CaptureError::NoError);

    // The first mark of a cutoff returns true and a repeated one false. The error does not end the
    // capture: capturingDevice stays set, whereas an error from the stream clears it.
    EXPECT_TRUE(second->MarkNotWhole());
    EXPECT_FALSE(second->MarkNotWhole());
    Harness().WaitForQueuedActions();
    EXPECT_EQ(State()->error, CaptureError::OtherError);
    EXPECT_EQ(State()->capturingDevice, kBlankEepromId);
    // A stop ends the capture but keeps the error in the state; the next start is what clears it.
    Dispatch(StopCapture());
    EXPECT_EQ(State()->error, CaptureError::OtherError);
    // The next capture starts without it.
    ASSERT_NE(capture(), nullptr);
    EXPECT_EQ(State()->error, CaptureError::NoError);
    Dispatch(StopCapture());
}

// When the model's start throws, the state shows no capturing device, yet the node still counts
// the capture as not stopped. The test follows both sides: starts are refused until a StopCapture,
// and accepted again after it.
TEST_F(UsbInterfaceNodeCaptureTest, AFailedStartLeavesOtherErrorUntilAStop) {
    const auto model = PlugInScripted();
    model->OnStart([] { throw Tervan::TervanException("device refused"); });
    Dispatch(StartCapture(kBlankEepromId));
    EXPECT_EQ(State()->error, CaptureError::OtherError);
    EXPECT_FALSE(State()->capturingDevice.has_value());
    EXPECT_THAT(mCapture.Text(), HasSubstr("Caught exception: device refused ["));
    Dispatch(StartCapture(kBlankEepromId));
    // mStarts includes the start that threw. It stays at 1 because the second request is turned
    // away before it gets to the model.
    EXPECT_EQ(model->mStarts.load(), 1) << "refused until a stop";
    // This stop is passed on to the model even though the state shows no capture, so the device is
    // stopped after a start that got only part of the way.
    Dispatch(StopCapture());
    EXPECT_EQ(model->mStops.load(), 1);

    // This exception is of another type than the one above, and both must end in the same
    // OtherError instead of leaving the node.
    model->OnStart([] { throw RecoverableException("usb_bulk_write sent the wrong number of bytes. -110 5"); });
    Dispatch(StartCapture(kBlankEepromId));
    EXPECT_EQ(model->mStarts.load(), 2);
    EXPECT_EQ(State()->error, CaptureError::OtherError) << "a device-layer failure is reported alike";
    Dispatch(StopCapture());

    // Without the hook the model starts normally, which shows that the two failures left nothing
    // behind that blocks a good start.
    model->OnStart(nullptr);
    Dispatch(StartCapture(kBlankEepromId));
    EXPECT_EQ(State()->error, CaptureError::NoError);
    EXPECT_EQ(State()->capturingDevice, kBlankEepromId);
}

// A restart of the node around a change that leaves "out" its pipe (an interface offered, the graph's own ports
// changed) leaves the capture running, its transfers numbered on; the pipe of "out" removed ends it as a stop does,
// with OtherError and one line naming the change, and what the index takes from then on (the capture's end) is held
// for a pipe added back, which gets it behind the record that takes the capture up where the pipe went; a capture
// started without a pipe says so, and its end, kept for the pipe added back, says that its stream went out without it.
TEST_F(UsbInterfaceNodeCaptureTest, ARestartLeavesTheCaptureRunningAndRemovingItsPipeEndsItWithALine) {
    // The interface has no methods because only the act of offering it matters: that is what
    // restarts the node here.
    struct Offered : Tervan::Graph::Api {};
    const auto model = PlugInScripted();
    Dispatch(StartCapture(kBlankEepromId));
    model->Deliver({1});
    Harness().SetApi(std::make_unique<Offered>());
    EXPECT_EQ(State()->capturingDevice, kBlankEepromId);
    model->Deliver({2});
    // The sequence numbers show that the stream was not begun anew. The transfers before and after
    // the restart are 0 and 1; a capture started again would give 0 twice.
    std::vector<uint64_t> sequences;
    for (const auto& record : Harness().TakeOutput("out", 0)) {
        if (const auto transfer = std::dynamic_pointer_cast<const Tervan::Graph::CaptureTransferData>(record)) {
            sequences.push_back(transfer->Sequence());
        }
    }
    EXPECT_EQ(sequences, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(model->mStops.load(), 0);

    // Removing the only pipe stops the model once and sets the error without any StopCapture from
    // the test.
    Harness().DetachOutput("out");
    EXPECT_EQ(model->mStops.load(), 1);
    EXPECT_FALSE(State()->capturingDevice.has_value());
    EXPECT_EQ(State()->error, CaptureError::OtherError);
    // The consumer that went gets nothing more.
    EXPECT_EQ(TakeOutput().mOrder, "");
    const std::string id = std::to_string(kBlankEepromId);
    EXPECT_THAT(mCapture.Text(), HasSubstr("Capture 1 of device " + id + " ended: the pipe of \"out\" 0 of the capture "
                                           "interface node was removed during the capture, and no pipe is left on "
                                           "\"out\": what it sent before goes on to the stores, and its end is held "
                                           "for a pipe added back ["));

    // This start is accepted with no StopCapture before it, so the removal has ended capture 1
    // fully. A missing pipe does not prevent a capture.
    Dispatch(StartCapture(kBlankEepromId));
    EXPECT_EQ(State()->capturingDevice, kBlankEepromId);
    EXPECT_THAT(mCapture.Text(), HasSubstr("Capture 2 of device " + id + " started with no pipe on \"out\" of the "
                                           "capture interface node: a pipe added takes it up where it stands, and "
                                           "none of it reaches a store before ["));
    Dispatch(StopCapture());

    // The new pipe receives what was held, in order: the record that resumes capture 1, the end of
    // capture 1, and the end of capture 2.
    Harness().AttachOutput("out");
    const auto handed = Harness().TakeOutput("out", 0);
    ASSERT_EQ(handed.size(), 3u);
    const auto from = std::dynamic_pointer_cast<const DisaggregatorSettingsData>(handed[0]);
    ASSERT_NE(from, nullptr) << "the record that takes capture 1 up where the pipe went";
    // Capture 1 sent {1} and {2} before its pipe was removed, one byte each, so it resumes at byte
    // 2.
    EXPECT_EQ(from->mResumeBytes, 2u);
    const auto first = std::dynamic_pointer_cast<const Tervan::Graph::CaptureEndData>(handed[1]);
    const auto second = std::dynamic_pointer_cast<const Tervan::Graph::CaptureEndData>(handed[2]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->mCaptureNumber, 1u);
    // Capture 1 had a pipe for all it delivered, so its stream does not count as missed. Capture 2
    // ran from start to stop without one.
    EXPECT_FALSE(first->mStreamMissed);
    EXPECT_EQ(second->mCaptureNumber, 2u);
    EXPECT_TRUE(second->mStreamMissed);
    // None of capture 2 went out: its cutoff carries its settings, from which a disaggregator that gets only its end
    // learns the channels it enabled and their rates.
    ASSERT_NE(second->mCapture, nullptr);
    const auto settings = second->mCapture->Settings();
    ASSERT_NE(settings, nullptr) << "capture 2's cutoff carries no settings";
    // The settings point back to their cutoff through a weak reference, read with lock(), so the
    // two do not keep each other alive. The check makes sure they belong to this very capture.
    EXPECT_EQ(settings->mCapture.lock(), second->mCapture);
    EXPECT_EQ(settings->mDeviceType, Tervan::Graph::DeviceType::Vantix4);
}

TEST_F(UsbInterfaceNodeCaptureTest, ADeviceUnpluggedDuringItsCaptureStaysValidUntilItsStreamEndsIt) {
    const auto model = PlugInScripted();
    Dispatch(StartCapture(kBlankEepromId));
    Manager().Unplug("1:2");
    // With the scripted device gone the list returns to the simulated defaults. Waiting for that
    // proves that the node has noticed the removal before the capture is checked.
    WaitForDevices(kSimulatedDefaults);
    EXPECT_EQ(State()->capturingDevice, kBlankEepromId) << "only the stream's error ends the capture";
    // The test's own shared_ptr keeps the model usable after the unplug, so it can deliver once
    // more and then fail, as a stream cut off in the middle would.
    model->Deliver({9});
    model->Fail(VantixExceptionType::ReadTimeout);
    Harness().WaitForQueuedActions();
    EXPECT_EQ(State()->error, CaptureError::ReadTimeout);
    EXPECT_FALSE(State()->capturingDevice.has_value());
}

// --- Settings handlers -----------------------------------------------------------------------------------------------

TEST_F(UsbInterfaceNodeCaptureTest, SampleRatesAreChosenAmongTheOffersOnly) {
    const auto before = Device(*State());
    // The pair 0 and 0 is not among the offers. Comparing the whole settings, not just the rate,
    // shows that a refused request changes nothing else.
    Dispatch(DeviceAdapterActions::SetSampleRate(kSimulated4, 0.0, 0.0));
    EXPECT_THAT(mCapture.Text(), HasSubstr("Failed to set sample rate: Specified sample rates not available ["));
    EXPECT_EQ(Device(*State()).settings, before.settings);

    const auto offered = before.capabilities.sampleRateOptions.back();
    Dispatch(DeviceAdapterActions::SetSampleRate(kSimulated4, offered.digital, offered.analog));
    EXPECT_EQ(Device(*State()).settings.sampleRate, offered);
    // The rate is a valid one, so the unknown id is the only reason left for a refusal.
    Dispatch(DeviceAdapterActions::SetSampleRate(99, offered.digital, offered.analog));
    EXPECT_THAT(mCapture.Text(), HasSubstr("Tervan::Graph::DeviceAdapterActions::SetSampleRate for device 99, which is "
                                           "not connected ["));
}

TEST_F(UsbInterfaceNodeCaptureTest, ChannelRequestsOutsideTheDevicesLimitsAreRefusedAndTheListRepublished) {
    // Two different limits are tried: 9 and -1 are no channels of this device, while analog 3 is a
    // channel whose analog side cannot be switched. The request for -1 asks to disable, so the
    // range has to hold for both directions.
    Dispatch(DeviceAdapterActions::EnableChannel(kSimulated4, {ChannelType::Digital, 9}, true));
    Dispatch(DeviceAdapterActions::EnableChannel(kSimulated4, {ChannelType::Analog, 3}, true));
    Dispatch(DeviceAdapterActions::EnableChannel(kSimulated4, {ChannelType::Digital, -1}, false));
    EXPECT_THAT(mCapture.Text(), HasSubstr("Refused channel request: no channel 9 ["));
    EXPECT_THAT(mCapture.Text(), HasSubstr("Refused channel request: analog side of channel 3 cannot be switched ["));
    EXPECT_EQ(Device(*State()).settings.enabledChannels.size(), 5u) << "analog 0 and digital 0 to 3, unchanged";
}

TEST_F(UsbInterfaceNodeCaptureTest, SwitchingASideChangesOnlyThatSideAndKeepsAnOfferedRate) {
    const auto before = Device(*State());
    Dispatch(DeviceAdapterActions::EnableChannel(kSimulated4, {ChannelType::Analog, 0}, false));
    const auto after = Device(*State());
    // The two checks work together: analog 0 is gone, and the list is shorter by exactly one, from
    // 5 to 4, so no digital channel went with it.
    EXPECT_EQ(std::count(after.settings.enabledChannels.begin(), after.settings.enabledChannels.end(),
                         TervanDeviceState::DeviceChannel{ChannelType::Analog, 0}),
              0);
    EXPECT_EQ(after.settings.enabledChannels.size(), before.settings.enabledChannels.size() - 1);
    EXPECT_EQ(after.settings.sampleRate, before.settings.sampleRate) << "the 4-channel model's offers do not change";
}

// The last two options are equally far at 500000, and the earlier one must win. A search that
// replaced its best on an equal distance would return options[3].
TEST(NearestSampleRateTest, TheNearestOptionSumsBothSidesAndCountsAMissingSideAsFar) {
    const SampleRateOption current(1000000, true, 500000, true, 0, false, 500000);
    const std::vector<SampleRateOption> options{
        SampleRateOption(1000000),                                      // digital only: far on the analog side
        SampleRateOption(2000000, true, 250000, true, 0, false, 250000), // 1000000 + 250000
        SampleRateOption(500000, true, 500000, true, 0, false, 500000),  // 500000 + 0
        SampleRateOption(1500000, true, 500000, true, 0, false, 500000), // 500000 + 0, later
    };
    const auto nearest = Detail::FindNearestSampleRateOption(options, current);
    ASSERT_TRUE(nearest.has_value());
    EXPECT_TRUE(*nearest == options[2]);
    // With no options there is nothing to choose, and the result is empty rather than a default
    // rate.
    EXPECT_FALSE(Detail::FindNearestSampleRateOption({}, current).has_value());
    // Options without an analog side can still be compared when the current rate has none either:
    // 90 is 82 away from 8 and 10 away from 100, so 100 is chosen.
    EXPECT_TRUE(*Detail::FindNearestSampleRateOption({SampleRateOption(8), SampleRateOption(100)},
                                                     SampleRateOption(90)) == SampleRateOption(100));
}

TEST_F(UsbInterfaceNodeCaptureTest, LedSettingsOfTheDevicesKindAreApplied) {
    Dispatch(DeviceAdapterActions::SetLed(kSimulated4, TervanDeviceState::RgbLed{10, 20, 30}));
    EXPECT_EQ(Device(*State()).settings.led, TervanDeviceState::LedSetting(TervanDeviceState::RgbLed{10, 20, 30}));
    // This device has an RGB LED, so a single-LED value does not fit it. The colour set before
    // stays as it was.
    Dispatch(DeviceAdapterActions::SetLed(kSimulated4, TervanDeviceState::SingleLed{5}));
    EXPECT_EQ(Device(*State()).settings.led, TervanDeviceState::LedSetting(TervanDeviceState::RgbLed{10, 20, 30}));
}

TEST_F(UsbInterfaceNodeCaptureTest, CompleteSettingsSetThresholdAndInputLevelOfASixteenChannelDevice) {
    Manager().AddFakeVantix16Device(DeviceId(7, ::DeviceType::Vantix16));
    const auto state = WaitForDevices({7, 1000001, 1000003, 1000004, kSimulated4});
    // The checks here read the front of the list, relying on device 7 standing before the
    // simulated ones. Device() would find kSimulated4 instead.
    const auto& device = state->connectedDevices.front();
    ASSERT_TRUE(device.capabilities.digitalThresholdOptions.has_value());
    // Two options are needed: options[1] is applied first, and options[0] later gives a change
    // that can be seen.
    ASSERT_GE(device.capabilities.digitalThresholdOptions->size(), 2u);
    const auto options = *device.capabilities.digitalThresholdOptions;

    SetTervanDeviceSettings request;
    request.deviceId = 7;
    request.settings.enabledChannels = {{ChannelType::Digital, 0}, {ChannelType::Digital, 5}};
    request.settings.sampleRate = device.capabilities.sampleRateOptions.back();
    request.settings.digitalThreshold = options[1];
    request.settings.led = TervanDeviceState::SingleLed{200};
    Dispatch(request);
    auto applied = State()->connectedDevices.front().settings;
    EXPECT_EQ(applied.enabledChannels,
              (std::vector<TervanDeviceState::DeviceChannel>{{ChannelType::Digital, 0}, {ChannelType::Digital, 5}}));
    EXPECT_EQ(applied.sampleRate, request.settings.sampleRate);
    EXPECT_EQ(applied.digitalThreshold, options[1]);
    EXPECT_EQ(applied.led, TervanDeviceState::LedSetting(TervanDeviceState::SingleLed{200}));

    // The request is not all or nothing. Its channel list is applied although its threshold is
    // refused, and the threshold from the earlier request, options[1], stays.
    request.settings.enabledChannels = {{ChannelType::Digital, 1}};
    request.settings.digitalThreshold = TervanDeviceState::DigitalThresholdOption{"9 Volts"};
    Dispatch(request);
    applied = State()->connectedDevices.front().settings;
    EXPECT_EQ(applied.enabledChannels, (std::vector<TervanDeviceState::DeviceChannel>{{ChannelType::Digital, 1}}));
    EXPECT_EQ(applied.digitalThreshold, options[1]) << "the threshold not offered is not applied";
    EXPECT_THAT(mCapture.Text(),
                HasSubstr("Exception setting device settings: The specified threshold option isn't available ["));

    // This action takes the option's description as text, not the option itself. A text that
    // matches no offer leaves the last valid choice in place.
    Dispatch(DeviceAdapterActions::SetDigitalVoltageThreshold(7, options[0].description));
    EXPECT_EQ(State()->connectedDevices.front().settings.digitalThreshold, options[0]);
    Dispatch(DeviceAdapterActions::SetDigitalVoltageThreshold(7, "9 Volts"));
    EXPECT_EQ(State()->connectedDevices.front().settings.digitalThreshold, options[0]);
}

// --- The disaggregator's settings record -----------------------------------------------------------------------------

TEST(DisaggregatorSettingsRecordTest, AMixedCaptureTakesThePerChannelCycleFigures) {
    // The settings are built by hand with both sides of all eight channels switchable, so that
    // digital and analog can be mixed freely below.
    DeviceSettings settings(::DeviceType::Vantix8, DeviceId(1, ::DeviceType::Vantix8), true);
    for (int channel = 0; channel < 8; ++channel) {
        settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::Toggleable,
                            ChannelCapability::Toggleable, -10.0F, 10.0F);
    }
    settings.SetUsbSpeed(1);
    settings.SetAnalogAdvancedSampleRates({{1000000, 1000000}}, {16000000, 8000000}, 12);
    for (U32 channel = 0; channel < 8; ++channel) {
        // The two sides use different channels, digital 0 and 2 and analog 1, so a record that
        // swapped the sides or shifted the index would fail. These counts, 2 and 1, go into the
        // mix calculation below.
        settings.ChannelConfigByIndex(channel).EnableDigital(channel == 0 || channel == 2);
        settings.ChannelConfigByIndex(channel).EnableAnalog(channel == 1);
    }
    // The options are computed from the settings passed in, so the channels, the USB speed and the
    // analog rates have to be set before this call.
    const auto options = Detail::GetSampleRateOptions(settings);
    const auto mixed = std::find_if(options.begin(), options.end(), [](const SampleRateOption& option) {
        return option.HasDigitalSampleRate() && option.HasAnalogSampleRate();
    });
    ASSERT_NE(mixed, options.end());
    Detail::SetSampleRateOption(settings, *mixed);

    const auto record = Detail::MakeDisaggregatorSettings(settings);
    EXPECT_EQ(record->mDeviceType, Tervan::Graph::DeviceType::Vantix8);
    const auto& model = std::get<Vantix8Settings>(record->mModelSettings);
    // The calculation fills four results through references. The record must hold the per-channel
    // pair; the totals are received only because the function requires them.
    U32 totalDigital = 0;
    U32 totalAnalog = 0;
    U32 digitalPerChannel = 0;
    U32 analogPerChannel = 0;
    DeviceCalculateMixRate(2, 1, mixed->DigitalSampleRateHz(), mixed->AnalogPhysicalSampleRateHz(), 16, 12,
                           totalDigital, totalAnalog, digitalPerChannel, analogPerChannel);
    EXPECT_EQ(model.mDigitalWordsPerCycle, digitalPerChannel);
    EXPECT_EQ(model.mAnalogGroupsPerCycle, analogPerChannel);
    EXPECT_EQ(model.mDigitalWordBytes, 2u);
    EXPECT_EQ(model.mAnalogGroupBytes, 6u);
    // The record's arrays have 16 entries though the device has 8 channels. The loop runs over all
    // of them, so entries 8 to 15 must read as disabled with a rate of 0.
    for (U32 channel = 0; channel < 16; ++channel) {
        const bool digital = channel == 0 || channel == 2;
        const bool analog = channel == 1;
        EXPECT_EQ(model.mDigitalChannelEnabled[channel], digital ? 1u : 0u) << channel;
        EXPECT_EQ(model.mAnalogChannelEnabled[channel], analog ? 1u : 0u) << channel;
        EXPECT_EQ(record->mDigitalSamplingConfigurations[channel].mSampleRate,
                  digital ? double(mixed->DigitalSampleRateHz()) : 0.0);
        EXPECT_EQ(record->mAnalogSamplingConfigurations[channel].mSampleRate,
                  analog ? double(mixed->AnalogPhysicalSampleRateHz()) : 0.0);
    }
}

TEST(DisaggregatorSettingsRecordTest, DigitalModelsFillTheirChannelsWithTheDigitalRate) {
    Vantix16Device sixteen(DeviceId(16, ::DeviceType::Vantix16));
    DeviceSettings settings = sixteen.GetDeviceSettings();
    const auto options = Detail::GetSampleRateOptions(settings);
    Detail::SetSampleRateOption(settings, options.front());
    for (U32 channel = 0; channel < 16; ++channel) {
        // Every third channel is enabled: 0, 3, 6, 9, 12 and 15. The pattern would show a record
        // that enabled all channels or only a first block of them.
        settings.ChannelConfigByIndex(channel).EnableDigital(channel % 3 == 0);
    }
    const auto record = Detail::MakeDisaggregatorSettings(settings);
    EXPECT_EQ(record->mDeviceType, Tervan::Graph::DeviceType::Vantix16);
    const auto& model = std::get<Vantix16Settings>(record->mModelSettings);
    EXPECT_EQ(model.mSampleRate, double(options.front().DigitalSampleRateHz()));
    for (U32 channel = 0; channel < 16; ++channel) {
        EXPECT_EQ(model.mChannelEnabled[channel], channel % 3 == 0 ? 1u : 0u);
        // Here disabled channels carry the rate too, unlike in the mixed record, where they have
        // 0. For this model a reader has to take mChannelEnabled, not a rate above 0, as the sign
        // of an enabled channel.
        EXPECT_EQ(record->mDigitalSamplingConfigurations[channel].mSampleRate, model.mSampleRate);
    }
}

} // namespace
