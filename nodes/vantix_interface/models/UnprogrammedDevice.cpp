/*
 * Prepares a blank board through one shared USB device, either by downloading a firmware image or
 * by writing and reading the boot record. SetVidPid and GetVidPid use the same request number and
 * byte layout, differing only in transfer direction, so a change to one must be made in the other.
 */
#include "vantix_interface/models/UnprogrammedDevice.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/usb/FirmwareImages.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <string>
#include <vector>

namespace {

constexpr U8 kBootRecordRequest = 0xA2;
constexpr U8 kBootRecordMark = 0xC0;
constexpr U16 kBootRecordLength = 8;

} // namespace

UnprogrammedDevice::UnprogrammedDevice(const std::shared_ptr<UsbDevice>& usbDevice) : mUsbDevice(usbDevice) {}

UnprogrammedDevice::~UnprogrammedDevice() = default;

void UnprogrammedDevice::WriteFirmware(DeviceType type) {
    if (type != DeviceType::Vantix && type != DeviceType::Vantix16 && type != DeviceType::UnprogrammedFx2) {
        TERVAN_ASSERT_FAIL("Unknown type");
    }
    // GetHexFileLines fills in both the pointer and the count; the lines are only passed on here
    // and are not freed.
    const std::string* lines = nullptr;
    U32 count = 0;
    GetHexFileLines(type, &lines, &count);
    mUsbDevice->DownloadFirmwareLines(lines, count);
}

void UnprogrammedDevice::WriteVantixFirmware() {
    WriteFirmware(DeviceType::Vantix);
}

void UnprogrammedDevice::WriteVantix16Firmware() {
    WriteFirmware(DeviceType::Vantix16);
}

void UnprogrammedDevice::SetVidPid(U16 vendorId, U16 productId) {
    // Both ids are stored low byte first after the mark: vendor id 0x1234 becomes 0x34, 0x12. The
    // three zeros fill the record up to the 8 bytes GetVidPid asks for.
    const std::vector<U8> record{kBootRecordMark,
                                 static_cast<U8>(vendorId & 0xFF),
                                 static_cast<U8>(vendorId >> 8),
                                 static_cast<U8>(productId & 0xFF),
                                 static_cast<U8>(productId >> 8),
                                 0,
                                 0,
                                 0};
    mUsbDevice->ControlRequestOut(record, kBootRecordRequest, 0, 0);
}

U32 UnprogrammedDevice::GetVidPid() {
    const std::vector<U8> record = mUsbDevice->ControlRequestIn(kBootRecordLength, kBootRecordRequest, 0, 0);
    // A short reply is refused before bytes 1 to 4 are indexed.
    if (record.size() != kBootRecordLength) {
        throw RecoverableException("the boot record read " + std::to_string(record.size()) + " bytes, not 8");
    }
    // Bytes are widened to U32 before shifting, as a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. Vendor 0x1234 with product 0x5678 reads back as 0x56781234.
    return record[1] | (U32{record[2]} << 8) | (U32{record[3]} << 16) | (U32{record[4]} << 24);
}
