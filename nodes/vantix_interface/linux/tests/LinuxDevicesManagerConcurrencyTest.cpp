#include "vantix_interface/linux/tests/LinuxDevicesManagerFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace {

using namespace LinuxUsbTesting;

// One manager's view: the devices announced and not yet gone.
class Ledger {
public:
    void Connected(DeviceId id) {
        std::lock_guard lock(mMutex);
        EXPECT_TRUE(mHeld.insert(id).second);
    }
    void Disconnected(DeviceId id) {
        std::lock_guard lock(mMutex);
        EXPECT_EQ(mHeld.erase(id), 1u);
    }
    size_t Held() {
        std::lock_guard lock(mMutex);
        return mHeld.size();
    }

private:
    std::mutex mMutex; // guards mHeld; a leaf lock
    std::set<DeviceId> mHeld;
};

std::unique_ptr<LinuxDevicesManager> StartManager(Ledger& ledger, std::atomic<U64>& nextId) {
    LinuxDevicesManager::ModelFactories factories;
    factories[DeviceType::Vantix] = [&nextId](std::shared_ptr<UsbDevice> usb,
                                              const DevicesManager::ConnectionProgressFunction&, bool) {
        return std::make_shared<StubModel>(std::move(usb), DeviceId(nextId.fetch_add(1), DeviceType::Vantix));
    };
    auto manager = std::make_unique<LinuxDevicesManager>(std::move(factories), std::chrono::milliseconds(1));
    manager->SetDeviceConnectedCallback(
        [&ledger](DeviceId id, std::shared_ptr<GenericDevice>) { ledger.Connected(id); });
    manager->SetDeviceDisconnectedCallback([&ledger](DeviceId id) { ledger.Disconnected(id); });
    manager->SetConnectionProgressCallback([](bool, double) {});
    manager->Start();
    return manager;
}

using LinuxDevicesManagerConcurrencyTest = LinuxDevicesManagerFixture;

// Two managers rescan one bus while instruments come and go and simulated devices are added and removed beside the
// scans: the records one manager's rescan frees are never read by the other, and each manager's announcements pair up.
TEST_F(LinuxDevicesManagerConcurrencyTest, TwoManagersScanOneBusWhileDevicesComeAndGo) {
    Ledger first;
    Ledger second;
    std::atomic<U64> firstIds{1};
    std::atomic<U64> secondIds{1};
    auto firstManager = StartManager(first, firstIds);
    auto secondManager = StartManager(second, secondIds);

    constexpr int kRounds = 24;
    constexpr int kPresent = 3;
    std::barrier start(2);
    std::thread simulated([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            const DeviceId id(1000001 + static_cast<U64>(round), DeviceType::Vantix);
            firstManager->AddFakeVantixDevice(id);
            firstManager->RemoveFakeDataDevice(id);
        }
    });
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
        Plug(static_cast<U8>(2 + round), DeviceType::Vantix);
        if (round >= kPresent) {
            Unplug(static_cast<U8>(2 + round - kPresent));
        }
        firstManager->WaitForScans(1);
    }
    simulated.join();
    for (int round = kRounds - kPresent; round < kRounds; ++round) {
        Unplug(static_cast<U8>(2 + round));
    }
    firstManager->WaitForScans(2);
    secondManager->WaitForScans(2);

    EXPECT_EQ(first.Held(), 0u);
    EXPECT_EQ(second.Held(), 0u);
    EXPECT_EQ(firstManager->GetDeviceCount(), 0u);
    EXPECT_EQ(secondManager->GetDeviceCount(), 0u);
    // Both managers saw instruments come; which of them won a device's firmware exchange is left to chance.
    EXPECT_GT(firstIds.load() + secondIds.load(), 2u);
}

} // namespace
