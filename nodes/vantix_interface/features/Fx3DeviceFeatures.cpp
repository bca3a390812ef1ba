/*
 * Redoes the EEPROM commands with 16-bit addresses and counts, low byte first, and with a write
 * that the controller confirms. Reads still use the base class's ReadEepromExchange and its
 * retries, but WriteEeprom holds the lock itself, because SendCommand would release it before the
 * confirmation was read. The base class's id methods reach these versions through virtual calls.
 */
#include "vantix_interface/features/Fx3DeviceFeatures.h"

#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <array>
#include <string>

namespace {

constexpr U8 kEepromWriteCommand = 0x06;
constexpr U8 kEepromReadCommand = 0x07;
constexpr U8 kResetAndReEnumerateCommand = 0x7C;
// Command byte, the two guard bytes, 16-bit address and 16-bit count.
constexpr size_t kFx3EepromHeader = 7;
constexpr U8 kEepromWriteDone = 1;

constexpr std::array<U8, 4> kFx3BootRecordMark{0x43, 0x59, 0x05, 0xB2};

} // namespace

void Fx3DeviceFeatures::WriteEeprom(U16 address, const std::vector<U8>& data) {
    // Checks the whole range, not just the start: at address 4090, 6 bytes end at 4096 and pass, 7
    // throw.
    if (address >= GetEepromSize() || address + data.size() > static_cast<size_t>(GetEepromSize())) {
        throw RecoverableException("eeprom is only " + std::to_string(GetEepromSize()) + " bytes");
    }
    // With the 7-byte header, 505 data bytes fill the 512-byte packet. Longer data has to be split
    // by the caller.
    const size_t packetLength = data.size() + kFx3EepromHeader;
    if (packetLength > static_cast<size_t>(GetMaxCommandLength())) {
        throw RecoverableException("WriteEeprom cannot write this much data (ep limit) " +
                                   std::to_string(packetLength));
    }
    std::vector<U8> command{kEepromWriteCommand,
                            kEepromWriteGuard[0],
                            kEepromWriteGuard[1],
                            static_cast<U8>(address),
                            static_cast<U8>(address >> 8),
                            static_cast<U8>(data.size()),
                            static_cast<U8>(data.size() >> 8)};
    command.insert(command.end(), data.begin(), data.end());

    const auto commandLock = mUsbDevice->LockCommandChannel();
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<U32>(command.size()), false, nullptr);
    // Success is 1 here, unlike the FPGA acknowledgements, where it is 0. Starting from 0 means an
    // untouched byte cannot pass for a confirmation.
    U8 response = 0;
    mUsbDevice->Read(mCommandInEndpoint, &response, 1, "Write eeprom response read");
    if (response != kEepromWriteDone) {
        throw RecoverableException("WriteEeprom was not acknowledged");
    }
}

void Fx3DeviceFeatures::ReadEeprom(U16 address, U8* buffer, U16 length) {
    // The limit applies to the reply, which carries no header, so one read can fetch a full 512
    // bytes.
    if (length > GetMaxCommandLength()) {
        throw RecoverableException("ReadEeprom cannot read this much data (ep limit) " + std::to_string(length));
    }
    if (address >= GetEepromSize() || address + length > GetEepromSize()) {
        throw RecoverableException("eeprom is only " + std::to_string(GetEepromSize()) + " bytes");
    }
    // A length of 300 is 0x012C and goes out as 0x2C, 0x01.
    ReadEepromExchange({kEepromReadCommand, kEepromReadGuard[0], kEepromReadGuard[1], static_cast<U8>(address),
                        static_cast<U8>(address >> 8), static_cast<U8>(length), static_cast<U8>(length >> 8)},
                       buffer, length);
}

void Fx3DeviceFeatures::SetVidPid(U16 vendorId, U16 productId) {
    // The product id comes before the vendor id, the reverse of the FX2 record. GetVidPid below
    // relies on this order.
    const std::vector<U8> record{kFx3BootRecordMark[0],      kFx3BootRecordMark[1],
                                 kFx3BootRecordMark[2],      kFx3BootRecordMark[3],
                                 static_cast<U8>(productId), static_cast<U8>(productId >> 8),
                                 static_cast<U8>(vendorId),  static_cast<U8>(vendorId >> 8)};
    WriteEeprom(0, record);
}

U32 Fx3DeviceFeatures::GetVidPid() {
    std::array<U8, 8> record{};
    ReadEeprom(0, record.data(), static_cast<U16>(record.size()));
    const U32 productId = record[4] | (U32{record[5]} << 8);
    const U32 vendorId = record[6] | (U32{record[7]} << 8);
    // Packed as in the base class, so callers need not know which controller answered.
    return (productId << 16) | vendorId;
}

void Fx3DeviceFeatures::ResetAndReEnumerate() {
    SendCommand({kResetAndReEnumerateCommand});
}
