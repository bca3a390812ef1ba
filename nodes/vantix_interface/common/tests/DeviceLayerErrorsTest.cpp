/*
 * Checks the texts of the device layer's exceptions, the bitwise combination of stream error codes
 * and the process-wide callback slots. The slots outlive a test, so the test that fills them also
 * empties them.
 */
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/common/RecoverableMemoryException.h"
#include "vantix_interface/common/VantixExceptionType.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(RecoverableExceptionTest, PrefixesItsTextAndNamesItselfWhenEmpty) {
    EXPECT_STREQ(RecoverableException("").what(), "RecoverableException");
    EXPECT_STREQ(RecoverableException("Device unresponsive").what(), "Recoverable Exception: Device unresponsive");
    EXPECT_STREQ(RecoverableMemoryException().what(), "Recoverable Memory Exception");
}

TEST(RecoverableExceptionTest, IsCaughtAsAStandardException) {
    try {
        throw RecoverableException("x");
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "Recoverable Exception: x");
    }
}

TEST(VantixExceptionTypeTest, CausesCombineBitByBit) {
    // The bits are distinct, so OR acts as a sum: 16 | 1 = 17.
    EXPECT_EQ(static_cast<U32>(VantixExceptionType::OtherUsbError | VantixExceptionType::ReadTimeout), 17u);
    VantixExceptionType code = VantixExceptionType::StartCommandError;
    // Starts from 4 and adds 16 in place, giving 20.
    code |= VantixExceptionType::OtherUsbError;
    EXPECT_EQ(static_cast<U32>(code), 20u);
    EXPECT_EQ(static_cast<U32>(VantixExceptionType::OutOfMemory), 32u);
}

TEST(DeviceLayerGlobalsTest, StartEmptyAndKeepTheLastValueSet) {
    // These checks hold only if nothing earlier in the same process has set the globals.
    EXPECT_EQ(gMaxTransferSizeLimit.load(), 0u);
    EXPECT_FALSE(gDeviceMessageCallback.Get());
    EXPECT_FALSE(gVantix16VoltageModeCallback.Get());

    std::string received;
    gDeviceMessageCallback.Set([&](const std::string& text) { received = "first: " + text; });
    // Set replaces the function instead of adding one, so only the second lambda runs.
    gDeviceMessageCallback.Set([&](const std::string& text) { received = "second: " + text; });
    gDeviceMessageCallback.Get()("hello");
    EXPECT_EQ(received, "second: hello");

    gVantix16VoltageModeCallback.Set([](DeviceId id) { return id.GetId() == 7; });
    EXPECT_TRUE(gVantix16VoltageModeCallback.Get()(DeviceId(7, DeviceType::Vantix16)));
    EXPECT_FALSE(gVantix16VoltageModeCallback.Get()(DeviceId(8, DeviceType::Vantix16)));

    // The message lambdas refer to the local `received`, so leaving one in the slot would let a
    // later call write to a dead object.
    gDeviceMessageCallback.Set(nullptr);
    gVantix16VoltageModeCallback.Set(nullptr);
    EXPECT_FALSE(gDeviceMessageCallback.Get());
}

} // namespace
