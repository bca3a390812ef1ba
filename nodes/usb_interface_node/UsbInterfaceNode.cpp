#include "usb_interface_node/UsbInterfaceNode.h"

#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/DeviceAdapterActions.h"
#include "usb_interface_node/TervanDeviceState.h"
#include "usb_interface_node/TervanDeviceStateJsonConverter.h"
#include "usb_interface_node/detail/AvailableMemory.h"
#include "usb_interface_node/detail/CaptureMemoryWatch.h"
#include "usb_interface_node/detail/DeviceEntry.h"
#include "usb_interface_node/detail/DeviceRecords.h"
#include "usb_interface_node/detail/SimulatedDevices.h"

#include "disaggregator_node/demux/StreamExtent.h"
#include "graph/engine/CaptureNumberProvider.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/engine/Port.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/engine/pipes/StreamOutput.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/device/CaptureTransferData.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/json/ToFromJsonConverter.h"
#include "tervan_base/time/ClockProvider.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/discovery/DevicesManagerInterface.h"
#include "vantix_interface/models/Vantix16Device.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/settings/DeviceHelpers.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

namespace {

using Dispatcher = Redux::ReduxStore::Dispatcher;
using CaptureError = TervanDeviceState::CaptureError;
using Detail::DeviceEntry;

constexpr const char* kOutput = "out";

// --- The node's private actions: no JSON form, dispatched only into its own store. ---------------------------------

// An action that changes the node's device state; any other state is left as it is.
struct DeviceStateAction : public Redux::Action {
    using Redux::Action::Action;
    bool Apply(Redux::State& state) const final {
        auto* device = dynamic_cast<TervanDeviceState*>(&state);
        if (device == nullptr) {
            return false;
        }
        ApplyTo(*device);
        return true;
    }
    virtual void ApplyTo(TervanDeviceState& device) const = 0;
};

struct SetCaptureErrorState : public DeviceStateAction {
    TERVAN_DECLARE_TYPE_ID();
    explicit SetCaptureErrorState(CaptureError value) : DeviceStateAction(TypeId()), error(value) {}
    void ApplyTo(TervanDeviceState& device) const override { device.error = error; }
    CaptureError error;
};

struct UpdateUsbPowerOverrideState : public DeviceStateAction {
    TERVAN_DECLARE_TYPE_ID();
    explicit UpdateUsbPowerOverrideState(bool value) : DeviceStateAction(TypeId()), flag(value) {}
    void ApplyTo(TervanDeviceState& device) const override { device.overrideUsb2PowerLimit = flag; }
    bool flag;
};

struct UpdateConnectionProgressState : public DeviceStateAction {
    TERVAN_DECLARE_TYPE_ID();
    UpdateConnectionProgressState(bool done, double value)
        : DeviceStateAction(TypeId()), complete(done), percent(value) {}
    void ApplyTo(TervanDeviceState& device) const override {
        device.connectingPercentComplete = complete ? 100.0 : percent;
    }
    bool complete;
    double percent;
};

struct UpdateCapturingStatus : public DeviceStateAction {
    TERVAN_DECLARE_TYPE_ID();
    UpdateCapturingStatus(UsbDeviceId id, bool isCapturing)
        : DeviceStateAction(TypeId()), deviceId(id), capturing(isCapturing) {}
    void ApplyTo(TervanDeviceState& device) const override {
        if (capturing) {
            device.capturingDevice = deviceId;
            device.error = CaptureError::NoError;
        } else {
            device.capturingDevice.reset();
        }
    }
    UsbDeviceId deviceId;
    bool capturing;
};

// The number of the capture a StartCapture begins, shown from then on.
struct UpdateCaptureNumber : public DeviceStateAction {
    TERVAN_DECLARE_TYPE_ID();
    explicit UpdateCaptureNumber(uint64_t number) : DeviceStateAction(TypeId()), captureNumber(number) {}
    void ApplyTo(TervanDeviceState& device) const override { device.captureNumber = captureNumber; }
    uint64_t captureNumber;
};

// The device list, built from copies of the entries when the action is made.
struct UpdateConnectedDevices : public DeviceStateAction {
    TERVAN_DECLARE_TYPE_ID();
    explicit UpdateConnectedDevices(std::vector<TervanDeviceState::ConnectedDevice> list)
        : DeviceStateAction(TypeId()), devices(std::move(list)) {}
    void ApplyTo(TervanDeviceState& device) const override { device.connectedDevices = devices; }
    std::vector<TervanDeviceState::ConnectedDevice> devices;
};

struct CaptureErrorAction : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    CaptureErrorAction(DeviceId id, VantixExceptionType value) : Redux::Action(TypeId()), deviceId(id), code(value) {}
    DeviceId deviceId;
    VantixExceptionType code;
};

// The available memory fell below the floor during capture number `capture`.
struct MemoryFloorReached : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    MemoryFloorReached(uint64_t number, uint64_t available, uint64_t floor)
        : Redux::Action(TypeId()), capture(number), availableBytes(available), floorBytes(floor) {}
    uint64_t capture;
    uint64_t availableBytes;
    uint64_t floorBytes;
};

// A transfer of capture number `capture` was dropped on its way to the stores: shown as the error OtherError while the
// state still shows that capture without an error.
struct CaptureNotStoredWhole : public DeviceStateAction {
    TERVAN_DECLARE_TYPE_ID();
    explicit CaptureNotStoredWhole(uint64_t number) : DeviceStateAction(TypeId()), capture(number) {}
    void ApplyTo(TervanDeviceState& device) const override {
        if (device.captureNumber == capture && device.error == CaptureError::NoError) {
            device.error = CaptureError::OtherError;
        }
    }
    uint64_t capture;
};

struct AddNextFakeDeviceAction : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    AddNextFakeDeviceAction() : Redux::Action(TypeId()) {}
};

struct RemoveFakeDevicesAction : public Redux::Action {
    TERVAN_DECLARE_TYPE_ID();
    RemoveFakeDevicesAction() : Redux::Action(TypeId()) {}
};

TERVAN_DEFINE_TYPE_ID(SetCaptureErrorState, "Tervan::Graph::UsbInterfaceNodeInternals::SetCaptureErrorState")
TERVAN_DEFINE_TYPE_ID(UpdateUsbPowerOverrideState,
                      "Tervan::Graph::UsbInterfaceNodeInternals::UpdateUsbPowerOverrideState")
TERVAN_DEFINE_TYPE_ID(UpdateConnectionProgressState,
                      "Tervan::Graph::UsbInterfaceNodeInternals::UpdateConnectionProgressState")
TERVAN_DEFINE_TYPE_ID(UpdateCapturingStatus, "Tervan::Graph::UsbInterfaceNodeInternals::UpdateCapturingStatus")
TERVAN_DEFINE_TYPE_ID(UpdateCaptureNumber, "Tervan::Graph::UsbInterfaceNodeInternals::UpdateCaptureNumber")
TERVAN_DEFINE_TYPE_ID(UpdateConnectedDevices, "Tervan::Graph::UsbInterfaceNodeInternals::UpdateConnectedDevices")
TERVAN_DEFINE_TYPE_ID(CaptureErrorAction, "Tervan::Graph::UsbInterfaceNodeInternals::CaptureErrorAction")
TERVAN_DEFINE_TYPE_ID(MemoryFloorReached, "Tervan::Graph::UsbInterfaceNodeInternals::MemoryFloorReached")
TERVAN_DEFINE_TYPE_ID(CaptureNotStoredWhole, "Tervan::Graph::UsbInterfaceNodeInternals::CaptureNotStoredWhole")
TERVAN_DEFINE_TYPE_ID(AddNextFakeDeviceAction, "Tervan::Graph::UsbInterfaceNodeInternals::AddNextFakeDeviceAction")
TERVAN_DEFINE_TYPE_ID(RemoveFakeDevicesAction, "Tervan::Graph::UsbInterfaceNodeInternals::RemoveFakeDevicesAction")

CaptureError ConvertCaptureError(VantixExceptionType code) {
    switch (static_cast<uint32_t>(code)) {
        case 0:
            return CaptureError::NoError;
        case 1:
            return CaptureError::ReadTimeout;
        case 2:
            return CaptureError::ReadQueueError;
        case 4:
            return CaptureError::StartCommandError;
        case 8:
            return CaptureError::DeviceSetupFailure;
        case 16:
            return CaptureError::OtherUsbError;
        default:
            return CaptureError::MultipleErrors;
    }
}

std::string IdText(UsbDeviceId id) {
    return std::to_string(id);
}

// An action for a device the node does not know changes nothing; the line says so.
void LogUnknownDevice(::Tervan::TypeId action, UsbDeviceId deviceId) {
    TERVAN_LOG(action.GetName() + " for device " + IdText(deviceId) + ", which is not connected");
}

} // namespace

namespace Detail {

class UsbInterfaceNodeInternals : public std::enable_shared_from_this<UsbInterfaceNodeInternals> {
    struct RunningCapture;

public:
    UsbInterfaceNodeInternals(Redux::ReduxStore& store, InternalPipeDock&& dock, DependencyInjector injector)
        : mDock(std::move(dock)),
          mInjector(std::move(injector)),
          mClock(RequireProvider<ClockProvider>(mInjector)->GetClock()),
          mDispatcher(store.GetDispatcher()),
          mMemoryWatch(mClock, [this](uint64_t capture, uint64_t available, uint64_t floor) {
              OnMemoryFloorReached(capture, available, floor);
          }) {}

    ~UsbInterfaceNodeInternals() {
        // Its report uses this object.
        mMemoryWatch.Stop();
        // A capture still running would call into this object from its stream thread: end it first.
        {
            std::lock_guard lock(mDevicesMutex);
            if (mCapturingDevice) {
                StopAndJoin(*mCapturingDevice);
                mCapturingDevice.reset();
            }
        }
        std::unique_ptr<DevicesManagerInterface> facade;
        {
            std::lock_guard lock(mDevicesManagerMutex);
            facade = std::move(mDevicesManager);
        }
        // Stops the hot-plug thread, whose callbacks use this object, and releases the devices.
        facade.reset();
        {
            std::lock_guard lock(mDevicesMutex);
            mDevices.clear();
        }
        try {
            mOutput.ReportHeld("The capture interface" + NodeText());
        } catch (...) {
            // Only the line is lost.
        }
    }

    void RegisterThunks(Redux::ReduxStore& store) {
        const std::weak_ptr<UsbInterfaceNodeInternals> weak = weak_from_this();
        // Each thunk reaches the internals only while they exist: the store may outlive them.
        auto add = [&store, weak]<typename ActionType>(auto handler) {
            store.AddThunk(ActionType::TypeId(), [weak, handler](Dispatcher& dispatcher, const Redux::Action& action) {
                const auto& typed = dynamic_cast<const ActionType&>(action);
                if (const auto self = weak.lock()) {
                    handler(*self, typed, dispatcher);
                }
            });
        };
        add.template operator()<StartCapture>([](auto& self, const StartCapture& action, Dispatcher& dispatcher) {
            self.StartCapturingData(action.deviceId, dispatcher);
        });
        add.template operator()<StopCapture>(
            [](auto& self, const StopCapture&, Dispatcher& dispatcher) { self.StopCapturingData(dispatcher); });
        add.template operator()<SetTervanDeviceSettings>(
            [](auto& self, const SetTervanDeviceSettings& action, Dispatcher& dispatcher) {
                self.SetDeviceSettings(action.deviceId, action.settings, dispatcher);
            });
        add.template operator()<DeviceAdapterActions::EnableChannel>(
            [](auto& self, const DeviceAdapterActions::EnableChannel& action, Dispatcher& dispatcher) {
                self.EnableDeviceChannel(action, dispatcher);
            });
        add.template operator()<DeviceAdapterActions::SetDigitalVoltageThreshold>(
            [](auto& self, const DeviceAdapterActions::SetDigitalVoltageThreshold& action, Dispatcher& dispatcher) {
                self.SetDeviceVoltageThreshold(action, dispatcher);
            });
        add.template operator()<DeviceAdapterActions::SetLed>(
            [](auto& self, const DeviceAdapterActions::SetLed& action, Dispatcher& dispatcher) {
                self.SetDeviceLed(action, dispatcher);
            });
        add.template operator()<DeviceAdapterActions::SetSampleRate>(
            [](auto& self, const DeviceAdapterActions::SetSampleRate& action, Dispatcher& dispatcher) {
                self.SetDeviceSampleRate(action, dispatcher);
            });
        add.template operator()<DeviceAdapterActions::SetOverrideUsb2PowerLimit>(
            [](auto& self, const DeviceAdapterActions::SetOverrideUsb2PowerLimit& action, Dispatcher& dispatcher) {
                self.OverrideUsb2PowerLimit(action.overrideUsb2PowerLimit, dispatcher);
            });
        add.template operator()<CaptureErrorAction>(
            [](auto& self, const CaptureErrorAction& action, Dispatcher& dispatcher) {
                self.HandleCaptureError(action.deviceId, action.code, dispatcher);
            });
        add.template operator()<MemoryFloorReached>(
            [](auto& self, const MemoryFloorReached& action, Dispatcher& dispatcher) {
                self.HandleMemoryFloor(action, dispatcher);
            });
        add.template operator()<RemoveFakeDevicesAction>(
            [](auto& self, const RemoveFakeDevicesAction&, Dispatcher& dispatcher) {
                self.RemoveFakeDevices(dispatcher);
            });
        add.template operator()<AddNextFakeDeviceAction>(
            [](auto& self, const AddNextFakeDeviceAction&, Dispatcher&) { self.AddNextFakeDevice(); });
    }

    static std::vector<uint64_t> AttachedOutputs(Dispatcher& dispatcher) {
        const auto state = std::dynamic_pointer_cast<const NodeState>(dispatcher.GetState());
        if (state) {
            if (const auto port = state->mOutputPorts.find(kOutput); port != state->mOutputPorts.end()) {
                return port->second.mAttachedIndexes;
            }
        }
        return {};
    }

    void StartExecution(Dispatcher& dispatcher) {
        const std::vector<Port> before = mOutput.GetAttachedPorts();
        mOutput.Open(mDock, kOutput, AttachedOutputs(dispatcher));
        SetupDevicesManager();
        FollowRemovedOutputs(before, dispatcher);
        // Starts and stops of captures run under the same dispatch lock: while none runs, nothing pushes meanwhile, and
        // what is due to the pipes attached goes to them at once; a capture that runs hands it over with its next push.
        std::lock_guard lock(mDevicesMutex);
        if (mRunningCapture.load() == nullptr) {
            mOutput.HandOver();
        }
    }

    // From IsValid, which the node runtime calls after every change of the node's pipes, in a stopped graph too, where
    // no start follows the change: a running capture learns there of an index of "out" whose pipe went, which from then
    // on holds the rest of the capture for a pipe added back. Nothing changes while no capture runs or no index went.
    void FollowPipeChange(Dispatcher& dispatcher) {
        if (mRunningCapture.load() == nullptr) {
            return;
        }
        const std::vector<Port> before = mOutput.GetAttachedPorts();
        const std::vector<uint64_t> attached = AttachedOutputs(dispatcher);
        const bool removed = std::any_of(before.begin(), before.end(), [&](const Port& port) {
            return std::find(attached.begin(), attached.end(), port.index) == attached.end();
        });
        if (!removed) {
            return;
        }
        mOutput.Open(mDock, kOutput, attached);
        FollowRemovedOutputs(before, dispatcher);
    }

    // A capture that runs while pipes of "out" are removed (told by IsValid, or by the start that follows a
    // suspension): each such index holds the rest of the capture for a pipe added back; and a capture left without any
    // pipe ends as StopCapture ends it, with OtherError. A line names each removal.
    void FollowRemovedOutputs(const std::vector<Port>& before, Dispatcher& dispatcher) {
        const std::vector<Port> now = mOutput.GetAttachedPorts();
        std::vector<Port> removed;
        for (const Port& port : before) {
            if (std::find(now.begin(), now.end(), port) == now.end()) {
                removed.push_back(port);
            }
        }
        if (removed.empty()) {
            return;
        }
        std::string capture;
        {
            std::lock_guard lock(mDevicesMutex);
            const auto running = mRunningCapture.load();
            if (!mCapturingDevice || running == nullptr) {
                return;
            }
            capture = "Capture " + std::to_string(running->mNumber) + " of device " + IdText(running->mDeviceId);
        }
        std::string pipes;
        for (const Port& port : removed) {
            pipes += (pipes.empty() ? "" : ", ") + std::to_string(port.index);
        }
        const std::string where = "the pipe of \"out\" " + pipes + " of the capture interface" + NodeText() +
                                  (removed.size() == 1 ? " was" : " were") + " removed during the capture";
        if (!now.empty()) {
            TERVAN_LOG(capture + " goes on without " + where +
                       ": what it carries from here on is held, with the capture's end, for a pipe added back");
            return;
        }
        TERVAN_LOG(capture + " ended: " + where + ", and no pipe is left on \"out\": what it sent before goes on " +
                   "to the stores, and its end is held for a pipe added back");
        StopCapturingData(dispatcher);
        dispatcher.Dispatch(SetCaptureErrorState(CaptureError::OtherError));
    }

    // " node N" when the graph named the node's id.
    std::string NodeText() const {
        const std::string text = NodeIdText(mInjector);
        return text.empty() ? std::string(" node") : text;
    }

    // The end of the running capture, carrying its cutoff and its start on the capture line, and its length once it
    // has stopped.
    std::shared_ptr<const Data> MakeCaptureEnd(const std::shared_ptr<const RunningCapture>& running,
                                               std::optional<CaptureExtent> length = std::nullopt) const {
        auto end = std::make_shared<CaptureEndData>(mCaptureNumber, running ? running->mCutoff : nullptr);
        if (running != nullptr) {
            end->mCaptureStart = running->mStart;
        }
        end->mCaptureLength = length;
        return end;
    }

    // The length of the capture that just stopped, from the bytes it forwarded and its stream's layout: its longest
    // stream, in the whole units the disaggregator splits. The capture line goes on at its end. Under mDevicesMutex,
    // once the stream threads are joined.
    std::optional<CaptureExtent> EndOnCaptureLine(const RunningCapture& running) {
        std::optional<CaptureExtent> length;
        if (mRunningSettings != nullptr) {
            try {
                const UnitSamples unit = UnitSamples::Of(*mRunningSettings);
                length = unit.Longest(running.mBytesSent->load(std::memory_order_relaxed) / unit.mUnitBytes);
            } catch (const std::exception&) {
                // Settings no layout is made of: none of the capture's samples reach a store.
            }
        }
        GraphTime end = running.mStart;
        if (length) {
            end.AddSamples(length->mSamples, length->mSampleRate);
        }
        const auto line = mInjector.Get<CaptureNumberProvider>();
        (line != nullptr ? *line : mOwnCaptureLine).End(end);
        mRunningSettings.reset();
        return length;
    }

    // --- Device connection tracking ---------------------------------------------------------------------------------

    void SetupDevicesManager() {
        std::lock_guard managerLock(mDevicesManagerMutex);
        if (mDevicesManager) {
            return;
        }
        mDevicesManager = std::make_unique<DevicesManagerInterface>();
        DevicesManagerInterface& facade = *mDevicesManager;
        facade.SetInitialScanCompleteCallback([this] { OnInitialScanComplete(); });
        facade.SetVantix16VoltageModeCallback([](DeviceId) { return false; });
        facade.SetDeviceConnectedCallback(
            [this](DeviceId id, std::shared_ptr<GenericDevice> device) { DeviceConnected(id, std::move(device)); });
        facade.SetDeviceDisconnectedCallback([this](DeviceId id) { DeviceDisconnected(id); });
        facade.SetDeviceMessageCallback([](const std::string& message) { ProcessDeviceMessage(message); });
        facade.SetConnectionProgressCallback(
            [this](bool complete, double percent) { UpdateConnectionProgress(complete, percent); });
        bool overrideLimit = false;
        {
            // Never held with the facade's lock for long: only to read the flag.
            std::lock_guard devicesLock(mDevicesMutex);
            overrideLimit = mOverrideUsb2PowerLimit;
        }
        facade.SetOverrideUsb2PowerLimit(overrideLimit);
        facade.Start();
    }

    void OnInitialScanComplete() {
        {
            std::lock_guard managerLock(mDevicesManagerMutex);
            if (!mDevicesManager) {
                return;
            }
        }
        QueueFakeDevices();
    }

    void DeviceConnected(DeviceId id, std::shared_ptr<GenericDevice> device) {
        TERVAN_LOG("Device connected: " + IdText(id.GetId()));
        auto captureDevice = std::dynamic_pointer_cast<VantixAnalyzerDevice>(std::move(device));
        if (!captureDevice) {
            return;
        }
        std::unique_ptr<Redux::Action> followUp;
        {
            std::lock_guard lock(mDevicesMutex);
            DeviceEntry& entry = mDevices[id.GetId()];
            entry.device = captureDevice;
            entry.settings = captureDevice->GetDeviceSettings();
            try {
                entry.sampleRateOptions = Detail::GetSampleRateOptions(*entry.settings);
            } catch (const TervanException& error) {
                TERVAN_LOG(std::string("Device offers no sample rate: ") + error.what());
            }
            if (!entry.sampleRateOptions.empty()) {
                Detail::SetSampleRateOption(*entry.settings, entry.sampleRateOptions.front());
            }
            switch (captureDevice->GetLedType()) {
                case 1:
                    entry.SetLed(TervanDeviceState::SingleLed{0});
                    break;
                case 2:
                    entry.SetLed(TervanDeviceState::RgbLed{0, 0, 0});
                    break;
                default:
                    break;
            }
            if (entry.settings->IsFakeDevice()) {
                TERVAN_LOG("Device " + IdText(id.GetId()) + " is fake");
                mConnectedFakeDevices.insert(id);
                if (mConnectedFakeDevices.size() == mDevices.size()) {
                    followUp = std::make_unique<AddNextFakeDeviceAction>();
                } else {
                    followUp = std::make_unique<RemoveFakeDevicesAction>();
                }
            } else {
                TERVAN_LOG("Device " + IdText(id.GetId()) + " is real");
                followUp = std::make_unique<RemoveFakeDevicesAction>();
            }
        }
        mDispatcher->DispatchAsync(std::move(followUp));
    }

    void DeviceDisconnected(DeviceId id) {
        TERVAN_LOG("Device disconnected: " + IdText(id.GetId()));
        std::unique_ptr<Redux::Action> update;
        bool noDeviceLeft = false;
        {
            std::lock_guard lock(mDevicesMutex);
            // A capturing device keeps its object (shared) until its capture is stopped, by its stream's error.
            mDevices.erase(id.GetId());
            mConnectedFakeDevices.erase(id);
            if (mDevices.empty()) {
                noDeviceLeft = true;
            } else if (mConnectedFakeDevices.empty()) {
                update = GetUpdateActionForCurrentDevices();
            }
        }
        if (noDeviceLeft) {
            QueueFakeDevices();
        } else if (update) {
            mDispatcher->DispatchAsync(std::move(update));
        }
    }

    static void ProcessDeviceMessage(const std::string& message) { TERVAN_LOG("USB device message:" + message); }

    void UpdateConnectionProgress(bool complete, double percent) {
        mDispatcher->DispatchAsync(std::make_unique<UpdateConnectionProgressState>(complete, percent));
    }

    // Callers hold mDevicesMutex.
    std::unique_ptr<UpdateConnectedDevices> GetUpdateActionForCurrentDevices() const {
        TERVAN_LOG("Updating state for " + std::to_string(mDevices.size()) + " devices");
        std::vector<TervanDeviceState::ConnectedDevice> devices;
        devices.reserve(mDevices.size());
        for (const auto& [id, entry] : mDevices) {
            devices.push_back(Detail::MakeConnectedDevice(entry, id));
        }
        return std::make_unique<UpdateConnectedDevices>(std::move(devices));
    }

    // --- Simulated devices ------------------------------------------------------------------------------------------

    // The defaults are added one at a time by queued actions, never from the reporting thread itself: the facade's
    // callbacks run inside its own calls, which the node makes holding its facade lock.
    void QueueFakeDevices() {
        {
            std::lock_guard lock(mDevicesMutex);
            if (!mDevices.empty()) {
                return;
            }
            for (const SimulatedDevice& simulated : SimulatedDevices()) {
                if (simulated.mQueuedByDefault) {
                    mPendingFakeDevices.insert(simulated.mId);
                }
            }
        }
        mDispatcher->DispatchAsync(std::make_unique<AddNextFakeDeviceAction>());
    }

    void AddNextFakeDevice() {
        DeviceId next;
        {
            std::unique_lock lock(mDevicesMutex);
            bool found = false;
            while (!found && !mPendingFakeDevices.empty()) {
                next = *mPendingFakeDevices.begin();
                TERVAN_LOG("Adding fake device " + IdText(next.GetId()));
                mPendingFakeDevices.erase(mPendingFakeDevices.begin());
                found = !mDevices.contains(next.GetId());
            }
            if (!found) {
                auto update = GetUpdateActionForCurrentDevices();
                lock.unlock();
                mDispatcher->DispatchAsync(std::move(update));
                return;
            }
        }
        std::lock_guard managerLock(mDevicesManagerMutex);
        if (mDevicesManager) {
            try {
                AddSimulatedDevice(*mDevicesManager, next);
            } catch (const std::exception& error) {
                TERVAN_LOG(std::string("Failed to add a simulated device: ") + error.what());
            }
        }
    }

    void RemoveFakeDevices(Dispatcher& dispatcher) {
        TERVAN_LOG("Removing fake devices");
        std::set<DeviceId> connected;
        bool stopCapture = false;
        {
            std::unique_lock lock(mDevicesMutex);
            mPendingFakeDevices.clear();
            if (mConnectedFakeDevices.empty()) {
                auto update = GetUpdateActionForCurrentDevices();
                lock.unlock();
                mDispatcher->DispatchAsync(std::move(update));
                return;
            }
            connected = mConnectedFakeDevices;
            stopCapture = mCapturingDevice && connected.contains(mCapturingDeviceId);
        }
        if (stopCapture) {
            // The removal ends a simulated capture; a real device's capture ends by its stream's own error.
            try {
                StopCapturingData(dispatcher);
            } catch (const std::exception& error) {
                TERVAN_LOG(std::string("Failed to stop the simulated capture: ") + error.what());
            }
        }
        std::lock_guard managerLock(mDevicesManagerMutex);
        if (!mDevicesManager) {
            return;
        }
        for (const DeviceId& id : connected) {
            try {
                mDevicesManager->RemoveFakeDataDevice(id);
            } catch (const std::exception& error) {
                TERVAN_LOG(std::string("Failed to remove a simulated device: ") + error.what());
            }
        }
    }

    // --- Capture control and data forwarding ------------------------------------------------------------------------

    void StartCapturingData(UsbDeviceId deviceId, Dispatcher& dispatcher) {
        std::lock_guard lock(mDevicesMutex);
        const auto found = mDevices.find(deviceId);
        if (found == mDevices.end()) {
            LogUnknownDevice(StartCapture::TypeId(), deviceId);
            return;
        }
        if (mCapturingDevice) {
            TERVAN_LOG(StartCapture::TypeId().GetName() + " for device " + IdText(deviceId) +
                       " refused: the capture of device " + IdText(mCapturingDeviceId.GetId()) + " is not stopped yet");
            return;
        }
        // The pipes as they are now, also when the node has not started since they changed (a stopped graph); what is
        // due to them goes first.
        mOutput.Open(mDock, kOutput, AttachedOutputs(dispatcher));
        mOutput.HandOver();
        DeviceEntry& entry = found->second;
        mCapturingDevice = entry.device;
        mCapturingDeviceId = entry.device->GetDeviceId();
        const auto line = mInjector.Get<CaptureNumberProvider>();
        const CaptureNumberProvider::Begun begun = (line != nullptr ? *line : mOwnCaptureLine).Begin();
        const uint64_t capture = begun.mNumber;
        mCaptureNumber = capture;
        dispatcher.Dispatch(UpdateCaptureNumber(capture));
        // A transfer of the capture dropped in the graph (one that reached a consumer without the capture's settings)
        // shows in the state as the floor's cutoff does.
        auto notWhole = [weak = weak_from_this(), capture] {
            if (const auto self = weak.lock()) {
                self->mDispatcher->DispatchAsync(std::make_unique<CaptureNotStoredWhole>(capture));
            }
        };
        mRunningCapture.store(std::make_shared<const RunningCapture>(
            capture, deviceId,
            std::make_shared<CaptureCutoff>("Capture of device " + IdText(deviceId), capture, std::move(notWhole)),
            begun.mStart));
        mTransferSequence = 0;
        try {
            // The data path takes no lock and touches only the writer list.
            entry.device->SetDataCallback(
                [self = this](DeviceId id, U8* buffer, U32 length) { self->ProcessCaptureData(id, buffer, length); });
            entry.device->SetErrorCallback(
                [self = this](DeviceId id, VantixExceptionType code) { self->ProcessCaptureError(id, code); });
            SendDisaggregatorSettings(entry);
            DeviceSettings settings = *entry.settings;
            entry.device->StartSampling(settings);
            dispatcher.Dispatch(UpdateCapturingStatus(deviceId, true));
            mMemoryWatch.Start(capture);
            if (mOutput.GetAttachedPorts().empty()) {
                // An index whose pipe went holds it for a pipe added back; one added takes it up where it stands.
                TERVAN_LOG("Capture " + std::to_string(capture) + " of device " + IdText(deviceId) +
                           " started with no pipe on \"out\" of the capture interface" + NodeText() +
                           (mOutput.Holds() ? ": it is held for a pipe added back"
                                            : ": a pipe added takes it up where it stands, and none of it reaches a "
                                              "store before"));
            }
        } catch (const TervanException& error) {
            ReportFailedStart(error.what(), dispatcher);
        } catch (const RecoverableException& error) {
            ReportFailedStart(error.what(), dispatcher);
        } catch (const std::exception& error) {
            ReportFailedStart(error.what(), dispatcher);
        }
    }

    void ReportFailedStart(const std::string& message, Dispatcher& dispatcher) {
        mRunningCapture.store(nullptr);
        mRunningSettings.reset();
        TERVAN_LOG("Caught exception: " + message);
        dispatcher.Dispatch(SetCaptureErrorState(CaptureError::OtherError));
    }

    void StopCapturingData(Dispatcher& dispatcher) {
        std::lock_guard lock(mDevicesMutex);
        if (!mCapturingDevice) {
            return;
        }
        // Waits for a report of the watch that is running: from then on, whether the floor cut the capture is known.
        mMemoryWatch.Stop();
        StopAndJoin(*mCapturingDevice);
        mCapturingDevice.reset();
        // The transfers still queued keep the capture's cutoff until they are taken.
        const std::shared_ptr<const RunningCapture> running = mRunningCapture.exchange(nullptr);
        SendCaptureEnd(running, running != nullptr ? EndOnCaptureLine(*running) : std::nullopt);
        dispatcher.Dispatch(UpdateCapturingStatus(0, false));
        // A capture the floor cut off drops transfers, whatever ends it: a stop that comes before the floor's report
        // has reached the node's queue still says so, unless an error already does.
        const auto state = std::dynamic_pointer_cast<const TervanDeviceState>(dispatcher.GetState());
        if (running && running->mCutoff->IsCut() && state && state->error == CaptureError::NoError) {
            dispatcher.Dispatch(SetCaptureErrorState(CaptureError::OtherError));
        }
    }

    static void StopAndJoin(VantixAnalyzerDevice& device) {
        try {
            device.Stop();
        } catch (const std::exception& error) {
            TERVAN_LOG(std::string("Stopping the capture failed: ") + error.what());
        }
        device.JoinStreamThreads();
    }

    // The stream thread: one copy of the buffer, released at once, pushed as one shared record on every writer; none
    // once the memory floor has cut the capture off.
    void ProcessCaptureData(DeviceId /*deviceId*/, U8* buffer, U32 length) {
        std::shared_ptr<const RunningCapture> running = mRunningCapture.load();
        std::shared_ptr<CaptureCutoff> cutoff = running ? running->mCutoff : nullptr;
        running.reset();
        if (cutoff && cutoff->IsCut()) {
            std::free(buffer);
            cutoff->CountDropped(length);
            return;
        }
        std::vector<uint8_t> bytes(buffer, buffer + length);
        std::free(buffer);
        if (const auto counted = mRunningCapture.load()) {
            counted->mBytesSent->fetch_add(length, std::memory_order_relaxed);
        }
        const std::shared_ptr<const Data> record =
            std::make_shared<CaptureTransferData>(std::move(bytes), std::move(cutoff), mTransferSequence++);
        mOutput.Push(record, length);
    }

    void ProcessCaptureError(DeviceId deviceId, VantixExceptionType code) {
        mDispatcher->DispatchAsync(std::make_unique<CaptureErrorAction>(deviceId, code));
    }

    void HandleCaptureError(DeviceId deviceId, VantixExceptionType code, Dispatcher& dispatcher) {
        {
            std::lock_guard lock(mDevicesMutex);
            if (!mCapturingDevice || !(mCapturingDeviceId == deviceId)) {
                return;
            }
        }
        dispatcher.Dispatch(SetCaptureErrorState(ConvertCaptureError(code)));
        dispatcher.Dispatch(StopCapture());
    }

    // The memory watch's report, on the clock's alarm thread; takes no lock of the node (a stop waits for it under
    // mDevicesMutex). Nothing more of the capture is stored from now on, not even what is queued in the graph, and the
    // line says why at once, whatever ends the capture: a stop that comes before the node's queue reaches the report
    // ends it with the floor's error as well (StopCapturingData).
    void OnMemoryFloorReached(uint64_t capture, uint64_t available, uint64_t floor) {
        if (const auto running = mRunningCapture.load(); running && running->mNumber == capture) {
            running->mCutoff->Cut();
            constexpr uint64_t kBytesPerMiB = 1024 * 1024;
            TERVAN_LOG("Capture of device " + IdText(running->mDeviceId) + " ended: the machine has " +
                       std::to_string(available / kBytesPerMiB) +
                       " MiB of memory available, below the capture memory floor of " +
                       std::to_string(floor / kBytesPerMiB) + " MiB");
        }
        CaptureMemoryWatch::BetweenCutAndEnd();
        mDispatcher->DispatchAsync(std::make_unique<MemoryFloorReached>(capture, available, floor));
    }

    // Ends the capture as a stream error does, before the machine runs out of memory and the kernel ends the server
    // with every session's data: what the stores hold stays. The error is OtherError, which a stream error never gives.
    void HandleMemoryFloor(const MemoryFloorReached& action, Dispatcher& dispatcher) {
        {
            std::lock_guard lock(mDevicesMutex);
            if (!mCapturingDevice || mCaptureNumber != action.capture) {
                return;
            }
        }
        dispatcher.Dispatch(SetCaptureErrorState(CaptureError::OtherError));
        dispatcher.Dispatch(StopCapture());
    }

    // Under mDevicesMutex, from StartCapturingData.
    void SendDisaggregatorSettings(const DeviceEntry& entry) {
        const auto settings = Detail::MakeDisaggregatorSettings(*entry.settings);
        if (const auto running = mRunningCapture.load()) {
            settings->mCapture = running->mCutoff;
            settings->mCaptureStart = running->mStart;
            running->mCutoff->SetSettings(settings);
        }
        mRunningSettings = settings;
        mOutput.Begin(settings);
    }

    // Under mDevicesMutex, from StopCapturingData once the stream has ended: behind the capture's last transfer.
    void SendCaptureEnd(const std::shared_ptr<const RunningCapture>& running, std::optional<CaptureExtent> length) {
        mOutput.End(std::static_pointer_cast<const CaptureEndData>(MakeCaptureEnd(running, length)));
    }

    // --- Device settings handlers -----------------------------------------------------------------------------------

    // The frame of the device handlers: nothing for an unknown id; otherwise `work` on the entry, then the device list
    // republished (built under the lock, dispatched after it).
    template <typename Work>
    void WithDevice(::Tervan::TypeId action, UsbDeviceId deviceId, Dispatcher& dispatcher, Work&& work) {
        std::unique_ptr<UpdateConnectedDevices> update;
        {
            std::lock_guard lock(mDevicesMutex);
            const auto found = mDevices.find(deviceId);
            if (found == mDevices.end()) {
                LogUnknownDevice(action, deviceId);
                return;
            }
            if (!work(found->second)) {
                return;
            }
            update = GetUpdateActionForCurrentDevices();
        }
        dispatcher.Dispatch(*update);
    }

    void SetDeviceSettings(UsbDeviceId deviceId,
                           const TervanDeviceState::ConnectedDevice::Settings& settings,
                           Dispatcher& dispatcher) {
        WithDevice(SetTervanDeviceSettings::TypeId(), deviceId, dispatcher, [&](DeviceEntry& entry) {
            try {
                entry.ApplySettings(settings);
            } catch (const TervanException& error) {
                TERVAN_LOG(std::string("Exception setting device settings: ") + error.what());
            }
            return true;
        });
    }

    void SetDeviceSampleRate(const DeviceAdapterActions::SetSampleRate& action, Dispatcher& dispatcher) {
        WithDevice(action.GetTypeId(), action.deviceId, dispatcher, [&](DeviceEntry& entry) {
            try {
                const SampleRateOption option = Detail::FindSampleRateOption(
                    entry.sampleRateOptions, TervanDeviceState::SampleRateSetting{action.digital, action.analog});
                Detail::SetSampleRateOption(*entry.settings, option);
            } catch (const std::exception& error) {
                TERVAN_LOG(std::string("Failed to set sample rate: ") + error.what());
            }
            return true;
        });
    }

    void EnableDeviceChannel(const DeviceAdapterActions::EnableChannel& action, Dispatcher& dispatcher) {
        WithDevice(action.GetTypeId(), action.deviceId, dispatcher, [&](DeviceEntry& entry) {
            try {
                entry.EnableChannel(action.channel, action.enabled);
            } catch (const std::exception& error) {
                TERVAN_LOG(std::string("Refused channel request: ") + error.what());
            }
            return true;
        });
    }

    void SetDeviceVoltageThreshold(const DeviceAdapterActions::SetDigitalVoltageThreshold& action,
                                   Dispatcher& dispatcher) {
        WithDevice(action.GetTypeId(), action.deviceId, dispatcher, [&](DeviceEntry& entry) {
            if (!entry.settings->HasThresholdOptions()) {
                return false;
            }
            for (const std::string& option : entry.settings->GetThresholdOptions()) {
                if (option == action.thresholdDescription) {
                    entry.settings->SetThresholdOption(option);
                    break;
                }
            }
            return true;
        });
    }

    void SetDeviceLed(const DeviceAdapterActions::SetLed& action, Dispatcher& dispatcher) {
        WithDevice(action.GetTypeId(), action.deviceId, dispatcher, [&](DeviceEntry& entry) {
            entry.SetLed(action.led);
            return true;
        });
    }

    void OverrideUsb2PowerLimit(bool flag, Dispatcher& dispatcher) {
        {
            std::lock_guard lock(mDevicesMutex);
            mOverrideUsb2PowerLimit = flag;
        }
        {
            std::lock_guard managerLock(mDevicesManagerMutex);
            if (mDevicesManager) {
                mDevicesManager->SetOverrideUsb2PowerLimit(flag);
            }
        }
        dispatcher.Dispatch(UpdateUsbPowerOverrideState(flag));
    }

private:
    InternalPipeDock mDock;
    DependencyInjector mInjector;
    std::shared_ptr<Clock> mClock;
    std::shared_ptr<Dispatcher> mDispatcher;
    // The running capture: its number, its device, and the cutoff its transfers carry. Set by a start and cleared
    // once the capture has stopped, under mDevicesMutex; read without it by the stream thread and the memory watch's
    // report.
    struct RunningCapture {
        RunningCapture(uint64_t number, UsbDeviceId deviceId, std::shared_ptr<CaptureCutoff> cutoff, GraphTime start)
            : mNumber(number), mDeviceId(deviceId), mCutoff(std::move(cutoff)), mStart(start) {}
        uint64_t mNumber;
        UsbDeviceId mDeviceId;
        std::shared_ptr<CaptureCutoff> mCutoff;
        // Where it starts on the graph's capture line.
        GraphTime mStart;
        // The bytes of the transfers sent; counted by the stream thread.
        std::shared_ptr<std::atomic<uint64_t>> mBytesSent = std::make_shared<std::atomic<uint64_t>>(0);
    };
    // The settings the running capture's stream went out with (under mDevicesMutex): its length is measured by them.
    std::shared_ptr<const DisaggregatorSettingsData> mRunningSettings;
    // The capture line of a node that no graph gave one.
    CaptureNumberProvider mOwnCaptureLine;
    std::atomic<std::shared_ptr<const RunningCapture>> mRunningCapture;
    // Reads the available memory while a capture runs; its report cuts the capture off and queues MemoryFloorReached.
    CaptureMemoryWatch mMemoryWatch;
    // The stream of "out", handed over to its pipes by the rules of StreamOutput: an index keeps its pipe for the
    // node's life, a pipe removed during a capture holds its rest for a pipe added back, and one added takes the
    // capture up where it stands. Opened by the start operations; the stream thread pushes without a lock, and starts
    // and stops of captures push the settings and the end once it has stopped.
    StreamOutput mOutput{[](const Data& opening, int64_t bytes) -> std::shared_ptr<const Data> {
        return static_cast<const DisaggregatorSettingsData&>(opening).TakingUp(bytes);
    }};
    // Guards mDevicesManager only. Taken before mDevicesMutex when both are needed (a simulated device reports its
    // connection inside the facade call); never taken while mDevicesMutex is held.
    std::mutex mDevicesManagerMutex;
    std::unique_ptr<DevicesManagerInterface> mDevicesManager;
    // Guards every member below; held across the device calls of a capture's start and stop. The data and error
    // callbacks never take it.
    std::mutex mDevicesMutex;
    std::map<UsbDeviceId, DeviceEntry> mDevices;
    // Shared with the device's entry: a device that disconnects while capturing stays valid until its capture stops.
    std::shared_ptr<VantixAnalyzerDevice> mCapturingDevice;
    DeviceId mCapturingDeviceId;
    // The number of the last capture started (the graph's numbers, or else its own count), so that a memory report
    // of an earlier capture is told apart.
    uint64_t mCaptureNumber = 0;
    // The number of the running capture's next transfer: set by a start before the stream begins, then used by the
    // stream thread alone.
    uint64_t mTransferSequence = 0;
    std::set<DeviceId> mPendingFakeDevices;
    std::set<DeviceId> mConnectedFakeDevices;
    bool mOverrideUsb2PowerLimit = false;
};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(UsbInterfaceNode, "Tervan::Graph::UsbInterfaceNode")

UsbInterfaceNode::UsbInterfaceNode() : Kernel(TypeId()) {}

UsbInterfaceNode::~UsbInterfaceNode() = default;

void UsbInterfaceNode::ReadCaptureMemoryFloor() {
    (void)Detail::ServerMemoryRoots();
    (void)Detail::CaptureMemoryWatch::FloorBytes();
}

std::shared_ptr<NodeState> UsbInterfaceNode::GetInitialState() {
    auto state = std::make_shared<TervanDeviceState>();
    state->mName = "unnamed";
    state->mOutputPorts.insert_or_assign(
        kOutput, PortDescription{
                     1, {VectorData<uint8_t>::TypeId().GetName(), DisaggregatorSettingsData::TypeId().GetName()}, {}});
    return NodeStatePart(std::move(state));
}

void UsbInterfaceNode::Initialize(Redux::ReduxStore& store,
                                  InternalPipeDock&& dock,
                                  DependencyInjector injector,
                                  const Configuration& /*configuration*/) {
    auto internals = std::make_shared<Detail::UsbInterfaceNodeInternals>(store, std::move(dock), std::move(injector));
    internals->RegisterThunks(store);
    mInternals = std::move(internals);
}

bool UsbInterfaceNode::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->FollowPipeChange(dispatcher);
    return true;
}

void UsbInterfaceNode::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->StartExecution(dispatcher);
}

void UsbInterfaceNode::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

void UsbInterfaceNode::ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->StopCapturingData(dispatcher);
}

bool UsbInterfaceNode::SuspendExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    return true;
}

std::vector<std::unique_ptr<Converter>> UsbInterfaceNode::GetConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<TervanDeviceStateJsonConverter>());
    converters.push_back(std::make_unique<SetTervanDeviceSettingsJsonConverter>());
    converters.push_back(std::make_unique<StartCaptureJsonConverter>());
    converters.push_back(std::make_unique<StopCaptureJsonConverter>());
    converters.push_back(std::make_unique<ToFromJsonConverter<DisaggregatorSettingsData>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<VectorData<uint8_t>>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<DeviceAdapterActions::SetSampleRate>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<DeviceAdapterActions::EnableChannel>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<DeviceAdapterActions::SetDigitalVoltageThreshold>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<DeviceAdapterActions::SetLed>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<DeviceAdapterActions::SetOverrideUsb2PowerLimit>>());
    return converters;
}

} // namespace Tervan::Graph
