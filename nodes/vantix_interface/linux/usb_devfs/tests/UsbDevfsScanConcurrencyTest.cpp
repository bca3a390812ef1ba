// Several threads scanning one device tree, as several capture interface nodes do, each holding the layer lock through
// its scan and its walk of the records, while devices come and go and other threads report errors.

#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/UsbDescriptorBytes.h"

#include "support/TempDirectory.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace UsbDevfsTesting;
namespace fs = std::filesystem;

// Scans made by each scanner thread, enough for them to meet the device both present and absent.
constexpr int kScans = 40;

// Writes a device with one default endpoint, creating the bus directory if needed. The scanners
// check the product number to recognise a sound record.
void WriteDevice(const fs::path& path, uint16_t product) {
    FakeDevice device;
    device.product = product;
    FakeConfiguration configuration;
    FakeInterface interface;
    interface.endpoints = {FakeEndpoint{}};
    configuration.interfaces = {interface};
    device.configurations = {configuration};
    const std::vector<uint8_t> bytes = DeviceFileBytes(device);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(UsbDevfsScanConcurrencyTest, ScansOfSeveralThreadsShareTheRecordsUnderTheLayerLock) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(120), "concurrent scans");
    TestSupport::TempDirectory tree;
    ScriptedUsbBackend backend;
    for (const char* bus : {"001", "002"}) {
        for (const char* file : {"001", "004", "005"}) {
            WriteDevice(tree / bus / file, 0x1000);
            backend.AddDevice(bus, file);
        }
    }
    // Known to the backend from the start but without a file, so the plugger thread only has to
    // touch the tree.
    backend.AddDevice("001", "009");
    ::setenv("USB_DEVFS_PATH", tree.Path().c_str(), 1);
    UsbDevfsState::Reset();

    // Four parties: two scanners, the plugger and the main thread, which runs the error loop
    // itself. A different number of threads needs a different count, or the latch blocks for good.
    std::latch start(4);
    std::atomic<bool> scanning{true};
    // Ends the test in a chain: when both scanners have finished, the plugger stops and clears
    // scanning, which in turn ends the error loop.
    std::atomic<int> scansDone{0};
    std::vector<std::string> problems;
    std::mutex problemsMutex; // guards problems; a leaf lock
    auto report = [&](const std::string& problem) {
        std::lock_guard lock(problemsMutex);
        problems.push_back(problem);
    };

    auto scanner = [&] {
        start.arrive_and_wait();
        for (int scan = 0; scan < kScans; ++scan) {
            // Held for one whole round, including the walk below, because another thread's scan
            // may drop records this one is still following. It is released between rounds so that
            // the scanners alternate.
            std::lock_guard lock(UsbDevfsState::Mutex());
            usb_os_init();
            if (usb_find_busses() < 0 || usb_find_devices() < 0) {
                report("scan failed: " + std::string(usb_strerror()));
                continue;
            }
            int devices = 0;
            for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
                for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
                    ++devices;
                    if (dev->config == nullptr || dev->descriptor.idProduct != 0x1000 || dev->bus != bus) {
                        report(std::string("bad record ") + dev->filename);
                    }
                }
            }
            // Two busses with three files each make 6; device 009 makes 7 while it is plugged in.
            if (devices != 6 && devices != 7) {
                report("devices: " + std::to_string(devices));
            }
        }
        scansDone.fetch_add(1);
    };
    // A device that comes and goes while the others scan.
    auto plugger = [&] {
        start.arrive_and_wait();
        for (bool present = true; scansDone.load() < 2; present = !present) {
            if (present) {
                // Whole or not at all: a scan never reads a file half written.
                WriteDevice(tree / "staging", 0x1000);
                // A rename within one file system is atomic. The staging name does not end in a
                // digit, so the bus scan passes over it.
                fs::rename(tree / "staging", tree / "001" / "009");
            } else {
                fs::remove(tree / "001" / "009");
            }
            std::this_thread::yield();
        }
        scanning = false;
    };
    auto errors = [&] {
        start.arrive_and_wait();
        for (int error = 0; scanning.load(); ++error) {
            // Runs without the layer lock, at the same time as the scans. The text read back may
            // stem from another call, so only an empty one counts as a problem.
            UsbDevfsState::SetErrorText("transfer %d failed", error);
            const std::string text = usb_strerror();
            if (text.empty()) {
                report("empty error text");
            }
        }
    };

    std::thread first(scanner);
    std::thread second(scanner);
    std::thread third(plugger);
    errors();
    first.join();
    second.join();
    third.join();

    // Checked after the joins, when no thread can add to the list, so the lock is not needed.
    EXPECT_EQ(problems, std::vector<std::string>{});
    UsbDevfsState::Reset();
    ::unsetenv("USB_DEVFS_PATH");
}

} // namespace
