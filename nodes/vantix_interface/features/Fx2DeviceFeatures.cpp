/*
 * Builds the byte packets that read and write the controller's EEPROM, and layers the boot record
 * and the 64-bit device id on top of them. The id and boot-record methods go through the virtual
 * WriteEeprom and ReadEeprom, so the id code also serves a derived class whose packets are laid
 * out differently. Both EEPROM methods check their limits before any traffic. A write has no reply
 * here, so the setters learn whether it took by reading the bytes back.
 */
#include "vantix_interface/features/Fx2DeviceFeatures.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/features/DeviceIdGenerator.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <array>
#include <string>

namespace {

constexpr U8 kEepromWriteCommand = 0x06;
constexpr U8 kEepromReadCommand = 0x07;
constexpr U8 kControllerByteCommand = 0x82;
// Counts the first read too. The exception text in ReadEepromExchange spells out the same number,
// so the two change together.
constexpr int kEepromReadTries = 3;
// Command byte, the two guard bytes, address and count.
constexpr size_t kFx2EepromHeader = 5;

constexpr U8 kFx2BootRecordMark = 0xC0;

U64 LittleEndian64(const std::array<U8, 8>& bytes) {
    U64 value = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Each byte is widened to 64 bits before the shift, because a promoted int could not be
        // shifted by 32 or more. Bytes 0x34, 0x12 and six zeros give 0x1234.
        value |= U64{bytes[i]} << (8 * i);
    }
    return value;
}

// A blank or erased EEPROM reads with its high half all zeros or all ones.
bool IsStoredId(U64 value) {
    // Only the high half decides: 0x00000000'12345678 counts as no id although its low half is
    // set.
    const U64 high = value >> 32;
    return high != 0 && high != 0xFFFF'FFFFu;
}

} // namespace

Fx2DeviceFeatures::Fx2DeviceFeatures(std::shared_ptr<UsbDevice> usbDevice,
                                     UsbEndpoint commandOut,
                                     UsbEndpoint commandIn)
    : mUsbDevice(std::move(usbDevice)), mCommandOutEndpoint(commandOut), mCommandInEndpoint(commandIn) {}

Fx2DeviceFeatures::~Fx2DeviceFeatures() = default;

// Suits only commands without a reply. The lock is released on return, so a reply would stay
// queued for whichever command reads next.
void Fx2DeviceFeatures::SendCommand(const std::vector<U8>& command) const {
    const auto commandLock = mUsbDevice->LockCommandChannel();
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<U32>(command.size()), false, nullptr);
}

void Fx2DeviceFeatures::ReadEepromExchange(const std::vector<U8>& command, U8* buffer, U16 length) const {
    const auto commandLock = mUsbDevice->LockCommandChannel();
    // Sent once, outside the retry loop: a command per try would ask for a further reply while the
    // first is still queued.
    mUsbDevice->Write(mCommandOutEndpoint, command.data(), static_cast<U32>(command.size()), false, nullptr);
    // A failed read leaves the reply queued in the firmware and the scrambler seed where it was, so reading again
    // picks up the same reply.
    for (int attempt = 1;; ++attempt) {
        try {
            mUsbDevice->Read(mCommandInEndpoint, buffer, length, nullptr);
            return;
        } catch (const RecoverableException&) {
            // Attempts count from 1, so the first two failures fall through to another read and
            // the third replaces the transport's error with this one. Exceptions of other types
            // leave at once.
            if (attempt == kEepromReadTries) {
                throw RecoverableException("VantixAnalyzerDevice::ReadEeprom failed after 3 tries.");
            }
        }
    }
}

void Fx2DeviceFeatures::WriteEeprom(U16 address, const std::vector<U8>& data) {
    // The packet has one byte for the address; without this check 300 would be cut to 44 and the
    // write would land there.
    if (address > 255) {
        throw RecoverableException("eeprom is only 256 bytes");
    }
    const size_t packetLength = data.size() + kFx2EepromHeader;
    // The limit covers header and data together: 59 bytes make a 64-byte packet and pass, 60 make
    // 65 and throw. The count therefore fits its single byte.
    if (packetLength > static_cast<size_t>(GetMaxCommandLength())) {
        throw RecoverableException("WriteEeprom cannot write this much data " + std::to_string(packetLength));
    }
    std::vector<U8> command{kEepromWriteCommand, kEepromWriteGuard[0], kEepromWriteGuard[1], static_cast<U8>(address),
                            static_cast<U8>(data.size())};
    command.insert(command.end(), data.begin(), data.end());
    SendCommand(command);
}

void Fx2DeviceFeatures::ReadEeprom(U16 address, U8* buffer, U16 length) {
    if (length > GetMaxCommandLength()) {
        throw RecoverableException("ReadEeprom cannot read this much data " + std::to_string(length));
    }
    // The sum is computed as int, so it cannot wrap at 16 bits. At address 250, 6 bytes end
    // exactly at 256 and pass, while 7 throw.
    if (address >= GetEepromSize() || address + length > GetEepromSize()) {
        throw RecoverableException("eeprom is only " + std::to_string(GetEepromSize()) + " bytes");
    }
    ReadEepromExchange({kEepromReadCommand, kEepromReadGuard[0], kEepromReadGuard[1], static_cast<U8>(address),
                        static_cast<U8>(length)},
                       buffer, length);
}

void Fx2DeviceFeatures::SetVidPid(U16 vendorId, U16 productId) {
    // Both ids are stored low byte first, so vendor id 0x1234 becomes 0x34, 0x12. The eight bytes
    // fill addresses 0 to 7, right up to the device id at 8; a longer record would overwrite it.
    const std::vector<U8> record{kFx2BootRecordMark,
                                 static_cast<U8>(vendorId),
                                 static_cast<U8>(vendorId >> 8),
                                 static_cast<U8>(productId),
                                 static_cast<U8>(productId >> 8),
                                 0x00,
                                 0x00,
                                 0x00};
    WriteEeprom(0, record);
    std::vector<U8> readBack(record.size());
    ReadEeprom(0, readBack.data(), static_cast<U16>(readBack.size()));
    if (readBack != record) {
        throw RecoverableException("SetVidPid failed");
    }
}

U32 Fx2DeviceFeatures::GetVidPid() {
    std::array<U8, 8> record{};
    ReadEeprom(0, record.data(), static_cast<U16>(record.size()));
    // Byte 0, the mark, plays no part in the result. An EEPROM reading all 0xFF gives 0xFFFFFFFF.
    const U32 vendorId = record[1] | (U32{record[2]} << 8);
    const U32 productId = record[3] | (U32{record[4]} << 8);
    return (productId << 16) | vendorId;
}

U8 Fx2DeviceFeatures::ReadControllerByte() {
    // Held over both transfers, so no other command can come between the query and its answer.
    const auto commandLock = mUsbDevice->LockCommandChannel();
    const U8 command = kControllerByteCommand;
    mUsbDevice->Write(mCommandOutEndpoint, &command, 1, false, nullptr);
    U8 answer = 0;
    mUsbDevice->Read(mCommandInEndpoint, &answer, 1, nullptr);
    return answer;
}

void Fx2DeviceFeatures::ResetAndReEnumerate() {
    throw RecoverableException("todo");
}

void Fx2DeviceFeatures::SetIdToDevice(U64 id) {
    std::vector<U8> bytes(8);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<U8>(id >> (8 * i));
    }
    WriteEeprom(kDeviceIdAddress, bytes);
    // Passing false matters: with true, an id whose high half looks blank would send
    // GetIdFromDevice into generating another one and calling back here.
    const U64 readBack = GetIdFromDevice(false);
    if (readBack != id) {
        throw RecoverableException("SetIdToDevice failed, " + std::to_string(id) + ", " + std::to_string(readBack));
    }
}

U64 Fx2DeviceFeatures::GetIdFromDevice(bool create) {
    std::array<U8, 8> bytes{};
    ReadEeprom(kDeviceIdAddress, bytes.data(), static_cast<U16>(bytes.size()));
    const U64 value = LittleEndian64(bytes);
    if (IsStoredId(value) || !create) {
        return value;
    }
    const U64 id = GenerateDeviceId(*mUsbDevice);
    TERVAN_LOG("Assigning a new device id " + std::to_string(id));
    // SetIdToDevice throws unless its own read-back matches, and the read below is a separate one,
    // so a new id is returned only after two matching reads.
    SetIdToDevice(id);
    ReadEeprom(kDeviceIdAddress, bytes.data(), static_cast<U16>(bytes.size()));
    if (LittleEndian64(bytes) != id) {
        throw RecoverableException("GetIdFromDevice failed;");
    }
    return id;
}
