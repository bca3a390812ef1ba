#include "vantix_interface/linux/tests/LinuxDevicesManagerFixture.h"

#include "vantix_interface/discovery/DevicesManagerInterface.h"
#include "vantix_interface/discovery/PlatformDevicesManager.h"
#include "vantix_interface/models/VantixTamselDevice.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace {

using namespace LinuxUsbTesting;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using LinuxDevicesManagerTest = LinuxDevicesManagerFixture;

int PermissionMessages(const Recorded& events) {
    return static_cast<int>(
        std::count(events.mMessages.begin(), events.mMessages.end(), LinuxDevicesManager::kPermissionMessage));
}

// --- Finding and announcing --------------------------------------------------------------------------------------

TEST_F(LinuxDevicesManagerTest, EachModelIsFoundByItsUsbIdsAndAnnouncedWithItsId) {
    struct Row {
        U8 devnum;
        DeviceType type;
        DeviceType announcedType;
    };
    // The stub models report the professional 8-channel type; only the 16-channel professional model's own type is
    // taken, the others keep the type of their USB ids.
    const std::vector<Row> rows{
        {2, DeviceType::Vantix, DeviceType::Vantix},         {3, DeviceType::Vantix16, DeviceType::Vantix16},
        {4, DeviceType::Vantix4, DeviceType::Vantix4},       {5, DeviceType::Vantix8, DeviceType::Vantix8},
        {6, DeviceType::VantixPro8, DeviceType::VantixPro8}, {7, DeviceType::VantixPro16, DeviceType::VantixPro8},
    };
    for (const Row& row : rows) {
        Plug(row.devnum, row.type);
    }
    PlugOther(9, 0x1234, 0x5678);
    Start(/*overrideUsb2=*/true);
    WaitUntil([&] { return Events().mConnected.size() == rows.size(); });
    mManager->WaitForScans(2);

    const Recorded events = Events();
    ASSERT_EQ(events.mConnected.size(), rows.size());
    std::set<DeviceId> announced;
    for (const auto& [id, model] : events.mConnected) {
        announced.insert(id);
    }
    std::set<DeviceId> expected;
    for (const Row& row : rows) {
        expected.insert(DeviceId(StubIdOf(row.type), row.announcedType));
    }
    EXPECT_EQ(announced, expected);
    EXPECT_EQ(mManager->GetDeviceCount(), rows.size());
    // Every device was held after the first scan.
    EXPECT_EQ(events.mInitialScans, 1);
    EXPECT_EQ(events.mInitialScanAtScan, 0u);
    EXPECT_THAT(events.mMessages, IsEmpty());
    for (const StubBuild& build : Builds()) {
        EXPECT_TRUE(build.mOverrideUsb2);
        EXPECT_TRUE(build.mHadProgress);
    }
}

TEST_F(LinuxDevicesManagerTest, WithoutADeviceTheFirstScanCompletesTheInitialScan) {
    PlugOther(2, 0x1234, 0x5678);
    Start();
    mManager->WaitForScans(3);
    const Recorded events = Events();
    EXPECT_EQ(events.mInitialScans, 1);
    EXPECT_EQ(events.mInitialScanAtScan, 0u);
    EXPECT_THAT(events.mConnected, IsEmpty());
}

TEST(LinuxDevicesManagerModelsTest, TheDefaultModelsCoverTheSixCaptureModels) {
    std::set<DeviceType> types;
    for (const auto& [type, factory] : LinuxDevicesManager::DefaultModelFactories()) {
        types.insert(type);
        EXPECT_TRUE(factory);
    }
    EXPECT_EQ(types, (std::set<DeviceType>{DeviceType::Vantix, DeviceType::Vantix16, DeviceType::Vantix4,
                                           DeviceType::Vantix8, DeviceType::VantixPro8, DeviceType::VantixPro16}));
}

TEST_F(LinuxDevicesManagerTest, AnUnpluggedDeviceIsAnnouncedOnceAndComesBackUnderANewPath) {
    Plug(2, DeviceType::Vantix16);
    Start();
    WaitUntil([&] { return Events().mConnected.size() == 1; });
    const DeviceId id = Events().mConnected.front().first;
    std::weak_ptr<GenericDevice> model = Events().mConnected.front().second;
    ClearConnectedReferences();

    Unplug(2);
    WaitUntil([&] { return Events().mDisconnected.size() == 1; });
    mManager->WaitForScans(2);
    EXPECT_THAT(Events().mDisconnected, ElementsAre(id));
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);
    EXPECT_TRUE(model.expired());

    Plug(3, DeviceType::Vantix16);
    WaitUntil([&] { return Events().mConnected.size() == 2; });
    EXPECT_EQ(mManager->GetDeviceCount(), 1u);
    EXPECT_EQ(Events().mDisconnected.size(), 1u);
}

// --- Failures --------------------------------------------------------------------------------------------------------

TEST_F(LinuxDevicesManagerTest, ADeviceThatCannotBeOpenedGetsOneMessageUntilItIsPluggedInAgain) {
    struct Case {
        const char* what;
        std::function<void(UsbDevfsTesting::ScriptedUsbDevice&)> fault;
    };
    const std::vector<Case> cases{
        // A device file the user may only read: listed, but its requests are refused (the message comes on the second
        // refusal).
        {"no permission", [](UsbDevfsTesting::ScriptedUsbDevice& device) { device.DenyWriting(EACCES); }},
        {"claimed elsewhere", [](UsbDevfsTesting::ScriptedUsbDevice& device) { device.FailClaim(EBUSY); }},
        {"no answer to the firmware check",
         [](UsbDevfsTesting::ScriptedUsbDevice& device) {
             device.SetInResponder(0x81, [](std::span<unsigned char>, uint64_t) { return -EPROTO; });
         }},
    };
    // A device number per case: the layer keeps the record of a device file that no scan saw go.
    U8 devnum = 2;
    for (const Case& faulty : cases) {
        SCOPED_TRACE(faulty.what);
        ResetEvents();
        Plug(devnum, DeviceType::Vantix, faulty.fault);
        Start();
        // Found but never held: the 20th scan ends the initial scan.
        WaitUntil([&] { return Events().mInitialScans == 1; });
        Recorded events = Events();
        EXPECT_EQ(events.mInitialScanAtScan, 19u);
        // The USB layer may add a line of its own about the failure; the permission message comes once.
        EXPECT_EQ(PermissionMessages(events), 1);
        EXPECT_EQ(std::count(events.mProgress.begin(), events.mProgress.end(), std::make_pair(true, 0.0)), 1);
        EXPECT_THAT(events.mConnected, IsEmpty());

        // Unplugging forgets the path; the same path plugged in again is tried again.
        Unplug(devnum);
        mManager->WaitForScans(2);
        Plug(devnum, DeviceType::Vantix, faulty.fault);
        WaitUntil([&] { return PermissionMessages(Events()) == 2; });
        mManager->WaitForScans(2);
        events = Events();
        EXPECT_EQ(PermissionMessages(events), 2);
        EXPECT_EQ(std::count(events.mProgress.begin(), events.mProgress.end(), std::make_pair(true, 0.0)), 2);
        EXPECT_THAT(events.mConnected, IsEmpty());
        Stop();
        Unplug(devnum++);
    }
}

// A new device file gets its permissions from udev a moment after it appears: a scan in between is refused, the next
// one opens it, and no message is shown.
TEST_F(LinuxDevicesManagerTest, ADeviceRefusedForPermissionsIsTriedOnceMoreBeforeTheMessage) {
    // A scan opens the file three times: to list it, to ask it for hub ports, and to open it.
    Plug(2, DeviceType::Vantix8,
         [](UsbDevfsTesting::ScriptedUsbDevice& device) { device.DenyWriting(EACCES, /*opens=*/3); });
    Start();
    WaitUntil([&] { return Events().mConnected.size() == 1; });
    const Recorded events = Events();
    EXPECT_THAT(events.mMessages, IsEmpty());
    EXPECT_THAT(events.mProgress, IsEmpty());
    EXPECT_EQ(events.mInitialScanAtScan, 1u);
}

// A device gone between the scan that lists it and its open is not a permission problem: nothing is reported, its
// path is not ignored, and it is opened when it is there again.
TEST_F(LinuxDevicesManagerTest, ADeviceGoneBeforeItIsOpenedGetsNoMessage) {
    U8 devnum = 2;
    for (const int error : {ENOENT, ENODEV}) {
        SCOPED_TRACE(error);
        ResetEvents();
        // Its file opens for the listing and the hub ports, then not any more.
        Plug(devnum, DeviceType::Vantix8,
             [error](UsbDevfsTesting::ScriptedUsbDevice& device) { device.FailOpen(error, /*opens=*/2); });
        Start();
        WaitUntil([&] { return Events().mInitialScans == 1; });
        Recorded events = Events();
        EXPECT_THAT(events.mMessages, IsEmpty());
        EXPECT_THAT(events.mProgress, IsEmpty());
        EXPECT_THAT(events.mConnected, IsEmpty());

        Scripted(devnum).FailOpen(0);
        WaitUntil([&] { return Events().mConnected.size() == 1; });
        EXPECT_THAT(Events().mMessages, IsEmpty());
        Stop();
        Unplug(devnum++);
    }
}

TEST_F(LinuxDevicesManagerTest, WhileTheDeviceDataArePlaceholdersARealInstrumentIsRefusedUntouched) {
    if (!kPlaceholderDeviceDataInPlace) {
        GTEST_SKIP() << "the maker's device data are in place";
    }
    const EmulatedBoardsAccepted realInstruments(false);
    // Instruments of the six models, their firmware running, that answer nothing: any request would show below.
    const std::vector<DeviceType> types{DeviceType::Vantix,  DeviceType::Vantix16,   DeviceType::Vantix4,
                                        DeviceType::Vantix8, DeviceType::VantixPro8, DeviceType::VantixPro16};
    std::vector<UsbDevfsTesting::ScriptedUsbDevice*> instruments;
    for (size_t i = 0; i < types.size(); ++i) {
        U16 vendor = 0;
        U16 product = 0;
        DevicesManager::GetVidPidForDevice(types[i], vendor, product);
        instruments.push_back(
            &mTree.Plug(1, static_cast<U8>(2 + i),
                        CaptureDeviceDescriptors(vendor, product, FakeUsbDevice::DefaultEndpoints(types[i], 512))));
    }
    Start(/*overrideUsb2=*/false, LinuxDevicesManager::DefaultModelFactories());
    // Found, never held: the 20th scan ends the initial scan, as for any device that cannot be opened.
    WaitUntil([&] { return Events().mInitialScans == 1; });
    mManager->WaitForScans(2);

    const Recorded events = Events();
    EXPECT_EQ(events.mInitialScanAtScan, 19u);
    EXPECT_THAT(events.mConnected, IsEmpty());
    EXPECT_EQ(PermissionMessages(events), 6) << "one message each, as for a device that cannot be opened";
    EXPECT_EQ(std::count(events.mProgress.begin(), events.mProgress.end(), std::make_pair(true, 0.0)), 6);
    for (size_t i = 0; i < types.size(); ++i) {
        SCOPED_TRACE(DeviceTypeName(types[i]));
        EXPECT_EQ(mCapture.Occurrences(std::string("Refusing the ") + DeviceTypeName(types[i]) +
                                       " at 1:" + std::to_string(2 + i) +
                                       ": the device data of this build (firmware, bitstreams, protocol constants) "
                                       "are placeholders ["),
                  1u);
        const UsbDevfsTesting::ScriptedUsbDevice& instrument = *instruments[i];
        EXPECT_THAT(instrument.ControlRequests(), IsEmpty());
        for (const U8 endpoint : {0x01, 0x81, 0x82, 0x06}) {
            EXPECT_EQ(instrument.Submitted(endpoint), 0u) << int{endpoint};
        }
        EXPECT_THAT(instrument.Claimed(), IsEmpty());
    }
}

TEST_F(LinuxDevicesManagerTest, AModelThatFailsToBuildIsTriedAgainOnTheNextScan) {
    struct Case {
        DeviceType type;
        bool recoverable;
        const char* line;
    };
    const std::vector<Case> cases{
        {DeviceType::Vantix, true, "Vantix disconnected during Vantix init ["},
        {DeviceType::Vantix16, true, "Vantix16 disconnected during Vantix16 init ["},
        {DeviceType::Vantix4, false, "Vantix tamsel disconnected during Vantix tamsel init ["},
        {DeviceType::Vantix8, true, "Vantix Orvane disconnected during Vantix Orvane init ["},
        {DeviceType::VantixPro8, true, "VantixPro 8 disconnected during VantixPro 8 init ["},
        {DeviceType::VantixPro16, false, "VantixPro 16 disconnected during VantixPro 16 init ["},
    };
    U8 devnum = 2;
    for (const Case& failing : cases) {
        SCOPED_TRACE(static_cast<int>(failing.type));
        ResetEvents();
        Plug(devnum, failing.type);
        FailBuilds(2, failing.recoverable, RestartsWithItsSeed(devnum));
        Start();
        WaitUntil([&] { return Events().mConnected.size() == 1; });
        const Recorded events = Events();
        EXPECT_EQ(std::count(events.mProgress.begin(), events.mProgress.end(), std::make_pair(true, 0.0)), 2);
        EXPECT_EQ(mCapture.Occurrences(failing.line), 2u);
        EXPECT_EQ(mCapture.Occurrences("Device model construction failed: stub model"), failing.recoverable ? 0u : 2u);
        EXPECT_THAT(events.mMessages, IsEmpty());
        // The device was held from its third scan, which ended the initial scan.
        EXPECT_EQ(events.mInitialScanAtScan, 2u);
        Stop();
        Unplug(devnum++);
        mCapture.Clear();
    }
}

TEST_F(LinuxDevicesManagerTest, AFirmwareDownloadDropsTheDeviceUntilItComesBackUnderANewPath) {
    PlugNeedingFirmware(2, 3, DeviceType::Vantix4);
    Start();
    WaitUntil([&] { return Events().mConnected.size() == 1; });
    mManager->WaitForScans(1);

    const auto programStarts = [&](U8 devnum) {
        return Instrument(devnum).Firmware().WithState([](FakeDeviceState& state) { return state.mProgramStarts; });
    };
    EXPECT_EQ(programStarts(2), 1u);
    EXPECT_EQ(programStarts(3), 0u) << "the device came back with its firmware running";
    const Recorded events = Events();
    // The first scan downloaded the firmware and held nothing, so it did not end the initial scan; the second held
    // the device under its new path and did.
    EXPECT_EQ(events.mInitialScans, 1);
    EXPECT_EQ(events.mInitialScanAtScan, 1u);
    EXPECT_EQ(Builds().size(), 1u);
    EXPECT_THAT(events.mMessages, IsEmpty());
    EXPECT_THAT(events.mDisconnected, IsEmpty());
}

TEST_F(LinuxDevicesManagerTest, OfTwoDevicesWithOneIdTheLaterReplacesTheEarlier) {
    SetStubId(7);
    Plug(2, DeviceType::Vantix);
    Plug(3, DeviceType::Vantix);
    Start();
    WaitUntil([&] { return Events().mConnected.size() == 2; });
    mManager->WaitForScans(1);
    Recorded events = Events();
    EXPECT_EQ(events.mConnected[0].first, DeviceId(7, DeviceType::Vantix));
    EXPECT_EQ(events.mConnected[1].first, DeviceId(7, DeviceType::Vantix));
    std::weak_ptr<GenericDevice> earlier = events.mConnected[0].second;
    events = {};
    ClearConnectedReferences();
    EXPECT_TRUE(earlier.expired());
    EXPECT_EQ(mManager->GetDeviceCount(), 1u);
    // The earlier device, released, is not opened again and announced in its turn while both stay plugged in.
    mManager->WaitForScans(3);
    EXPECT_EQ(Events().mConnected.size(), 2u);
    EXPECT_THAT(Events().mMessages, IsEmpty());

    // The earlier device's path is lost with its entry: only one disconnection, whichever leaves.
    Unplug(2);
    Unplug(3);
    WaitUntil([&] { return Events().mDisconnected.size() == 1; });
    mManager->WaitForScans(2);
    EXPECT_THAT(Events().mDisconnected, ElementsAre(DeviceId(7, DeviceType::Vantix)));
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);
}

TEST_F(LinuxDevicesManagerTest, StoppingReleasesTheDevicesWithoutDisconnections) {
    Plug(2, DeviceType::Vantix);
    Plug(3, DeviceType::Vantix16);
    Start();
    WaitUntil([&] { return Events().mConnected.size() == 2; });
    std::vector<std::weak_ptr<GenericDevice>> models;
    for (const auto& [id, model] : Events().mConnected) {
        models.push_back(model);
    }
    ClearConnectedReferences();
    Stop();
    EXPECT_THAT(Events().mDisconnected, IsEmpty());
    for (const auto& model : models) {
        EXPECT_TRUE(model.expired());
    }
    // Their interfaces were released and their files closed.
    EXPECT_THAT(Scripted(2).Claimed(), IsEmpty());
    EXPECT_THAT(Scripted(3).Claimed(), IsEmpty());
}

TEST_F(LinuxDevicesManagerTest, ThrowingFunctionsAreLoggedAndTheScansGoOn) {
    ThrowFromConnected(true);
    ThrowFromDisconnected(true);
    Plug(2, DeviceType::Vantix);
    Start();
    WaitUntil([&] { return Events().mConnected.size() == 1; });
    mManager->WaitForScans(2);
    // The device stays held: it is not announced again.
    EXPECT_EQ(Events().mConnected.size(), 1u);
    EXPECT_EQ(mManager->GetDeviceCount(), 1u);
    EXPECT_EQ(mCapture.LinesStartingWith("The device connected function failed: connected failed").size(), 1u);

    Unplug(2);
    WaitUntil([&] { return Events().mDisconnected.size() == 1; });
    mManager->WaitForScans(2);
    EXPECT_EQ(Events().mDisconnected.size(), 1u);
    EXPECT_EQ(Events().mConnected.size(), 1u);
    EXPECT_EQ(mManager->GetDeviceCount(), 0u);
    EXPECT_EQ(mCapture.LinesStartingWith("The device disconnected function failed: disconnected failed").size(), 1u);

    // The thread still scans.
    Plug(3, DeviceType::Vantix);
    WaitUntil([&] { return Events().mConnected.size() == 2; });
}

TEST_F(LinuxDevicesManagerTest, ScansThatKeepFailingEndTheInitialScanByTheTwentieth) {
    // The message function throws out of every scan: the device that cannot be opened is never ignored, so each scan
    // tries it again and fails. (Another program holds it: a permission refusal would wait one scan first.)
    ThrowFromMessage(true);
    Plug(2, DeviceType::Vantix, [](UsbDevfsTesting::ScriptedUsbDevice& device) { device.FailClaim(EBUSY); });
    Start();
    WaitUntil([&] { return mManager->GetScanCount() >= 25; });
    const Recorded events = Events();
    EXPECT_EQ(events.mInitialScans, 1);
    EXPECT_EQ(events.mInitialScanAtScan, 19u);
    EXPECT_GE(mCapture.LinesStartingWith("Device scan failed: message failed").size(), 20u);
}

// --- The real models and the facade ----------------------------------------------------------------------------------

TEST_F(LinuxDevicesManagerTest, TheFacadeRelaysAnEmulatedInstrumentOverTheDevicesTree) {
    Plug(2, DeviceType::Vantix4);
    std::mutex mutex; // guards the lists below
    std::vector<DeviceId> connected;
    std::vector<DeviceId> disconnected;
    std::shared_ptr<GenericDevice> device;
    LinuxDevicesManager* manager = nullptr;
    {
        DevicesManagerInterface facade([&manager] {
            auto created = std::make_unique<LinuxDevicesManager>(LinuxDevicesManager::DefaultModelFactories(),
                                                                 std::chrono::milliseconds(2));
            manager = created.get();
            return created;
        });
        facade.SetConnectionProgressCallback([](bool, double) {});
        facade.SetDeviceConnectedCallback([&](DeviceId id, std::shared_ptr<GenericDevice> model) {
            std::lock_guard lock(mutex);
            connected.push_back(id);
            device = std::move(model);
        });
        facade.SetDeviceDisconnectedCallback([&](DeviceId id) {
            std::lock_guard lock(mutex);
            disconnected.push_back(id);
        });
        facade.Start();
        WaitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return !connected.empty();
            },
            manager);
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(connected.size(), 1u);
            EXPECT_EQ(connected[0], DeviceId(EepromIdOf(2), DeviceType::Vantix4));
            EXPECT_NE(dynamic_cast<VantixTamselDevice*>(device.get()), nullptr);
            device.reset();
        }
        Unplug(2);
        WaitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return !disconnected.empty();
            },
            manager);
        manager->WaitForScans(1);
    }
    EXPECT_EQ(connected, disconnected);
}

TEST(LinuxPlatformDevicesManagerTest, TheLinuxBuildScansTheUsbBus) {
    const std::unique_ptr<DevicesManager> manager = CreatePlatformDevicesManager();
    EXPECT_NE(dynamic_cast<LinuxDevicesManager*>(manager.get()), nullptr);
}

} // namespace
