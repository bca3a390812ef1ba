/*
 * Throws for an instrument while placeholder data are compiled in, unless a process-wide flag
 * admits emulated boards.
 */
#include "vantix_interface/usb/PlaceholderDataGuard.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <atomic>

namespace {

// False at start, so refusal is the default; atomic, so one thread may set it while another
// checks.
std::atomic<bool> gEmulatedBoardsAccepted{false};

} // namespace

void PlaceholderDataGuard::RefuseInstrument(DeviceType type, const std::string& path) {
    if (!kPlaceholderDeviceDataInPlace || gEmulatedBoardsAccepted.load()) {
        return;
    }
    TERVAN_LOG(std::string("Refusing the ") + DeviceTypeName(type) + " at " + path +
               ": the device data of this build (firmware, bitstreams, protocol constants) are placeholders");
    throw RecoverableException("the device data of this build are placeholders");
}

bool PlaceholderDataGuard::AcceptEmulatedBoards(bool accept) {
    // Sets and fetches in one step, which lets a test restore the previous value afterwards.
    return gEmulatedBoardsAccepted.exchange(accept);
}
