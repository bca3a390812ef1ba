/*
 * Finds supported USB devices by rescanning the bus on a polling thread, builds a model for each
 * new one and announces it. A pass of ScanOnce lists the bus and opens new devices under the layer
 * lock, then releases the lock before it initialises devices, builds models and runs callbacks,
 * and finally drops what has left the bus. mDevicePaths, mIgnoredDevicePaths and
 * mRefusedDevicePaths carry what is known about each path from one pass to the next. mScanMutex
 * guards the scan count and the stop flag, which other threads use as well.
 */
#include "vantix_interface/linux/LinuxDevicesManager.h"

#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/linux/LinuxUsbDevice.h"
#include "vantix_interface/linux/UsbOpenException.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"

#include "tervan_base/diagnostics/Assert.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <utility>

namespace {

// The line written when a model fails to build: the device most likely left the bus during its initialisation.
const char* ModelFailureText(DeviceType type) {
    switch (type) {
        case DeviceType::Vantix:
            return "Vantix disconnected during Vantix init";
        case DeviceType::Vantix16:
            return "Vantix16 disconnected during Vantix16 init";
        case DeviceType::Vantix4:
            return "Vantix tamsel disconnected during Vantix tamsel init";
        case DeviceType::Vantix8:
            return "Vantix Orvane disconnected during Vantix Orvane init";
        case DeviceType::VantixPro8:
            return "VantixPro 8 disconnected during VantixPro 8 init";
        case DeviceType::VantixPro16:
            return "VantixPro 16 disconnected during VantixPro 16 init";
        default:
            return "Device disconnected during its init";
    }
}

// The text of the exception being handled.
std::string CurrentExceptionText() {
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

} // namespace

const char* const LinuxDevicesManager::kPermissionMessage =
    "A Vantix device was found, but there there was a problem connecting to it.  This is probably because we don't "
    "have permissions to access it. Take a look in the drivers folder for instructions, or run this program as root "
    "(i.e. use sudo from the command line). This could also be caused by having multiple instances of the Vantix "
    "software running. Let us know if you still have any problems.";

LinuxDevicesManager::LinuxDevicesManager() : LinuxDevicesManager(DefaultModelFactories(), kScanPeriod) {}

LinuxDevicesManager::LinuxDevicesManager(ModelFactories factories, std::chrono::milliseconds scanPeriod)
    : mModelFactories(std::move(factories)), mScanPeriod(scanPeriod) {}

LinuxDevicesManager::~LinuxDevicesManager() {
    TERVAN_LOG("");
    {
        // Setting the flag under the mutex closes the gap between a waiter's predicate check and
        // its sleep. A notification sent in that gap would be lost, and the wait would run for its
        // full period.
        std::lock_guard lock(mScanMutex);
        mStopping = true;
    }
    mScanChanged.notify_all();
    // Waits for the pass in progress, a firmware download or model construction included.
    StopPollThread();
}

LinuxDevicesManager::ModelFactories LinuxDevicesManager::DefaultModelFactories() {
    ModelFactories factories;
    for (DeviceType type : {DeviceType::Vantix, DeviceType::Vantix16, DeviceType::Vantix4, DeviceType::Vantix8,
                            DeviceType::VantixPro8, DeviceType::VantixPro16}) {
        factories[type] = [type](std::shared_ptr<UsbDevice> usb, const ConnectionProgressFunction& progress,
                                 bool overrideUsb2) {
            return CreateDeviceModel(type, std::move(usb), progress, overrideUsb2);
        };
    }
    return factories;
}

// Builds keys such as "1:5" for device 5 on bus 1. A replugged device normally gets a new number
// from the kernel, so the same hardware returns under another path. The bus location is cut to its
// low 8 bits.
std::string LinuxDevicesManager::GetDevicePath(const struct usb_device* device) {
    const auto bus = static_cast<U8>(device->bus->location);
    return std::to_string(bus) + ":" + std::to_string(device->devnum);
}

// The count rises at the end of a pass, so a pass already under way satisfies a count of 1; with
// 2, the second pass is certain to have begun after the call. The polling thread must be running,
// as it is what advances mScanCount.
void LinuxDevicesManager::WaitForScans(U64 count) {
    std::unique_lock lock(mScanMutex);
    const U64 target = mScanCount + count;
    mScanChanged.wait(lock, [&] { return mScanCount >= target; });
}

U64 LinuxDevicesManager::GetScanCount() const {
    std::lock_guard lock(mScanMutex);
    return mScanCount;
}

void LinuxDevicesManager::PollDevicesThread() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    usb_init();
    while (!IsStopRequested()) {
        // Stays empty when ScanOnce throws, which keeps a failed scan apart from one that found 0
        // devices.
        std::optional<size_t> found;
        try {
            found = ScanOnce();
        } catch (...) {
            TERVAN_LOG("Device scan failed: " + CurrentExceptionText());
        }
        try {
            if (found.has_value()) {
                ReportInitialScanAfterScan(*found, mDevicePaths.size());
            } else {
                // Counted, so that a scan that keeps failing cannot hold the initial scan open.
                ReportInitialScanAfterFailedScan();
            }
        } catch (...) {
            TERVAN_LOG("The initial-scan function failed: " + CurrentExceptionText());
        }
        {
            // Counted after the initial-scan report, so a caller returning from WaitForScans knows
            // that the report step of that pass is over.
            std::lock_guard lock(mScanMutex);
            ++mScanCount;
        }
        mScanChanged.notify_all();
        WaitForNextScan();
    }
    // Leaving: the devices go without disconnection reports.
    ReleaseAllDevices();
}

void LinuxDevicesManager::WaitForNextScan() {
    std::unique_lock lock(mScanMutex);
    // Wakes early once mStopping is set; the predicate filters out spurious wake-ups and the
    // notifications meant for WaitForScans.
    mScanChanged.wait_for(lock, mScanPeriod, [this] { return mStopping; });
}

// New devices are added before absent ones are removed. When a device with id X moves from 1:5 to
// 1:6 between two scans, AddNewDevice first rebinds X to 1:6, so the removal step does not see X
// as vanished.
size_t LinuxDevicesManager::ScanOnce() {
    std::vector<ScannedDevice> scanned;
    std::vector<OpenedDevice> opened;
    {
        std::lock_guard layerLock(UsbDevfsState::Mutex());
        const std::map<struct usb_device*, DeviceType> found = ScanForDevices();
        scanned.reserve(found.size());
        for (const auto& [device, type] : found) {
            // Paths are copied because the usb_device records belong to the libusb lists, which a
            // later rescan may free once the lock is released.
            scanned.push_back({GetDevicePath(device), type});
        }
        opened = OpenNewDevices(found);
    }
    for (OpenedDevice& device : opened) {
        AddNewDevice(std::move(device));
    }
    RemoveDisconnectedDevices(scanned);
    return scanned.size();
}

std::map<struct usb_device*, DeviceType> LinuxDevicesManager::ScanForDevices() {
    usb_find_busses();
    usb_find_devices();
    std::map<struct usb_device*, DeviceType> found;
    for (struct usb_bus* bus = usb_busses; bus != nullptr; bus = bus->next) {
        for (struct usb_device* device = bus->devices; device != nullptr; device = device->next) {
            const std::optional<DeviceType> type =
                GetDeviceTypeForVidPid(device->descriptor.idVendor, device->descriptor.idProduct);
            if (type && mModelFactories.contains(*type)) {
                found.emplace(device, *type);
            }
        }
    }
    return found;
}

bool LinuxDevicesManager::IsPathHeld(const std::string& path) const {
    return std::any_of(mDevicePaths.begin(), mDevicePaths.end(),
                       [&](const auto& entry) { return entry.second == path; });
}

// A failed open still yields an entry, with mUsb null, because reporting it has to wait until the
// lock is released. Paths in mRefusedDevicePaths are not skipped, which is how they get their
// second attempt.
std::vector<LinuxDevicesManager::OpenedDevice> LinuxDevicesManager::OpenNewDevices(
    const std::map<struct usb_device*, DeviceType>& scanned) {
    std::vector<OpenedDevice> opened;
    for (const auto& [device, type] : scanned) {
        std::string path = GetDevicePath(device);
        const bool ignored =
            std::find(mIgnoredDevicePaths.begin(), mIgnoredDevicePaths.end(), path) != mIgnoredDevicePaths.end();
        // Two records under one path (a device number the kernel did not report) are one device.
        const bool openedNow =
            std::any_of(opened.begin(), opened.end(), [&](const OpenedDevice& other) { return other.mPath == path; });
        if (ignored || openedNow || IsPathHeld(path)) {
            continue;
        }
        OpenedDevice entry{std::move(path), type, nullptr, 0, {}};
        try {
            const std::string* lines = nullptr;
            U32 count = 0;
            GetHexFileLines(type, &lines, &count);
            entry.mUsb = std::make_shared<LinuxUsbDevice>(lines, count, device, type);
        } catch (const UsbOpenException& failure) {
            entry.mOpenError = failure.GetError();
        } catch (const RecoverableException&) {
            // No permission, or another program holds the device: the message says so.
        } catch (...) {
            entry.mUnexpectedFailure = CurrentExceptionText();
        }
        opened.push_back(std::move(entry));
    }
    return opened;
}

// Decides whether a failed open is reported. A device that is gone is dropped silently. A
// permission refusal is noted the first time and reported if a later attempt is refused as well,
// which leaves about one scan period for access rights to be applied after plugging in. Other
// failures are reported at once. A reported path joins mIgnoredDevicePaths, so the message does
// not repeat on each scan while the device stays plugged in.
void LinuxDevicesManager::IgnoreUnopenedDevice(const OpenedDevice& device, const ConnectionProgressFunction& progress) {
    if (UsbOpenException::IsDeviceGone(device.mOpenError)) {
        return;
    }
    const std::string& path = device.mPath;
    if (UsbOpenException::IsPermissionRefusal(device.mOpenError)) {
        const auto refused = std::find(mRefusedDevicePaths.begin(), mRefusedDevicePaths.end(), path);
        if (refused == mRefusedDevicePaths.end()) {
            mRefusedDevicePaths.push_back(path);
            return;
        }
        mRefusedDevicePaths.erase(refused);
    }
    if (auto message = gDeviceMessageCallback.Get()) {
        message(kPermissionMessage);
    }
    if (progress) {
        progress(true, 0.0);
    }
    mIgnoredDevicePaths.push_back(path);
}

// Takes an opened device through initialisation, firmware check, model building and registration.
// A device dropped because its firmware was not ready or its model failed is put in no list, so
// the next scan opens it again if its path is still on the bus.
void LinuxDevicesManager::AddNewDevice(OpenedDevice opened) {
    const ConnectionProgressFunction progress = GetConnectionProgressCallback();
    std::shared_ptr<UsbDevice> usb = std::move(opened.mUsb);
    if (!opened.mUnexpectedFailure.empty()) {
        TERVAN_LOG("Device open failed: " + opened.mUnexpectedFailure);
    }
    if (usb) {
        try {
            usb->Init(progress);
        } catch (const RecoverableException&) {
            usb.reset();
        } catch (...) {
            TERVAN_LOG("Device initialisation failed: " + CurrentExceptionText());
            usb.reset();
        }
    }
    if (!usb) {
        // The message and the progress report run here, outside the layer lock that the open held.
        IgnoreUnopenedDevice(opened, progress);
        return;
    }
    if (!usb->IsFirmwareReady()) {
        // Init has just downloaded the firmware: the controller re-enumerates and comes back under a new path.
        return;
    }

    DeviceId id;
    std::shared_ptr<GenericDevice> model;
    try {
        model = BuildModel(opened.mType, usb, progress, id);
    } catch (const RecoverableException&) {
        ReportModelFailure(opened.mType, progress);
        return;
    } catch (...) {
        TERVAN_LOG("Device model construction failed: " + CurrentExceptionText());
        ReportModelFailure(opened.mType, progress);
        return;
    }
    // BuildModel received its own reference; dropping this one leaves the connection's lifetime to
    // the model.
    usb.reset();

    // A device that reports the id of one already held replaces it. The earlier device's path is then skipped until
    // it leaves the bus, as a device that failed to open is: opened again on the next scan, it would in turn replace
    // the later one, and the two would take turns for as long as both stay plugged in.
    if (const auto held = mDevicePaths.find(id); held != mDevicePaths.end() && held->second != opened.mPath) {
        mIgnoredDevicePaths.push_back(held->second);
    }
    // Recorded before the announcement: if that throws, the path still counts as held and is not
    // opened again on the next scan.
    mDevicePaths[id] = opened.mPath;
    try {
        InsertAndAnnounce(id, std::move(model));
    } catch (...) {
        TERVAN_LOG("The device connected function failed: " + CurrentExceptionText());
    }
}

std::shared_ptr<GenericDevice> LinuxDevicesManager::BuildModel(DeviceType type,
                                                               std::shared_ptr<UsbDevice> usb,
                                                               const ConnectionProgressFunction& progress,
                                                               DeviceId& id) const {
    std::shared_ptr<GenericDevice> model =
        mModelFactories.at(type)(std::move(usb), progress, GetOverrideUsb2PowerLimit());
    // A factory that returns null is caught here too, since dynamic_cast of a null pointer gives
    // null. id is assigned after this check, so it has no meaning when the function throws.
    auto* captureModel = dynamic_cast<VantixAnalyzerDevice*>(model.get());
    if (captureModel == nullptr) {
        throw RecoverableException("the model factory built no capture model");
    }
    const DeviceId modelId = captureModel->GetDeviceId();
    // The professional 16-channel model names its own type; the others keep the type of their USB ids.
    id = type == DeviceType::VantixPro16 ? modelId : DeviceId(modelId.GetId(), type);
    return model;
}

void LinuxDevicesManager::ReportModelFailure(DeviceType type, const ConnectionProgressFunction& progress) {
    if (progress) {
        progress(true, 0.0);
    }
    TERVAN_LOG(ModelFailureText(type));
}

void LinuxDevicesManager::RemoveDisconnectedDevices(const std::vector<ScannedDevice>& scanned) {
    const auto present = [&](const std::string& path) {
        return std::any_of(scanned.begin(), scanned.end(),
                           [&](const ScannedDevice& device) { return device.mPath == path; });
    };
    // A device that could not be opened is tried again once it has been unplugged and plugged in again.
    std::erase_if(mIgnoredDevicePaths, [&](const std::string& path) { return !present(path); });
    std::erase_if(mRefusedDevicePaths, [&](const std::string& path) { return !present(path); });

    // Ids are collected first, as erasing from mDevicePaths inside the loop would invalidate its
    // iterator.
    std::vector<DeviceId> vanished;
    for (const auto& [id, path] : mDevicePaths) {
        if (!present(path)) {
            vanished.push_back(id);
        }
    }
    for (const DeviceId& id : vanished) {
        // Erased before the announcement, so a throwing callback cannot make the same loss be
        // announced again on the next scan. Catching per id lets the remaining ones still be
        // handled.
        mDevicePaths.erase(id);
        try {
            AnnounceAndErase(id);
        } catch (...) {
            TERVAN_LOG("The device disconnected function failed: " + CurrentExceptionText());
        }
    }
}
