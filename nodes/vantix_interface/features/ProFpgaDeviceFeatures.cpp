/*
 * Routes register writes through the base class's SendRegisterWrites with the acknowledgement
 * switched on.
 */
#include "vantix_interface/features/ProFpgaDeviceFeatures.h"

void ProFpgaDeviceFeatures::WriteRegisters(const std::vector<std::pair<U8, U8>>& pairs, const char* name) {
    SendRegisterWrites(pairs, name, true);
}
