/*
 * Sends settings actions to a running capture interface node and checks what its state and its
 * printed lines then show for the simulated devices. The fixture starts the node and waits until
 * those devices are listed; a test then acts through Request or Dispatch and reads the outcome
 * with Device and Count. Nothing waits in between, so the tests need an action to be handled by
 * the time its dispatch returns. Devices and captured text last for a whole test: each step starts
 * from the settings the step before it left, and printed lines are judged by how their count
 * grows.
 */
#include "UsbInterfaceNodeTestSupport.h"

#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/DeviceAdapterActions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace UsbInterfaceNodeTesting;
using ::testing::HasSubstr;
using Channel = TervanDeviceState::DeviceChannel;
using ChannelType = TervanDeviceState::ChannelType;
using Rate = TervanDeviceState::SampleRateSetting;

// The simulated models whose rate options depend on their channels, with their channel counts.
struct MixedModel {
    UsbDeviceId mId;
    const char* mName;
    // Both sides are tested against this one number, and indices start at 0, so on a model with 8
    // channels Digital 8 is the first index out of range.
    int mChannels;
};
const std::vector<MixedModel> kMixedModels{
    {1000003, "Vantix 8", 8}, {1000004, "Vantix Pro 8", 8}, {1000001, "Vantix Pro 16", 16}};

class DeviceSettingsHandlerTest : public ::testing::Test, public NodeFixture {
protected:
    DeviceSettingsHandlerTest() {
        // The output is attached before the start because a start of the node is what reads its
        // list of writers. The wait that follows lets the tests look devices up by id without
        // Device throwing.
        Harness().AttachOutput("out");
        EXPECT_TRUE(Harness().Start());
        WaitForDevices(kSimulatedDefaults);
    }

    void Dispatch(const Tervan::Redux::Action& action) { Harness().GetDispatcher().Dispatch(action); }

    // Returns a copy, so that a value taken before a request can still be compared with one taken
    // after it. An id that is not listed throws, which ends the test instead of reading through
    // the end iterator.
    TervanDeviceState::ConnectedDevice Device(UsbDeviceId id) {
        // One state is read for the whole lookup, so that begin, end and the entry found belong to
        // the same list.
        const auto state = State();
        const auto found = std::find_if(state->connectedDevices.begin(), state->connectedDevices.end(),
                                        [id](const auto& device) { return device.deviceId == id; });
        if (found == state->connectedDevices.end()) {
            throw std::logic_error("device " + std::to_string(id) + " is not listed");
        }
        return *found;
    }

    // Only the channels and the rate are filled in; the other settings, the digital threshold
    // among them, go out as a default-constructed request has them.
    void Request(UsbDeviceId id, std::vector<Channel> channels, const Rate& rate) {
        SetTervanDeviceSettings request;
        request.deviceId = id;
        request.settings.enabledChannels = std::move(channels);
        request.settings.sampleRate = rate;
        Dispatch(request);
    }

    // What the state shows is what the node takes: its rate is one of its options.
    static void ExpectRateListed(const TervanDeviceState::ConnectedDevice& device) {
        const auto& options = device.capabilities.sampleRateOptions;
        EXPECT_NE(std::find(options.begin(), options.end(), device.settings.sampleRate), options.end())
            << "device " << device.deviceId;
    }

    // Searches all the text captured so far, earlier steps included, so callers take a count
    // before an action and expect that count plus one after it. The search goes on one character
    // past each hit.
    size_t Count(const std::string& text) {
        const std::string all = mCapture.Text();
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    TestSupport::Watchdog mWatchdog;
    // Members are constructed before the constructor's body runs, so the capture is in place when
    // the node is started there.
    TestSupport::LockedStdoutCapture mCapture;
};

TEST_F(DeviceSettingsHandlerTest, ASetThatEnablesNoChannelIsRefusedWholeAndNamesTheChannelsTheDeviceLacks) {
    struct Case {
        std::vector<Channel> mChannels;
        std::vector<std::string> mSkipped; // "<side> channel <index>"
    };
    for (const MixedModel& model : kMixedModels) {
        SCOPED_TRACE(model.mName);
        // For the model with 8 channels the three requests are Digital 12, no channel at all, and
        // Analog -1 with Digital 8, the indices just outside the range at either end.
        const std::vector<Case> cases{
            {{{ChannelType::Digital, model.mChannels + 4}}, {"Digital channel " + std::to_string(model.mChannels + 4)}},
            {{}, {}},
            {{{ChannelType::Analog, -1}, {ChannelType::Digital, model.mChannels}},
             {"Analog channel -1", "Digital channel " + std::to_string(model.mChannels)}},
        };
        for (const Case& request : cases) {
            const auto before = Device(model.mId);
            const size_t refusals = Count("Exception setting device settings: no channels selected [");
            // A rate the device offers now: only the channels are at fault.
            Request(model.mId, request.mChannels, before.capabilities.sampleRateOptions.back());
            EXPECT_EQ(Device(model.mId).settings, before.settings) << "nothing changes";
            EXPECT_EQ(Count("Exception setting device settings: no channels selected ["), refusals + 1);
            for (const std::string& skipped : request.mSkipped) {
                EXPECT_THAT(mCapture.Text(),
                            HasSubstr("Tervan::Graph::SetTervanDeviceSettings for device " + std::to_string(model.mId) +
                                      " skips " + skipped + ": the device has " + std::to_string(model.mChannels) +
                                      " channels ["));
            }
        }

        // A channel the device lacks beside one it has: skipped, the rest applied.
        const auto before = Device(model.mId);
        // The rate sent is the one selected for the channels enabled until now. The new pair need
        // not offer it, so the checks below ask only that the resulting rate is one of the
        // options.
        Request(model.mId, {{ChannelType::Digital, 0}, {ChannelType::Analog, 0}, {ChannelType::Digital, 99}},
                before.settings.sampleRate);
        const auto after = Device(model.mId);
        // The comparison includes the order: the request named Digital 0 first, and the state
        // lists Analog 0 first.
        EXPECT_EQ(after.settings.enabledChannels,
                  (std::vector<Channel>{{ChannelType::Analog, 0}, {ChannelType::Digital, 0}}));
        ExpectRateListed(after);
        EXPECT_THAT(mCapture.Text(),
                    HasSubstr("for device " + std::to_string(model.mId) + " skips Digital channel 99"));
        // Taken from the options shown after the channels changed, since an option of the earlier
        // list may no longer be offered.
        const Rate first = after.capabilities.sampleRateOptions.front();
        Dispatch(DeviceAdapterActions::SetSampleRate(model.mId, first.digital, first.analog));
        EXPECT_EQ(Device(model.mId).settings.sampleRate, first);
    }
    EXPECT_THAT(mCapture.Text(), ::testing::Not(HasSubstr("Failed to set sample rate")));
}

// Channel sets whose options hold a rate of the whole set's list only at another bandwidth level.
struct LevelChange {
    UsbDeviceId mId;
    std::vector<int> mDigital;
    std::vector<int> mAnalog;
    Rate mRate;
};
const std::vector<LevelChange> kLevelChanges{
    {1000003, {0, 2, 3, 4, 7}, {4, 5, 7}, {5'000'000.0, 2'500'000.0}},
    {1000004, {0, 2, 3, 4, 7}, {4, 5, 7}, {125'000'000.0, 12'500'000.0}},
    {1000001, {0, 2, 3, 4, 7, 12, 14}, {4, 5, 7, 8, 10, 12}, {25'000'000.0, 12'500'000.0}},
};

TEST_F(DeviceSettingsHandlerTest, ARateBothSetsOfferIsTakenAgainAfterTheChannelsChangeAndEveryListedRateIsTaken) {
    for (const LevelChange& change : kLevelChanges) {
        SCOPED_TRACE(change.mId);
        // Each model has one row in the table, so its device still has the settings it started
        // with here, and the rate must be on offer before the channels change.
        ASSERT_THAT(Device(change.mId).capabilities.sampleRateOptions, ::testing::Contains(change.mRate));
        std::vector<Channel> channels;
        // For the first row this gives 3 analog and then 5 digital channels; the check below
        // compares only their number, 8.
        for (const int index : change.mAnalog) {
            channels.push_back({ChannelType::Analog, index});
        }
        for (const int index : change.mDigital) {
            channels.push_back({ChannelType::Digital, index});
        }
        const size_t reselected = Count("took the option with the same rates");
        // The first request changes the channels and has to find the rate among new options. The
        // second repeats it with nothing left to change, so the line about the same rates may be
        // printed only once for the two.
        for (int repeat = 0; repeat < 2; ++repeat) {
            Request(change.mId, channels, change.mRate);
            const auto device = Device(change.mId);
            EXPECT_EQ(device.settings.enabledChannels.size(), channels.size());
            EXPECT_EQ(device.settings.sampleRate, change.mRate) << "request " << repeat + 1;
            ExpectRateListed(device);
        }
        EXPECT_EQ(Count("took the option with the same rates"), reselected + 1) << "once, after the channels changed";

        // The range is a member of the copy that Device returns, and binding it directly keeps
        // that copy alive for the whole loop. The list walked is therefore the one shown before
        // the first rate is set, whatever the dispatches do to the state.
        for (const Rate& listed : Device(change.mId).capabilities.sampleRateOptions) {
            Dispatch(DeviceAdapterActions::SetSampleRate(change.mId, listed.digital, listed.analog));
            ASSERT_EQ(Device(change.mId).settings.sampleRate, listed);
        }
    }
    EXPECT_THAT(mCapture.Text(), ::testing::Not(HasSubstr("Exception setting device settings")));
    EXPECT_THAT(mCapture.Text(), ::testing::Not(HasSubstr("Failed to set sample rate")));
}

// Round trips between every channel of a model and digital 0 with analog 0, at each rate the whole set offers: each
// request is checked against the options shown before it and leaves a rate the state lists, the requested one when
// the new set offers it and otherwise the nearest.
TEST_F(DeviceSettingsHandlerTest, EveryRequestLeavesARateTheStateLists) {
    const std::vector<Channel> pair{{ChannelType::Digital, 0}, {ChannelType::Analog, 0}};
    size_t moved = 0;
    for (const MixedModel& model : kMixedModels) {
        SCOPED_TRACE(model.mName);
        const auto initial = Device(model.mId);
        const std::vector<Channel> all = initial.settings.enabledChannels;
        // Refers into the copy above, so it keeps describing the whole channel set while the
        // device itself is switched back and forth.
        const auto& whole = initial.capabilities.sampleRateOptions;
        for (const Rate& rate : whole) {
            // The rate comes from the whole set's list, so every channel must be enabled again
            // when this is sent; the second request of each pass sees to that.
            Request(model.mId, pair, rate);
            const auto device = Device(model.mId);
            ASSERT_EQ(device.settings.enabledChannels,
                      (std::vector<Channel>{{ChannelType::Analog, 0}, {ChannelType::Digital, 0}}));
            ExpectRateListed(device);
            const auto& options = device.capabilities.sampleRateOptions;
            if (std::find(options.begin(), options.end(), rate) != options.end()) {
                EXPECT_EQ(device.settings.sampleRate, rate);
            } else {
                // Counts the rates the pair does not offer, for which the node has to choose
                // another one.
                ++moved;
            }

            // Back to every channel, at a rate both lists hold where they share one.
            const auto shared = std::find_if(options.begin(), options.end(), [&](const Rate& option) {
                return std::find(whole.begin(), whole.end(), option) != whole.end();
            });
            // If the lists share no rate, the pair's first option is sent: it is offered at this
            // moment, and the node may then move it to a rate of the whole set.
            Request(model.mId, all, shared != options.end() ? *shared : options.front());
            ASSERT_EQ(Device(model.mId).settings.enabledChannels, all);
            ExpectRateListed(Device(model.mId));
        }
    }
    // Without a single moved rate the loop would pass and never have tried the choice of the
    // nearest option.
    EXPECT_GT(moved, 0u);
    // A lower bound, because the way back to every channel may print the line as well when no rate
    // is shared.
    EXPECT_GE(Count("took the nearest option"), moved);
    EXPECT_THAT(mCapture.Text(), ::testing::Not(HasSubstr("Exception setting device settings")));
}

// A complete settings request that leaves the threshold out keeps the one selected, whichever it is; one that names
// an empty threshold is refused like any threshold the device does not offer.
TEST_F(DeviceSettingsHandlerTest, AThresholdLeftOutIsKeptAndAnEmptyOneIsRefused) {
    using Threshold = TervanDeviceState::DigitalThresholdOption;
    const std::string refused = "Exception setting device settings: The specified threshold option isn't available [";
    struct Case {
        const char* mWhat;
        std::optional<Threshold> mThreshold;
        bool mRefused;
    };
    const std::vector<Case> cases{
        {"left out", std::nullopt, false},
        {"empty", Threshold{""}, true},
    };
    for (const UsbDeviceId id : {UsbDeviceId{1000004}, UsbDeviceId{1000001}}) {
        const auto initial = Device(id);
        ASSERT_TRUE(initial.capabilities.digitalThresholdOptions.has_value()) << id;
        // Refers into the copy in `initial`, which has to outlive the loop over the thresholds.
        const auto& options = *initial.capabilities.digitalThresholdOptions;
        for (const Threshold& selected : options) {
            // Each option is selected in turn, so that a threshold that is kept cannot be confused
            // with one the node falls back to.
            Dispatch(DeviceAdapterActions::SetDigitalVoltageThreshold(id, selected.description));
            ASSERT_EQ(Device(id).settings.digitalThreshold, selected);
            for (const Case& request : cases) {
                SCOPED_TRACE(std::to_string(id) + ", " + selected.description + ", threshold " + request.mWhat);
                const size_t refusals = Count(refused);
                SetTervanDeviceSettings settings;
                settings.deviceId = id;
                // Starts from the settings the device shows, so that the threshold is the only
                // part of the request that differs and the only possible cause of a refusal.
                settings.settings = Device(id).settings;
                settings.settings.digitalThreshold = request.mThreshold;
                Dispatch(settings);
                const auto after = Device(id).settings.digitalThreshold;
                ASSERT_TRUE(after.has_value());
                EXPECT_EQ(after->description, selected.description);
                // The selected threshold stays in both cases, so this count is what tells a
                // request that was taken from one that was refused.
                EXPECT_EQ(Count(refused), refusals + (request.mRefused ? 1 : 0));
            }
        }
    }
}

} // namespace
