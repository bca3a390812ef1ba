#pragma once

#include "vantix_interface/features/Fx2DeviceFeatures.h"

// The FX3 controller firmware: 16-bit EEPROM addresses and lengths, 512-byte command packets, a 4,096-byte EEPROM,
// an acknowledged EEPROM write, its own boot-record layout, and a reset that re-enumerates the controller.
class Fx3DeviceFeatures : public Fx2DeviceFeatures {
public:
    using Fx2DeviceFeatures::Fx2DeviceFeatures;

    void WriteEeprom(U16 address, const std::vector<U8>& data) override;
    void ReadEeprom(U16 address, U8* buffer, U16 length) override;
    // Not read back: the FX3 boot loader reads the record only at its next start.
    void SetVidPid(U16 vendorId, U16 productId) override;
    U32 GetVidPid() override;
    void ResetAndReEnumerate() override;
    int GetMaxCommandLength() const override { return 512; }
    int GetEepromSize() const override { return 4096; }
};
