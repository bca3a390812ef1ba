/*
 * Talks to a device's FPGA through a pair of USB endpoints: it writes and reads registers, resets
 * the chip and loads its bitstream. A command is a code byte, usually a count or length, and the
 * payload; the command channel is locked from the write until any reply has been read.
 * DownloadBitstream resets the FPGA first, then cuts the data into sections for
 * WriteConfigurationData. The two Pro models use longer sections and answer resets and
 * configuration data with a status byte, which must be 0.
 */
#include "vantix_interface/features/FpgaDeviceFeatures.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

constexpr U8 kWriteRegistersCommand = 0x80;
constexpr U8 kReadRegistersCommand = 0x81;
constexpr U8 kResetFpgaCommand = 0x7E;
constexpr U8 kConfigurationDataCommand = 0x7F;

// Both limits fill 64 bytes with the two header bytes: 31 pairs take 2 + 62, and 62 addresses take
// 2 + 62.
constexpr size_t kMaximumRegisterWrites = 31;
constexpr size_t kMaximumRegisterReads = 62;

// Section sizes: each section, with its command header, fills at most one USB packet.
constexpr U32 kFx2SectionSize = 62;
// The header takes three bytes on the Pro models, so 508 makes 511 of 512 bytes and 1020 makes
// 1023 of 1024.
constexpr U32 kHighSpeedSectionSize = 508;
constexpr U32 kSuperSpeedSectionSize = 1'020;
constexpr U32 kFx2SectionLimit = 62;
// The limits are the most that WriteConfigurationData accepts: 509 + 3 fills 512 bytes exactly,
// and 1021 + 3 fills 1024. The download stays one byte below both.
constexpr U32 kHighSpeedSectionLimit = 509;
constexpr U32 kSuperSpeedSectionLimit = 1'021;
constexpr U32 kSuperSpeed = 2;

// A caller may leave the name out by passing null; the fallback then labels the transfer.
const char* NameOr(const char* name, const char* fallback) {
    return name != nullptr ? name : fallback;
}

} // namespace

FpgaDeviceFeatures::FpgaDeviceFeatures(std::shared_ptr<UsbDevice> usbDevice,
                                       UsbEndpoint commandOut,
                                       UsbEndpoint commandIn)
    : mUsbDevice(std::move(usbDevice)), mCommandOutEndpoint(commandOut), mCommandInEndpoint(commandIn) {}

FpgaDeviceFeatures::~FpgaDeviceFeatures() = default;

bool FpgaDeviceFeatures::IsProfessional() const {
    const DeviceType type = mUsbDevice->GetDeviceType();
    return type == DeviceType::VantixPro8 || type == DeviceType::VantixPro16;
}

// Call it with the command channel still locked, or the byte read could be the reply to another
// thread's command. Any value but 0 becomes an exception that carries the name and the number.
void FpgaDeviceFeatures::ReadAcknowledgement(const char* name) const {
    U8 acknowledgement = 0;
    mUsbDevice->Read(mCommandInEndpoint, &acknowledgement, 1, name);
    if (acknowledgement != 0) {
        throw RecoverableException(std::string(name) + " failed with " + std::to_string(acknowledgement));
    }
}

void FpgaDeviceFeatures::WriteRegister(U8 address, U8 value, const char* name) {
    WriteRegisters({{address, value}}, name);
}

void FpgaDeviceFeatures::WriteRegisters(const std::vector<std::pair<U8, U8>>& pairs, const char* name) {
    SendRegisterWrites(pairs, name, false);
}

void FpgaDeviceFeatures::SendRegisterWrites(const std::vector<std::pair<U8, U8>>& pairs,
                                            const char* name,
                                            bool acknowledged) {
    // Outside 1 to 31 pairs nothing is sent and nothing is thrown, while ReadRegisters throws for
    // a count it cannot take.
    if (pairs.empty() || pairs.size() > kMaximumRegisterWrites) {
        return;
    }
    std::vector<U8> command{kWriteRegistersCommand, static_cast<U8>(pairs.size())};
    for (const auto& [address, value] : pairs) {
        command.push_back(address);
        command.push_back(value);
    }
    // Held to the end of the function, so the acknowledgement, if one is read, belongs to this
    // write.
    const auto commandLock = mUsbDevice->LockCommandChannel();
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<U32>(command.size()), false,
                      NameOr(name, "WriteRegisters"));
    if (acknowledged) {
        ReadAcknowledgement("write register response check");
    }
}

U8 FpgaDeviceFeatures::ReadRegister(U8 address, const char* name) {
    // One address always gives a list of one value, so front() never meets an empty list; a failed
    // transfer is expected to throw before that.
    return ReadRegisters({address}, NameOr(name, "ReadRegister")).front();
}

std::vector<U8> FpgaDeviceFeatures::ReadRegisters(const std::vector<U8>& addresses, const char* name) {
    if (addresses.empty() || addresses.size() > kMaximumRegisterReads) {
        throw RecoverableException("ReadRegisters takes 1 to 62 registers, not " + std::to_string(addresses.size()));
    }
    std::vector<U8> command{kReadRegistersCommand, static_cast<U8>(addresses.size())};
    command.insert(command.end(), addresses.begin(), addresses.end());
    std::vector<U8> values(addresses.size());
    const char* label = NameOr(name, "ReadRegisters");
    // Covers the write and the read together. With a lock for each, two threads could receive each
    // other's values.
    const auto commandLock = mUsbDevice->LockCommandChannel();
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<U32>(command.size()), false, label);
    mUsbDevice->Read(mCommandInEndpoint, values.data(), static_cast<U32>(values.size()), label);
    return values;
}

void FpgaDeviceFeatures::ResetFpga() {
    const U8 command = kResetFpgaCommand;
    const auto commandLock = mUsbDevice->LockCommandChannel();
    mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, "ResetFpga");
    if (IsProfessional()) {
        ReadAcknowledgement("ResetFpga response");
    }
}

void FpgaDeviceFeatures::WriteConfigurationData(const U8* data, U32 length) {
    std::vector<U8> command;
    if (IsProfessional()) {
        const U32 limit = mUsbDevice->GetUsbSpeed() == kSuperSpeed ? kSuperSpeedSectionLimit : kHighSpeedSectionLimit;
        if (length > limit) {
            throw RecoverableException("WriteConfigurationData does not support lengths larger than 62/509");
        }
        // The length goes out low byte first: 508 is 0x01FC and is sent as 0xFC, 0x01. The other
        // models send one byte, which is enough for their limit of 62.
        command = {kConfigurationDataCommand, static_cast<U8>(length), static_cast<U8>(length >> 8)};
    } else {
        if (length > kFx2SectionLimit) {
            throw RecoverableException("WriteConfigurationData does not support lengths larger than 62/509");
        }
        command = {kConfigurationDataCommand, static_cast<U8>(length)};
    }
    command.insert(command.end(), data, data + length);
    // Configuration data is the one command sent with the firmware-download flag.
    const auto commandLock = mUsbDevice->LockCommandChannel();
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<U32>(command.size()), true,
                      "WriteConfigurationData");
    if (IsProfessional()) {
        ReadAcknowledgement("WriteConfigurationData response");
    }
}

void FpgaDeviceFeatures::WriteRegisterBit(U8 address, U8 bitValue, U8 bitOffset, const char* name) {
    // A larger offset would shift the bit out of the byte, and the resulting mask of 0 would leave
    // the register unchanged without an error.
    if (bitOffset > 7) {
        throw RecoverableException("Invalid offset value");
    }
    if (bitValue > 1) {
        throw RecoverableException("Trying to write an invalid bit value to register");
    }
    const U8 mask = static_cast<U8>(1u << bitOffset);
    // The register is read first so that the other seven bits keep their values. With 0x41 read,
    // setting bit 3 writes 0x49, and clearing bit 0 writes 0x40.
    const U8 current = ReadRegister(address, name);
    const U8 next = bitValue == 1 ? static_cast<U8>(current | mask) : static_cast<U8>(current & ~mask);
    WriteRegister(address, next, name);
}

// `progressStart` is the share of the whole job done before this call; the download fills the rest
// up to 1.0. A failed transfer or acknowledgement leaves by exception, and a new call begins again
// with the reset.
void FpgaDeviceFeatures::DownloadBitstream(const U8* data,
                                           U32 length,
                                           ProgressFunction progress,
                                           double progressStart) {
    const auto start = std::chrono::system_clock::now();
    ResetFpga();

    U32 sectionSize = kFx2SectionSize;
    if (IsProfessional()) {
        sectionSize = mUsbDevice->GetUsbSpeed() == kSuperSpeed ? kSuperSpeedSectionSize : kHighSpeedSectionSize;
    }

    U32 sent = 0;
    U32 sections = 0;
    // Strictly greater, so the last section is left for the code below even when it is a full one.
    // With sections of 62, 124 bytes give one round here and one final section; a length of 0
    // sends nothing after the reset.
    while (length - sent > sectionSize) {
        WriteConfigurationData(data + sent, sectionSize);
        sent += sectionSize;
        ++sections;
        if (progress) {
            const double remaining = length - sent;
            // With 1000 bytes, a start of 0.5 and 62 sent, 938 remain: 0.5 + 0.062 * 0.5 reports
            // 0.531.
            progress(false, progressStart + (1.0 - remaining / length) * (1.0 - progressStart));
        }
    }
    if (sent < length) {
        WriteConfigurationData(data + sent, length - sent);
        ++sections;
    }
    // Reached only when no section threw, so done with 1.0 means that the whole bitstream was
    // sent.
    if (progress) {
        progress(true, 1.0);
    }

    const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
    std::array<char, 64> secondsText{};
    std::snprintf(secondsText.data(), secondsText.size(), "%f", seconds);
    TERVAN_LOG("Bitstream download took " + std::string(secondsText.data()) + " seconds, over " +
               std::to_string(sections) + " sections.");
}
