/*
 * Decides whether a connected device runs firmware that answers commands. The endpoint layout is
 * checked first, by count and then by address, because the probe needs the two command endpoints
 * found on the way. A wrong layout ends the test at once, whereas a failed probe is repeated.
 * IsDeviceResponsive reports its own failures through Fail, while ProbeDevice turns a recoverable
 * exception into false so that the loop can go on.
 */
#include "vantix_interface/usb/DeviceResponsiveness.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <array>
#include <string>

namespace {

constexpr U8 kProbeCommand = 0x7D;
constexpr int kProbeAttempts = 5;

constexpr U8 kCommandOutAddress = 0x01;
constexpr U8 kCommandInAddress = 0x81;
constexpr U8 kStreamInAddress = 0x82;
constexpr U8 kStreamOutAddress = 0x06;

[[noreturn]] void Fail(const std::string& text) {
    // The callback is held in a local, so the test and the call use the same one. It runs before
    // the throw unwinds the caller.
    if (const auto callback = gDeviceMessageCallback.Get()) {
        callback("Please unplug, and then reconnect your device");
    }
    throw RecoverableException(text);
}

// The models whose scrambler runs on a rolling seed start every connection from a fresh one.
bool ReseedsBeforeProbe(DeviceType type) {
    switch (type) {
        case DeviceType::Vantix4:
        case DeviceType::Vantix8:
        case DeviceType::VantixPro8:
        case DeviceType::VantixPro16:
        case DeviceType::UnprogrammedFx3:
            return true;
        default:
            return false;
    }
}

} // namespace

bool IsDeviceResponsive(UsbDevice* device) {
    // commandOut and commandIn point into this vector, so it must stay alive and unchanged until
    // the last probe.
    const std::vector<UsbEndpoint> endpoints = device->GetEndpoints();
    const bool fx3 = device->IsFx3Device();

    const size_t expectedCount = fx3 ? 3 : 4;
    if (endpoints.size() != expectedCount) {
        Fail(
            "Endpoint count is not 4.  The device is likely programmed with firmware from a different version and "
            "must be reconnected.");
    }

    size_t recognised = 0;
    const UsbEndpoint* commandOut = nullptr;
    const UsbEndpoint* commandIn = nullptr;
    for (const UsbEndpoint& endpoint : endpoints) {
        switch (endpoint.GetAddress()) {
            case kCommandOutAddress:
                commandOut = &endpoint;
                ++recognised;
                break;
            case kCommandInAddress:
                commandIn = &endpoint;
                ++recognised;
                break;
            case kStreamInAddress:
                ++recognised;
                break;
            case kStreamOutAddress:
                if (fx3) {
                    Fail("Detected a stream write EP on a 3 EP device");
                }
                ++recognised;
                break;
            default:
                // An unknown address is not counted, so the total falls short: 0x01, 0x81, 0x82
                // and 0x84 give 3 of 4, and the check below fails.
                break;
        }
    }
    // A layout that repeats one address counts in full but lacks a command endpoint: the probe could not run.
    if (recognised < endpoints.size() || commandOut == nullptr || commandIn == nullptr) {
        for (const UsbEndpoint& endpoint : endpoints) {
            TERVAN_LOG("Endpoint: " + std::to_string(endpoint.GetAddress()));
        }
        Fail("Device failed 'IsDeviceResponsive' test; incorrect endpoints");
    }

    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        if (ProbeDevice(device, *commandOut, *commandIn)) {
            return true;
        }
    }
    Fail("Device is not responsive, please reconnect the device.");
}

bool ProbeDevice(UsbDevice* device, const UsbEndpoint& out, const UsbEndpoint& in) {
    try {
        // Held from the reseed to the reply, so that no other holder of this lock can step the
        // seed or take the reply in between. It is released after each attempt.
        const auto commandLock = device->LockCommandChannel();
        if (ReseedsBeforeProbe(device->GetDeviceType())) {
            device->ReseedDevice(out);
        }
        const std::array<U8, 2> command{kProbeCommand, kProbePatternByte};
        device->Write(out, command.data(), static_cast<U32>(command.size()), false, nullptr);
        // Starts at a value other than the expected answer, so a read that stores nothing cannot
        // pass as a reply.
        U8 answer = 0;
        device->Read(in, &answer, 1, nullptr);
        return answer == kProbeAnswerByte;
    } catch (const RecoverableException&) {
        return false;
    }
}
