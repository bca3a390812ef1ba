#pragma once

#include "vantix_interface/discovery/DevicesManager.h"

#include <functional>
#include <memory>
#include <string>

namespace DevicesManagerInterfaceDetail {
class CallbackRelay;
}

// The one object through which the capture interface node sees devices: it creates this build's devices manager,
// relays the manager's notifications (end of the initial scan, connections, disconnections, user messages) to the
// functions its owner sets, and forwards the simulated-device, power-limit and transfer-size calls.
//
// Calling order: construct; set every function; set the USB 2 power override; Start once. The functions run on the
// polling thread for physical devices and on the caller's thread for simulated ones. Destruction stops and joins the
// polling thread first, and empties the process-wide slots that still point at this facade, so no function of a
// destroyed owner is called afterwards.
class DevicesManagerInterface {
public:
    using DevicesManagerFactory = std::function<std::unique_ptr<DevicesManager>()>;

    // The manager made by the process-wide factory (this platform's manager unless a test replaced it).
    DevicesManagerInterface();
    // The manager made by `factory`.
    explicit DevicesManagerInterface(const DevicesManagerFactory& factory);
    ~DevicesManagerInterface();
    DevicesManagerInterface(const DevicesManagerInterface&) = delete;
    DevicesManagerInterface& operator=(const DevicesManagerInterface&) = delete;

    // Replaces the factory that the default constructor uses, for tests that plug in a manager of their own; an
    // empty function restores this platform's manager.
    static void SetDevicesManagerFactory(DevicesManagerFactory factory);

    void SetInitialScanCompleteCallback(DevicesManager::InitialScanCompleteFunction function);
    void SetDeviceConnectedCallback(DevicesManager::DeviceConnectedFunction function);
    void SetDeviceDisconnectedCallback(DevicesManager::DeviceDisconnectedFunction function);
    void SetDeviceMessageCallback(DevicesManager::DeviceMessageFunction function);
    void SetVantix16VoltageModeCallback(DevicesManager::VoltageModeFunction function);
    void SetConnectionProgressCallback(DevicesManager::ConnectionProgressFunction function);
    void SetOverrideUsb2PowerLimit(bool overrideLimit);
    bool GetOverrideUsb2PowerLimit() const;
    void SetMaxTransferSizeLimit(U32 limit);

    void AddFakeVantixDevice(DeviceId id);
    void AddFakeVantix16Device(DeviceId id);
    void AddFakeVantixTamselDevice(DeviceId id);
    void RemoveFakeDataDevice(DeviceId id);

    void Start();

    // The manager, for tests that drive it.
    DevicesManager& GetDevicesManager() { return *mDevicesManager; }

private:
    void OnInitialScanComplete();
    void OnConnect(DeviceId id, std::shared_ptr<GenericDevice> device);
    void OnDisconnect(DeviceId id);

    std::unique_ptr<DevicesManager> mDevicesManager;
    DevicesManager::InitialScanCompleteFunction mInitialScanCompleteFunction;
    DevicesManager::DeviceConnectedFunction mConnectedFunction;
    DevicesManager::DeviceDisconnectedFunction mDisconnectedFunction;
    // The message and voltage-mode functions sit behind a relay that the process-wide slots share: a device thread that
    // took the slot's function just before this facade went away finds the relay emptied.
    std::shared_ptr<DevicesManagerInterfaceDetail::CallbackRelay> mRelay;
};
