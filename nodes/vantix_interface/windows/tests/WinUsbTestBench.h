#pragma once

// Test bench of the Windows transport: an emulated instrument (the device layer's emulated firmware) behind a device
// interface of the stand-in Win32 system, in a small device tree under a host controller.

#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/testing/EmulatedBoardsAccepted.h"
#include "vantix_interface/testing/FakeUsbDevice.h"
#include "vantix_interface/usb/FirmwareImages.h"
#include "vantix_interface/windows/WindowsUsbDevice.h"
#include "vantix_interface/windows/standin/FakeWin32.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace WinUsbTestBench {

// The emulated firmware with its bus side reachable, for the instrument below.
class EmulatedFirmware : public FakeUsbDevice {
public:
    using FakeUsbDevice::BulkTransferIn;
    using FakeUsbDevice::BulkTransferOut;
    using FakeUsbDevice::FakeUsbDevice;
};

// What the instrument does with overlapped read number `index` of its stream pipe: a result completes it, none keeps
// it pending until it is aborted.
using StreamSource = std::function<std::optional<FakeWin32::TransferResult>(uint64_t index, UCHAR* buffer, ULONG size)>;

// Fills every transfer with the low byte of its index.
inline std::optional<FakeWin32::TransferResult> CountingSource(uint64_t index, UCHAR* buffer, ULONG size) {
    std::memset(buffer, static_cast<int>(index & 0xFF), size);
    return FakeWin32::TransferResult::Moved(size);
}

// The emulated firmware as a stand-in instrument: bulk commands and replies and the vendor requests go to the
// firmware; overlapped reads come from the stream source.
class EmulatedInstrument : public FakeWin32::Instrument {
public:
    explicit EmulatedInstrument(DeviceType type) : mFirmware(std::make_shared<EmulatedFirmware>(type)) {}

    EmulatedFirmware& Firmware() { return *mFirmware; }

    void SetStreamSource(StreamSource source) {
        std::lock_guard lock(mMutex);
        mStreamSource = std::move(source);
        mStreamIndex = 0;
    }

    FakeWin32::TransferResult BulkOut(UCHAR pipe, const UCHAR* data, ULONG length) override {
        return Result(mFirmware->BulkTransferOut(UsbEndpoint(pipe, 512), data, length));
    }

    FakeWin32::TransferResult BulkIn(UCHAR pipe, UCHAR* buffer, ULONG length) override {
        return Result(mFirmware->BulkTransferIn(UsbEndpoint(pipe, 512), buffer, length));
    }

    FakeWin32::TransferResult Control(const WINUSB_SETUP_PACKET& setup, UCHAR* buffer, ULONG length) override {
        try {
            if (setup.RequestType == 0xC0) {
                const std::vector<U8> answer = mFirmware->ControlRequestIn(
                    setup.Length, setup.Request, static_cast<U8>(setup.Value), static_cast<U8>(setup.Index));
                const ULONG moved = std::min<ULONG>(length, static_cast<ULONG>(answer.size()));
                std::memcpy(buffer, answer.data(), moved);
                return FakeWin32::TransferResult::Moved(moved);
            }
            if (setup.Request == 0xA0) {
                mFirmware->DownloadFx2Data(setup.Value | (U32{setup.Index} << 16), buffer, length);
            } else {
                mFirmware->ControlRequestOut(std::vector<U8>(buffer, buffer + length), setup.Request,
                                             static_cast<U8>(setup.Value), static_cast<U8>(setup.Index));
            }
            return FakeWin32::TransferResult::Moved(length);
        } catch (const RecoverableException&) {
            return FakeWin32::TransferResult::Failed(ERROR_GEN_FAILURE);
        }
    }

    std::optional<FakeWin32::TransferResult> StreamIn(UCHAR, UCHAR* buffer, ULONG length) override {
        std::lock_guard lock(mMutex);
        const uint64_t index = mStreamIndex++;
        return mStreamSource ? mStreamSource(index, buffer, length) : CountingSource(index, buffer, length);
    }

private:
    // The emulated bus fails a transfer with a negative count; WinUSB reports it as a timeout.
    static FakeWin32::TransferResult Result(int count) {
        return count < 0 ? FakeWin32::TransferResult::Failed(ERROR_SEM_TIMEOUT)
                         : FakeWin32::TransferResult::Moved(static_cast<ULONG>(count));
    }

    std::shared_ptr<EmulatedFirmware> mFirmware;
    std::mutex mMutex; // guards the stream source and its index; taken on the stand-in's host thread
    StreamSource mStreamSource;
    uint64_t mStreamIndex = 0;
};

// A WindowsUsbDevice with the waits of a firmware download skipped and stream buffer allocation failing on request.
class TestWindowsUsbDevice : public WindowsUsbDevice {
public:
    TestWindowsUsbDevice(const std::string& path, DeviceType type)
        : WindowsUsbDevice(Lines(type).mLines, Lines(type).mCount, path, type), mPath(path) {
        // Shared with the allocator, which the read thread may still call while this object is being destroyed.
        SetStreamMemoryAllocator([allocations = mAllocations](size_t size) -> void* {
            return allocations->mCount.fetch_add(1) >= allocations->mFailFrom.load() ? nullptr : std::malloc(size);
        });
    }

    // Allocation number `n` (counted from 0 over the device's life) and every later one fail.
    void FailAllocationsFrom(uint64_t n) { mAllocations->mFailFrom.store(n); }
    unsigned ReEnumerationWaits() const { return mReEnumerationWaits.load(); }
    U32 HostSeedForTest() const { return GetSeedForTesting(); }
    const std::string& Path() const { return mPath; }
    // As a StartStream does, for the devices manager's false-disconnect test.
    void MarkStreamStarted() { mStreamStarted.store(true); }

protected:
    void WaitForReEnumeration() override { ++mReEnumerationWaits; }

private:
    struct Allocations {
        std::atomic<uint64_t> mCount{0};
        std::atomic<uint64_t> mFailFrom{UINT64_MAX};
    };

    static FirmwareLines Lines(DeviceType type) {
        FirmwareLines lines;
        if (type != DeviceType::VantixStart && type != DeviceType::Unknown) {
            GetHexFileLines(type, &lines.mLines, &lines.mCount);
        }
        return lines;
    }

    const std::string mPath;
    std::shared_ptr<Allocations> mAllocations = std::make_shared<Allocations>();
    std::atomic<unsigned> mReEnumerationWaits{0};
};

inline const GUID kTestInterface = FakeWin32::MakeGuid(0x21459242, 0x8155, 0x11DD, 0xBC5951D755D89593ull);
inline const std::string kControllerDescription = "Intel(R) USB 3.0 eXtensible Host Controller";

// One device in the stand-in system: its interface path, its instrument and the pipes of its firmware.
struct BenchDevice {
    std::string mPath;
    std::shared_ptr<EmulatedInstrument> mInstrument;
};

struct BenchOptions {
    std::string mInstance = "5&2f8e7c5&0&3";
    GUID mInterface = kTestInterface;
    std::string mControllerDescription = kControllerDescription;
    std::vector<FakeWin32::PipeSpec> mPipes; // empty: the bulk pipes of the firmware's endpoints
    ULONG mMaxTransferSize = 0x100000;
    bool mFirmwareInRam = true;
};

// The interface path of the device with this instance part.
inline std::string DevicePath(const std::string& instance) {
    std::string lowerInstance = instance;
    for (char& c : lowerInstance) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "\\\\?\\usb#vid_21a9&pid_1001#" + lowerInstance + "#{guid-of-the-test}";
}

// Adds a controller, a root hub and the device below them, and the device's interface.
inline BenchDevice AddDevice(DeviceType type, const BenchOptions& options = {}) {
    // Parents of their own per device, whose ids do not contain the device's instance part.
    static std::atomic<unsigned> parents{0};
    const std::string parent = std::to_string(parents.fetch_add(1));
    const std::string controller = "PCI\\VEN_8086&DEV_1E31\\3&11583659&0&A" + parent;
    const std::string hub = "USB\\ROOT_HUB30\\4&1A2B3C&0&" + parent;
    const std::string node = "USB\\VID_21A9&PID_1001\\" + options.mInstance;
    FakeWin32::AddDeviceNode(controller, options.mControllerDescription, "");
    FakeWin32::AddDeviceNode(hub, "USB Root Hub (USB 3.0)", controller);
    FakeWin32::AddDeviceNode(node, "Vantix", hub);

    BenchDevice device;
    device.mInstrument = std::make_shared<EmulatedInstrument>(type);
    if (options.mFirmwareInRam) {
        device.mInstrument->Firmware().LoadFirmwareIntoRam();
    }
    device.mPath = DevicePath(options.mInstance);

    FakeWin32::DeviceInterfaceSpec spec;
    spec.mInterfaceGuid = options.mInterface;
    spec.mPath = device.mPath;
    spec.mInstanceId = node;
    spec.mInstrument = device.mInstrument;
    spec.mPipes = options.mPipes;
    if (spec.mPipes.empty()) {
        const U16 packetSize = IsFx3DeviceType(type) ? 1024 : 512;
        for (const UsbEndpoint& endpoint : FakeUsbDevice::DefaultEndpoints(type, packetSize)) {
            spec.mPipes.push_back({endpoint.GetAddress(), UsbdPipeTypeBulk, packetSize, options.mMaxTransferSize});
        }
    }
    FakeWin32::AddDeviceInterface(std::move(spec));
    return device;
}

} // namespace WinUsbTestBench
