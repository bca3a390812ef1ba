/*
 * Scans an emulated bus the way a platform manager scans real USB. PlugIn, Unplug and
 * SetModelFactory only change maps and functions under mBusMutex; the polling thread copies the
 * bus, then opens, builds, announces and removes devices from that copy with the mutex released.
 * Each path ends a scan held in mDevicePaths, ignored after a failed open, or unrecorded and so
 * tried again on the next scan. mScanCount rises after a scan's announcements, so a test changes
 * the bus, calls WaitForScans and then checks the result.
 */
#include "vantix_interface/testing/TestDevicesManager.h"

#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/testing/FakeUsbDevice.h"

#include "tervan_base/diagnostics/Assert.h"

#include <thread>
#include <utility>
#include <vector>

const char* const TestDevicesManager::kPermissionMessage =
    "A Vantix device was found, but there there was a problem connecting to it.  This is probably because we don't "
    "have permissions to access it. Take a look in the drivers folder for instructions, or run this program as root "
    "(i.e. use sudo from the command line). This could also be caused by having multiple instances of the Vantix "
    "software running. Let us know if you still have any problems.";

TestDevicesManager::TestDevicesManager(std::chrono::milliseconds scanPeriod)
    : mScanPeriod(scanPeriod), mModelFactory(&TestDevicesManager::BuildModel) {}

// The polling thread runs this class's PollDevicesThread and uses its members, so it must be
// stopped here. By the time the base destructor runs, those members are already gone.
TestDevicesManager::~TestDevicesManager() {
    StopPollThread();
}

// Plugging into an occupied path replaces its type and opener, but scans compare paths only: a
// device already held on that path is not reopened.
void TestDevicesManager::PlugIn(const std::string& path, DeviceType type, UsbOpener opener) {
    std::lock_guard lock(mBusMutex);
    mBus[path] = BusDevice{type, std::move(opener)};
}

// Seen only when the next scan copies the bus. An unplug and a new plug-in of the same path
// between two copies goes unnoticed, so wait for a scan between them.
void TestDevicesManager::Unplug(const std::string& path) {
    std::lock_guard lock(mBusMutex);
    mBus.erase(path);
}

// Applies to models built after this call; an AddNewDevice that has already copied the old factory
// still uses it.
void TestDevicesManager::SetModelFactory(ModelFactory factory) {
    std::lock_guard lock(mBusMutex);
    mModelFactory = std::move(factory);
}

std::shared_ptr<GenericDevice> TestDevicesManager::BuildModel(DeviceType type,
                                                              std::shared_ptr<UsbDevice> usb,
                                                              const ConnectionProgressFunction& progress,
                                                              bool overrideUsb2) {
    return CreateDeviceModel(type, std::move(usb), progress, overrideUsb2);
}

TestDevicesManager::UsbOpener TestDevicesManager::EmulatedDevice(bool firmwareRunning) {
    // Runs on the polling thread at each open, so a path that is retried gets a fresh device with
    // none of the earlier one's state.
    return [firmwareRunning](const std::string* lines, U32 count, DeviceType type) -> std::shared_ptr<UsbDevice> {
        auto device = std::make_shared<FakeUsbDevice>(type, lines, count);
        InstallModelCommands(*device);
        if (firmwareRunning) {
            device->LoadFirmwareIntoRam();
        }
        return device;
    };
}

TestDevicesManager::UsbOpener TestDevicesManager::EmulatedTwoFpgaBoard(FakeTwoFpgaBoardOptions options) {
    return [options](const std::string* lines, U32 count, DeviceType type) -> std::shared_ptr<UsbDevice> {
        auto device = std::make_shared<FakeUsbDevice>(type, lines, count);
        InstallModelCommands(*device);
        device->LoadFirmwareIntoRam();
        // The board's behaviour stays installed in the device.
        FakeTwoFpgaBoard board(device, options);
        return device;
    };
}

TestDevicesManager::UsbOpener TestDevicesManager::FailingOpen() {
    // The throw happens during the scan that opens the path, not when the opener is made.
    // AddNewDevice catches it, sends the permission message and ignores the path.
    return [](const std::string*, U32, DeviceType) -> std::shared_ptr<UsbDevice> {
        throw RecoverableException("usb_open failed.");
    };
}

void TestDevicesManager::ReportProgress(bool done, double fraction) {
    if (const ConnectionProgressFunction progress = GetConnectionProgressCallback()) {
        progress(done, fraction);
    }
}

void TestDevicesManager::WaitForScans(U64 count) {
    std::unique_lock lock(mBusMutex);
    // A scan already under way counts towards the target, though it may have copied the bus before
    // the caller's last change. With mScanCount at 4 and the fifth scan running, a count of 1
    // returns after the fifth; a count of 2 includes one scan begun after the call.
    const U64 target = mScanCount + count;
    mScanEnded.wait(lock, [&] { return mScanCount >= target; });
}

U64 TestDevicesManager::GetScanCount() const {
    std::lock_guard lock(mBusMutex);
    return mScanCount;
}

void TestDevicesManager::PollDevicesThread() {
    while (!IsStopRequested()) {
        std::map<std::string, BusDevice> scanned;
        {
            // Working on a copy lets openers, factories and callbacks call PlugIn or Unplug; with
            // this non-recursive mutex held they would deadlock.
            std::lock_guard lock(mBusMutex);
            scanned = mBus;
        }
        try {
            for (const auto& [path, device] : scanned) {
                if (mIgnoredDevicePaths.contains(path)) {
                    continue;
                }
                bool held = false;
                for (const auto& [id, heldPath] : mDevicePaths) {
                    held = held || heldPath == path;
                }
                if (!held) {
                    AddNewDevice(path, device);
                }
            }
            // Forgetting a path once it is absent gives a later device there a new attempt and a
            // new log line.
            std::erase_if(mIgnoredDevicePaths, [&](const std::string& path) { return !scanned.contains(path); });
            std::erase_if(mFailureLoggedPaths, [&](const std::string& path) { return !scanned.contains(path); });
            // Ids are collected first because erasing from mDevicePaths inside the loop over it
            // would invalidate the iterator.
            std::vector<DeviceId> vanished;
            for (const auto& [id, path] : mDevicePaths) {
                if (!scanned.contains(path)) {
                    vanished.push_back(id);
                }
            }
            for (const DeviceId& id : vanished) {
                // Erased before the announcement, so a throwing callback does not make the next
                // scan announce this id again. Ids not yet reached stay in the map and are found
                // by that scan.
                mDevicePaths.erase(id);
                AnnounceAndErase(id);
            }
        } catch (const std::exception& error) {
            TERVAN_LOG(std::string("Device scan failed: ") + error.what());
        }
        ReportInitialScanAfterScan(scanned.size(), mDevicePaths.size());
        {
            // Counted even when the scan failed, so waiters do not hang. Changing the count under
            // the mutex keeps a waiter from missing the wake-up between its check and its sleep.
            std::lock_guard lock(mBusMutex);
            ++mScanCount;
        }
        mScanEnded.notify_all();
        std::this_thread::sleep_for(mScanPeriod);
    }
    ReleaseAllDevices();
}

void TestDevicesManager::AddNewDevice(const std::string& path, const BusDevice& busDevice) {
    const ConnectionProgressFunction progress = GetConnectionProgressCallback();
    const std::string* lines = nullptr;
    U32 count = 0;
    GetHexFileLines(busDevice.mType, &lines, &count);
    std::shared_ptr<UsbDevice> usb;
    try {
        usb = busDevice.mOpener(lines, count, busDevice.mType);
        // Only RecoverableException is handled here. Another exception reaches the scan loop, ends
        // that scan early and leaves the path to be tried again.
        usb->Init(progress);
    } catch (const RecoverableException&) {
        if (auto message = gDeviceMessageCallback.Get()) {
            message(kPermissionMessage);
        }
        if (progress) {
            progress(true, 0.0);
        }
        mIgnoredDevicePaths.insert(path);
        return;
    }
    // The path is neither held nor ignored at this point, so it is opened again on each scan for
    // as long as it stays on the bus.
    if (!usb->IsFirmwareReady()) {
        // The controller re-enumerates with its new firmware and comes back under another path.
        return;
    }
    ModelFactory factory;
    {
        std::lock_guard lock(mBusMutex);
        factory = mModelFactory;
    }
    std::shared_ptr<GenericDevice> model;
    DeviceId id;
    try {
        model = factory(busDevice.mType, usb, progress, GetOverrideUsb2PowerLimit());
        auto* captureModel = dynamic_cast<VantixAnalyzerDevice*>(model.get());
        // A model that is not a VantixAnalyzerDevice has no id to ask for and gets 0 with its
        // type.
        id = DeviceId(captureModel != nullptr ? captureModel->GetDeviceId().GetId() : 0, busDevice.mType);
    } catch (const RecoverableException& error) {
        if (progress) {
            progress(true, 0.0);
        }
        // insert reports true only for a path not yet in the set, which limits the log to one line
        // while the retries go on.
        if (mFailureLoggedPaths.insert(path).second) {
            TERVAN_LOG(std::string("Device disconnected during its initialisation: ") + error.what());
        }
        return;
    }
    // Recorded before the announcement: if the connected function throws, the path still counts as
    // held and is not opened again.
    mDevicePaths[id] = path;
    try {
        InsertAndAnnounce(id, std::move(model));
    } catch (const std::exception& error) {
        TERVAN_LOG(std::string("The connected function failed: ") + error.what());
    }
}
