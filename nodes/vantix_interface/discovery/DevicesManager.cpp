/*
 * Keeps the devices now attached in a map by id and turns changes to that map into calls of the
 * functions the owner has set. Start launches the thread that runs the subclass's scan, and the
 * protected helpers let that scan build a model, insert and announce it, and take it out again.
 * Simulated devices enter and leave the same map on the caller's thread. The shared pattern is to
 * change the map and copy the stored function under mMutex, then to release devices and call the
 * function after unlocking, because the mutex is not recursive and a function may call back into
 * the manager. The message function, the voltage-mode query and the transfer limit live in globals
 * that outlast a single manager.
 */
#include "vantix_interface/discovery/DevicesManager.h"

#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/UnprogrammedDevice.h"
#include "vantix_interface/models/Vantix16Device.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/models/VantixDevice.h"
#include "vantix_interface/models/VantixOrvaneDevice.h"
#include "vantix_interface/models/VantixProfessional16Device.h"
#include "vantix_interface/models/VantixProfessional8Device.h"
#include "vantix_interface/models/VantixTamselDevice.h"
#include "vantix_interface/usb/FirmwareImages.h"
#include "vantix_interface/usb/UsbDevice.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"

#include <array>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace {

// One row serves the lookup in both directions. Both searches stop at the first match, so a type
// and a vendor/product pair may each appear in one row only.
struct ModelUsbIds {
    DeviceType mType;
    U16 mVendorId;
    U16 mProductId;
};

// The instruments' USB ids: the 8-channel model has ids of its own, the later models share one vendor id.
constexpr std::array<ModelUsbIds, 6> kModelUsbIds{{
    {DeviceType::Vantix, 0x0925, 0x3881},
    {DeviceType::Vantix16, 0x21A9, 0x1001},
    {DeviceType::Vantix4, 0x21A9, 0x1003},
    {DeviceType::Vantix8, 0x21A9, 0x1004},
    {DeviceType::VantixPro8, 0x21A9, 0x1005},
    {DeviceType::VantixPro16, 0x21A9, 0x1006},
}};

} // namespace

DevicesManager::DevicesManager() = default;

// mPollThread is null when Start was never called, hence the first half of the check. A thread
// still joinable here would end the process when its std::thread is destroyed.
DevicesManager::~DevicesManager() {
    // The subclass has stopped and joined the thread (its body uses the subclass's members); what is left in the map
    // (simulated devices, or the devices of a platform that leaves them to the destructor) goes with the map.
    TERVAN_ASSERT(!mPollThread || !mPollThread->joinable());
}

// The new thread calls a virtual method, so the subclass must be fully constructed by now. The
// lock is held until mPollThread is assigned, which makes StopPollThread see either no thread or
// the complete pointer.
void DevicesManager::Start() {
    std::lock_guard lock(mMutex);
    mPollThread = std::make_shared<std::thread>([this] {
        // Created inside the thread, since an alternate signal stack belongs to the thread that
        // installs it, and kept in scope until the polling body returns.
        const Tervan::AlternateSignalStack signalStack;
        PollDevicesThread();
    });
}

void DevicesManager::SetInitialScanCompleteCallback(InitialScanCompleteFunction function) {
    std::lock_guard lock(mMutex);
    mInitialScanCompleteCallback = std::move(function);
}

// A replacement affects later notifications only: one already under way runs the copy it took
// under the lock.
void DevicesManager::SetDeviceConnectedCallback(DeviceConnectedFunction function) {
    std::lock_guard lock(mMutex);
    mDeviceConnectedCallback = std::move(function);
}

void DevicesManager::SetDeviceDisconnectedCallback(DeviceDisconnectedFunction function) {
    std::lock_guard lock(mMutex);
    mDeviceDisconnectedCallback = std::move(function);
}

void DevicesManager::SetConnectionProgressCallback(ConnectionProgressFunction function) {
    std::lock_guard lock(mMutex);
    mConnectionProgressCallback = std::move(function);
}

// mMutex belongs to one manager while the slot is shared by all of them, so the order between two
// managers' calls rests on the slot itself.
void DevicesManager::SetDeviceMessageCallback(DeviceMessageFunction function, const void* owner) {
    std::lock_guard lock(mMutex);
    gDeviceMessageCallback.Set(std::move(function), owner);
}

void DevicesManager::SetVantix16VoltageModeCallback(VoltageModeFunction function, const void* owner) {
    std::lock_guard lock(mMutex);
    gVantix16VoltageModeCallback.Set(std::move(function), owner);
}

// Static and without mMutex, so it can run when the manager is already gone: the facade's
// destructor destroys its manager first and calls this last.
void DevicesManager::ClearProcessWideCallbacksOwnedBy(const void* owner) {
    gDeviceMessageCallback.ClearIfOwnedBy(owner);
    gVantix16VoltageModeCallback.ClearIfOwnedBy(owner);
}

template <typename Model>
void DevicesManager::AddFakeDevice(DeviceId id) {
    // Built before the lock: a constructor that throws leaves the map as it was.
    auto model = std::make_shared<Model>(id);
    if constexpr (std::is_same_v<Model, VantixProfessional16Device>) {
        model->SetOverrideUsb2PowerLimit(mOverrideUsb2PowerLimit.load());
    }
    std::shared_ptr<GenericDevice> device = std::move(model);
    DeviceConnectedFunction connected;
    {
        std::lock_guard lock(mMutex);
        // emplace leaves an existing entry untouched, so without this check a duplicate id would
        // be announced with a device that the map does not hold.
        if (mDevices.contains(id)) {
            TERVAN_ASSERT_FAIL("Can not add fake device, device_id already exists.");
        }
        mDevices.emplace(id, device);
        // Copied under the lock because another thread may be replacing the function; the call
        // below then needs no lock.
        connected = mDeviceConnectedCallback;
    }
    if (connected) {
        connected(id, std::move(device));
    }
}

void DevicesManager::AddFakeVantixDevice(DeviceId id) {
    AddFakeDevice<VantixDevice>(id);
}

void DevicesManager::AddFakeVantix16Device(DeviceId id) {
    AddFakeDevice<Vantix16Device>(id);
}

void DevicesManager::AddFakeVantixTamselDevice(DeviceId id) {
    AddFakeDevice<VantixTamselDevice>(id);
}

void DevicesManager::AddFakeVantixOrvaneDevice(DeviceId id) {
    AddFakeDevice<VantixOrvaneDevice>(id);
}

void DevicesManager::AddFakeVantixPro8Device(DeviceId id) {
    AddFakeDevice<VantixProfessional8Device>(id);
}

void DevicesManager::AddFakeVantixPro16Device(DeviceId id) {
    AddFakeDevice<VantixProfessional16Device>(id);
}

// The entry leaves the map before the announcement, so the disconnected function no longer finds
// the id. AnnounceAndErase works in the opposite order.
void DevicesManager::RemoveFakeDataDevice(DeviceId id) {
    std::shared_ptr<VantixAnalyzerDevice> device;
    DeviceDisconnectedFunction disconnected;
    {
        std::lock_guard lock(mMutex);
        auto entry = mDevices.find(id);
        if (entry == mDevices.end()) {
            TERVAN_ASSERT_FAIL("Invalid device_id");
        }
        // The cast result shares ownership, which keeps the device alive past the erase until it
        // has been stopped. The type is checked before the erase, so the entry is still in place
        // when the check fails.
        device = std::dynamic_pointer_cast<VantixAnalyzerDevice>(entry->second);
        if (!device) {
            TERVAN_ASSERT_FAIL("Invalid fake device sampling");
        }
        mDevices.erase(entry);
        disconnected = mDeviceDisconnectedCallback;
    }
    // The stop joins the simulation thread, whose callbacks may reach back into the manager: never under mMutex.
    try {
        // A failed stop is logged and the removal goes on, so the owner still hears of the
        // disconnection.
        device->Stop();
    } catch (const std::exception& error) {
        TERVAN_LOG(std::string("Stopping a removed simulated device failed: ") + error.what());
    }
    // Drops this function's reference before the announcement. The device lives on if someone who
    // received it on connection still holds it.
    device.reset();
    if (disconnected) {
        disconnected(id);
    }
}

void DevicesManager::SetMaxTransferSizeLimit(U32 limit) {
    gMaxTransferSizeLimit.store(limit);
}

U32 DevicesManager::GetMaxTransferSizeLimit() {
    return gMaxTransferSizeLimit.load();
}

void DevicesManager::SetOverrideUsb2PowerLimit(bool overrideLimit) {
    std::lock_guard lock(mMutex);
    // Stored under the lock that InsertAndAnnounce takes: a model that a scan built with the former flag is either in
    // the map now or gets the new flag when it is inserted.
    mOverrideUsb2PowerLimit.store(overrideLimit);
    for (const auto& [id, device] : mDevices) {
        // The setter only stores a flag: it may run under the lock.
        if (auto* professional = dynamic_cast<VantixProfessional16Device*>(device.get())) {
            professional->SetOverrideUsb2PowerLimit(overrideLimit);
        }
    }
}

bool DevicesManager::GetOverrideUsb2PowerLimit() const {
    return mOverrideUsb2PowerLimit.load();
}

// The outputs are written only on a match: Vantix16 gives 0x21A9 and 0x1001. A type without a row,
// such as UnprogrammedFx2, falls through to the assertion.
void DevicesManager::GetVidPidForDevice(DeviceType type, U16& vendorId, U16& productId) {
    for (const ModelUsbIds& ids : kModelUsbIds) {
        if (ids.mType == type) {
            vendorId = ids.mVendorId;
            productId = ids.mProductId;
            return;
        }
    }
    TERVAN_ASSERT_FAIL("");
}

// Both ids must match, since five rows share a vendor id: 0x21A9 with 0x1004 gives Vantix8, while
// 0x0925 with 0x1004 gives no type.
std::optional<DeviceType> DevicesManager::GetDeviceTypeForVidPid(U16 vendorId, U16 productId) {
    for (const ModelUsbIds& ids : kModelUsbIds) {
        if (ids.mVendorId == vendorId && ids.mProductId == productId) {
            return ids.mType;
        }
    }
    return std::nullopt;
}

// The leading :: selects the free function; without it the call would resolve to this method and
// recurse without end.
void DevicesManager::GetHexFileLines(DeviceType type, const std::string** lines, U32* count) {
    ::GetHexFileLines(type, lines, count);
}

std::shared_ptr<GenericDevice> DevicesManager::CreateDeviceModel(DeviceType type,
                                                                 std::shared_ptr<UsbDevice> usb,
                                                                 const ConnectionProgressFunction& progress,
                                                                 bool overrideUsb2PowerLimit) {
    switch (type) {
    case DeviceType::Vantix:
        return std::make_shared<VantixDevice>(std::move(usb));
    case DeviceType::Vantix16:
        return std::make_shared<Vantix16Device>(std::move(usb), progress);
    case DeviceType::Vantix4:
        return std::make_shared<VantixTamselDevice>(std::move(usb));
    case DeviceType::Vantix8:
        return std::make_shared<VantixOrvaneDevice>(std::move(usb), progress);
    case DeviceType::VantixPro8:
        return std::make_shared<VantixProfessional8Device>(std::move(usb), progress);
    case DeviceType::VantixPro16:
        // The flag given here may be out of date by the time the model is inserted, so
        // InsertAndAnnounce sets the current value again under the lock.
        return std::make_shared<VantixProfessional16Device>(std::move(usb), progress, overrideUsb2PowerLimit);
    case DeviceType::UnprogrammedFx2:
        return std::make_shared<UnprogrammedDevice>(usb);
    default:
        throw RecoverableException("No device object for device type " + std::to_string(static_cast<int>(type)));
    }
}

size_t DevicesManager::GetDeviceCount() const {
    std::lock_guard lock(mMutex);
    return mDevices.size();
}

// The flag is set before the join so that the polling loop can see it and end. The join runs
// without mMutex, because the polling thread takes that lock to insert or erase devices and would
// otherwise never finish. A second call does nothing, as a joined thread is no longer joinable.
// The polling thread must not call this, since it would be joining itself.
void DevicesManager::StopPollThread() {
    mStopPolling.store(true);
    std::shared_ptr<std::thread> thread;
    {
        std::lock_guard lock(mMutex);
        thread = mPollThread;
    }
    if (thread && thread->joinable()) {
        thread->join();
    }
}

void DevicesManager::InsertAndAnnounce(DeviceId id, std::shared_ptr<GenericDevice> device) {
    std::shared_ptr<GenericDevice> replaced;
    DeviceConnectedFunction connected;
    {
        std::lock_guard lock(mMutex);
        if (auto* professional = dynamic_cast<VantixProfessional16Device*>(device.get())) {
            professional->SetOverrideUsb2PowerLimit(mOverrideUsb2PowerLimit.load());
        }
        // For a new id, operator[] creates an empty entry, so the exchange yields null and there
        // is nothing to release.
        std::shared_ptr<GenericDevice>& slot = mDevices[id];
        replaced = std::exchange(slot, device);
        connected = mDeviceConnectedCallback;
    }
    // The replaced device goes after the unlock and before the new one is announced; if this was
    // the last reference, its destructor runs here.
    replaced.reset();
    if (connected) {
        connected(id, std::move(device));
    }
}

// The entry stays in the map while the function runs, so FindDevice still returns the device and
// GetDeviceCount still counts it.
void DevicesManager::AnnounceAndErase(DeviceId id) {
    DeviceDisconnectedFunction disconnected;
    {
        std::lock_guard lock(mMutex);
        disconnected = mDeviceDisconnectedCallback;
    }
    // The device leaves the map also when the function throws: it is gone from the bus either way.
    std::exception_ptr failure;
    if (disconnected) {
        try {
            disconnected(id);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    EraseDevice(id);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Moving the pointer out first keeps the erase from destroying the device under the lock. An id
// that is not held is ignored.
void DevicesManager::EraseDevice(DeviceId id) {
    std::shared_ptr<GenericDevice> released;
    {
        std::lock_guard lock(mMutex);
        auto entry = mDevices.find(id);
        if (entry != mDevices.end()) {
            released = std::move(entry->second);
            mDevices.erase(entry);
        }
    }
    released.reset();
}

// The local map is declared outside the locked block, so the devices swapped into it are destroyed
// only when the method returns, after the unlock.
void DevicesManager::ReleaseAllDevices() {
    std::map<DeviceId, std::shared_ptr<GenericDevice>> released;
    {
        std::lock_guard lock(mMutex);
        released.swap(mDevices);
    }
}

// The returned pointer shares ownership, so the device stays usable even if another thread erases
// the entry right afterwards.
std::shared_ptr<GenericDevice> DevicesManager::FindDevice(DeviceId id) const {
    std::lock_guard lock(mMutex);
    auto entry = mDevices.find(id);
    return entry != mDevices.end() ? entry->second : nullptr;
}

DevicesManager::DeviceDisconnectedFunction DevicesManager::GetDeviceDisconnectedCallback() const {
    std::lock_guard lock(mMutex);
    return mDeviceDisconnectedCallback;
}

DevicesManager::ConnectionProgressFunction DevicesManager::GetConnectionProgressCallback() const {
    std::lock_guard lock(mMutex);
    return mConnectionProgressCallback;
}

// Once the flag is set, the rule is no longer consulted and the function is not called again.
void DevicesManager::ReportInitialScanAfterScan(size_t found, size_t held) {
    if (mInitialScanComplete.load() || !mInitialScanRule.IsCompleteAfterScan(found, held)) {
        return;
    }
    InitialScanCompleteFunction complete;
    {
        std::lock_guard lock(mMutex);
        complete = mInitialScanCompleteCallback;
    }
    if (complete) {
        complete();
    }
    // Set after the call, so IsInitialScanComplete still answers false while the function runs. If
    // the function throws, the flag stays false and the next report asks the rule again.
    mInitialScanComplete.store(true);
}
