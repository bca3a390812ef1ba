#include "vantix_interface/discovery/DevicesManagerInterface.h"

#include "vantix_interface/discovery/PlatformDevicesManager.h"
#include "vantix_interface/models/UnprogrammedDevice.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"

#include "tervan_base/diagnostics/Assert.h"

#include <mutex>
#include <utility>

namespace DevicesManagerInterfaceDetail {

// The owner's message function and voltage-mode query, shared with the process-wide slots. A call runs under the lock
// so that Clear returns only when no call into the owner is in flight.
class CallbackRelay {
public:
    void SetMessage(DevicesManager::DeviceMessageFunction function) {
        std::lock_guard lock(mMutex);
        mMessage = std::move(function);
    }
    void SetVoltageMode(DevicesManager::VoltageModeFunction function) {
        std::lock_guard lock(mMutex);
        mVoltageMode = std::move(function);
    }
    void Message(const std::string& text) {
        std::lock_guard lock(mMutex);
        if (mMessage) {
            mMessage(text);
        }
    }
    bool VoltageMode(DeviceId id) {
        std::lock_guard lock(mMutex);
        return mVoltageMode ? mVoltageMode(id) : false;
    }
    void Clear() {
        DevicesManager::DeviceMessageFunction message;
        DevicesManager::VoltageModeFunction voltageMode;
        std::lock_guard lock(mMutex);
        message.swap(mMessage);
        voltageMode.swap(mVoltageMode);
    }

private:
    // Guards both functions and is held while either runs; taken after the owner's facade lock, before the owner's
    // device lock that the voltage-mode query takes.
    std::mutex mMutex;
    DevicesManager::DeviceMessageFunction mMessage;
    DevicesManager::VoltageModeFunction mVoltageMode;
};

} // namespace DevicesManagerInterfaceDetail

namespace {

// Guards gFactory; a leaf lock.
std::mutex gFactoryMutex;
DevicesManagerInterface::DevicesManagerFactory gFactory;

DevicesManagerInterface::DevicesManagerFactory CurrentFactory() {
    std::lock_guard lock(gFactoryMutex);
    if (gFactory) {
        return gFactory;
    }
    return &CreatePlatformDevicesManager;
}

} // namespace

using DevicesManagerInterfaceDetail::CallbackRelay;

DevicesManagerInterface::DevicesManagerInterface() : DevicesManagerInterface(CurrentFactory()) {}

DevicesManagerInterface::DevicesManagerInterface(const DevicesManagerFactory& factory)
    : mDevicesManager(factory()), mRelay(std::make_shared<CallbackRelay>()) {
    TERVAN_ASSERT(mDevicesManager != nullptr);
    mDevicesManager->SetInitialScanCompleteCallback([this] { OnInitialScanComplete(); });
    mDevicesManager->SetDeviceConnectedCallback(
        [this](DeviceId id, std::shared_ptr<GenericDevice> device) { OnConnect(id, std::move(device)); });
    mDevicesManager->SetDeviceDisconnectedCallback([this](DeviceId id) { OnDisconnect(id); });
    // The slot holds the relay, never this facade: it outlives the facade in the copies device threads take.
    mDevicesManager->SetDeviceMessageCallback(
        [relay = mRelay](const std::string& message) { relay->Message(message); }, mRelay.get());
}

DevicesManagerInterface::~DevicesManagerInterface() {
    // The polling thread runs this facade's handlers: it ends before anything else goes.
    mDevicesManager.reset();
    mRelay->Clear();
    DevicesManager::ClearProcessWideCallbacksOwnedBy(mRelay.get());
}

void DevicesManagerInterface::SetDevicesManagerFactory(DevicesManagerFactory factory) {
    std::lock_guard lock(gFactoryMutex);
    gFactory = std::move(factory);
}

void DevicesManagerInterface::SetInitialScanCompleteCallback(DevicesManager::InitialScanCompleteFunction function) {
    mInitialScanCompleteFunction = std::move(function);
}

void DevicesManagerInterface::SetDeviceConnectedCallback(DevicesManager::DeviceConnectedFunction function) {
    mConnectedFunction = std::move(function);
}

void DevicesManagerInterface::SetDeviceDisconnectedCallback(DevicesManager::DeviceDisconnectedFunction function) {
    mDisconnectedFunction = std::move(function);
}

void DevicesManagerInterface::SetDeviceMessageCallback(DevicesManager::DeviceMessageFunction function) {
    mRelay->SetMessage(std::move(function));
}

void DevicesManagerInterface::SetVantix16VoltageModeCallback(DevicesManager::VoltageModeFunction function) {
    mRelay->SetVoltageMode(std::move(function));
    mDevicesManager->SetVantix16VoltageModeCallback([relay = mRelay](DeviceId id) { return relay->VoltageMode(id); },
                                                    mRelay.get());
}

void DevicesManagerInterface::SetConnectionProgressCallback(DevicesManager::ConnectionProgressFunction function) {
    mDevicesManager->SetConnectionProgressCallback(std::move(function));
}

void DevicesManagerInterface::SetOverrideUsb2PowerLimit(bool overrideLimit) {
    mDevicesManager->SetOverrideUsb2PowerLimit(overrideLimit);
}

bool DevicesManagerInterface::GetOverrideUsb2PowerLimit() const {
    return mDevicesManager->GetOverrideUsb2PowerLimit();
}

void DevicesManagerInterface::SetMaxTransferSizeLimit(U32 limit) {
    mDevicesManager->SetMaxTransferSizeLimit(limit);
}

void DevicesManagerInterface::AddFakeVantixDevice(DeviceId id) {
    mDevicesManager->AddFakeVantixDevice(id);
}

void DevicesManagerInterface::AddFakeVantix16Device(DeviceId id) {
    mDevicesManager->AddFakeVantix16Device(id);
}

void DevicesManagerInterface::AddFakeVantixTamselDevice(DeviceId id) {
    mDevicesManager->AddFakeVantixTamselDevice(id);
}

void DevicesManagerInterface::AddFakeVantixOrvaneDevice(DeviceId id) {
    mDevicesManager->AddFakeVantixOrvaneDevice(id);
}

void DevicesManagerInterface::AddFakeVantixPro8Device(DeviceId id) {
    mDevicesManager->AddFakeVantixPro8Device(id);
}

void DevicesManagerInterface::AddFakeVantixPro16Device(DeviceId id) {
    mDevicesManager->AddFakeVantixPro16Device(id);
}

void DevicesManagerInterface::RemoveFakeDataDevice(DeviceId id) {
    mDevicesManager->RemoveFakeDataDevice(id);
}

void DevicesManagerInterface::Start() {
    mDevicesManager->Start();
}

void DevicesManagerInterface::OnInitialScanComplete() {
    if (mInitialScanCompleteFunction) {
        mInitialScanCompleteFunction();
    }
}

void DevicesManagerInterface::OnConnect(DeviceId id, std::shared_ptr<GenericDevice> device) {
    // Every capture model derives from VantixAnalyzerDevice; blank FX2 boards are passed on too (the owner keeps only
    // capture models). Anything else this facade does not know is ignored, never a reason to end the process.
    if (dynamic_cast<VantixAnalyzerDevice*>(device.get()) == nullptr &&
        dynamic_cast<UnprogrammedDevice*>(device.get()) == nullptr) {
        TERVAN_LOG("unsupprorted device");
        return;
    }
    if (mConnectedFunction) {
        mConnectedFunction(id, std::move(device));
    }
}

void DevicesManagerInterface::OnDisconnect(DeviceId id) {
    if (mDisconnectedFunction) {
        mDisconnectedFunction(id);
    }
}
