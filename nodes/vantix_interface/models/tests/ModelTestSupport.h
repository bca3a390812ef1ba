#pragma once

// Helpers shared by the suites of the device models.
#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/testing/FakeTwoFpgaBoard.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ModelTestSupport {

// One call of a firmware or FPGA upload's progress callback.
struct ProgressCall {
    bool mDone;
    double mFraction;
};

// How often `command` appears among `commands`.
inline size_t CountOf(const std::vector<std::vector<U8>>& commands, const std::vector<U8>& command) {
    return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
}

// The bytes of every command the board's controller received, in order.
inline std::vector<std::vector<U8>> Commands(const FakeTwoFpgaBoard& board) {
    return CommandBytes(board.Usb()->CommandLog());
}

// The ADC register writes of a Vantix Professional's start, in order.
inline const std::vector<FakeAdcWrite> kProfessionalAdcDefaults{
    {0x11, 0x444}, {0x12, 0x777}, {0x25, 0}, {0x45, 0}, {0x2A, 0x1111},
    {0x2B, 0x1111}, {0x46, 4}, {0x50, 0}, {0x55, 32}, {0x56, 0}};

} // namespace ModelTestSupport
