/*
 * Runs the real polling thread of a TestDevicesManager against emulated devices that the tests
 * plug in and unplug by path. Reports collects what the thread announces under a mutex, and the
 * test's thread waits for a number of scans before it reads copies of the lists. The order is the
 * same in most tests: attach the functions, plug in, start, wait, compare. Reports is declared
 * before the manager, so it is destroyed after it and the functions never refer to a dead object.
 * The last test needs no scan and checks the locking around the removal of a capturing simulated
 * device.
 */
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/VantixTamselDevice.h"
#include "vantix_interface/testing/TestDevicesManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;

// Everything the polling thread reports, read by the test's thread.
class Reports {
public:
    // Call it before Start, so that the first scan already finds the functions in place. They
    // capture this object, which must outlive the manager.
    void Attach(DevicesManager& manager) {
        manager.SetDeviceConnectedCallback([this](DeviceId id, std::shared_ptr<GenericDevice> device) {
            std::lock_guard lock(mMutex);
            mConnected.push_back(id);
            mModels.push_back(std::move(device));
        });
        manager.SetDeviceDisconnectedCallback([this](DeviceId id) {
            std::lock_guard lock(mMutex);
            mDisconnected.push_back(id);
        });
        manager.SetConnectionProgressCallback([this](bool done, double fraction) {
            std::lock_guard lock(mMutex);
            // Done with a fraction of 0.0 marks a bring-up that failed; a completed bitstream
            // download ends with done and 1.0 instead.
            if (done && fraction == 0.0) {
                ++mFailedProgress;
            }
        });
        manager.SetInitialScanCompleteCallback([this] {
            std::lock_guard lock(mMutex);
            ++mInitialScans;
        });
        manager.SetDeviceMessageCallback([this](const std::string& message) {
            std::lock_guard lock(mMutex);
            mMessages.push_back(message);
        });
    }
    // Returns a copy taken under the lock, so a test can compare it while the polling thread goes
    // on adding entries. The other getters work the same way.
    std::vector<DeviceId> Connected() const {
        std::lock_guard lock(mMutex);
        return mConnected;
    }
    std::vector<DeviceId> Disconnected() const {
        std::lock_guard lock(mMutex);
        return mDisconnected;
    }
    std::vector<std::string> Messages() const {
        std::lock_guard lock(mMutex);
        return mMessages;
    }
    int FailedProgress() const {
        std::lock_guard lock(mMutex);
        return mFailedProgress;
    }
    int InitialScans() const {
        std::lock_guard lock(mMutex);
        return mInitialScans;
    }

private:
    // Guards everything below; a leaf lock taken by the polling thread and the test.
    mutable std::mutex mMutex;
    std::vector<DeviceId> mConnected;
    // Keeps a share of each announced model, so the objects live on after the manager has released
    // them.
    std::vector<std::shared_ptr<GenericDevice>> mModels;
    std::vector<DeviceId> mDisconnected;
    std::vector<std::string> mMessages;
    int mFailedProgress = 0;
    int mInitialScans = 0;
};

TEST(DevicesManagerPollingTest, DevicesAreBroughtUpAnnouncedAndReleasedAsTheyComeAndGo) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    Reports reports;
    {
        TestDevicesManager manager;
        reports.Attach(manager);
        // The devices are plugged in before Start, so they count as present at start: the first
        // scan finds two and holds two, which completes the initial scan at once.
        manager.PlugIn("1:2", DeviceType::Vantix4, TestDevicesManager::EmulatedDevice());
        manager.PlugIn("1:3", DeviceType::Vantix, TestDevicesManager::EmulatedDevice());
        manager.Start();
        manager.WaitForScans(1);
        EXPECT_EQ(reports.InitialScans(), 1) << "every device present at start is held after the first scan";
        const std::vector<DeviceId> connected = reports.Connected();
        ASSERT_EQ(connected.size(), 2u);
        EXPECT_EQ(connected[0].GetType(), DeviceType::Vantix4);
        EXPECT_EQ(connected[1].GetType(), DeviceType::Vantix);
        EXPECT_EQ(manager.GetDeviceCount(), 2u);

        manager.Unplug("1:2");
        // Two scans rather than one, because a scan already under way when the device was
        // unplugged may not have noticed it.
        manager.WaitForScans(2);
        EXPECT_EQ(reports.Disconnected(), std::vector<DeviceId>{connected[0]});
        EXPECT_EQ(manager.GetDeviceCount(), 1u);
        manager.WaitForScans(2);
        EXPECT_EQ(reports.Connected().size(), 2u) << "a held device is not announced again";
    }
    // Checked after the manager is destroyed. The one entry is the unplugged 1:2; 1:3 was still
    // held at the stop and adds none.
    EXPECT_EQ(reports.Disconnected().size(), 1u) << "stopping releases devices without announcing them";
    EXPECT_EQ(reports.InitialScans(), 1);
}

TEST(DevicesManagerPollingTest, ADeviceThatCannotBeOpenedIsReportedOnceAndIgnoredUntilUnplugged) {
    TestSupport::Watchdog watchdog;
    Reports reports;
    TestDevicesManager manager;
    reports.Attach(manager);
    manager.PlugIn("2:5", DeviceType::Vantix4, TestDevicesManager::FailingOpen());
    manager.Start();
    // Three scans see the same failing device, yet one message and one failed progress are
    // expected: the path is remembered after the first failure.
    manager.WaitForScans(3);
    EXPECT_EQ(reports.Messages(), std::vector<std::string>{TestDevicesManager::kPermissionMessage});
    EXPECT_EQ(reports.FailedProgress(), 1);
    EXPECT_TRUE(reports.Connected().empty());

    manager.Unplug("2:5");
    // A scan has to see the path absent before the device returns. Swapped between two scans, it
    // would look like the device that is already being ignored.
    manager.WaitForScans(2);
    manager.PlugIn("2:5", DeviceType::Vantix4, TestDevicesManager::FailingOpen());
    manager.WaitForScans(2);
    EXPECT_EQ(reports.Messages().size(), 2u) << "plugged in again, it is tried again";
}

TEST(DevicesManagerPollingTest, ADeviceGivenFirmwareIsHeldWhenItComesBackUnderANewPath) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    Reports reports;
    TestDevicesManager manager;
    reports.Attach(manager);
    // The argument false gives a device that still needs its firmware: it is found, receives the
    // download and is not held.
    manager.PlugIn("1:4", DeviceType::Vantix4, TestDevicesManager::EmulatedDevice(false));
    manager.Start();
    manager.WaitForScans(2);
    EXPECT_TRUE(reports.Connected().empty());
    EXPECT_EQ(reports.InitialScans(), 0) << "found one, held none";
    EXPECT_TRUE(reports.Messages().empty()) << "a firmware download is no failure";

    // A scan that falls between these two calls finds an empty bus. That completes the initial
    // scan only as the very first scan, so the count still waits for the scan that finds 1:5 and
    // holds it.
    manager.Unplug("1:4");
    manager.PlugIn("1:5", DeviceType::Vantix4, TestDevicesManager::EmulatedDevice());
    manager.WaitForScans(2);
    EXPECT_EQ(reports.Connected().size(), 1u);
    EXPECT_EQ(reports.InitialScans(), 1);
}

TEST(DevicesManagerPollingTest, AModelThatFailsIsRetriedEveryScanAndLoggedOnce) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    Reports reports;
    TestDevicesManager manager;
    reports.Attach(manager);
    int attempts = 0; // touched by the polling thread only until the factory is replaced
    manager.SetModelFactory([&attempts](DeviceType, std::shared_ptr<UsbDevice>, auto&, bool)
                                -> std::shared_ptr<GenericDevice> {
        // Odd attempts throw RecoverableException and even ones a plain runtime_error, so four
        // scans take the thread through both kinds of failure twice.
        ++attempts;
        if (attempts % 2 == 0) {
            throw std::runtime_error("not a device failure");
        }
        throw RecoverableException("Invalid board revision found");
    });
    manager.PlugIn("3:1", DeviceType::Vantix4, TestDevicesManager::EmulatedDevice());
    manager.Start();
    manager.WaitForScans(4);
    // Has to happen before the test ends: `attempts` is destroyed before `manager`, whose thread
    // would otherwise go on writing to it through the old factory.
    manager.SetModelFactory(&TestDevicesManager::BuildModel);
    manager.WaitForScans(2);
    EXPECT_EQ(reports.Connected().size(), 1u) << "the scan thread survived every failure";
    // A lower bound, since further scans may fail before the factory is replaced.
    EXPECT_GE(reports.FailedProgress(), 2);
    const std::string log = capture.Text();
    const std::string line = "Device disconnected during its initialisation";
    // The first and the last match are at the same position, so the line was not written a second
    // time however many attempts failed.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST(DevicesManagerPollingTest, RemovingACapturingSimulatedDeviceStopsItOutsideTheManagersLock) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    Reports reports;
    TestDevicesManager manager;
    reports.Attach(manager);
    std::shared_ptr<VantixTamselDevice> device;
    // Replaces the connected function that Attach set, while the disconnected one stays. The
    // device goes into a local, so it also survives its removal from the manager.
    manager.SetDeviceConnectedCallback([&device](DeviceId, std::shared_ptr<GenericDevice> connected) {
        device = std::dynamic_pointer_cast<VantixTamselDevice>(connected);
    });
    const DeviceId id(1000004, DeviceType::Vantix4);
    manager.AddFakeVantixTamselDevice(id);
    ASSERT_NE(device, nullptr);

    std::latch streaming(1);
    // The callback runs for each block of data, but a latch must not be counted below zero, so
    // only the first call counts it down.
    std::once_flag first;
    // The simulation thread reaches back into the manager while the removal joins it.
    device->SetDataCallback([&](DeviceId, U8* buffer, U32) {
        // The callback takes over the buffer and has to release it with free, or each block would
        // leak.
        std::free(buffer);
        (void)manager.GetDeviceCount();
        std::call_once(first, [&] { streaming.count_down(); });
    });
    DeviceSettings settings = device->GetDeviceSettings();
    std::vector<SampleRateOption> options;
    settings.GetAnalogBasicPerformanceOptions(options);
    settings.ChannelConfigByIndex(0).EnableAnalog(false);
    settings.SetAnalogBasicPerformanceOption(options.back());
    device->StartSampling(settings);
    // Waits until data has arrived, so the removal below meets a capture that is really running.
    streaming.wait();
    // The removal joins the simulation thread, which may be inside GetDeviceCount at that moment.
    // If the manager kept its lock during the join, each thread would wait for the other and the
    // test would hang.
    manager.RemoveFakeDataDevice(id);
    EXPECT_EQ(reports.Disconnected(), std::vector<DeviceId>{id});
    EXPECT_EQ(manager.GetDeviceCount(), 0u);
}

} // namespace
