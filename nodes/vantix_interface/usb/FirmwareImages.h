#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/settings/DeviceType.h"

#include <string>

// The records of one controller firmware image, split once per process and kept until it ends.
struct FirmwareLines {
    const std::string* mLines = nullptr;
    U32 mCount = 0;
};

// Each splits its image at every ';' on first use (a text that ends with ';' gives one more, empty, line after the end
// record) and returns the lines; later calls return the same lines. Safe to call from any thread.
FirmwareLines InitVantixFirmwareLines();
FirmwareLines InitVantix16FirmwareLines();
FirmwareLines InitVantix4FirmwareLines();
FirmwareLines InitVantix8FirmwareLines();
FirmwareLines InitVantixPro8FirmwareLines();
FirmwareLines InitVantixPro16FirmwareLines();
FirmwareLines InitUnprogrammedFirmwareLines();
FirmwareLines InitUnprogrammedFx3FirmwareLines();

// The image of a device type, split on first use. A type without an image (2, 3, 8, 10) is a programming error
// ("Unknown type").
void GetHexFileLines(DeviceType type, const std::string** lines, U32* count);
