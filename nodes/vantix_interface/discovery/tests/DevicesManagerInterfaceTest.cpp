/*
 * Exercises the facade that stands between an owner and a devices manager: the owner gives its
 * functions to the facade, the manager behind it announces devices, and the tests compare what
 * came out with what went in. ScriptedManager lets a test make announcements by hand, and
 * FacadeFixture records the resulting calls in plain vectors. The tests outside the fixture build
 * their own facades to check who holds the process-wide slots, how the default manager starts and
 * how the factory is replaced. The transfer limit and the factory outlive a facade, so a test that
 * changes them puts them back.
 */
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/discovery/DevicesManagerInterface.h"
#include "vantix_interface/models/UnprogrammedDevice.h"
#include "vantix_interface/testing/FakeUsbDevice.h"
#include "vantix_interface/testing/TestDevicesManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// A manager whose announcements the test makes itself.
class ScriptedManager : public DevicesManager {
public:
    // Stops the thread here and not in a base destructor, because the thread's work is a virtual
    // function of this class.
    ~ScriptedManager() override { StopPollThread(); }
    void Announce(DeviceId id, std::shared_ptr<GenericDevice> device) { InsertAndAnnounce(id, std::move(device)); }
    void Vanish(DeviceId id) { AnnounceAndErase(id); }

protected:
    // Nothing is scanned, so devices appear only through Announce and the facade's own calls for
    // simulated devices.
    void PollDevicesThread() override {}
};

// Derives straight from the base class, so it matches none of the device kinds the facade passes
// on.
class UnknownDevice : public GenericDevice {};

struct FacadeFixture : ::testing::Test {
    // The factory keeps a raw pointer to the manager before handing over ownership. The pointer
    // lets a test act as the bus and is valid as long as mFacade lives.
    FacadeFixture()
        : mFacade([this] {
              auto manager = std::make_unique<ScriptedManager>();
              mManager = manager.get();
              return manager;
          }) {
        mFacade.SetDeviceConnectedCallback([this](DeviceId id, std::shared_ptr<GenericDevice> device) {
            mConnected.push_back(id);
            mDevices.push_back(std::move(device));
        });
        mFacade.SetDeviceDisconnectedCallback([this](DeviceId id) { mDisconnected.push_back(id); });
        mFacade.SetDeviceMessageCallback([this](const std::string& text) { mMessages.push_back(text); });
    }

    // Has to stay above mFacade: members are initialised in order, so further down its null
    // initialiser would wipe a pointer the factory had already stored.
    ScriptedManager* mManager = nullptr;
    DevicesManagerInterface mFacade;
    std::vector<DeviceId> mConnected;
    std::vector<std::shared_ptr<GenericDevice>> mDevices;
    std::vector<DeviceId> mDisconnected;
    std::vector<std::string> mMessages;
};

TEST_F(FacadeFixture, CaptureModelsAndDisconnectionsAreRelayedToTheOwner) {
    mFacade.AddFakeVantixTamselDevice(DeviceId(1000004, DeviceType::Vantix4));
    mFacade.AddFakeVantix16Device(DeviceId(1000003, DeviceType::Vantix16));
    mFacade.AddFakeVantixOrvaneDevice(DeviceId(1000005, DeviceType::Vantix8));
    mFacade.AddFakeVantixPro8Device(DeviceId(1000006, DeviceType::VantixPro8));
    mFacade.AddFakeVantixPro16Device(DeviceId(1000007, DeviceType::VantixPro16));
    ASSERT_EQ(mConnected.size(), 5u);
    EXPECT_EQ(mConnected[4], DeviceId(1000007, DeviceType::VantixPro16));
    EXPECT_EQ(mManager->GetDeviceCount(), 5u);
    // One reference is the manager's, the other is the one in mDevices; a higher count would mean
    // that somebody else still keeps the device alive.
    EXPECT_EQ(mDevices[0].use_count(), 2) << "the owner shares the manager's object";
    mFacade.RemoveFakeDataDevice(DeviceId(1000004, DeviceType::Vantix4));
    EXPECT_EQ(mDisconnected, std::vector<DeviceId>{DeviceId(1000004, DeviceType::Vantix4)});
}

TEST_F(FacadeFixture, ABlankBoardIsPassedOnLikeACaptureModel) {
    auto blank = std::make_shared<UnprogrammedDevice>(std::make_shared<FakeUsbDevice>(DeviceType::UnprogrammedFx2));
    mManager->Announce(DeviceId(12345, DeviceType::UnprogrammedFx2), blank);
    EXPECT_EQ(mConnected, std::vector<DeviceId>{DeviceId(12345, DeviceType::UnprogrammedFx2)});
    ASSERT_EQ(mDevices.size(), 1u);
    EXPECT_EQ(mDevices[0], blank) << "the same object, shared";
}

// Neither an unfamiliar class nor a null device may reach the owner's connected function.
TEST_F(FacadeFixture, AnUnknownDeviceClassIsLoggedAndIgnored) {
    TestSupport::LockedStdoutCapture capture;
    mManager->Announce(DeviceId(5, DeviceType::Vantix8), std::make_shared<UnknownDevice>());
    mManager->Announce(DeviceId(6, DeviceType::Vantix8), nullptr);
    EXPECT_TRUE(mConnected.empty());
    EXPECT_THAT(capture.Text(), HasSubstr("unsupprorted device"));
    // The disconnection is relayed by id alone, although the owner was never told of the
    // connection. Owners must therefore accept ids they do not know.
    mManager->Vanish(DeviceId(5, DeviceType::Vantix8));
    EXPECT_EQ(mDisconnected.size(), 1u);
}

TEST_F(FacadeFixture, MessagesReachTheOwnerUnchangedAndSettingsReachTheManager) {
    // An empty text is relayed like any other, so the recorded list has two entries.
    gDeviceMessageCallback.Get()("");
    gDeviceMessageCallback.Get()("no permission");
    EXPECT_EQ(mMessages, (std::vector<std::string>{"", "no permission"}));
    mFacade.SetOverrideUsb2PowerLimit(true);
    EXPECT_TRUE(mManager->GetOverrideUsb2PowerLimit());
    EXPECT_TRUE(mFacade.GetOverrideUsb2PowerLimit());
    mFacade.SetMaxTransferSizeLimit(32768);
    EXPECT_EQ(DevicesManager::GetMaxTransferSizeLimit(), 32768u);
    // The limit is static, so it goes back to 0 here; DevicesManagerTest expects to find 0 when it
    // starts.
    mFacade.SetMaxTransferSizeLimit(0);
}

// The missing function must not make the call fail: the manager still counts the device, but
// nothing is kept for a later announcement.
TEST(DevicesManagerInterfaceTest, AConnectionBeforeTheOwnerSetItsFunctionIsDroppedAndTheDeviceStaysHeld) {
    DevicesManagerInterface facade([] { return std::make_unique<TestDevicesManager>(); });
    facade.AddFakeVantixDevice(DeviceId(1000001, DeviceType::Vantix));
    EXPECT_EQ(facade.GetDevicesManager().GetDeviceCount(), 1u);
}

// Each slot holds one function for the whole process, and a newly built facade takes the message
// slot from the one before. Destroying a facade empties a slot only if that facade still holds it;
// the previous holder's function is not restored.
TEST(DevicesManagerInterfaceTest, ADestroyedFacadeLeavesNoProcessWideSlotPointingAtIt) {
    auto first = std::make_unique<DevicesManagerInterface>([] { return std::make_unique<TestDevicesManager>(); });
    first->SetVantix16VoltageModeCallback([](DeviceId) { return true; });
    EXPECT_TRUE(gVantix16VoltageModeCallback.Get()(DeviceId()));
    // A device thread that took the slot's function before the facade went away.
    const auto heldByADeviceThread = gVantix16VoltageModeCallback.Get();
    first.reset();
    EXPECT_FALSE(gDeviceMessageCallback.Get());
    EXPECT_FALSE(gVantix16VoltageModeCallback.Get());
    EXPECT_FALSE(heldByADeviceThread(DeviceId())) << "the late call finds the owner gone";

    DevicesManagerInterface second([] { return std::make_unique<TestDevicesManager>(); });
    std::vector<std::string> seen;
    second.SetDeviceMessageCallback([&seen](const std::string& text) { seen.push_back(text); });
    {
        // Locals are destroyed in reverse order: `newest` goes first and empties the message slot
        // it holds, then `older` finds nothing of its own left to clear. The function of `second`
        // does not come back.
        DevicesManagerInterface older([] { return std::make_unique<TestDevicesManager>(); });
        DevicesManagerInterface newest([] { return std::make_unique<TestDevicesManager>(); });
    }
    EXPECT_FALSE(gDeviceMessageCallback.Get()) << "the newest facade held the slot and cleared it";
    DevicesManagerInterface third([] { return std::make_unique<TestDevicesManager>(); });
    {
        DevicesManagerInterface gone([] { return std::make_unique<TestDevicesManager>(); });
        // Set after `gone` was built, which makes `third` the holder of this slot. The end of
        // `gone` must leave it filled.
        third.SetVantix16VoltageModeCallback([](DeviceId) { return true; });
    }
    ASSERT_TRUE(gVantix16VoltageModeCallback.Get()) << "a facade clears only the slots it still holds";
    EXPECT_TRUE(gVantix16VoltageModeCallback.Get()(DeviceId()));
}

TEST(DevicesManagerInterfaceTest, TheDefaultManagerCompletesItsInitialScanAndOffersSimulatedDevices) {
    TestSupport::Watchdog watchdog;
    // The mutex, condition and counter are declared outside the inner block, because the polling
    // thread uses them until the facade is destroyed.
    std::mutex mutex; // guards scans
    std::condition_variable changed;
    int scans = 0;
    {
        DevicesManagerInterface facade;
        facade.SetInitialScanCompleteCallback([&] {
            {
                std::lock_guard lock(mutex);
                ++scans;
            }
            changed.notify_all();
        });
        facade.SetConnectionProgressCallback([](bool, double) {});
        facade.Start();
        std::unique_lock lock(mutex);
        // The predicate also covers a scan that completed before this thread began to wait, when
        // the notification has already passed.
        changed.wait(lock, [&] { return scans > 0; });
        lock.unlock();
        facade.AddFakeVantixTamselDevice(DeviceId(1000004, DeviceType::Vantix4));
        EXPECT_EQ(facade.GetDevicesManager().GetDeviceCount(), 1u);
    }
    // Read without the lock, since the facade has been destroyed and its polling thread stopped.
    // The count shows that the initial scan was reported once, not repeated.
    EXPECT_EQ(scans, 1);
}

TEST(DevicesManagerInterfaceTest, TestsReplaceTheManagerTheDefaultConstructorCreates) {
    TestDevicesManager* created = nullptr;
    DevicesManagerInterface::SetDevicesManagerFactory([&created] {
        auto manager = std::make_unique<TestDevicesManager>();
        created = manager.get();
        return manager;
    });
    {
        DevicesManagerInterface facade;
        EXPECT_EQ(&facade.GetDevicesManager(), created);
    }
    // A null factory brings back the default one. Without this, later facades would call a lambda
    // that refers to the local `created` after it is gone.
    DevicesManagerInterface::SetDevicesManagerFactory(nullptr);
    DevicesManagerInterface facade;
    EXPECT_EQ(dynamic_cast<TestDevicesManager*>(&facade.GetDevicesManager()), nullptr);
}

} // namespace
