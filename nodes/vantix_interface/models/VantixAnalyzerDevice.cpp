/*
 * Holds what the capture models share: identity, callbacks, transfer sizing, EEPROM reading,
 * endpoint lookup and the interrupt flag that ends worker threads. A model files its endpoints,
 * sends commands through them and passes finished transfers to ForwardStreamBuffer, which hands
 * them to the data callback or turns an error code into a report. A simulated device has no USB
 * device, so the sizing, connection and responsiveness methods answer without one. Interrupt,
 * CheckInterrupted and InterruptibleSleepUntil share one flag under one mutex, and it stays set
 * until ClearStopFlags resets it.
 */
#include "vantix_interface/models/VantixAnalyzerDevice.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/common/RecoverableMemoryException.h"
#include "vantix_interface/usb/DeviceResponsiveness.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr U8 kCommandOutAddress = 0x01;
constexpr U8 kCommandInAddress = 0x81;
constexpr U8 kDataInAddress = 0x82;
constexpr U8 kWriteOutAddress = 0x06;

constexpr U32 kSuperSpeed = 2;
constexpr U32 kSuperSpeedGranule = 16'384;
constexpr U32 kGranule = 4'096;
// A whole number of both granules, 100 of 16 KiB or 400 of 4 KiB, so the default cap needs no
// rounding.
constexpr U32 kTransferSizeCap = 1'638'400;
// Bits per second over 240: the bytes of 1/30 s of stream.
constexpr U64 kIdealTransferDivisor = 240;

constexpr U32 kEepromBlock = 16;

} // namespace

VantixAnalyzerDevice::VantixAnalyzerDevice(std::shared_ptr<UsbDevice> usbDevice)
    : mUsbDevice(std::move(usbDevice)), mFakeDevice(false), mDeviceId(0, DeviceType::Unknown) {}

VantixAnalyzerDevice::VantixAnalyzerDevice(DeviceId fakeDeviceId) : mFakeDevice(true), mDeviceId(fakeDeviceId) {}

VantixAnalyzerDevice::~VantixAnalyzerDevice() {
    // Destroying a joinable std::thread calls std::terminate, so this check reports the cause
    // before the member goes.
    if (mFakeThread.joinable()) {
        TERVAN_ASSERT_FAIL("the simulated-data thread must be joined before the device base is destroyed");
    }
}

DeviceId VantixAnalyzerDevice::GetDeviceId() {
    return mDeviceId;
}

void VantixAnalyzerDevice::SetRgbLed(U8, U8, U8) {}

void VantixAnalyzerDevice::SetDataCallback(const DataCallback& callback) {
    mDataCallback = callback;
}

void VantixAnalyzerDevice::SetErrorCallback(const ErrorCallback& callback) {
    mErrorCallback = callback;
}

void VantixAnalyzerDevice::ClearFakeDataGenerators() {
    mFakeDataGenerators.clear();
}

// Generators add up until they are cleared, and their order counts: in the two-FPGA simulation a
// later generator's description of a channel replaces an earlier one's.
void VantixAnalyzerDevice::AddFakeDataGenerator(const FakeDataGenerator& generator) {
    mFakeDataGenerators.push_back(generator);
}

// A request at or below the cap comes back unchanged, not rounded; only the cap is cut to whole
// granules.
U32 VantixAnalyzerDevice::AdjustTransferSize(U32 requested) {
    if (mFakeDevice) {
        return requested;
    }
    const U32 limit = gMaxTransferSizeLimit.load();
    const U32 granule = GetInterfaceSpeed() == kSuperSpeed ? kSuperSpeedGranule : kGranule;
    U32 cap = kTransferSizeCap;
    // A transport with a limit of its own (WinUSB's per-pipe maximum) takes nothing above it.
    if (const U32 transportLimit = mUsbDevice ? mUsbDevice->GetMaxTransferSize() : 0; transportLimit != 0) {
        // The smaller limit counts, and a process-wide limit of 0 means none. kTransferSizeCap
        // plays no part once the transport has its own limit.
        cap = limit != 0 && limit < transportLimit ? limit : transportLimit;
        cap = std::max(cap / granule * granule, granule);
    } else if (limit >= 1 && limit < kTransferSizeCap) {
        // Rounded down to whole granules: a limit of 1,000,000 gives 999,424 bytes. A limit under
        // one granule would round to 0, so it is raised to one granule.
        cap = std::max(limit / granule * granule, granule);
    }
    if (requested <= cap) {
        return requested;
    }
    TERVAN_LOG("ideal transfer size " + std::to_string(requested) + " bytes exceeds limit " + std::to_string(cap) +
               ", capping transfer size.");
    return cap;
}

bool VantixAnalyzerDevice::IsDeviceStillConnected(bool* logFalseDisconnect) {
    if (!mUsbDevice) {
        return false;
    }
    // True when a stream was started since the last such answer and the device is still there. The
    // mark is cleared only in that case, so one stream start is reported once, and a lost device
    // leaves the mark standing.
    const bool streamedSinceLastAnswer = mUsbDevice->WasStreamStarted() && mUsbDevice->IsDeviceStillConnected();
    if (streamedSinceLastAnswer) {
        mUsbDevice->ClearStreamStarted();
    }
    if (logFalseDisconnect != nullptr) {
        *logFalseDisconnect = streamedSinceLastAnswer;
    }
    return mUsbDevice->IsDeviceStillConnected();
}

// Rounds up to whole granules: 24 MHz of 8 channels is 192,000,000 bits per second, so 800,000
// bytes, which become 802,816. The cap is applied last.
U32 VantixAnalyzerDevice::ComputeIdealTransferSize(U64 bitRate) {
    const U64 granule = GetInterfaceSpeed() == kSuperSpeed ? kSuperSpeedGranule : kGranule;
    const U64 bytes = bitRate / kIdealTransferDivisor;
    const U64 rounded = (bytes + granule - 1) / granule * granule;
    // Whatever does not fit 32 bits is above every cap anyway.
    const U64 largest = std::numeric_limits<U32>::max() / granule * granule;
    // The clamp comes before the cast, which would otherwise drop the high bits and turn a huge
    // size into a small one.
    return AdjustTransferSize(static_cast<U32>(std::min(rounded, largest)));
}

bool VantixAnalyzerDevice::IsDeviceResponsive(UsbDevice* device) {
    return ::IsDeviceResponsive(device);
}

bool VantixAnalyzerDevice::IsDeviceResponsive() {
    if (!mUsbDevice) {
        return false;
    }
    // The test signals failure by throwing. Only RecoverableException becomes false here; other
    // exceptions reach the caller.
    try {
        return ::IsDeviceResponsive(mUsbDevice.get());
    } catch (const RecoverableException&) {
        return false;
    }
}

bool VantixAnalyzerDevice::ProbeDevice(UsbDevice* device, UsbEndpoint out, UsbEndpoint in) {
    return ::ProbeDevice(device, out, in);
}

void VantixAnalyzerDevice::ClearStopFlags() {
    std::lock_guard lock(mInterruptMutex);
    mInterrupted = false;
    mStopFakeThread = false;
}

void VantixAnalyzerDevice::Interrupt() {
    {
        // Setting the flag under the mutex keeps a sleeper from missing the wake-up between its
        // check of the flag and its wait.
        std::lock_guard lock(mInterruptMutex);
        mInterrupted = true;
    }
    mInterruptCondition.notify_all();
}

void VantixAnalyzerDevice::CheckInterrupted() {
    std::lock_guard lock(mInterruptMutex);
    if (mInterrupted) {
        throw ThreadInterrupted();
    }
}

void VantixAnalyzerDevice::InterruptibleSleepUntil(const std::chrono::system_clock::time_point& deadline) {
    std::unique_lock lock(mInterruptMutex);
    // The loop absorbs spurious wake-ups. The flag is tested before the deadline, so an
    // interrupted thread throws even when its deadline has already passed.
    while (true) {
        if (mInterrupted) {
            throw ThreadInterrupted();
        }
        if (std::chrono::system_clock::now() >= deadline) {
            return;
        }
        mInterruptCondition.wait_until(lock, deadline);
    }
}

// Stream buffers from here are released with free(), so an override must return memory that free()
// accepts.
void* VantixAnalyzerDevice::AllocateMemory(size_t size) {
    return std::malloc(size);
}

U8* VantixAnalyzerDevice::AllocateBuffer(U32 size) {
    // malloc(0) may answer null; a zero-size buffer is still a buffer.
    void* memory = AllocateMemory(std::max<size_t>(size, 1));
    if (memory == nullptr) {
        throw RecoverableMemoryException();
    }
    return static_cast<U8*>(memory);
}

// Takes the first 16 bytes as a reference and looks for the next block equal to them, which is
// where addressing has wrapped to the start. Needs mFx2Features, and a command length that is a
// nonzero multiple of 16, since only whole blocks are compared.
U32 VantixAnalyzerDevice::DetectEepromSize() {
    const U32 chunk = static_cast<U32>(mFx2Features->GetMaxCommandLength());
    const U32 limit = static_cast<U32>(mFx2Features->GetEepromSize());
    std::array<U8, kEepromBlock> reference{};
    mFx2Features->ReadEeprom(0, reference.data(), kEepromBlock);

    std::vector<U8> buffer(chunk);
    U32 address = 0;
    for (; address < limit; address += chunk) {
        mFx2Features->ReadEeprom(static_cast<U16>(address), buffer.data(), static_cast<U16>(chunk));
        // Block 0 of the first chunk is the reference itself and would match at once, giving a
        // size of 0.
        for (U32 block = address == 0 ? 1 : 0; block < chunk / kEepromBlock; ++block) {
            if (std::memcmp(buffer.data() + block * kEepromBlock, reference.data(), kEepromBlock) == 0) {
                return address + block * kEepromBlock;
            }
        }
    }
    // No repeat was found: the size is the limit, rounded up to a whole number of chunks.
    return address;
}

std::vector<U8> VantixAnalyzerDevice::DumpEeprom() {
    if (!mFx2Features) {
        return {};
    }
    const U32 size = DetectEepromSize();
    const U32 piece = static_cast<U32>(mFx2Features->GetMaxCommandLength());
    std::vector<U8> contents(size);
    for (U32 address = 0; address < size; address += piece) {
        // The size may end inside a piece, as with 48 bytes and pieces of 64, so the last read is
        // shortened to stay within the vector.
        const U32 length = std::min(piece, size - address);
        mFx2Features->ReadEeprom(static_cast<U16>(address), contents.data() + address, static_cast<U16>(length));
    }
    return contents;
}

U32 VantixAnalyzerDevice::FileEndpoints(UsbEndpoint* writeEndpoint) {
    U32 filed = 0;
    for (const UsbEndpoint& endpoint : mUsbDevice->GetEndpoints()) {
        switch (endpoint.GetAddress()) {
            case kCommandOutAddress:
                mCommandOutEndpoint = endpoint;
                ++filed;
                break;
            case kCommandInAddress:
                mCommandInEndpoint = endpoint;
                ++filed;
                break;
            case kDataInAddress:
                mDataInEndpoint = endpoint;
                ++filed;
                break;
            case kWriteOutAddress:
                // Without a place to put it, the write endpoint is not counted, so the expected
                // total depends on whether the caller passed a pointer.
                if (writeEndpoint != nullptr) {
                    *writeEndpoint = endpoint;
                    ++filed;
                }
                break;
            default:
                break;
        }
    }
    return filed;
}

void VantixAnalyzerDevice::SendCommand(const std::vector<U8>& command, const char* what) {
    const auto commandLock = mUsbDevice->LockCommandChannel();
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<U32>(command.size()), false, what);
}

void VantixAnalyzerDevice::ForwardStreamBuffer(U8* buffer, U32 length, VantixExceptionType code) {
    if (code != VantixExceptionType::NoError) {
        // The data callback never sees a failed transfer, so its buffer is released here; free()
        // accepts null, so an error may come without one.
        std::free(buffer);
        ReportError(code);
        return;
    }
    if (mDataCallback) {
        mDataCallback(mDeviceId, buffer, length);
    } else {
        std::free(buffer);
    }
}

void VantixAnalyzerDevice::ReportError(VantixExceptionType code) {
    if (mErrorCallback) {
        mErrorCallback(mDeviceId, code);
    }
}
