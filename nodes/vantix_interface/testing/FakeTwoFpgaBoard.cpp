/*
 * Turns an emulated USB device into a board with an ADC, clock managers and a scratch register
 * behind FPGA registers. The constructor seeds the EEPROM and the expected bitstream, then hooks
 * the registers that have side effects. The hooks and copies of the board object share one State
 * through a shared pointer, so they see the same board. An ADC access is prepared by writes to the
 * other registers and takes effect at the write of register 5. Tests inspect or change State
 * through accessors that enter WithState first.
 */
#include "vantix_interface/testing/FakeTwoFpgaBoard.h"

#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gtest/gtest.h>

namespace {

constexpr U8 kAdcAddressRegister = 3;
constexpr U8 kAdcDataLowRegister = 4;
constexpr U8 kAdcDataHighRegister = 5;
constexpr U8 kAd9637AddressHighRegister = 22;
constexpr U8 kAd9637ReadSelectRegister = 24;
constexpr U8 kBitslipClearRegister = 25;
constexpr U8 kStatusRegister = 64;
constexpr U8 kAd9637ReadDataRegister = 73;
constexpr U8 kStatus2Register = 74;
constexpr U8 kScratchRegister = 127;
constexpr U16 kAd9637PowerModes = 0x08;
constexpr U16 kRevisionAddress = 32;

// Only revisions 0 and 1 have an image. A higher one gives an empty vector before the type is
// looked at, and an unexpected type also fails the running test.
std::vector<U8> ImageOf(DeviceType type, U8 revision) {
    if (revision > 1) {
        return {};
    }
    FpgaBitstreamImage image{};
    switch (type) {
        case DeviceType::Vantix8:
            image = OrvaneBitstream(revision);
            break;
        case DeviceType::VantixPro8:
            image = Professional8Bitstream(revision);
            break;
        case DeviceType::VantixPro16:
            image = Professional16Bitstream(revision);
            break;
        default:
            ADD_FAILURE() << "not a two-FPGA board: " << static_cast<int>(type);
            return {};
    }
    return std::vector<U8>(image.mData, image.mData + image.mLength);
}

} // namespace

struct FakeTwoFpgaBoard::State {
    FakeTwoFpgaBoardOptions mOptions;
    U8 mRevision = 0;
    std::vector<FakeAdcWrite> mAdcWrites;
    std::array<std::map<U16, U8>, 2> mAd9637;
    U8 mFlags = 0;
    U8 mBitslip = 0;
    bool mReadFlag = false;
    U8 mReadData = 0;

    // Only revision 1 ties the locks to the power mode, and only ADC 0 is consulted. A register
    // absent from the map counts as 0, so a fresh board runs.
    bool AdcRuns() const {
        if (mRevision != 1 || mOptions.mDcmsLockWithAdcPoweredDown) {
            return true;
        }
        const auto mode = mAd9637[0].find(kAd9637PowerModes);
        return mode == mAd9637[0].end() || mode->second == 0;
    }
};

FakeTwoFpgaBoard::FakeTwoFpgaBoard(std::shared_ptr<FakeUsbDevice> usb, FakeTwoFpgaBoardOptions options)
    : mUsb(std::move(usb)), mState(std::make_shared<State>()) {
    mState->mOptions = options;
    // A board without the record behaves as revision 0, but its EEPROM is left untouched.
    mState->mRevision = options.mRevision.value_or(0);
    const std::vector<U8> image = ImageOf(mUsb->GetDeviceType(), mState->mRevision);
    mUsb->WithState([&, state = mState](FakeDeviceState& device) {
        if (options.mRevision) {
            // The revision is a raw number, not a digit: revision 1 is stored as 'R', 'E', 'V', 1,
            // '.', 0 in bytes 32 to 37.
            const std::array<U8, 6> record{'R', 'E', 'V', *options.mRevision, '.', 0};
            std::copy(record.begin(), record.end(), device.mEeprom.begin() + kRevisionAddress);
        }
        device.mExpectedBitstream = image;

        device.mRegisterReadHooks[kScratchRegister] = [](FakeDeviceState& d, U8 address) -> U8 {
            return d.IsFpgaConfigured() ? d.mRegisters[address] : 0;
        };
        device.mRegisterWriteHooks[kAdcDataHighRegister] = [state](FakeDeviceState& d, U8 address, U8 value) {
            d.mRegisters[address] = value;
            const auto& r = d.mRegisters;
            if (state->mRevision != 1) {
                // Registers 3 and 4 must be written before register 5: 0x34 in register 4, then
                // 0x12 in register 5, log the value 0x1234.
                state->mAdcWrites.push_back(
                    {r[kAdcAddressRegister], static_cast<U16>(r[kAdcDataLowRegister] | (value << 8))});
                return;
            }
            // Register 22 supplies address bits 8 to 12: 0x01 there and 0x08 in register 3 address
            // 0x0108.
            const U16 adcAddress =
                static_cast<U16>(r[kAdcAddressRegister] | ((r[kAd9637AddressHighRegister] & 0x1F) << 8));
            // Bit 7 of register 22 makes this a read request, which is not logged as a write.
            if ((r[kAd9637AddressHighRegister] & 0x80) != 0) {
                if (state->mOptions.mAd9637AnswersReads) {
                    const U32 adc = r[kAd9637ReadSelectRegister] == 1 ? 1 : 0;
                    const auto found = state->mAd9637[adc].find(adcAddress);
                    state->mReadData = found == state->mAd9637[adc].end() ? 0 : found->second;
                    state->mReadFlag = true;
                }
                return;
            }
            state->mAdcWrites.push_back({adcAddress, r[kAdcDataLowRegister]});
            // A write reaches both ADCs but is logged once.
            for (auto& adc : state->mAd9637) {
                adc[adcAddress] = r[kAdcDataLowRegister];
            }
        };
        device.mRegisterReadHooks[kAd9637ReadDataRegister] = [state](FakeDeviceState&, U8) -> U8 {
            // Reading the data lowers the flag, so a poll for the next answer starts from 0.
            if (!state->mOptions.mReadFlagStays) {
                state->mReadFlag = false;
            }
            return state->mReadData;
        };
        device.mRegisterReadHooks[kStatusRegister] = [state](FakeDeviceState&, U8) -> U8 {
            const bool runs = state->AdcRuns();
            // With flags 0x03 and both clocks locked this reads 0x63; once the ADC stops it reads
            // 0x03.
            return static_cast<U8>((state->mFlags & 0x1F) | (runs && state->mOptions.mMainDcmLocks ? 0x20 : 0) |
                                   (runs && state->mOptions.mSlowDcmLocks ? 0x40 : 0));
        };
        device.mRegisterReadHooks[kStatus2Register] = [state](FakeDeviceState&, U8) -> U8 {
            // Stuck bits are merged at read time, so clearing mBitslip cannot remove them.
            return static_cast<U8>((state->mReadFlag ? 1 : 0) |
                                   ((state->mBitslip | state->mOptions.mStuckBitslip) & 0x06));
        };
        device.mRegisterReadHooks[kBitslipClearRegister] = [state](FakeDeviceState& d, U8 address) -> U8 {
            state->mBitslip = 0;
            return d.mRegisters[address];
        };
    });
}

FakeTwoFpgaBoard FakeTwoFpgaBoard::Make(DeviceType type, FakeTwoFpgaBoardOptions options) {
    auto usb = std::make_shared<FakeUsbDevice>(type);
    // Init copies the endpoint list, so a different packet size must be set before it.
    if (options.mMaxPacketSize != 0) {
        usb->SetEndpoints(FakeUsbDevice::DefaultEndpoints(type, options.mMaxPacketSize));
    }
    InstallModelCommands(*usb);
    usb->LoadFirmwareIntoRam();
    usb->Init(nullptr);
    usb->ClearLogs();
    return FakeTwoFpgaBoard(usb, options);
}

std::vector<FakeAdcWrite> FakeTwoFpgaBoard::AdcWrites() const {
    return mUsb->WithState([&](FakeDeviceState&) { return mState->mAdcWrites; });
}

void FakeTwoFpgaBoard::ClearAdcWrites() {
    mUsb->WithState([&](FakeDeviceState&) { mState->mAdcWrites.clear(); });
}

std::map<U16, U8> FakeTwoFpgaBoard::Ad9637Registers(U32 adc) const {
    // An index other than 0 or 1 makes at() throw.
    return mUsb->WithState([&](FakeDeviceState&) { return mState->mAd9637.at(adc); });
}

void FakeTwoFpgaBoard::SetAd9637Register(U32 adc, U16 address, U8 value) {
    mUsb->WithState([&](FakeDeviceState&) { mState->mAd9637.at(adc)[address] = value; });
}

void FakeTwoFpgaBoard::SetStatusFlags(U8 register64Flags, U8 bitslip) {
    mUsb->WithState([&](FakeDeviceState&) {
        mState->mFlags = register64Flags;
        mState->mBitslip = bitslip;
    });
}

void FakeTwoFpgaBoard::UpdateOptions(const std::function<void(FakeTwoFpgaBoardOptions&)>& change) {
    // The hooks test State's own copy of the revision, so changing it in the options has no effect
    // on them.
    mUsb->WithState([&](FakeDeviceState&) { change(mState->mOptions); });
}
