/*
 * Builds a device id from random bytes drawn through a USB device, starting afresh up to six times
 * before it gives up with an exception.
 */
#include "vantix_interface/features/DeviceIdGenerator.h"

#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <array>

namespace {

constexpr int kDrawAttempts = 6;
constexpr U64 kCreatedIdMark = U64{1} << 63;
constexpr U64 kHighHalfAllOnes = 0xFFFF'FFFFu;

} // namespace

// Two 32-bit draws, the first the low half and the second the high half.
U64 GenerateDeviceId(UsbDevice& randomSource) {
    for (int attempt = 0; attempt < kDrawAttempts; ++attempt) {
        std::array<U8, 4> low{};
        std::array<U8, 4> high{};
        // If either draw fails, both halves are discarded and the attempt is used up.
        if (!randomSource.DrawRandom(low.data(), 4) || !randomSource.DrawRandom(high.data(), 4)) {
            continue;
        }
        U64 id = 0;
        for (size_t i = 0; i < 4; ++i) {
            id |= U64{low[i]} << (8 * i);
            id |= U64{high[i]} << (32 + 8 * i);
        }
        id |= kCreatedIdMark;
        // Tested after the mark is set, because a drawn high half of 0x7FFFFFFF becomes all ones
        // only then.
        if ((id >> 32) != kHighHalfAllOnes) {
            return id;
        }
    }
    throw RecoverableException("could not draw a new device id from the random source");
}
