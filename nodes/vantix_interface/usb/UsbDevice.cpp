/*
 * Drives an instrument over USB: scrambles commands, checks the firmware in the controller's RAM
 * and replaces it when it differs. Control enters through InitWithEndpoints, which stores the
 * endpoints before asking IsFirmwareDownloaded, because the check finds its command channel in
 * that list; a false answer leads to DownloadFirmware. The RAM comparison sends its checksum
 * commands through Write and Read and so steps the rolling seed, while the download goes through
 * DownloadFx2Data and leaves the seed alone. Write, Read and ReseedDevice share that seed and the
 * transfer purpose under mIoMutex.
 */
#include "vantix_interface/usb/UsbDevice.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/usb/Crc8.h"
#include "vantix_interface/usb/DeviceResponsiveness.h"
#include "vantix_interface/usb/HexFileHelper.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/usb/SimpleEncryption.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr U8 kGetMemoryChecksumCommand = 0x85;
// Commands and replies use endpoint 1 in both directions: 0x81 is 0x01 with the IN bit 0x80 set.
constexpr U8 kCommandOutAddress = 0x01;
constexpr U8 kCommandInAddress = 0x81;

// FX2 registers reached through RAM writes: CPUCS holds the 8051 in reset (1) or lets it run (0); USBCS is the USB
// control and status register.
constexpr U32 kCpucsAddress = 0xE600;
constexpr U32 kUsbcsAddress = 0xE680;

// Records at these addresses are written by the download but never compared by the check.
constexpr U32 kHighestUnverifiedAddress = 0xFE;

// Each size both dimensions a record buffer and is passed to the parser with it, so the two uses
// must stay equal.
constexpr U32 kFx2RecordBuffer = 256;
constexpr U32 kFx3RecordBuffer = 4096;

// The 8-channel analog model goes on reporting from here while it loads its FPGA.
constexpr double kVantix8FirmwareCheckProgressScale = 0.39;

constexpr int kRandomDrawAttempts = 6;

// The steady clock keeps the measured time independent of changes to the system time. "%f" gives
// six decimals, so one and a half seconds read "1.500000".
std::string ElapsedSecondsText(std::chrono::steady_clock::time_point start) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%f", seconds);
    return text.data();
}

} // namespace

// The reseed key and the rolling seed start from the same constant, but the key is const and stays
// there while mSeed moves with the traffic.
UsbDevice::UsbDevice(const std::string* hexLines, U32 hexLineCount, DeviceType deviceType)
    : mHexLines(hexLines),
      mHexLineCount(hexLineCount),
      mDeviceType(deviceType),
      mReseedKey(kScramblerSeedStart),
      mSeed(kScramblerSeedStart) {
    TERVAN_LOG("");
}

UsbDevice::~UsbDevice() {
    TERVAN_LOG("");
}

// Builds the packet with the fixed mReseedKey, not with mSeed, so its content does not depend on
// how far the rolling seed has moved.
void UsbDevice::ReseedDevice(const UsbEndpoint& out) {
    if (!out.IsOut()) {
        TERVAN_ASSERT_FAIL("Attempt to write to an IN endpoint.");
    }
    // Held from the draw to the end of the transfer, so no other packet can go out between the
    // change of mSeed and the reseed packet.
    std::lock_guard lock(mIoMutex);
    std::array<U8, 4> randomBytes{};
    bool drawn = false;
    for (int attempt = 0; attempt < kRandomDrawAttempts && !drawn; ++attempt) {
        drawn = DrawRandomBytes(randomBytes.data(), static_cast<U32>(randomBytes.size()));
    }
    if (!drawn) {
        // A random source that keeps failing fails this reseed, not the process: the device stays usable with its
        // current seed. (Six draws: the transports differ by one on the count.)
        throw RecoverableException("Random not seeded");
    }
    // Packet and seed come from the same four bytes, the first one lowest: 11 22 33 44 (hex)
    // become the seed 0x44332211. The bytes are widened to U32 before shifting, since a promoted
    // signed int could overflow at the shift by 24.
    const std::vector<U8> packet = BuildReseedPacket(randomBytes, mReseedKey);
    // The new seed is taken before the packet goes out, and kept when the transfer fails.
    mSeed = randomBytes[0] | (U32{randomBytes[1]} << 8) | (U32{randomBytes[2]} << 16) | (U32{randomBytes[3]} << 24);
    TERVAN_LOG("");
    mBulkTransferPurpose = {nullptr, static_cast<U32>(packet.size()), true};
    const int sent = BulkTransferOut(out, packet.data(), static_cast<U32>(packet.size()));
    // The size is cast to int, not the result to unsigned, so a negative error code compares as a
    // mismatch and throws too.
    if (sent != static_cast<int>(packet.size())) {
        throw RecoverableException("usb_bulk_write sent the wrong number of bytes. " + std::to_string(sent) + " " +
                                   std::to_string(packet.size()));
    }
}

void UsbDevice::Write(const UsbEndpoint& out, const U8* data, U32 length, bool firmwareDownload, const char* what) {
    if (!out.IsOut()) {
        TERVAN_ASSERT_FAIL("Attempt to write to an IN endpoint.");
    }
    std::lock_guard lock(mIoMutex);
    // Scrambling works on a copy of the seed; mSeed takes it over only after the whole packet has
    // gone, so a throw on the way leaves the old value.
    U32 seed = mSeed;
    const std::vector<U8> packet = ScrambleWriteData(mDeviceType, data, length, seed, firmwareDownload);
    mBulkTransferPurpose = {what, length, false};
    const int sent = BulkTransferOut(out, packet.data(), static_cast<U32>(packet.size()));
    // Compared with the size of the scrambled packet, which is what crossed the bus, whereas the
    // message reports the caller's data length.
    if (sent != static_cast<int>(packet.size())) {
        throw RecoverableException("usb_bulk_write sent the wrong number of bytes. " + std::to_string(sent) + " " +
                                   std::to_string(length));
    }
    mSeed = seed;
}

void UsbDevice::Read(const UsbEndpoint& in, U8* buffer, U32 length, const char* what) {
    if (!in.IsIn()) {
        TERVAN_ASSERT_FAIL("Attempt to read from an OUT endpoint.");
    }
    std::lock_guard lock(mIoMutex);
    mBulkTransferPurpose = {what, length, false};
    const int received = BulkTransferIn(in, buffer, length);
    // Checked before descrambling, so a short reply or an error code throws while mSeed is still
    // untouched; the buffer then holds nothing the caller may use.
    if (received != static_cast<int>(length)) {
        throw RecoverableException("usb_bulk_read received the wrong number of bytes. " + std::to_string(received) +
                                   " " + std::to_string(length));
    }
    DescrambleReadData(mDeviceType, buffer, length, mSeed);
}

// Asks the firmware for the checksum with a five-byte command and a one-byte reply. It takes the
// command channel itself, so a caller that already holds LockCommandChannel would deadlock.
U8 UsbDevice::GetDeviceCrc(U16 start, U16 end) {
    if (mDeviceType == DeviceType::Vantix || mDeviceType == DeviceType::Vantix16) {
        TERVAN_ASSERT_FAIL("Device doesn't support GetMemoryChecksum command");
    }
    const UsbEndpoint* commandOut = nullptr;
    const UsbEndpoint* commandIn = nullptr;
    // Matches by address, not by position, because the list keeps the order in which the device
    // describes its endpoints.
    for (const UsbEndpoint& endpoint : mEndpoints) {
        if (endpoint.GetAddress() == kCommandOutAddress) {
            commandOut = &endpoint;
        } else if (endpoint.GetAddress() == kCommandInAddress) {
            commandIn = &endpoint;
        }
    }
    // The endpoint list is what the device reported, so its absence is the device's fault, not the caller's.
    if (commandOut == nullptr || commandIn == nullptr) {
        throw RecoverableException("Valid command and or read endpoint(s) not found!");
    }
    // Both addresses go low byte first: the range 0x0100 to 0x010F is sent as 85 00 01 0F 01.
    const std::array<U8, 5> command{kGetMemoryChecksumCommand, static_cast<U8>(start), static_cast<U8>(start >> 8),
                                    static_cast<U8>(end), static_cast<U8>(end >> 8)};
    // Write and Read each take and release mIoMutex, so only this lock stops another thread's
    // command from slipping in between and receiving this reply.
    const auto commandLock = LockCommandChannel();
    Write(*commandOut, command.data(), static_cast<U32>(command.size()), false, nullptr);
    U8 crc = 0;
    Read(*commandIn, &crc, 1, nullptr);
    return crc;
}

bool UsbDevice::IsFirmwareDownloaded(const ProgressFunction& progress) {
    TERVAN_LOG("");
    TERVAN_LOG(std::to_string(mEndpoints.size()) + " endpoints");
    // Without endpoints there is no channel to question the device through; the false answer makes
    // InitWithEndpoints download the firmware.
    if (mEndpoints.empty()) {
        return false;
    }

    // Derives the speed class from the largest packet size: 64 gives 0, 512 gives 1 and 1024 gives
    // 2. The loop goes on after a 1, since a later endpoint may still raise it, and stops at 2,
    // the highest class.
    mUsbSpeed = 0;
    for (const UsbEndpoint& endpoint : mEndpoints) {
        if (endpoint.GetMaxPacketSize() > 1023) {
            mUsbSpeed = 2;
            break;
        }
        if (endpoint.GetMaxPacketSize() > 64) {
            mUsbSpeed = 1;
        }
    }

    // Comes before the RAM comparison, which needs a working command exchange for each record it
    // checks.
    if (!IsDeviceResponsive(this)) {
        return false;
    }
    // These models would hit the assertion in GetDeviceCrc, so for them a responsive device counts
    // as having its firmware.
    if (mDeviceType == DeviceType::Vantix || mDeviceType == DeviceType::Vantix16) {
        return true;
    }
    return IsDeviceFirmwareCorrect(progress);
}

// Compares checksums, not bytes: each record's CRC is computed here and requested from the device
// over the same address range. FX3 models pass without a comparison.
bool UsbDevice::IsDeviceFirmwareCorrect(const ProgressFunction& progress) {
    if (IsFx3Device()) {
        return true;
    }
    const auto start = std::chrono::steady_clock::now();
    const double scale = mDeviceType == DeviceType::Vantix8 ? kVantix8FirmwareCheckProgressScale : 1.0;

    for (U32 i = 0; i < mHexLineCount; ++i) {
        U32 address = 0;
        U32 length = 0;
        std::array<U8, kFx2RecordBuffer> buffer{};
        if (HexFileHelper::GetDataFromHexFileString(mHexLines[i], kFx2RecordBuffer, &address, buffer.data(), &length,
                                                    false)) {
            break;
        }
        // The record's first address decides: one starting at 0xFE is skipped, one at 0xFF is
        // compared.
        if (address <= kHighestUnverifiedAddress) {
            continue;
        }
        const U8 expected = Crc8::Compute(buffer.data(), length);
        // The end address is inclusive, hence the minus one: 16 bytes at 0x0100 cover 0x0100 to
        // 0x010F.
        const U8 actual = GetDeviceCrc(static_cast<U16>(address), static_cast<U16>(address + length - 1));
        if (expected != actual) {
            // Reset and release the CPU, so the controller goes on running until the download replaces its firmware.
            const U8 hold = 1;
            const U8 release = 0;
            DownloadFx2Data(kCpucsAddress, &hold, 1);
            DownloadFx2Data(kUsbcsAddress, &release, 1);
            DownloadFx2Data(kCpucsAddress, &release, 1);
            return false;
        }
        // The cast avoids an integer division, which would give 0 throughout. Record 50 of 200
        // reports 0.25, or 0.0975 on a Vantix8.
        if (progress) {
            progress(false, static_cast<double>(i) / mHexLineCount * scale);
        }
    }
    // The exact comparison works because scale is assigned the literal 1.0. A Vantix8 gets no
    // "done" here, as its progress continues after this check.
    if (scale == 1.0 && progress) {
        progress(true, 1.0);
    }
    TERVAN_LOG("Firmware Verification took " + ElapsedSecondsText(start) + " seconds");
    return true;
}

void UsbDevice::DownloadFirmware() {
    TERVAN_LOG("");
    const auto start = std::chrono::steady_clock::now();
    if (IsFx3Device()) {
        std::vector<U8> buffer(kFx3RecordBuffer);
        // Declared outside the loop, unlike in the FX2 branch, because the address parsed from the
        // record that ends the loop is needed afterwards.
        U32 address = 0;
        for (U32 i = 0; i < mHexLineCount; ++i) {
            U32 length = 0;
            if (HexFileHelper::GetDataFromHexFileString(mHexLines[i], kFx3RecordBuffer, &address, buffer.data(),
                                                        &length, true)) {
                break;
            }
            DownloadFx2Data(address, buffer.data(), length);
        }
        // The end record's address is the program's entry point; a zero-length write there starts it.
        DownloadFx2Data(address, nullptr, 0);
    } else {
        const U8 hold = 1;
        const U8 release = 0;
        // The CPU stays in reset while its program memory is overwritten; otherwise it would
        // execute a mixture of old and new code. Its release must therefore be the last write.
        DownloadFx2Data(kCpucsAddress, &hold, 1);
        for (U32 i = 0; i < mHexLineCount; ++i) {
            U32 address = 0;
            U32 length = 0;
            std::array<U8, kFx2RecordBuffer> buffer{};
            if (HexFileHelper::GetDataFromHexFileString(mHexLines[i], kFx2RecordBuffer, &address, buffer.data(),
                                                        &length, false)) {
                break;
            }
            DownloadFx2Data(address, buffer.data(), length);
        }
        DownloadFx2Data(kUsbcsAddress, &release, 1);
        DownloadFx2Data(kCpucsAddress, &release, 1);
    }
    TERVAN_LOG("Firmware download took " + ElapsedSecondsText(start) + " seconds.");
    WaitForReEnumeration();
}

// Keeps the pointer without copying the lines, so they must outlive their use here. The device
// type stays as constructed and still decides between the FX2 and the FX3 procedure.
void UsbDevice::DownloadFirmwareLines(const std::string* lines, U32 count) {
    mHexLines = lines;
    mHexLineCount = count;
    DownloadFirmware();
}

// RAND_bytes returns 1 on success and 0 or -1 on failure, so a plain truth test would take -1 for
// success.
bool UsbDevice::DrawRandomBytes(U8* out, U32 count) {
    return RAND_bytes(out, static_cast<int>(count)) == 1;
}

void UsbDevice::WaitForReEnumeration() {
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

void UsbDevice::InitWithEndpoints(std::vector<UsbEndpoint> endpoints,
                                  const ProgressFunction& progress,
                                  std::string_view downloadingMessage) {
    mEndpoints = std::move(endpoints);
    // An exception from the check leaves through here, so neither the flag is set nor a download
    // started.
    if (IsFirmwareDownloaded(progress)) {
        mFirmwareReady = true;
        return;
    }
    // Stays false even after a successful download: the controller comes back as a new device,
    // which has to be initialised again.
    mFirmwareReady = false;
    TERVAN_LOG(downloadingMessage);
    DownloadFirmware();
}

void UsbDevice::AcceptStreamRequest(const UsbEndpoint& endpoint,
                                    U32 transferSize,
                                    StreamDataFunction data,
                                    StreamEventFunction spooled,
                                    StreamEventFunction stopped) {
    // Tested before the members are replaced, since they describe the stream that is still
    // running.
    if (mStreamInProgress.load()) {
        TERVAN_ASSERT_FAIL("Called StartStream when mStreamInProgress was true.");
    }
    mStreamEndpoint = endpoint;
    mStreamTransferSize = transferSize;
    mStreamDataCallback = std::move(data);
    mSpooledCallback = std::move(spooled);
    mStreamStoppedCallback = std::move(stopped);
    mStreamStarted.store(true);
}

// Takes the I/O lock, so calling it from inside BulkTransferOut or BulkTransferIn, which run with
// that lock held, would deadlock.
U32 UsbDevice::GetSeedForTesting() const {
    std::lock_guard lock(mIoMutex);
    return mSeed;
}
