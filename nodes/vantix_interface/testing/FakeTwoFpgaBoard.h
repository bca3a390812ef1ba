#pragma once

#include "vantix_interface/testing/FakeUsbDevice.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

// How an emulated two-FPGA board behaves.
struct FakeTwoFpgaBoardOptions {
    // The major revision in the EEPROM's "REV" record; none for a board without the record.
    std::optional<U8> mRevision = 0;
    // The clock managers lock once the ADC runs (on revision 1: while the AD9637 is not powered down).
    bool mMainDcmLocks = true;
    bool mSlowDcmLocks = true;
    // The clock managers stay locked with the AD9637 powered down.
    bool mDcmsLockWithAdcPoweredDown = false;
    // Bitslip flags (register 74 bits 1 and 2) that a read of register 25 does not clear.
    U8 mStuckBitslip = 0;
    // The AD9637 answers read requests (the read flag rises); and its read flag stays up after register 73 is read.
    bool mAd9637AnswersReads = true;
    bool mReadFlagStays = false;
    // The endpoints' maximum packet size, which sets the speed class; 0 for the controller family's own (the FX3's
    // SuperSpeed 1,024, the FX2's high-speed 512).
    U16 mMaxPacketSize = 0;
};

// One write the ADC received: a 16-bit register of the revision-0 ADC, or an 8-bit register of the AD9637.
struct FakeAdcWrite {
    U16 mAddress;
    U16 mValue;
    friend bool operator==(const FakeAdcWrite&, const FakeAdcWrite&) = default;
};

// The board side of a Vantix8 or professional model on an emulated device: the EEPROM's revision record, the FPGA image
// of the model and revision as the bitstream that configures it, scratch register 127 that keeps a value only once the
// FPGA is configured, the ADC behind FPGA registers 3, 4 and 5 (the AD9637 also behind 22, 24 and 73, with the read
// flag in register 74), the clock managers' lock in register 64 and the bitslip flags in register 74, cleared by a read
// of register 25. Other registers keep what is written, so the capture parameters read back as written.
//
// The board's state lives under the device's lock; the accessors take it.
class FakeTwoFpgaBoard {
public:
    FakeTwoFpgaBoard(std::shared_ptr<FakeUsbDevice> usb, FakeTwoFpgaBoardOptions options = {});

    // A device of a two-FPGA `type` with its firmware running, its model commands and this board installed, logs
    // cleared.
    static FakeTwoFpgaBoard Make(DeviceType type, FakeTwoFpgaBoardOptions options = {});

    const std::shared_ptr<FakeUsbDevice>& Usb() const { return mUsb; }
    // What the ADC received, in order.
    std::vector<FakeAdcWrite> AdcWrites() const;
    void ClearAdcWrites();
    // The AD9637 registers of ADC 0 or 1 (power modes 0x08 start at 0, running).
    std::map<U16, U8> Ad9637Registers(U32 adc) const;
    void SetAd9637Register(U32 adc, U16 address, U8 value);
    // Register 64 bits 0-4 (the FIFO and state-machine flags) and bits 1-2 of register 74 until register 25 is read.
    void SetStatusFlags(U8 register64Flags, U8 bitslip);
    // Changes how the board behaves from now on (the revision and the packet size stay).
    void UpdateOptions(const std::function<void(FakeTwoFpgaBoardOptions&)>& change);

private:
    struct State;

    std::shared_ptr<FakeUsbDevice> mUsb;
    std::shared_ptr<State> mState;
};
