/*
 * Checks a devices manager without starting its polling thread: simulated devices are added and
 * removed directly, and their announcements arrive on the calling thread before the call returns.
 * Announcements records them, so the tests can compare the lists straight after each call. Other
 * tests cover the settings, the ownership of the process-wide functions and the table between
 * models and USB ids. Misuse of device ids ends the process, so those cases run as death tests in
 * a child process.
 */
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/discovery/DevicesManager.h"
#include "vantix_interface/models/Vantix16Device.h"
#include "vantix_interface/models/VantixTamselDevice.h"
#include "vantix_interface/testing/TestDevicesManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What the owner of a manager sees.
struct Announcements {
    std::vector<DeviceId> mConnected;
    std::vector<std::shared_ptr<GenericDevice>> mDevices;
    std::vector<DeviceId> mDisconnected;

    // Needs no mutex, unlike the recorder in the polling tests, because no polling thread is
    // started here. The object must stay alive while the manager can still call these functions.
    void Attach(DevicesManager& manager) {
        manager.SetDeviceConnectedCallback([this](DeviceId id, std::shared_ptr<GenericDevice> device) {
            mConnected.push_back(id);
            mDevices.push_back(std::move(device));
        });
        manager.SetDeviceDisconnectedCallback([this](DeviceId id) { mDisconnected.push_back(id); });
    }
};

TEST(DevicesManagerTest, SimulatedDevicesAreAnnouncedAsTheyComeAndGo) {
    TestDevicesManager manager;
    Announcements seen;
    seen.Attach(manager);
    const DeviceId tamsel(1000004, DeviceType::Vantix4);
    const DeviceId sixteen(1000003, DeviceType::Vantix16);

    manager.AddFakeVantixTamselDevice(tamsel);
    manager.AddFakeVantix16Device(sixteen);
    ASSERT_EQ(seen.mConnected, (std::vector<DeviceId>{tamsel, sixteen}));
    // The casts check that each add call built its own model class, which the ids alone would not
    // show.
    EXPECT_NE(dynamic_cast<VantixTamselDevice*>(seen.mDevices[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<Vantix16Device*>(seen.mDevices[1].get()), nullptr);
    EXPECT_EQ(manager.GetDeviceCount(), 2u);

    manager.RemoveFakeDataDevice(tamsel);
    EXPECT_EQ(seen.mDisconnected, std::vector<DeviceId>{tamsel});
    EXPECT_EQ(manager.GetDeviceCount(), 1u);
}

TEST(DevicesManagerTest, ASimulatedDeviceAddedWithoutAConnectedFunctionIsHeldSilently) {
    TestDevicesManager manager;
    manager.AddFakeVantixDevice(DeviceId(1000001, DeviceType::Vantix));
    EXPECT_EQ(manager.GetDeviceCount(), 1u);
    // Attached only after the device was added. Setting the functions does not replay devices
    // already held, so the removal is the single event seen.
    Announcements seen;
    seen.Attach(manager);
    manager.RemoveFakeDataDevice(DeviceId(1000001, DeviceType::Vantix));
    EXPECT_TRUE(seen.mConnected.empty());
    EXPECT_EQ(seen.mDisconnected.size(), 1u);
}

// The device goes into the map before the owner is told. The exception reaches the caller of the
// add call, but the insertion is not undone and the count stays 1.
TEST(DevicesManagerTest, AThrowingConnectedFunctionLeavesTheDeviceInTheMap) {
    TestDevicesManager manager;
    manager.SetDeviceConnectedCallback([](DeviceId, std::shared_ptr<GenericDevice>) { throw std::runtime_error("x"); });
    EXPECT_THROW(manager.AddFakeVantixTamselDevice(DeviceId(7, DeviceType::Vantix4)), std::runtime_error);
    EXPECT_EQ(manager.GetDeviceCount(), 1u);
}

TEST(DevicesManagerTest, SettingsAndTablesAreSharedByEveryManager) {
    TestDevicesManager first;
    TestDevicesManager second;
    EXPECT_FALSE(first.GetOverrideUsb2PowerLimit());
    first.SetOverrideUsb2PowerLimit(true);
    EXPECT_TRUE(first.GetOverrideUsb2PowerLimit());
    // The second manager was not touched, which separates this setting from the transfer limit
    // below, where a value set through one manager holds for both.
    EXPECT_FALSE(second.GetOverrideUsb2PowerLimit()) << "the override is per manager";

    EXPECT_EQ(DevicesManager::GetMaxTransferSizeLimit(), 0u);
    first.SetMaxTransferSizeLimit(65536);
    EXPECT_EQ(DevicesManager::GetMaxTransferSizeLimit(), 65536u);
    second.SetMaxTransferSizeLimit(4096);
    EXPECT_EQ(DevicesManager::GetMaxTransferSizeLimit(), 4096u);
    // Puts back 0, the value this test itself expects to find, because the limit lasts for the
    // whole process.
    second.SetMaxTransferSizeLimit(0);
}

TEST(DevicesManagerTest, TheLastMessageFunctionSetInTheProcessWinsAndItsOwnerClearsOnlyItsOwn) {
    TestDevicesManager first;
    TestDevicesManager second;
    std::vector<std::string> firstSeen;
    std::vector<std::string> secondSeen;
    // Owners are told apart by address, not by value, so two variables that are both 0 still count
    // as different owners.
    const int firstOwner = 0;
    const int secondOwner = 0;
    first.SetDeviceMessageCallback([&](const std::string& text) { firstSeen.push_back(text); }, &firstOwner);
    second.SetDeviceMessageCallback([&](const std::string& text) { secondSeen.push_back(text); }, &secondOwner);
    gDeviceMessageCallback.Get()("hello");
    EXPECT_TRUE(firstSeen.empty());
    EXPECT_EQ(secondSeen, std::vector<std::string>{"hello"});

    // The second call replaced the first owner's function, so this owner holds nothing any more
    // and clearing it must change nothing.
    DevicesManager::ClearProcessWideCallbacksOwnedBy(&firstOwner);
    EXPECT_TRUE(gDeviceMessageCallback.Get()) << "another owner's function stays";
    DevicesManager::ClearProcessWideCallbacksOwnedBy(&secondOwner);
    EXPECT_FALSE(gDeviceMessageCallback.Get());

    first.SetVantix16VoltageModeCallback([](DeviceId) { return true; }, &firstOwner);
    EXPECT_TRUE(gVantix16VoltageModeCallback.Get()(DeviceId()));
    DevicesManager::ClearProcessWideCallbacksOwnedBy(&firstOwner);
    EXPECT_FALSE(gVantix16VoltageModeCallback.Get());
}

TEST(DevicesManagerTest, EveryModelTypeHasUsbIdsThatLeadBackToIt) {
    const std::vector<DeviceType> models{DeviceType::Vantix,   DeviceType::Vantix16,   DeviceType::Vantix4,
                                         DeviceType::Vantix8,  DeviceType::VantixPro8, DeviceType::VantixPro16};
    for (DeviceType type : models) {
        // Starts from 0 for each model, so a type without an entry cannot pass on the ids left by
        // the model before it.
        U16 vendor = 0;
        U16 product = 0;
        DevicesManager::GetVidPidForDevice(type, vendor, product);
        EXPECT_EQ(DevicesManager::GetDeviceTypeForVidPid(vendor, product), type) << static_cast<int>(type);
    }
    // The round trip above would also succeed with two models' ids swapped in both directions, so
    // two entries are checked against fixed numbers.
    U16 vendor = 0;
    U16 product = 0;
    DevicesManager::GetVidPidForDevice(DeviceType::Vantix, vendor, product);
    EXPECT_EQ(vendor, 0x0925);
    EXPECT_EQ(product, 0x3881);
    DevicesManager::GetVidPidForDevice(DeviceType::VantixPro16, vendor, product);
    EXPECT_EQ(vendor, 0x21A9);
    EXPECT_EQ(product, 0x1006);
    // A pair that belongs to no model gives an empty result, even though the vendor id is a known
    // one.
    EXPECT_FALSE(DevicesManager::GetDeviceTypeForVidPid(0x21A9, 0x1002).has_value());
}

TEST(DevicesManagerDeathTest, MisusedSimulatedDeviceIdsAreProgrammingErrors) {
    // This style starts the test program anew for each death statement instead of continuing from
    // a fork, which matters in a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The framework matches the expected text against the child's standard error, so standard
    // output is pointed there before the second add with the same id trips the assertion.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO); // the assertion's line goes to standard output
            TestDevicesManager manager;
            manager.AddFakeVantixDevice(DeviceId(1, DeviceType::Vantix));
            manager.AddFakeVantixDevice(DeviceId(1, DeviceType::Vantix));
        },
        "Can not add fake device, device_id already exists.");
    // Removing an id that was never added is fatal too; it is not treated as already done.
    EXPECT_DEATH(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            TestDevicesManager manager;
            manager.RemoveFakeDataDevice(DeviceId(1, DeviceType::Vantix));
        },
        "Invalid device_id");
}

} // namespace
