/*
 * Polls Windows for the device interfaces of the known classes, connects paths that are new and
 * drops those that have vanished. A poll lists one class after another, opens and initialises each
 * new path, builds its model and announces it; removal follows only when the whole listing
 * succeeded. Two records steer this: mDevicePaths maps the id of each connected device to its
 * path, and mIgnoredDevicePaths holds paths that are not tried again until they disappear. Both
 * are used within the poll's own chain of calls, so their order of updates matters more than any
 * locking.
 */
#include "vantix_interface/windows/WindowsDevicesManager.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/windows/UnprogrammedFx3Device.h"
#include "vantix_interface/windows/WindowsSystemError.h"
#include "vantix_interface/windows/WindowsUsbDevice.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <thread>
#include <utility>

namespace {

// Boards without a model of their own: they are registered under a shared id, and their removal is
// not passed to the disconnected function.
bool IsBlankBoard(DeviceType type) {
    return type == DeviceType::UnprogrammedFx2 || type == DeviceType::UnprogrammedFx3;
}

// How the connection-failure log line names a device object.
const char* DeviceObjectName(DeviceType type) {
    switch (type) {
    case DeviceType::Vantix:
        return "Vantix";
    case DeviceType::Vantix16:
        return "Vantix16";
    case DeviceType::VantixPro8:
        return "VantixPro 8";
    case DeviceType::VantixPro16:
        return "VantixPro 16";
    case DeviceType::Vantix4:
        return "Vantix tamsel";
    case DeviceType::Vantix8:
        return "Vantix Orvane";
    case DeviceType::UnprogrammedFx2:
        return "Unprogrammed FX2";
    case DeviceType::UnprogrammedFx3:
        return "Unprogrammed FX3";
    default:
        // VantixStart would end up here, but AddNewDevice turns that type away before a name is
        // needed.
        return "Unknown";
    }
}

// The failure's own text, for failures other than the device going away, which the fixed log lines already tell.
void LogUnexpectedFailure(const std::exception& error) {
    if (dynamic_cast<const RecoverableException*>(&error) == nullptr) {
        TERVAN_LOG(std::string("Unexpected failure: ") + error.what());
    }
}

// Frees the device information set on every way out of the enumeration.
class DeviceInfoSet {
public:
    // Takes over a valid set only: the caller has to rule out INVALID_HANDLE_VALUE first. Copying
    // is deleted because a second owner would destroy the set twice.
    explicit DeviceInfoSet(HDEVINFO set) : mSet(set) {}
    ~DeviceInfoSet() { SetupDiDestroyDeviceInfoList(mSet); }
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    HDEVINFO Get() const { return mSet; }

private:
    HDEVINFO mSet;
};

// Frees a LocalAlloc block at the end of its scope, also when an exception leaves the loop that
// fills it.
class LocalMemory {
public:
    explicit LocalMemory(HLOCAL memory) : mMemory(memory) {}
    ~LocalMemory() { LocalFree(mMemory); }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

private:
    HLOCAL mMemory;
};

} // namespace

// Built on the first call and shared afterwards. The type beside each GUID is what the rest of the
// connection goes by: it selects the hex file lines, the kind of model and the name in the failure
// log.
const std::vector<WindowsDevicesManager::InterfaceClass>& WindowsDevicesManager::InterfaceClasses() {
    // The interface classes the devices' WinUSB installation registers, in the order a poll visits them.
    static const std::vector<InterfaceClass> classes{
        {{0x1EA02C99, 0x109D, 0x42AF, {0xAB, 0x7A, 0x76, 0x5D, 0xFE, 0x97, 0xE8, 0x55}}, DeviceType::UnprogrammedFx2},
        {{0x1EA02C99, 0x109D, 0x42AF, {0xAB, 0x7A, 0x76, 0x5D, 0xFE, 0x97, 0xE8, 0x56}}, DeviceType::UnprogrammedFx3},
        {{0x21459242, 0x8155, 0x11DD, {0xBC, 0x59, 0x51, 0xD7, 0x55, 0xD8, 0x95, 0x93}}, DeviceType::Vantix},
        {{0xD509886E, 0x3AA5, 0x11DF, {0x86, 0x1E, 0x86, 0xB3, 0x56, 0xD8, 0x95, 0x93}}, DeviceType::Vantix16},
        {{0xDDB1D63F, 0x0ECF, 0x4E86, {0x94, 0xE7, 0xAD, 0xB4, 0xC7, 0x65, 0xE3, 0x52}}, DeviceType::VantixPro8},
        {{0xF8BF574A, 0xE31C, 0x40B6, {0x83, 0x32, 0xAD, 0x51, 0xEF, 0x1D, 0x32, 0x5D}}, DeviceType::VantixStart},
        {{0xDE7E53F9, 0x378A, 0x4DC9, {0x9A, 0xE8, 0x2D, 0x76, 0x19, 0x40, 0x41, 0x12}}, DeviceType::Vantix4},
        {{0x03C61D2D, 0x8A38, 0x4FD3, {0x9E, 0x60, 0x1B, 0xCA, 0xA5, 0xFA, 0x28, 0xC1}}, DeviceType::Vantix8},
        {{0xDDB1D63F, 0x0ECF, 0x4E86, {0x94, 0xE7, 0xAD, 0xB4, 0xC7, 0x65, 0xE3, 0x53}}, DeviceType::VantixPro16},
    };
    return classes;
}

WindowsDevicesManager::WindowsDevicesManager() : WindowsDevicesManager(Options{}) {}

// AddNewDevice reaches devices and models through mOpenDevice and mBuildModel of these options and
// does not test them before the call, so both must be set.
WindowsDevicesManager::WindowsDevicesManager(Options options) : mOptions(std::move(options)) {}

WindowsDevicesManager::~WindowsDevicesManager() {
    // The thread has to end before the members go, since each poll reads and changes the path
    // records.
    StopPollThread();
}

std::vector<std::string> WindowsDevicesManager::EnumerateDevicePaths(const GUID& interfaceGuid) {
    const HDEVINFO handle = SetupDiGetClassDevsA(&interfaceGuid, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (handle == INVALID_HANDLE_VALUE) {
        // The error code is read at once, because later calls, even those made while building the
        // message, can overwrite it.
        const DWORD error = GetLastError();
        throw RecoverableException("SetupDiGetClassDevs failed. last error: " + std::to_string(error) + ", " +
                                   SystemErrorText(error));
    }
    const DeviceInfoSet set(handle);

    std::vector<SP_DEVICE_INTERFACE_DATA> interfaces;
    // The count is not known beforehand; the loop asks for one index after another until a call
    // fails.
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        // SetupAPI checks cbSize to recognise the structure's version and fails the call if it is
        // not set.
        data.cbSize = sizeof(data);
        BOOL found = SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &interfaceGuid, index, &data);
        if (!found && index == 0) {
            // The first member can fail while the set is still being filled; asked once more.
            found = SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &interfaceGuid, index, &data);
        }
        if (!found) {
            break;
        }
        interfaces.push_back(data);
    }
    // This is the error of the call that ended the loop. ERROR_NO_MORE_ITEMS is the normal end,
    // also for a class with no devices, which gives an empty list; another code means the list may
    // be incomplete.
    const DWORD endError = GetLastError();
    if (endError != ERROR_NO_MORE_ITEMS) {
        throw RecoverableException("SetupDiEnumDeviceInterfaces failed; " + SystemErrorText(endError));
    }

    std::vector<std::string> paths;
    paths.reserve(interfaces.size());
    for (SP_DEVICE_INTERFACE_DATA& data : interfaces) {
        DWORD size = 0;
        // This call has no buffer and is expected to fail; its purpose is the required size, so
        // the return value is not looked at.
        SetupDiGetDeviceInterfaceDetailA(set.Get(), &data, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
            // No size came back: a buffer of it could not even hold the size field.
            throw RecoverableException("SetupDiGetDeviceInterfaceDetail failed; " + LastErrorText());
        }
        // The structure ends in a path of variable length, so it needs a block of the reported
        // size and not a plain local variable.
        auto* detail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(LocalAlloc(LMEM_FIXED, size));
        if (detail == nullptr) {
            throw RecoverableException("LocalAlloc failed;");
        }
        const LocalMemory memory(detail);
        // cbSize is the size of the fixed structure, not of the allocated block; with the block's
        // size the call would fail.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set.Get(), &data, detail, size, nullptr, nullptr)) {
            throw RecoverableException("SetupDiGetDeviceInterfaceDetail failed; " + LastErrorText());
        }
        // Copies the path into a string before the guard frees the block at the end of this
        // iteration.
        paths.emplace_back(detail->DevicePath);
    }
    return paths;
}

std::shared_ptr<UsbDevice> WindowsDevicesManager::OpenWindowsUsbDevice(const std::string* hexLines,
                                                                       U32 hexLineCount,
                                                                       const std::string& path,
                                                                       DeviceType type) {
    // The object is not ready for use yet; AddNewDevice calls Init on it next, inside the same try
    // block.
    return std::make_shared<WindowsUsbDevice>(hexLines, hexLineCount, path, type);
}

std::shared_ptr<GenericDevice> WindowsDevicesManager::BuildDeviceObject(DeviceType type,
                                                                        std::shared_ptr<UsbDevice> usbDevice,
                                                                        const ConnectionProgressFunction& progress,
                                                                        bool overrideUsb2PowerLimit) {
    // The blank FX3 board is found on this platform only; every other type is built as every platform builds it.
    if (type == DeviceType::UnprogrammedFx3) {
        return std::make_shared<UnprogrammedFx3Device>(std::move(usbDevice));
    }
    return CreateDeviceModel(type, std::move(usbDevice), progress, overrideUsb2PowerLimit);
}

void WindowsDevicesManager::PollDevicesThread() {
    // The C runtime on Windows keeps the state of rand per thread, so this seeds the poll thread's
    // sequence and no other.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // A stop request is noticed only here, after the running poll and the full sleep that follows
    // it.
    while (!IsStopRequested()) {
        size_t present = 0;
        if (Poll(present)) {
            // The first count includes ignored paths and boards that are still restarting with new
            // firmware. With three devices attached and one ignored, the report gets 3 and 2.
            ReportInitialScanAfterScan(present, mDevicePaths.size());
        } else {
            ReportInitialScanAfterFailedScan();
        }
        std::this_thread::sleep_for(mOptions.mPollPeriod);
    }
}

bool WindowsDevicesManager::Poll(size_t& presentCount) {
    std::vector<std::string> present;
    try {
        for (const InterfaceClass& interfaceClass : InterfaceClasses()) {
            std::vector<std::string> paths = EnumerateDevicePaths(interfaceClass.mGuid);
            AddNewDevices(paths, interfaceClass.mType);
            // The strings are moved out here, so AddNewDevices has to see them first.
            present.insert(present.end(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
        }
    } catch (const std::exception& error) {
        // The present paths are incomplete: nothing is removed on this poll. A failure that persists is logged once.
        if (mLoggedEnumerationFailure != error.what()) {
            mLoggedEnumerationFailure = error.what();
            TERVAN_LOG(std::string("Listing the devices failed: ") + error.what());
        }
        return false;
    }
    // Forgets the last failure after a complete listing, so that the same failure is logged again
    // if it returns later.
    mLoggedEnumerationFailure.reset();
    // Safe to judge absence only now: a path of a class not yet listed would look as if its device
    // were gone.
    RemoveDisconnectedDevices(present);
    // Set on success only; after a false return the caller must not rely on it.
    presentCount = present.size();
    return true;
}

void WindowsDevicesManager::AddNewDevices(const std::vector<std::string>& paths, DeviceType type) {
    for (const std::string& path : paths) {
        if (std::find(mIgnoredDevicePaths.begin(), mIgnoredDevicePaths.end(), path) != mIgnoredDevicePaths.end()) {
            continue;
        }
        // The map is keyed by id, which is unknown until a device has been opened, so the path has
        // to be looked for among the values.
        const bool registered = std::any_of(mDevicePaths.begin(), mDevicePaths.end(),
                                            [&path](const auto& entry) { return entry.second == path; });
        if (!registered) {
            AddNewDevice(path, type);
        }
    }
}

// Ends in one of three ways: the path is put on the ignored list, nothing is recorded and the next
// poll tries again, or the device is registered and announced.
void WindowsDevicesManager::AddNewDevice(const std::string& path, DeviceType type) {
    if (type == DeviceType::VantixStart) {
        // No firmware image and no device object exist for this class: the device is left alone while it stays.
        TERVAN_LOG("A device of a type this build does not drive is ignored. path: " + path);
        mIgnoredDevicePaths.push_back(path);
        return;
    }
    const ConnectionProgressFunction progress = GetConnectionProgressCallback();
    const std::string* lines = nullptr;
    U32 lineCount = 0;
    GetHexFileLines(type, &lines, &lineCount);
    const auto start = std::chrono::steady_clock::now();

    std::shared_ptr<UsbDevice> usbDevice;
    try {
        usbDevice = mOptions.mOpenDevice(lines, lineCount, path, type);
        usbDevice->Init(progress);
    } catch (const std::exception& error) {
        // The progress function may be empty, and calling an empty one would throw from inside
        // this handler.
        if (progress) {
            progress(true, 0.0);
        }
        TERVAN_LOG("Connection Issue");
        LogUnexpectedFailure(error);
        // Without this entry each poll would open the failing device again and log the same
        // failure.
        mIgnoredDevicePaths.push_back(path);
        return;
    }
    if (!usbDevice->IsFirmwareReady()) {
        // The firmware was just downloaded: the device presents itself anew and a later poll connects it.
        return;
    }

    std::shared_ptr<GenericDevice> device;
    DeviceId id;
    try {
        device = mOptions.mBuildModel(type, usbDevice, progress, GetOverrideUsb2PowerLimit());
        TERVAN_ASSERT(device != nullptr);
        if (IsBlankBoard(type)) {
            // A blank board has no id to read, so it gets the common one; the type keeps FX2 and
            // FX3 boards apart.
            id = DeviceId(kBlankBoardId, type);
        } else {
            // The cast is needed only to read the id. Ownership stays with device, which is handed
            // on below.
            auto* model = dynamic_cast<VantixAnalyzerDevice*>(device.get());
            TERVAN_ASSERT(model != nullptr);
            id = model->GetDeviceId();
        }
    } catch (const std::exception& error) {
        if (progress) {
            progress(true, 0.0);
        }
        const std::string name = DeviceObjectName(type);
        TERVAN_LOG(name + " disconnected during " + name + " init");
        LogUnexpectedFailure(error);
        mIgnoredDevicePaths.push_back(path);
        return;
    }
    // A device that reports the id of one already registered replaces it. The earlier device's path is then ignored
    // until it vanishes, as after a failed connection: connected again on the next poll it would replace the later one
    // in turn, set up once more, and the two would take turns for as long as both stay present.
    if (const auto registered = mDevicePaths.find(id); registered != mDevicePaths.end() && registered->second != path) {
        // Has to happen before the assignment below overwrites the earlier path. If path A holds
        // an id and path B reports the same one, A goes to the ignored list and the id then maps
        // to B.
        mIgnoredDevicePaths.push_back(registered->second);
    }
    mDevicePaths[id] = path;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // std::to_string formats a double as "%f" does.
    TERVAN_LOG("Total AddNewDevice took " + std::to_string(elapsed.count()) + " seconds");
    // An exception from the announcement ends here. Further up, Poll would take it for a failed
    // listing and skip the removals. The path is already registered, so the device is not
    // connected a second time.
    try {
        InsertAndAnnounce(id, std::move(device));
    } catch (const std::exception& error) {
        TERVAN_LOG(std::string("The device-connected function failed: ") + error.what());
    }
}

void WindowsDevicesManager::RemoveDisconnectedDevices(const std::vector<std::string>& presentPaths) {
    const auto isPresent = [&presentPaths](const std::string& path) {
        return std::find(presentPaths.begin(), presentPaths.end(), path) != presentPaths.end();
    };
    // A path leaves the list once its device is gone, so plugging the device in again gives it a
    // new attempt.
    std::erase_if(mIgnoredDevicePaths, [&isPresent](const std::string& path) {
        if (isPresent(path)) {
            return false;
        }
        TERVAN_LOG("Ignored device has been removed. path: " + path);
        return true;
    });

    // The loop header does not advance: kept entries are stepped over in the body, and erase
    // returns the next one.
    for (auto entry = mDevicePaths.begin(); entry != mDevicePaths.end();) {
        // The id is copied because EraseDevice needs it after the entry is gone. The path is only
        // a reference into the entry, so it is logged before the erase.
        const DeviceId id = entry->first;
        const std::string& path = entry->second;
        if (isPresent(path)) {
            ++entry;
            continue;
        }
        const DeviceDisconnectedFunction disconnected = GetDeviceDisconnectedCallback();
        // With no disconnected function set, or for a blank board, the check whether the device
        // still answers is skipped and the entry goes at once.
        if (disconnected && !IsBlankBoard(id.GetType())) {
            // Windows can drop a device's interface for a moment, under load or while a stream starts; a device that
            // still answers stays.
            bool logFalseDisconnect = false;
            const auto model = std::dynamic_pointer_cast<VantixAnalyzerDevice>(FindDevice(id));
            // A missing object or one of another class cannot be asked and counts as disconnected.
            if (model && model->IsDeviceStillConnected(&logFalseDisconnect)) {
                if (logFalseDisconnect) {
                    TERVAN_LOG("False disconnect detected.");
                }
                // The entry keeps its path, so the next poll asks again if the path is still
                // absent, and a path that returns is not connected anew.
                ++entry;
                continue;
            }
            TERVAN_LOG("Device Disconnected");
            // The function runs while the device is still registered and stored. A failure in it
            // is only logged, so that both records are still cleared below.
            try {
                disconnected(id);
            } catch (const std::exception& error) {
                TERVAN_LOG(std::string("The device-disconnected function failed: ") + error.what());
            }
        }
        TERVAN_LOG("connected device has been removed. path: " + path);
        entry = mDevicePaths.erase(entry);
        EraseDevice(id);
    }
}
