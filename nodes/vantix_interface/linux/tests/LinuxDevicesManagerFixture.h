#pragma once

#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/linux/LinuxDevicesManager.h"
#include "vantix_interface/linux/testing/EmulatedUsbInstrument.h"
#include "vantix_interface/linux/testing/FakeUsbDeviceTree.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/models/VantixAnalyzerDevice.h"
#include "vantix_interface/settings/DeviceSettings.h"
#include "vantix_interface/testing/EmulatedBoardsAccepted.h"

#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace LinuxUsbTesting {

// A capture model that does nothing but hold its USB device and report an id.
class StubModel final : public VantixAnalyzerDevice {
public:
    StubModel(std::shared_ptr<UsbDevice> usb, DeviceId id) : VantixAnalyzerDevice(std::move(usb)), mId(id) {}

    DeviceId GetDeviceId() override { return mId; }
    U32 GetInterfaceSpeed() override { return 1; }
    U32 GetLedType() override { return 0; }
    DeviceSettings GetDeviceSettings() override { return DeviceSettings(mId.GetType(), mId, false); }
    void StartSampling(DeviceSettings&) override {}
    void Stop() override {}
    void JoinStreamThreads() override {}

private:
    const DeviceId mId;
};

// The stub id of a type, unless a test sets one for all.
inline U64 StubIdOf(DeviceType type) {
    return 100 + static_cast<U64>(type);
}

// What the manager reported.
struct Recorded {
    std::vector<std::pair<DeviceId, std::shared_ptr<GenericDevice>>> mConnected;
    std::vector<DeviceId> mDisconnected;
    std::vector<std::string> mMessages;
    std::vector<std::pair<bool, double>> mProgress;
    int mInitialScans = 0;
    // How many scans had ended when the initial scan was reported (0: the first scan reported it).
    U64 mInitialScanAtScan = 0;
};

// One stub model build.
struct StubBuild {
    DeviceType mType;
    bool mOverrideUsb2;
    bool mHadProgress;
};

// A Linux devices manager over a fake device tree of emulated instruments, with stub models (by default) that a test
// can make fail, and every report recorded.
class LinuxDevicesManagerFixture : public ::testing::Test {
protected:
    using Fault = std::function<void(UsbDevfsTesting::ScriptedUsbDevice&)>;

    ~LinuxDevicesManagerFixture() override { Stop(); }

    // Creates and starts a manager with the stub models of all six types, or with `factories`.
    void Start(bool overrideUsb2 = false,
               std::optional<LinuxDevicesManager::ModelFactories> factories = std::nullopt,
               std::chrono::milliseconds period = std::chrono::milliseconds(2)) {
        if (!factories) {
            factories.emplace();
            for (DeviceType type : {DeviceType::Vantix, DeviceType::Vantix16, DeviceType::Vantix4, DeviceType::Vantix8,
                                    DeviceType::VantixPro8, DeviceType::VantixPro16}) {
                (*factories)[type] = [this, type](std::shared_ptr<UsbDevice> usb,
                                                  const DevicesManager::ConnectionProgressFunction& progress,
                                                  bool overrideUsb2Limit) {
                    return BuildStub(type, std::move(usb), progress, overrideUsb2Limit);
                };
            }
        }
        mManager = std::make_unique<LinuxDevicesManager>(std::move(*factories), period);
        LinuxDevicesManager* manager = mManager.get();
        mManager->SetInitialScanCompleteCallback([this, manager] {
            const U64 scans = manager->GetScanCount();
            std::lock_guard lock(mMutex);
            ++mEvents.mInitialScans;
            mEvents.mInitialScanAtScan = scans;
        });
        mManager->SetDeviceConnectedCallback([this](DeviceId id, std::shared_ptr<GenericDevice> model) {
            std::lock_guard lock(mMutex);
            mEvents.mConnected.emplace_back(id, std::move(model));
            if (mThrowFromConnected) {
                throw std::runtime_error("connected failed");
            }
        });
        mManager->SetDeviceDisconnectedCallback([this](DeviceId id) {
            std::lock_guard lock(mMutex);
            mEvents.mDisconnected.push_back(id);
            if (mThrowFromDisconnected) {
                throw std::runtime_error("disconnected failed");
            }
        });
        mManager->SetConnectionProgressCallback([this](bool done, double fraction) {
            std::lock_guard lock(mMutex);
            // Firmware download progress is not what these tests look at.
            if (done) {
                mEvents.mProgress.emplace_back(done, fraction);
            }
        });
        mManager->SetDeviceMessageCallback(
            [this](const std::string& text) {
                std::lock_guard lock(mMutex);
                mEvents.mMessages.push_back(text);
                if (mThrowFromMessage) {
                    throw std::runtime_error("message failed");
                }
            },
            this);
        mManager->SetOverrideUsb2PowerLimit(overrideUsb2);
        mManager->Start();
    }

    void Stop() {
        mManager.reset();
        DevicesManager::ClearProcessWideCallbacksOwnedBy(this);
    }

    // An instrument of `type` on bus 1 under `devnum`, with its firmware running; `fault` scripts its device before
    // any scan sees it.
    void Plug(U8 devnum, DeviceType type, const Fault& fault = {}) {
        std::lock_guard layerLock(UsbDevfsState::Mutex());
        AddInstrument(devnum, type, mTree.Plug(1, devnum, InstrumentDescriptors(type, /*firmwareRunning=*/true)));
        if (fault) {
            fault(Scripted(devnum));
        }
    }

    // An instrument of `type` under `devnum` that needs its firmware (no endpoints, empty RAM, so that Init downloads
    // it); when the downloaded program starts it re-enumerates under `newDevnum` with the firmware running, as a
    // controller does, before the download's caller returns.
    void PlugNeedingFirmware(U8 devnum, U8 newDevnum, DeviceType type) {
        std::lock_guard layerLock(UsbDevfsState::Mutex());
        EmulatedUsbInstrument& blank =
            AddInstrument(devnum, type, mTree.Plug(1, devnum, InstrumentDescriptors(type, /*firmwareRunning=*/false)));
        blank.Firmware().WithState([](FakeDeviceState& state) { state.mRam.clear(); });
        FakeUsbDeviceTree::ReEnumeration reEnumeration =
            mTree.PlugReEnumerated(1, devnum, newDevnum, InstrumentDescriptors(type, /*firmwareRunning=*/true));
        AddInstrument(newDevnum, type, reEnumeration.mComesBackAs);
        blank.OnProgramStart(std::move(reEnumeration.mRun));
    }

    // A device this system does not drive.
    void PlugOther(U8 devnum, U16 vendor, U16 product) {
        mScripted[devnum] = &mTree.Plug(1, devnum, CaptureDeviceDescriptors(vendor, product, {}));
    }

    void Unplug(U8 devnum) { mTree.Unplug(1, devnum); }

    EmulatedUsbInstrument& Instrument(U8 devnum) { return *mInstruments.at(devnum); }
    UsbDevfsTesting::ScriptedUsbDevice& Scripted(U8 devnum) { return *mScripted.at(devnum); }

    // The id the instrument keeps in its EEPROM, as the models read it.
    U64 EepromIdOf(U8 devnum) {
        return Instrument(devnum).Firmware().WithState([](FakeDeviceState& state) {
            U64 id = 0;
            for (int i = 7; i >= 0; --i) {
                id = (id << 8) | state.mEeprom[8 + static_cast<size_t>(i)];
            }
            return id;
        });
    }

    Recorded Events() {
        std::lock_guard lock(mMutex);
        return mEvents;
    }

    void ResetEvents() {
        std::lock_guard lock(mMutex);
        mEvents = {};
        mBuilds.clear();
    }

    // Drops the references to the announced models that the record holds.
    void ClearConnectedReferences() {
        std::lock_guard lock(mMutex);
        for (auto& connected : mEvents.mConnected) {
            connected.second.reset();
        }
    }

    std::vector<StubBuild> Builds() {
        std::lock_guard lock(mMutex);
        return mBuilds;
    }

    // The next `count` stub builds throw: RecoverableException, or another exception. `onFailure` runs before each
    // throw, on the polling thread.
    void FailBuilds(int count, bool recoverable, std::function<void()> onFailure = {}) {
        std::lock_guard lock(mMutex);
        mFailingBuilds = count;
        mFailRecoverably = recoverable;
        mOnFailedBuild = std::move(onFailure);
    }

    // The emulated firmware keeps its side of the rolling seed across opens. A device opened again without having
    // restarted would fail the next firmware check; this puts the seed back as a restarted device has it.
    std::function<void()> RestartsWithItsSeed(U8 devnum) {
        FakeUsbDevice& firmware = Instrument(devnum).Firmware();
        const U32 seed = firmware.WithState([](FakeDeviceState& state) { return state.mSeed; });
        return [&firmware, seed] { firmware.WithState([seed](FakeDeviceState& state) { state.mSeed = seed; }); };
    }

    void SetStubId(U64 id) {
        std::lock_guard lock(mMutex);
        mStubId = id;
    }

    void ThrowFromConnected(bool doThrow) {
        std::lock_guard lock(mMutex);
        mThrowFromConnected = doThrow;
    }

    void ThrowFromDisconnected(bool doThrow) {
        std::lock_guard lock(mMutex);
        mThrowFromDisconnected = doThrow;
    }

    void ThrowFromMessage(bool doThrow) {
        std::lock_guard lock(mMutex);
        mThrowFromMessage = doThrow;
    }

    // Waits scan by scan until `condition` holds.
    void WaitUntil(const std::function<bool()>& condition, LinuxDevicesManager* manager = nullptr) {
        LinuxDevicesManager& scanning = manager != nullptr ? *manager : *mManager;
        while (!condition()) {
            scanning.WaitForScans(1);
        }
    }

    TestSupport::Watchdog mWatchdog{std::chrono::seconds(120)};
    // The emulated boards speak the placeholder device data.
    EmulatedBoardsAccepted mEmulatedBoards;
    TestSupport::LockedStdoutCapture mCapture;
    FakeUsbDeviceTree mTree;
    std::map<U8, std::unique_ptr<EmulatedUsbInstrument>> mInstruments;
    std::map<U8, UsbDevfsTesting::ScriptedUsbDevice*> mScripted;

private:
    static UsbDevfsTesting::FakeDevice InstrumentDescriptors(DeviceType type, bool firmwareRunning) {
        U16 vendor = 0;
        U16 product = 0;
        DevicesManager::GetVidPidForDevice(type, vendor, product);
        return CaptureDeviceDescriptors(
            vendor, product,
            firmwareRunning ? FakeUsbDevice::DefaultEndpoints(type, IsFx3DeviceType(type) ? 1024 : 512)
                            : std::vector<UsbEndpoint>{});
    }

    EmulatedUsbInstrument& AddInstrument(U8 devnum, DeviceType type, UsbDevfsTesting::ScriptedUsbDevice& scripted) {
        mInstruments[devnum] = std::make_unique<EmulatedUsbInstrument>(scripted, type);
        mScripted[devnum] = &scripted;
        return *mInstruments[devnum];
    }

    std::shared_ptr<GenericDevice> BuildStub(DeviceType type,
                                             std::shared_ptr<UsbDevice> usb,
                                             const DevicesManager::ConnectionProgressFunction& progress,
                                             bool overrideUsb2) {
        std::lock_guard lock(mMutex);
        if (mFailingBuilds > 0) {
            --mFailingBuilds;
            if (mOnFailedBuild) {
                mOnFailedBuild();
            }
            if (mFailRecoverably) {
                throw RecoverableException("stub model failed");
            }
            throw std::runtime_error("stub model failed");
        }
        mBuilds.push_back({type, overrideUsb2, static_cast<bool>(progress)});
        // Every stub reports the professional 8-channel type, to tell whose type the manager keeps.
        return std::make_shared<StubModel>(std::move(usb),
                                           DeviceId(mStubId.value_or(StubIdOf(type)), DeviceType::VantixPro8));
    }

    std::mutex mMutex; // guards everything below; a leaf lock
    Recorded mEvents;
    std::vector<StubBuild> mBuilds;
    int mFailingBuilds = 0;
    bool mFailRecoverably = true;
    std::function<void()> mOnFailedBuild;
    std::optional<U64> mStubId;
    bool mThrowFromConnected = false;
    bool mThrowFromDisconnected = false;
    bool mThrowFromMessage = false;

protected:
    // Last, so that it goes first: its thread uses everything above.
    std::unique_ptr<LinuxDevicesManager> mManager;
};

} // namespace LinuxUsbTesting
