/*
 * Checks how the placeholder for a blank FX3 board picks its command endpoints from the board's
 * list, that constructing it causes no traffic, and that it releases the USB device when
 * destroyed. A fake board supplies the endpoints and the logs, and shared-pointer counts show the
 * ownership.
 */
#include "vantix_interface/testing/FakeUsbDevice.h"
#include "vantix_interface/windows/UnprogrammedFx3Device.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A blank FX3 board whose endpoint list is given as it is, without the firmware check of Init.
class BlankFx3Board : public FakeUsbDevice {
public:
    explicit BlankFx3Board(std::vector<UsbEndpoint> endpoints) : FakeUsbDevice(DeviceType::UnprogrammedFx3) {
        mEndpoints = std::move(endpoints);
    }
};

// An expected endpoint of {} stands for one the board does not offer.
struct EndpointCase {
    std::vector<UsbEndpoint> mEndpoints;
    UsbEndpoint mOut;
    UsbEndpoint mIn;
};

class UnprogrammedFx3DeviceTest : public testing::TestWithParam<EndpointCase> {};

TEST_P(UnprogrammedFx3DeviceTest, TakesTheCommandEndpointsAndSendsNothing) {
    auto usbDevice = std::make_shared<BlankFx3Board>(GetParam().mEndpoints);

    const UnprogrammedFx3Device device(usbDevice);

    EXPECT_EQ(device.GetOutEndpoint(), GetParam().mOut);
    EXPECT_EQ(device.GetInEndpoint(), GetParam().mIn);
    EXPECT_TRUE(usbDevice->CommandLog().empty());
    EXPECT_TRUE(usbDevice->ControlLog().empty());
    // One reference is the test's own; the other two belong to the placeholder side.
    EXPECT_EQ(usbDevice.use_count(), 3) << "held by the placeholder and its command object";
}

// Only 0x01 and 0x81 count: 0x82 leaves the IN endpoint empty. When 0x81 is listed twice, the
// later entry, with 1024, is taken.
INSTANTIATE_TEST_SUITE_P(
    Boards,
    UnprogrammedFx3DeviceTest,
    testing::Values(EndpointCase{{{0x01, 1024}, {0x81, 1024}, {0x86, 1024}}, {0x01, 1024}, {0x81, 1024}},
                    EndpointCase{{{0x01, 1024}, {0x82, 1024}}, {0x01, 1024}, {}},
                    EndpointCase{{{0x81, 512}, {0x01, 512}, {0x81, 1024}}, {0x01, 512}, {0x81, 1024}},
                    EndpointCase{{}, {}, {}}));

TEST(UnprogrammedFx3DeviceReleaseTest, DestructionLetsGoOfTheUsbDevice) {
    auto usbDevice =
        std::make_shared<BlankFx3Board>(FakeUsbDevice::DefaultEndpoints(DeviceType::UnprogrammedFx3, 1024));
    {
        const UnprogrammedFx3Device device(usbDevice);
        EXPECT_GT(usbDevice.use_count(), 1);
    }
    EXPECT_EQ(usbDevice.use_count(), 1);
}

} // namespace
