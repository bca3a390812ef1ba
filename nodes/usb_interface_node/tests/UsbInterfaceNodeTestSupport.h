#pragma once

// A capture interface node over the node harness, with a test devices manager in place of the platform's: the test
// plugs emulated devices in and out, or scripted models whose streams it drives.

#include "support/ManualClock.h"
#include "support/NodeHarness.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
#include "graph/records/VectorData.h"
#include "usb_interface_node/TervanDeviceState.h"
#include "usb_interface_node/UsbInterfaceNode.h"
#include "vantix_interface/discovery/DevicesManagerInterface.h"
#include "vantix_interface/models/VantixTamselDevice.h"
#include "vantix_interface/testing/TestDevicesManager.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace UsbInterfaceNodeTesting {

using namespace Tervan::Graph;

// The simulated devices offered without hardware, as the node lists them (by ascending id): Vantix Pro 16, Vantix 8
// and Vantix Pro 8.
inline const std::vector<UsbDeviceId> kSimulatedDefaults{1000001, 1000003, 1000004};
constexpr UsbDeviceId kSimulated8 = 1000003;
// The simulated 4-channel model, not offered by default.
constexpr UsbDeviceId kSimulated4 = 1000005;
// An emulated device's blank EEPROM reads as the largest id.
constexpr UsbDeviceId kBlankEepromId = 18446744073709551615ULL;

// A 4-channel model over an emulated device whose capture the test scripts: StartSampling counts and may throw, the
// test delivers buffers and errors through the node's callbacks, Stop and JoinStreamThreads only count.
class ScriptedTamsel : public VantixTamselDevice {
public:
    using VantixTamselDevice::VantixTamselDevice;

    void StartSampling(DeviceSettings& settings) override {
        std::function<void()> onStart;
        {
            std::lock_guard lock(mMutex);
            mLastSettings = settings;
            onStart = mOnStart;
        }
        ++mStarts;
        if (onStart) {
            onStart();
        }
    }
    void Stop() override {
        std::function<void()> onStop;
        {
            std::lock_guard lock(mMutex);
            onStop = mOnStop;
        }
        ++mStops;
        if (onStop) {
            onStop();
        }
    }
    void JoinStreamThreads() override { ++mJoins; }

    // As the stream thread does: a malloc'ed buffer that the node owns from then on.
    void Deliver(const std::vector<U8>& bytes) {
        auto* buffer = static_cast<U8*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
        if (!bytes.empty()) {
            std::memcpy(buffer, bytes.data(), bytes.size());
        }
        mDataCallback(GetDeviceId(), buffer, static_cast<U32>(bytes.size()));
    }
    void Fail(VantixExceptionType code) { mErrorCallback(GetDeviceId(), code); }
    void OnStart(std::function<void()> action) {
        std::lock_guard lock(mMutex);
        mOnStart = std::move(action);
    }
    // Runs in Stop, before the stream thread is joined: a buffer delivered there is one the stream still had.
    void OnStop(std::function<void()> action) {
        std::lock_guard lock(mMutex);
        mOnStop = std::move(action);
    }

    std::atomic<int> mStarts{0};
    std::atomic<int> mStops{0};
    std::atomic<int> mJoins{0};

private:
    // Guards mLastSettings, mOnStart and mOnStop; a leaf lock.
    std::mutex mMutex;
    std::optional<DeviceSettings> mLastSettings;
    std::function<void()> mOnStart;
    std::function<void()> mOnStop;
};

class NodeFixture {
public:
    NodeFixture() : mClock(std::make_shared<TestSupport::ManualClock>(1'000'000'000)) {
        DevicesManagerInterface::SetDevicesManagerFactory([this] {
            auto manager = std::make_unique<TestDevicesManager>();
            mManager = manager.get();
            ++mManagersMade;
            return manager;
        });
        mHarness = std::make_unique<TestSupport::NodeHarness>(std::make_unique<UsbInterfaceNode>(), 2,
                                                              TestSupport::TestInjector::Providers{mClock->MakeProvider()});
    }
    ~NodeFixture() {
        mHarness.reset();
        DevicesManagerInterface::SetDevicesManagerFactory(nullptr);
    }

    TestSupport::NodeHarness& Harness() { return *mHarness; }
    // The node's clock: alarms run only when the test advances it.
    TestSupport::ManualClock& Clock() { return *mClock; }
    TestDevicesManager& Manager() { return *mManager; }
    std::shared_ptr<const TervanDeviceState> State() { return mHarness->GetStateAs<TervanDeviceState>(); }

    // Waits, scan by scan, until the state satisfies `ready` (the test's watchdog bounds the wait).
    template <typename Predicate>
    std::shared_ptr<const TervanDeviceState> WaitForState(Predicate&& ready) {
        for (;;) {
            mHarness->WaitForQueuedActions();
            auto state = State();
            if (ready(*state)) {
                return state;
            }
            if (mManager != nullptr) {
                mManager.load()->WaitForScans(1);
            }
        }
    }

    // Waits until the device list holds exactly `ids`, in order.
    std::shared_ptr<const TervanDeviceState> WaitForDevices(const std::vector<UsbDeviceId>& ids) {
        return WaitForState([&](const TervanDeviceState& state) {
            std::vector<UsbDeviceId> listed;
            for (const auto& device : state.connectedDevices) {
                listed.push_back(device.deviceId);
            }
            return listed == ids;
        });
    }

    // Adds the simulated 4-channel model beside the defaults and waits until it is listed.
    std::shared_ptr<const TervanDeviceState> AddSimulated4() {
        mManager.load()->AddFakeVantixTamselDevice(DeviceId(kSimulated4, ::DeviceType::Vantix4));
        std::vector<UsbDeviceId> ids = kSimulatedDefaults;
        ids.push_back(kSimulated4);
        return WaitForDevices(ids);
    }

    // Builds scripted 4-channel models for every device plugged in from now on; each one made is kept.
    void UseScriptedModels() {
        mManager.load()->SetModelFactory([this](::DeviceType, std::shared_ptr<UsbDevice> usb, const auto&, bool) {
            auto model = std::make_shared<ScriptedTamsel>(std::move(usb));
            std::lock_guard lock(mModelsMutex);
            mModels.push_back(model);
            return std::shared_ptr<GenericDevice>(model);
        });
    }
    std::shared_ptr<ScriptedTamsel> Model(size_t index) {
        std::lock_guard lock(mModelsMutex);
        return mModels.at(index);
    }

    // The record kinds "out" carries.
    struct Output {
        std::vector<std::shared_ptr<const DisaggregatorSettingsData>> mSettings;
        std::vector<std::vector<uint8_t>> mBuffers;
        // The capture numbers of the ends of captures.
        std::vector<uint64_t> mCaptureEnds;
        // 'S' for a settings record, 'D' for data, 'E' for the end of a capture, in the order sent.
        std::string mOrder;
    };
    Output TakeOutput() {
        Output output;
        for (const auto& record : mHarness->TakeOutput("out", 0)) {
            if (auto settings = std::dynamic_pointer_cast<const DisaggregatorSettingsData>(record)) {
                output.mSettings.push_back(settings);
                output.mOrder += 'S';
            } else if (auto end = std::dynamic_pointer_cast<const Tervan::Graph::CaptureEndData>(record)) {
                output.mCaptureEnds.push_back(end->mCaptureNumber);
                output.mOrder += 'E';
            } else if (auto data = std::dynamic_pointer_cast<const VectorData<uint8_t>>(record)) {
                output.mBuffers.push_back(*data->mData);
                output.mOrder += 'D';
            } else {
                throw std::logic_error("unexpected record on out");
            }
        }
        return output;
    }

    std::atomic<int> mManagersMade{0};

private:
    std::shared_ptr<TestSupport::ManualClock> mClock;
    std::atomic<TestDevicesManager*> mManager{nullptr};
    std::unique_ptr<TestSupport::NodeHarness> mHarness;
    // Guards mModels; a leaf lock.
    std::mutex mModelsMutex;
    std::vector<std::shared_ptr<ScriptedTamsel>> mModels;
};

} // namespace UsbInterfaceNodeTesting
