/*
 * Keeps the memory, registers and FPGA configuration state of an emulated device. Register
 * accesses go to a hook if one is set for the address and otherwise to the plain array; scripted
 * reads are built as such a hook. RAM is a sparse map, so only written bytes take up space.
 */
#include "vantix_interface/testing/FakeDeviceState.h"

#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <memory>

FakeDeviceState::FakeDeviceState(DeviceType type)
    : mType(type),
      mEeprom(IsFx3DeviceType(type) ? 4096 : 256, 0xFF),
      mSeed(kScramblerSeedStart),
      mReseedKey(kScramblerSeedStart) {}

bool FakeDeviceState::IsFx3() const {
    return IsFx3DeviceType(mType);
}

bool FakeDeviceState::UsesRollingSeed() const {
    return mType != DeviceType::Vantix && mType != DeviceType::Vantix16;
}

void FakeDeviceState::WriteRam(U32 address, const U8* data, U32 length) {
    for (U32 i = 0; i < length; ++i) {
        // On FX2, addresses wrap at 64 KiB: the byte after 0xFFFF lands at 0. ReadRam applies the
        // same mask.
        const U32 target = IsFx3() ? address + i : (address + i) & 0xFFFF;
        mRam[target] = data[i];
    }
}

U8 FakeDeviceState::ReadRam(U32 address) const {
    const auto found = mRam.find(IsFx3() ? address : address & 0xFFFF);
    return found == mRam.end() ? 0 : found->second;
}

std::vector<U8> FakeDeviceState::ReadRam(U32 address, U32 length) const {
    std::vector<U8> bytes(length);
    for (U32 i = 0; i < length; ++i) {
        bytes[i] = ReadRam(address + i);
    }
    return bytes;
}

U8 FakeDeviceState::ReadRegister(U8 address) {
    const auto hook = mRegisterReadHooks.find(address);
    if (hook != mRegisterReadHooks.end()) {
        return hook->second(*this, address);
    }
    return mRegisters[address];
}

void FakeDeviceState::WriteRegister(U8 address, U8 value) {
    const auto hook = mRegisterWriteHooks.find(address);
    if (hook != mRegisterWriteHooks.end()) {
        // The hook replaces the store, so the register keeps its old value unless the hook writes
        // it.
        hook->second(*this, address, value);
        return;
    }
    mRegisters[address] = value;
}

void FakeDeviceState::ScriptRegisterReads(U8 address, std::vector<U8> values) {
    // Shared ownership keeps the queue alive after this call and common to copies of the hook.
    auto remaining = std::make_shared<std::deque<U8>>(values.begin(), values.end());
    mRegisterReadHooks[address] = [remaining](FakeDeviceState& state, U8 registerAddress) -> U8 {
        if (remaining->empty()) {
            return state.mRegisters[registerAddress];
        }
        const U8 value = remaining->front();
        // The last value stays queued: a script of 1, 2 reads 1, 2, 2 and so on. An empty script
        // falls through to the register.
        if (remaining->size() > 1) {
            remaining->pop_front();
        }
        return value;
    };
}

bool FakeDeviceState::IsFpgaConfigured() const {
    // Without an expected bitstream or a prior reset the FPGA never counts as configured, even if
    // both byte lists are empty and equal.
    return mFpgaResets > 0 && !mExpectedBitstream.empty() && mConfigurationData == mExpectedBitstream;
}
