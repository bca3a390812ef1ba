#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/settings/DeviceType.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A command as the emulated firmware received it, with its scrambling undone.
struct FakeCommand {
    std::vector<U8> mBytes;         // what the host passed to Write, command byte first
    bool mFirmwareDownload = false; // the control byte's firmware-download flag (rolling-seed scheme only)
};

// A control transfer as the emulated controller saw it. RAM writes (request 0xA0) are logged here too.
struct FakeControlTransfer {
    bool mIn = false;
    U8 mRequest = 0;
    U16 mValue = 0;
    U16 mIndex = 0;
    std::vector<U8> mData; // the data stage: sent (OUT) or answered (IN)
};

// What the emulated firmware sees and keeps: memory, EEPROM, FPGA registers and configuration, its side of the
// scrambler, the replies waiting for the host, and logs for the tests. Command handlers and tests reach it only
// through FakeUsbDevice, which holds its lock around every access; handlers must not call back into the device.
class FakeDeviceState {
public:
    explicit FakeDeviceState(DeviceType type);

    DeviceType GetType() const { return mType; }
    bool IsFx3() const;
    bool UsesRollingSeed() const;

    // Queues one reply packet for the host's next bulk read on the command reply endpoint.
    void Reply(std::vector<U8> bytes) { mReplies.push_back(std::move(bytes)); }

    // Controller RAM; unwritten bytes read 0. FX2 addresses are 16 bits wide.
    void WriteRam(U32 address, const U8* data, U32 length);
    U8 ReadRam(U32 address) const;
    std::vector<U8> ReadRam(U32 address, U32 length) const;

    // FPGA registers, through the hooks where one is set.
    U8 ReadRegister(U8 address);
    void WriteRegister(U8 address, U8 value);
    // Successive reads of `address` return `values` in order, the last one from then on.
    void ScriptRegisterReads(U8 address, std::vector<U8> values);

    // True when the configuration data since the last FPGA reset equal the expected bitstream.
    bool IsFpgaConfigured() const;

    DeviceType mType;
    std::map<U32, U8> mRam;
    // The EEPROM; addresses wrap at its size, as on the real part, which is how its size is detected.
    std::vector<U8> mEeprom;
    bool mEepromWriteProtected = false; // writes are acknowledged but change nothing (read-back mismatches)
    U8 mFx3EepromWriteReply = 1;

    std::array<U8, 256> mRegisters{};
    std::map<U8, std::function<U8(FakeDeviceState&, U8 address)>> mRegisterReadHooks;
    std::map<U8, std::function<void(FakeDeviceState&, U8 address, U8 value)>> mRegisterWriteHooks;

    // FPGA configuration: data and sections since the last reset, what counts as a valid bitstream.
    std::vector<U8> mConfigurationData;
    U32 mConfigurationSections = 0;
    U32 mConfigurationSectionsWithoutFlag = 0; // configuration packets sent without the firmware-download flag
    U32 mFpgaResets = 0;
    std::vector<U8> mExpectedBitstream;
    // The acknowledgement the professional models' firmware sends for register writes, FPGA resets and
    // configuration sections (0 is success).
    U8 mAcknowledgement = 0;

    // The two-FPGA models' own commands: the start and stop replies (status, controller error) of the professional
    // models, the board temperature (0x86) and the professional models' description (0x8B).
    std::array<U8, 2> mStartReply{7, 0};
    std::array<U8, 2> mStopReply{7, 0};
    S8 mTemperatureC = 41;
    std::string mInfoString = "Emulated board, firmware 1.0";

    U8 mControllerByte = 0x5C;
    U32 mWrongProbeAnswers = 0; // so many probes are answered with a wrong byte
    U32 mProbes = 0;
    bool mResetAndReEnumerateRequested = false;

    // The controller: CPUCS, USBCS, and how often the CPU was released from reset (FX2) or a program was
    // started at an entry address (FX3).
    bool mCpuHeldInReset = false;
    U8 mUsbcs = 0;
    U32 mProgramStarts = 0;
    std::optional<U32> mFx3EntryAddress;

    // The device side of the scrambler.
    U32 mSeed;
    U32 mReseedKey;
    U32 mReseeds = 0;

    std::deque<std::vector<U8>> mReplies;
    std::vector<FakeCommand> mCommandLog;
    std::vector<FakeControlTransfer> mControlLog;
    std::vector<std::vector<U8>> mUnknownCommands; // commands no handler took, and packets that did not descramble
};
