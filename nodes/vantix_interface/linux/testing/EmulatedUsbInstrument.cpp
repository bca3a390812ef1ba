/*
 * Puts an emulated instrument behind a scripted USB device, so that code talking to the device
 * filesystem meets working firmware. Bulk commands and vendor requests are translated into calls
 * on one shared FakeUsbDevice, while the stream endpoint is fed from a generated byte sequence.
 * The constructor prepares the firmware before it connects the endpoints, and OnProgramStart later
 * swaps only the control handler, keeping the same firmware state.
 */
#include "vantix_interface/linux/testing/EmulatedUsbInstrument.h"

#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace LinuxUsbTesting {

namespace {

// Bit 0x80 of an endpoint address marks the direction towards the host, so 0x01 and 0x81 are the
// two halves of the command channel.
constexpr uint8_t kCommandOut = 0x01;
constexpr uint8_t kCommandIn = 0x81;
constexpr uint8_t kStreamIn = 0x82;
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint8_t kRamWrite = 0xA0;

} // namespace

// Opens the bus side of the emulated device to the scripts.
class EmulatedUsbInstrument::FirmwareDevice final : public FakeUsbDevice {
public:
    using FakeUsbDevice::BulkTransferIn;
    using FakeUsbDevice::BulkTransferOut;
    using FakeUsbDevice::FakeUsbDevice;
};

EmulatedUsbInstrument::EmulatedUsbInstrument(UsbDevfsTesting::ScriptedUsbDevice& device, DeviceType type)
    : mDevice(device), mFirmware(std::make_shared<FirmwareDevice>(type)) {
    InstallModelCommands(*mFirmware);
    mFirmware->LoadFirmwareIntoRam();

    // The handlers hold their own reference to the firmware instead of `this`, so they stay valid
    // if the scripted device outlives this object.
    const std::shared_ptr<FirmwareDevice> firmware = mFirmware;
    device.SetOutReceiver(kCommandOut, [firmware](std::span<const unsigned char> data, uint64_t) {
        firmware->BulkTransferOut(UsbEndpoint(kCommandOut, 512), data.data(), static_cast<U32>(data.size()));
    });
    device.SetInResponder(kCommandIn, [firmware](std::span<unsigned char> data, uint64_t) {
        return firmware->BulkTransferIn(UsbEndpoint(kCommandIn, 512), data.data(), static_cast<U32>(data.size()));
    });
    // The offset lives in the closure and runs on across transfers: after a first one of 512
    // bytes, the next begins with the byte for offset 512.
    device.SetInData(kStreamIn, [offset = U64{0}](std::span<unsigned char> data, uint64_t) mutable {
        for (unsigned char& byte : data) {
            byte = DefaultStreamByte(offset++);
        }
    });
    device.SetControlHandler(MakeControlHandler(mFirmware, {}));
}

UsbDevfsTesting::ControlHandler EmulatedUsbInstrument::MakeControlHandler(std::shared_ptr<FirmwareDevice> firmware,
                                                                      std::function<void()> onProgramStart) {
    return [firmware = std::move(firmware), onProgramStart = std::move(onProgramStart)](
               const UsbDevfsTesting::ControlRequest& request, std::span<unsigned char> data) -> int {
        try {
            const auto value = static_cast<U8>(request.value);
            const auto index = static_cast<U8>(request.index);
            // Tested before the general vendor branch, which has the same request type and would
            // otherwise take firmware writes as ordinary requests.
            if (request.requestType == kVendorOut && request.request == kRamWrite) {
                const auto programStarts = [&] {
                    return firmware->WithState([](FakeDeviceState& state) { return state.mProgramStarts; });
                };
                const U32 startsBefore = programStarts();
                // Joins the two 16-bit fields back into one address: value 0xE600 and index 0x1
                // give 0x1E600.
                firmware->DownloadFx2Data(request.value | (U32{request.index} << 16), data.data(),
                                          static_cast<U32>(data.size()));
                // Comparing the count before and after ties the action to the very write that
                // started the program; other RAM writes leave it alone.
                if (onProgramStart && programStarts() != startsBefore) {
                    onProgramStart();
                }
                return static_cast<int>(data.size());
            }
            if (request.requestType == kVendorOut) {
                firmware->ControlRequestOut(std::vector<U8>(data.begin(), data.end()), request.request, value, index);
                return static_cast<int>(data.size());
            }
            if (request.requestType == kVendorIn) {
                const std::vector<U8> answer =
                    firmware->ControlRequestIn(request.length, request.request, value, index);
                // Copies no more than both sides hold. An answer shorter than requested returns
                // its smaller count, which LinuxUsbDevice::ControlRequestIn rejects with an
                // exception.
                const size_t count = std::min(answer.size(), data.size());
                std::memcpy(data.data(), answer.data(), count);
                return static_cast<int>(count);
            }
        } catch (const RecoverableException&) {
            // The firmware stalls a request it refuses.
        }
        // Reached by refused requests and by request types that match no branch; both look like a
        // stalled endpoint to the host.
        return -EPIPE;
    };
}

void EmulatedUsbInstrument::OnProgramStart(std::function<void()> action) {
    // Replaces the whole handler, so a later call drops the earlier action, and an empty function
    // removes it.
    mDevice.SetControlHandler(MakeControlHandler(mFirmware, std::move(action)));
}

EmulatedUsbInstrument::~EmulatedUsbInstrument() = default;

FakeUsbDevice& EmulatedUsbInstrument::Firmware() {
    return *mFirmware;
}

} // namespace LinuxUsbTesting
