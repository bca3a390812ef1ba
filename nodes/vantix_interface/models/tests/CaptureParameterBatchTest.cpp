/*
 * Checks the register writes that BuildCaptureParameterBatch derives from a capture's settings, as
 * an ordered list of address and value pairs, without a device. A test describes a capture,
 * SettingsFor turns it into DeviceSettings, and BatchFor adds the clocks of the model. The tests
 * compare whole batches first, then single registers over a range of dividers, and last the
 * settings that must be refused.
 */
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/CaptureParameterBatch.h"
#include "vantix_interface/settings/DeviceSettingsException.h"
#include "vantix_interface/testing/AdvancedSettingsHelpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Batch = std::vector<std::pair<U8, U8>>;
using ::testing::Contains;
using ::testing::Not;
using ::testing::Pair;

// Dividers are these clocks over the chosen rate: 500 MHz over 12.5 MHz is 40, and 50 MHz over
// 3.125 MHz is 16.
constexpr U32 kProDigitalClock = 500'000'000;
constexpr U32 kProAnalogClock = 50'000'000;
constexpr U32 kOrvaneDigitalClock = 200'000'000;
constexpr U32 kOrvaneAnalogClock = 20'000'000;

// The order matters: an option's position picks its bit in register 18, so the first is expected
// as 0x01 and the third as 0x04.
const std::vector<std::string> kProThresholds{"1.2 Volts", "1.8 Volts", "3.3+ Volts"};

// One capture to set up. A rate of 0 leaves that side without a rate, and an empty mThreshold
// leaves the threshold as the settings have it.
struct Capture {
    DeviceType mType;
    U32 mChannels;
    std::vector<U32> mDigital;
    std::vector<U32> mAnalog;
    U32 mDigitalRate;
    std::pair<U32, U32> mAnalogPair; // (physical, delivered); (0, 0) for none
    std::vector<std::string> mThresholds;
    std::string mThreshold;
};

DeviceSettings SettingsFor(const Capture& capture) {
    std::vector<U32> digitalRates;
    if (capture.mDigitalRate != 0) {
        digitalRates.push_back(capture.mDigitalRate);
    }
    std::vector<std::pair<U32, U32>> pairs;
    if (capture.mAnalogPair.first != 0) {
        pairs.push_back(capture.mAnalogPair);
    }
    DeviceSettings settings =
        MakeAdvancedSettings(capture.mType, capture.mChannels, digitalRates, pairs, capture.mThresholds);
    if (!capture.mThreshold.empty()) {
        settings.SetThresholdOption(capture.mThreshold);
    }
    EnableChannels(settings, capture.mDigital, capture.mAnalog);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The test goes
    // on after a failure here, so later mismatches can follow from this one.
    EXPECT_TRUE(SelectAdvancedOption(settings, capture.mDigitalRate, capture.mAnalogPair.first,
                                     capture.mAnalogPair.second))
        << "the option is not offered";
    return settings;
}

Batch BatchFor(const Capture& capture) {
    // Every type other than Vantix8 gets the professional clocks.
    const bool professional = capture.mType != DeviceType::Vantix8;
    return BuildCaptureParameterBatch(SettingsFor(capture), capture.mChannels,
                                      professional ? kProDigitalClock : kOrvaneDigitalClock,
                                      professional ? kProAnalogClock : kOrvaneAnalogClock);
}

// Registers 8 and 6 hold the analog and digital channel masks, with 9 and 7 as their high bytes on
// 16 channels: digital channels 0 and 9 give 0x01 and 0x02. Register 13 is 3 when an analog
// channel is on and 0 otherwise. Register 26 is expected for the professional models, and register
// 18 where thresholds are offered.
TEST(CaptureParameterBatchTest, BatchesHoldTheirRegistersInOrder) {
    // Register 20 falls as the word rate rises. Four channels at 100 MHz make 12.5 million 32-bit
    // words a second, and 100 million over that is 8. The Vantix8 values fit 40 million over its
    // rate of 16-bit words: 1.25 MHz of 12-bit samples makes 937,500 words, so 42. At 1 MHz
    // digital the quotient is 640, which is held at 255.
    const struct {
        const char* mName;
        Capture mCapture;
        Batch mBatch;
    } cases[] = {
        {"professional, channels 1-4 digital at 100 MHz",
         {DeviceType::VantixPro8, 8, {0, 1, 2, 3}, {}, 100'000'000, {0, 0}, kProThresholds, "3.3+ Volts"},
         {{8, 0x00}, {6, 0x0F}, {10, 0}, {11, 1}, {12, 0}, {26, 0}, {13, 0}, {14, 4}, {18, 0x04}, {19, 0}, {20, 8}}},
        {"professional, channel 1 on both sides at 12.5 MHz and 3.125 MHz delivered at 1 kHz",
         {DeviceType::VantixPro8, 8, {0}, {0}, 12'500'000, {3'125'000, 1'000}, kProThresholds, "1.2 Volts"},
         {{8, 0x01}, {6, 0x01}, {10, 16}, {11, 8}, {12, 0}, {26, 0}, {13, 3}, {14, 1}, {18, 0x01}, {19, 0}, {20, 64}}},
        {"16 channels: the high mask bytes follow the low ones",
         {DeviceType::VantixPro16, 16, {0, 9}, {15}, 100'000'000, {6'250'000, 6'250'000}, {}, ""},
         {{8, 0x00}, {9, 0x80}, {6, 0x01}, {7, 0x02}, {10, 8}, {11, 1}, {12, 0}, {26, 0}, {13, 3}, {14, 8},
          {19, 0}, {20, 11}}},
        {"Vantix8 at 100 MHz: 16-bit words, no fast mode",
         {DeviceType::Vantix8, 8, {0}, {}, 100'000'000, {0, 0}, {}, ""},
         {{8, 0}, {6, 1}, {10, 0}, {11, 1}, {12, 0}, {13, 0}, {14, 1}, {19, 0}, {20, 6}}},
        {"Vantix8 at 1 MHz: a low word rate saturates register 20",
         {DeviceType::Vantix8, 8, {0}, {}, 1'000'000, {0, 0}, {}, ""},
         {{8, 0}, {6, 1}, {10, 0}, {11, 199}, {12, 0}, {13, 0}, {14, 1}, {19, 0}, {20, 255}}},
        {"Vantix8 analog only: no digital rate codes 0xFFFF",
         {DeviceType::Vantix8, 8, {}, {2}, 0, {1'250'000, 10}, {}, ""},
         {{8, 0x04}, {6, 0}, {10, 16}, {11, 0xFF}, {12, 0xFF}, {13, 3}, {14, 0}, {19, 0}, {20, 42}}},
    };
    // Comparing the vectors whole checks the order and the number of writes as well as the values.
    for (const auto& c : cases) {
        EXPECT_EQ(BatchFor(c.mCapture), c.mBatch) << c.mName;
    }
}

// Dividers 1, 2 and 4 have code 0 and are told apart by register 26. The others are coded as a
// fifth of the divider: 100 MHz is divider 5 and code 1, and 1 MHz is divider 500 and code 100.
TEST(CaptureParameterBatchTest, ProfessionalDigitalRatesGiveTheirDividerCodeAndFastMode) {
    const struct {
        U32 mRate;
        U32 mCode;
        U8 mFastMode;
    } cases[] = {
        {500'000'000, 0, 0}, {250'000'000, 0, 1}, {125'000'000, 0, 2},
        {100'000'000, 1, 0}, {12'500'000, 8, 0},  {1'000'000, 100, 0},
    };
    for (const auto& c : cases) {
        const Batch batch =
            BatchFor({DeviceType::VantixPro8, 8, {5}, {}, c.mRate, {0, 0}, kProThresholds, "1.2 Volts"});
        EXPECT_THAT(batch, Contains(Pair(11, c.mCode & 0xFF))) << c.mRate;
        // The largest code in the table is 100, so the high byte is 0 in each row.
        EXPECT_THAT(batch, Contains(Pair(12, c.mCode >> 8))) << c.mRate;
        EXPECT_THAT(batch, Contains(Pair(26, c.mFastMode))) << c.mRate;
    }
}

TEST(CaptureParameterBatchTest, AnalogDividersFromTwoOnAreCodedOneLowerUpToThree) {
    const struct {
        U32 mDivider;
        U8 mCode;
    } cases[] = {{1, 0}, {2, 1}, {3, 2}, {4, 4}, {16, 16}, {64, 64}};
    for (const auto& c : cases) {
        const Capture capture{DeviceType::Vantix8, 8, {}, {0}, 0, {100'000, 100'000}, {}, ""};
        // The analog clock is made from the divider, so the fixed rate of 100 kHz gives exactly
        // the divider under test.
        const Batch batch =
            BuildCaptureParameterBatch(SettingsFor(capture), 8, kOrvaneDigitalClock, c.mDivider * 100'000);
        EXPECT_THAT(batch, Contains(Pair(10, c.mCode))) << c.mDivider;
    }
}

TEST(CaptureParameterBatchTest, AThresholdThatIsNotAnOptionLeavesRegister18Out) {
    Capture capture{DeviceType::VantixPro8, 8, {0}, {}, 100'000'000, {0, 0}, kProThresholds, "5 Volts"};
    const Batch batch = BatchFor(capture);
    for (const auto& [address, value] : batch) {
        EXPECT_NE(address, 18);
    }
    // The same kind of capture with a known threshold has 11 writes, so only register 18 may be
    // missing.
    EXPECT_EQ(batch.size(), 10u);
}

// Settings the board cannot take end the set-up with RecoverableException, which the models report as a failed
// capture set-up; none of them ends the process.
TEST(CaptureParameterBatchTest, SettingsTheBoardCannotTakeAreRefused) {
    // Returns the message, or "accepted" when nothing was thrown, so a failed comparison shows
    // what happened. Another type of exception passes through and fails the test.
    const auto refused = [](const Capture& capture, U32 digitalClock) {
        try {
            BuildCaptureParameterBatch(SettingsFor(capture), capture.mChannels, digitalClock, kProAnalogClock);
        } catch (const RecoverableException& error) {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    // A divider of 3 has no code in the 32-bit word mode.
    EXPECT_EQ(refused({DeviceType::VantixPro8, 8, {0}, {}, 100'000'000, {0, 0}, {}, ""}, 300'000'000),
              "Recoverable Exception: digital divider 3 cannot be set");
    // The fourth threshold has no bit in register 18.
    EXPECT_EQ(refused({DeviceType::VantixPro8, 8, {0}, {}, 100'000'000, {0, 0}, {"a", "b", "c", "d"}, "d"},
                      kProDigitalClock),
              "Recoverable Exception: threshold option 3 cannot be set");
    // Fewer bits per second than one word: register 20 would divide by zero.
    EXPECT_EQ(refused({DeviceType::VantixPro8, 8, {0}, {}, 10, {0, 0}, {}, ""}, kProDigitalClock),
              "Recoverable Exception: the capture's word rate is 0");

    // The channels are switched off after valid settings were built, so the empty selection is
    // what gets refused. It raises a different exception type from the cases above and so does not
    // go through the lambda.
    DeviceSettings none = SettingsFor({DeviceType::VantixPro8, 8, {0}, {}, 100'000'000, {0, 0}, {}, ""});
    EnableChannels(none, {}, {});
    EXPECT_THROW(BuildCaptureParameterBatch(none, 8, kProDigitalClock, kProAnalogClock), DeviceSettingsException);
}

} // namespace
