/*
 * Emulates a USB device in memory, from packet decoding to command handlers, control requests and
 * streams. A bulk write is decoded by ReceivePacket and run by RunCommand within the same call;
 * the handler queues its reply in mState, and a later BulkTransferIn encodes and returns it.
 * Control transfers have their own handler tables and are not scrambled. mDeviceMutex guards the
 * device state, handlers and fault counters, and is held while a handler runs. A stream runs on
 * its own thread and takes its stop request through a separate mutex.
 */
#include "vantix_interface/testing/FakeUsbDevice.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/usb/Crc8.h"
#include "vantix_interface/usb/FirmwareImages.h"
#include "vantix_interface/usb/HexFileHelper.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"
#include "vantix_interface/usb/SimpleEncryption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace {

// Bit 7 of a USB endpoint address marks the IN direction, so 0x01 and 0x81 are two endpoints that
// share the number 1.
constexpr U8 kCommandOutAddress = 0x01;
constexpr U8 kCommandInAddress = 0x81;
constexpr U8 kStreamInAddress = 0x82;
constexpr U8 kStreamOutAddress = 0x06;

constexpr U8 kProbeCommand = 0x7D;
constexpr U8 kChecksumCommand = 0x85;
constexpr U8 kEepromWriteCommand = 0x06;
constexpr U8 kEepromReadCommand = 0x07;
constexpr U8 kControllerByteCommand = 0x82;
constexpr U8 kResetAndReEnumerateCommand = 0x7C;
constexpr U8 kWriteRegistersCommand = 0x80;
constexpr U8 kReadRegistersCommand = 0x81;
constexpr U8 kResetFpgaCommand = 0x7E;
constexpr U8 kConfigurationDataCommand = 0x7F;

constexpr U8 kRamWriteRequest = 0xA0;
constexpr U8 kBootRecordRequest = 0xA2;

// DownloadFx2Data catches one-byte writes to these two addresses as control registers instead of
// storing them in RAM.
constexpr U16 kCpucs = 0xE600;
constexpr U16 kUsbcs = 0xE680;

// Linux's codes for a transfer that timed out and one whose answer did not fit.
constexpr int kTimedOut = -110;
constexpr int kOverflow = -75;

// The control byte's flag bits. Its other bits must match the byte that follows, which is how
// ReceivePacket detects a wrong seed.
constexpr U8 kFlagMask = kControlByteReseedFlag | kControlByteFirmwareDownloadFlag;

bool HasFpga(DeviceType type) {
    return type == DeviceType::Vantix16 || type == DeviceType::Vantix8 || type == DeviceType::VantixPro8 ||
           type == DeviceType::VantixPro16;
}

bool IsProfessional(DeviceType type) {
    return type == DeviceType::VantixPro8 || type == DeviceType::VantixPro16;
}

bool HasImage(DeviceType type) {
    switch (type) {
        case DeviceType::Vantix:
        case DeviceType::Vantix16:
        case DeviceType::Vantix4:
        case DeviceType::Vantix8:
        case DeviceType::VantixPro8:
        case DeviceType::VantixPro16:
        case DeviceType::UnprogrammedFx2:
        case DeviceType::UnprogrammedFx3:
            return true;
        default:
            return false;
    }
}

// A type without an image gives default lines; GetHexFileLines is asked only for the types
// HasImage lists.
FirmwareLines ImageOf(DeviceType type) {
    FirmwareLines lines;
    if (HasImage(type)) {
        GetHexFileLines(type, &lines.mLines, &lines.mCount);
    }
    return lines;
}

// The caller must have checked that at + 1 is inside the vector. Bytes 0x34, 0x12 give 0x1234.
U32 Little16(const std::vector<U8>& bytes, size_t at) {
    return bytes[at] | (U32{bytes[at + 1]} << 8);
}

std::string HexText(const std::vector<U8>& bytes) {
    std::ostringstream text;
    for (const U8 byte : bytes) {
        text << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(byte) << ' ';
    }
    return text.str();
}

enum class PacketKind { Command, Reseed, Garbled };

} // namespace

FakeUsbDevice::FakeUsbDevice(DeviceType type) : FakeUsbDevice(type, ImageOf(type).mLines, ImageOf(type).mCount) {}

FakeUsbDevice::FakeUsbDevice(DeviceType type, const std::string* hexLines, U32 hexLineCount)
    : UsbDevice(hexLines, hexLineCount, type),
      mState(type),
      mConfiguredEndpoints(DefaultEndpoints(type, IsFx3DeviceType(type) ? 1024 : 512)) {
    InstallBuiltInCommands();
}

// The stream thread uses this object's members, so it must end before they are destroyed. The stop
// comes first, because a stream held until stopped would otherwise keep the join waiting.
FakeUsbDevice::~FakeUsbDevice() {
    StopStream();
    JoinStreamThreads();
}

std::vector<UsbEndpoint> FakeUsbDevice::DefaultEndpoints(DeviceType type, U16 maxPacketSize) {
    std::vector<UsbEndpoint> endpoints{
        {kCommandOutAddress, maxPacketSize}, {kCommandInAddress, maxPacketSize}, {kStreamInAddress, maxPacketSize}};
    if (!IsFx3DeviceType(type)) {
        endpoints.emplace_back(kStreamOutAddress, maxPacketSize);
    }
    return endpoints;
}

void FakeUsbDevice::SetEndpoints(std::vector<UsbEndpoint> endpoints) {
    std::lock_guard lock(mDeviceMutex);
    mConfiguredEndpoints = std::move(endpoints);
}

// Writes the image straight into RAM, past the control transfers, so it leaves no log entry, uses
// up no scripted failure and counts no program start. It stops at the first line for which the
// helper returns true.
void FakeUsbDevice::LoadFirmwareIntoRam() {
    const bool extended = IsFx3Device();
    std::vector<U8> buffer(extended ? 4096 : 256);
    std::lock_guard lock(mDeviceMutex);
    for (U32 i = 0; i < mHexLineCount; ++i) {
        U32 address = 0;
        U32 length = 0;
        if (HexFileHelper::GetDataFromHexFileString(mHexLines[i], static_cast<U32>(buffer.size()), &address,
                                                    buffer.data(), &length, extended)) {
            break;
        }
        mState.WriteRam(address, buffer.data(), length);
    }
}

// Fills the handler tables for the device type. It runs in the constructor, before another thread
// can know the object, and so takes no lock. The handlers capture what they need of the type by
// value.
void FakeUsbDevice::InstallBuiltInCommands() {
    const DeviceType type = mState.mType;

    mCommandHandlers[kProbeCommand] = [](FakeDeviceState& device, const FakeCommand& command) {
        ++device.mProbes;
        const bool asked = command.mBytes.size() == 2 && command.mBytes[1] == kProbePatternByte;
        // Each probe uses up one scripted wrong answer, even a malformed probe. The wrong answer
        // is the complement of the right byte, so the two can never be equal.
        const bool answerWrong = device.mWrongProbeAnswers > 0;
        if (answerWrong) {
            --device.mWrongProbeAnswers;
        }
        device.Reply({asked && !answerWrong ? kProbeAnswerByte : static_cast<U8>(~kProbeAnswerByte)});
    };

    // For these two types the command has no handler, so RunCommand records it as unknown.
    if (type != DeviceType::Vantix && type != DeviceType::Vantix16) {
        mCommandHandlers[kChecksumCommand] = [](FakeDeviceState& device, const FakeCommand& command) {
            if (command.mBytes.size() != 5) {
                return;
            }
            const U32 start = Little16(command.mBytes, 1);
            const U32 end = Little16(command.mBytes, 3);
            Crc8 crc;
            // The end address is included: 0 to 3 covers four bytes. The 32-bit counter lets the
            // loop finish when the end is 0xFFFF, where a 16-bit one would wrap to 0.
            for (U32 address = start; address <= end; ++address) {
                crc.Update(device.ReadRam(address));
            }
            device.Reply({crc.GetValue()});
        };
    }

    // EEPROM access: addresses wrap at the part's size.
    const bool fx3 = IsFx3DeviceType(type);
    mCommandHandlers[kEepromWriteCommand] = [fx3](FakeDeviceState& device, const FakeCommand& command) {
        const std::vector<U8>& bytes = command.mBytes;
        // The header is the command, two guard bytes, the address and the count; the last two take
        // two bytes each on the FX3 and one each otherwise.
        const size_t header = fx3 ? 7 : 5;
        const bool guarded =
            bytes.size() >= header && bytes[1] == kEepromWriteGuard[0] && bytes[2] == kEepromWriteGuard[1];
        // The FX3 answers a refused write with 0, while the other family stays silent.
        if (!guarded) {
            if (fx3) {
                device.Reply({0});
            }
            return;
        }
        const U32 address = fx3 ? Little16(bytes, 3) : bytes[3];
        const U32 count = fx3 ? Little16(bytes, 5) : bytes[4];
        const bool whole = bytes.size() == header + count;
        if (whole && !device.mEepromWriteProtected) {
            for (U32 i = 0; i < count; ++i) {
                // With a 256-byte part, ten bytes at address 250 fill 250 to 255 and then 0 to 3.
                device.mEeprom[(address + i) % device.mEeprom.size()] = bytes[header + i];
            }
        }
        // The reply follows from the packet's length, not from write protection: a whole write to
        // a protected part changes nothing but still gets the configured reply.
        if (fx3) {
            device.Reply({whole ? device.mFx3EepromWriteReply : U8{0}});
        }
    };
    mCommandHandlers[kEepromReadCommand] = [fx3](FakeDeviceState& device, const FakeCommand& command) {
        const std::vector<U8>& bytes = command.mBytes;
        const size_t size = fx3 ? 7 : 5;
        // A malformed or unguarded read queues no reply, so the host sees a timeout if nothing
        // else is waiting.
        if (bytes.size() != size || bytes[1] != kEepromReadGuard[0] || bytes[2] != kEepromReadGuard[1]) {
            return;
        }
        const U32 address = fx3 ? Little16(bytes, 3) : bytes[3];
        const U32 count = fx3 ? Little16(bytes, 5) : bytes[4];
        std::vector<U8> data(count);
        for (U32 i = 0; i < count; ++i) {
            data[i] = device.mEeprom[(address + i) % device.mEeprom.size()];
        }
        device.Reply(std::move(data));
    };

    mCommandHandlers[kControllerByteCommand] = [](FakeDeviceState& device, const FakeCommand&) {
        device.Reply({device.mControllerByte});
    };
    if (fx3) {
        mCommandHandlers[kResetAndReEnumerateCommand] = [](FakeDeviceState& device, const FakeCommand&) {
            device.mResetAndReEnumerateRequested = true;
        };
    }

    if (HasFpga(type)) {
        const bool professional = IsProfessional(type);
        mCommandHandlers[kWriteRegistersCommand] = [professional](FakeDeviceState& device, const FakeCommand& command) {
            const std::vector<U8>& bytes = command.mBytes;
            // The count byte is the number of address and value pairs, so two registers need 2 + 4
            // = 6 bytes. A mismatch writes nothing, yet a professional model still acknowledges
            // the command.
            if (bytes.size() >= 2 && bytes.size() == 2 + 2 * size_t{bytes[1]}) {
                // Pairs are applied in packet order. Register hooks rely on this when one write
                // acts on values set by earlier ones.
                for (size_t i = 2; i < bytes.size(); i += 2) {
                    device.WriteRegister(bytes[i], bytes[i + 1]);
                }
            }
            if (professional) {
                device.Reply({device.mAcknowledgement});
            }
        };
        mCommandHandlers[kReadRegistersCommand] = [](FakeDeviceState& device, const FakeCommand& command) {
            const std::vector<U8>& bytes = command.mBytes;
            // One address byte per register, answered in the same order. If the count does not
            // match, there is no reply.
            if (bytes.size() < 2 || bytes.size() != 2 + size_t{bytes[1]}) {
                return;
            }
            std::vector<U8> values;
            for (size_t i = 2; i < bytes.size(); ++i) {
                values.push_back(device.ReadRegister(bytes[i]));
            }
            device.Reply(std::move(values));
        };
        mCommandHandlers[kResetFpgaCommand] = [professional](FakeDeviceState& device, const FakeCommand&) {
            // The next upload must start from an empty buffer, or its sections would be appended
            // to the previous bitstream. The reset count itself keeps growing.
            device.mConfigurationData.clear();
            device.mConfigurationSections = 0;
            ++device.mFpgaResets;
            if (professional) {
                device.Reply({device.mAcknowledgement});
            }
        };
        mCommandHandlers[kConfigurationDataCommand] = [professional](FakeDeviceState& device,
                                                                     const FakeCommand& command) {
            const std::vector<U8>& bytes = command.mBytes;
            // Professional models send a two-byte length, so one section can exceed 255 bytes:
            // length bytes 0x00, 0x02 announce 512 data bytes in a 515-byte packet.
            const size_t header = professional ? 3 : 2;
            if (bytes.size() >= header) {
                const U32 count = professional ? Little16(bytes, 1) : bytes[1];
                if (bytes.size() == header + count) {
                    device.mConfigurationData.insert(device.mConfigurationData.end(), bytes.begin() + header,
                                                     bytes.end());
                    ++device.mConfigurationSections;
                    // Only rolling-seed packets have a control byte to carry the flag, so sections
                    // on other devices are not counted here.
                    if (device.UsesRollingSeed() && !command.mFirmwareDownload) {
                        ++device.mConfigurationSectionsWithoutFlag;
                    }
                }
            }
            if (professional) {
                device.Reply({device.mAcknowledgement});
            }
        };
    }

    // The boot record: written and read whole by the blank-board firmware.
    mControlOutHandlers[kBootRecordRequest] = [](FakeDeviceState& device, const std::vector<U8>& data, U8, U8) {
        // Data beyond the EEPROM's size is dropped, and a shorter record leaves the remaining
        // bytes as they were.
        std::copy_n(data.begin(), std::min(data.size(), device.mEeprom.size()), device.mEeprom.begin());
    };
    mControlInHandlers[kBootRecordRequest] = [](FakeDeviceState& device, U16 length, U8, U8) {
        // Asking for more than the EEPROM holds gives a short answer, which ControlRequestIn turns
        // into an exception.
        return std::vector<U8>(device.mEeprom.begin(),
                               device.mEeprom.begin() + std::min<size_t>(length, device.mEeprom.size()));
    };
}

void FakeUsbDevice::SetCommandHandler(U8 command, FakeCommandHandler handler) {
    std::lock_guard lock(mDeviceMutex);
    mCommandHandlers[command] = std::move(handler);
}

// A removed command becomes unknown: sending it fails the running test unless unknown commands are
// expected.
void FakeUsbDevice::RemoveCommandHandler(U8 command) {
    std::lock_guard lock(mDeviceMutex);
    mCommandHandlers.erase(command);
}

void FakeUsbDevice::SetControlOutHandler(U8 request, FakeControlOutHandler handler) {
    std::lock_guard lock(mDeviceMutex);
    mControlOutHandlers[request] = std::move(handler);
}

void FakeUsbDevice::SetControlInHandler(U8 request, FakeControlInHandler handler) {
    std::lock_guard lock(mDeviceMutex);
    mControlInHandlers[request] = std::move(handler);
}

std::vector<FakeCommand> FakeUsbDevice::CommandLog() const {
    std::lock_guard lock(mDeviceMutex);
    return mState.mCommandLog;
}

std::vector<FakeControlTransfer> FakeUsbDevice::ControlLog() const {
    std::lock_guard lock(mDeviceMutex);
    return mState.mControlLog;
}

// Empties the three logs only. Counters, queued replies and the seed stay, so a test can clear the
// logs in the middle of a session.
void FakeUsbDevice::ClearLogs() {
    std::lock_guard lock(mDeviceMutex);
    mState.mCommandLog.clear();
    mState.mControlLog.clear();
    mState.mUnknownCommands.clear();
}

// Unknown and garbled packets are recorded either way; this decides only whether they also fail
// the running test.
void FakeUsbDevice::ExpectUnknownCommands(bool expected) {
    std::lock_guard lock(mDeviceMutex);
    mUnknownCommandsExpected = expected;
}

std::vector<std::vector<U8>> FakeUsbDevice::UnknownCommands() const {
    std::lock_guard lock(mDeviceMutex);
    return mState.mUnknownCommands;
}

U32 FakeUsbDevice::DeviceSeed() const {
    std::lock_guard lock(mDeviceMutex);
    return mState.mSeed;
}

// The failing writes never reach the decoder, so the device runs no command and its seed does not
// move.
void FakeUsbDevice::FailBulkWrites(U32 count, int result) {
    std::lock_guard lock(mDeviceMutex);
    mFailingBulkWrites = count;
    mBulkWriteFailure = result;
}

// A failing read leaves the reply in the queue, so a retry can still fetch it.
void FakeUsbDevice::FailBulkReads(U32 count, int result) {
    std::lock_guard lock(mDeviceMutex);
    mFailingBulkReads = count;
    mBulkReadFailure = result;
}

// One counter serves requests in both directions as well as firmware downloads.
void FakeUsbDevice::FailControlTransfers(U32 count) {
    std::lock_guard lock(mDeviceMutex);
    mFailingControlTransfers = count;
}

void FakeUsbDevice::FailRandomDraws(U32 count) {
    std::lock_guard lock(mDeviceMutex);
    mFailingRandomDraws = count;
}

// Replaces what is left of an earlier script. Each four-byte draw takes the next entry.
void FakeUsbDevice::ScriptRandomBytes(std::vector<std::array<U8, 4>> draws) {
    std::lock_guard lock(mDeviceMutex);
    mScriptedRandomBytes.assign(draws.begin(), draws.end());
}

U32 FakeUsbDevice::ReEnumerationWaits() const {
    std::lock_guard lock(mDeviceMutex);
    return mReEnumerationWaits;
}

// StartStream copies the source and the faults, so a change here affects the next stream and not
// the one running.
void FakeUsbDevice::SetStreamSource(FakeStreamSource source) {
    std::lock_guard lock(mDeviceMutex);
    mStreamSource = std::move(source);
}

void FakeUsbDevice::SetStreamFaults(FakeStreamFaults faults) {
    std::lock_guard lock(mDeviceMutex);
    mStreamFaults = faults;
}

std::vector<U8> FakeUsbDevice::StreamOutData() const {
    std::lock_guard lock(mDeviceMutex);
    return mStreamOutData;
}

U32 FakeUsbDevice::StreamsStarted() const {
    std::lock_guard lock(mDeviceMutex);
    return mStreamsStarted;
}

void FakeUsbDevice::Init(const ProgressFunction& progress) {
    std::vector<UsbEndpoint> endpoints;
    {
        // The lock covers only the copy; it is released before initialisation so that transfers
        // made there can take it themselves.
        std::lock_guard lock(mDeviceMutex);
        endpoints = mConfiguredEndpoints;
    }
    InitWithEndpoints(std::move(endpoints), progress, "FakeUsbDevice::Init() Downloading firmware");
}

// --- The bus -------------------------------------------------------------------------------------------------------

int FakeUsbDevice::BulkTransferOut(const UsbEndpoint& out, const U8* packet, U32 length) {
    std::lock_guard lock(mDeviceMutex);
    if (mFailingBulkWrites > 0) {
        --mFailingBulkWrites;
        return mBulkWriteFailure;
    }
    if (out.GetAddress() != kCommandOutAddress) {
        ADD_FAILURE() << "emulated device: bulk write to endpoint " << static_cast<unsigned>(out.GetAddress());
        return kTimedOut;
    }
    // Decoding works in place, so it needs a copy of the caller's constant packet.
    std::vector<U8> bytes(packet, packet + length);
    FakeCommand command;
    if (ReceivePacket(bytes, command)) {
        RunCommand(command);
    }
    // A garbled or unknown packet still counts as sent in full, because the bus carried it. The
    // host notices only through the missing reply.
    return static_cast<int>(length);
}

// Decodes the packet in place and returns true only when there is a command to run. A reseed is
// finished here and returns false, as does a garbled packet, which is logged as far as it was
// decoded.
bool FakeUsbDevice::ReceivePacket(std::vector<U8>& packet, FakeCommand& command) {
    auto garbled = [&] {
        mState.mUnknownCommands.push_back(packet);
        if (!mUnknownCommandsExpected) {
            ADD_FAILURE() << "emulated device: packet does not descramble: " << HexText(packet);
        }
        return false;
    };

    // Without a rolling seed there is no control byte, and the whole decoded packet is the
    // command.
    if (!mState.UsesRollingSeed()) {
        ChainDecode(packet.data(), static_cast<U32>(packet.size()));
        command.mBytes = packet;
        return true;
    }
    if (packet.empty()) {
        return garbled();
    }
    // The flags are read before descrambling because they decide which key applies, if one does.
    const U8 control = packet[0];
    if ((control & kControlByteReseedFlag) != 0) {
        // A reseed is the control byte and four seed bytes, and may not carry the download flag as
        // well.
        if (packet.size() != 5 || (control & kControlByteFirmwareDownloadFlag) != 0) {
            return garbled();
        }
        // The reseed has its own key, so it can bring both sides back in step whatever the current
        // seed is.
        ApplySeedToPacket(packet.data(), 5, mState.mReseedKey);
        if ((packet[0] & ~kFlagMask) != (packet[1] & ~kFlagMask)) {
            return garbled();
        }
        // The seed arrives low byte first: 0x78, 0x56, 0x34, 0x12 set 0x12345678.
        mState.mSeed = packet[1] | (U32{packet[2]} << 8) | (U32{packet[3]} << 16) | (U32{packet[4]} << 24);
        ++mState.mReseeds;
        return false;
    }
    const bool firmwareDownload = (control & kControlByteFirmwareDownloadFlag) != 0;
    // FX2 firmware takes configuration data plain.
    if (mState.IsFx3() || !firmwareDownload) {
        ApplySeedToPacket(packet.data(), static_cast<U32>(packet.size()), mState.mSeed);
        // The seed steps once per packet descrambled with it, even if the check below then rejects
        // the packet. Plain configuration packets leave it alone.
        AdvanceSeed(mState.mSeed);
    }
    // The control byte repeats the first data byte outside the flags: a seed out of step shows here.
    if (packet.size() > 1 && (packet[0] & ~kFlagMask) != (packet[1] & ~kFlagMask)) {
        return garbled();
    }
    // A packet with nothing but a control byte passes the check and gives an empty command, which
    // RunCommand records as unknown.
    command.mBytes.assign(packet.begin() + 1, packet.end());
    command.mFirmwareDownload = firmwareDownload;
    return true;
}

void FakeUsbDevice::RunCommand(const FakeCommand& command) {
    // Logged before the lookup, so unknown commands also appear in the command log.
    mState.mCommandLog.push_back(command);
    const auto handler = command.mBytes.empty() ? mCommandHandlers.end() : mCommandHandlers.find(command.mBytes[0]);
    if (handler == mCommandHandlers.end()) {
        mState.mUnknownCommands.push_back(command.mBytes);
        if (!mUnknownCommandsExpected) {
            ADD_FAILURE() << "emulated device: unknown command: " << HexText(command.mBytes);
        }
        return;
    }
    handler->second(mState, command);
}

int FakeUsbDevice::BulkTransferIn(const UsbEndpoint& in, U8* buffer, U32 length) {
    std::lock_guard lock(mDeviceMutex);
    if (mFailingBulkReads > 0) {
        --mFailingBulkReads;
        return mBulkReadFailure;
    }
    // The timeout is reported at once, without waiting. Handlers run inside the bulk write, so a
    // reply that is not queued by now will not come from an earlier command.
    if (in.GetAddress() != kCommandInAddress || mState.mReplies.empty()) {
        return kTimedOut;
    }
    std::vector<U8> reply = std::move(mState.mReplies.front());
    mState.mReplies.pop_front();
    // The firmware scrambles a reply as it sends it, so the seed steps in the order packets cross the bus.
    if (mState.UsesRollingSeed()) {
        ApplySeed(reply.data(), static_cast<U32>(reply.size()), mState.mSeed);
        AdvanceSeed(mState.mSeed);
    } else {
        ChainEncode(reply.data(), static_cast<U32>(reply.size()));
    }
    // The reply has already left the queue and the seed has stepped, so a reply too large for the
    // buffer is lost and a retry gets the next one.
    if (reply.size() > length) {
        return kOverflow;
    }
    std::memcpy(buffer, reply.data(), reply.size());
    return static_cast<int>(reply.size());
}

// Scripted failures come first, then scripted bytes, then the base class's draw, made after the
// lock is released. A draw of another size than four leaves the script untouched.
bool FakeUsbDevice::DrawRandomBytes(U8* out, U32 count) {
    {
        std::lock_guard lock(mDeviceMutex);
        if (mFailingRandomDraws > 0) {
            --mFailingRandomDraws;
            return false;
        }
        if (!mScriptedRandomBytes.empty() && count == 4) {
            std::copy_n(mScriptedRandomBytes.front().begin(), 4, out);
            mScriptedRandomBytes.pop_front();
            return true;
        }
    }
    return UsbDevice::DrawRandomBytes(out, count);
}

void FakeUsbDevice::WaitForReEnumeration() {
    std::lock_guard lock(mDeviceMutex);
    // Counts the call and returns at once, so tests need not sit through a real wait.
    ++mReEnumerationWaits;
}

// --- Control transfers ---------------------------------------------------------------------------------------------

void FakeUsbDevice::TakeControlFailure() {
    // The callers hold mDeviceMutex and call this before logging, so a transfer failed here does
    // not appear in the control log.
    if (mFailingControlTransfers > 0) {
        --mFailingControlTransfers;
        throw RecoverableException("usb_control_msg failed. " + std::to_string(kTimedOut));
    }
}

void FakeUsbDevice::RegisterControlTransfer(FakeControlTransfer transfer) {
    mState.mControlLog.push_back(std::move(transfer));
}

void FakeUsbDevice::ControlRequestOut(const std::vector<U8>& data, U8 request, U8 value, U8 index) {
    std::lock_guard lock(mDeviceMutex);
    TakeControlFailure();
    // Logged before the lookup, so a stalled request can still be found in the log.
    RegisterControlTransfer({false, request, value, index, data});
    const auto handler = mControlOutHandlers.find(request);
    if (handler == mControlOutHandlers.end()) {
        // The firmware stalls a request it does not serve.
        throw RecoverableException("usb_control_msg failed. -32");
    }
    handler->second(mState, data, value, index);
}

std::vector<U8> FakeUsbDevice::ControlRequestIn(U16 length, U8 request, U8 value, U8 index) {
    std::lock_guard lock(mDeviceMutex);
    TakeControlFailure();
    const auto handler = mControlInHandlers.find(request);
    if (handler == mControlInHandlers.end()) {
        RegisterControlTransfer({true, request, value, index, {}});
        throw RecoverableException("usb_control_msg failed. -32");
    }
    std::vector<U8> answer = handler->second(mState, length, value, index);
    RegisterControlTransfer({true, request, value, index, answer});
    // The answer must have exactly the requested length. A shorter or longer one is already logged
    // when the exception is thrown.
    if (answer.size() != length) {
        throw RecoverableException("usb_control_msg failed; " + std::to_string(length) + ", " +
                                   std::to_string(answer.size()));
    }
    return answer;
}

void FakeUsbDevice::DownloadFx2Data(U32 address, const U8* data, U32 length) {
    std::lock_guard lock(mDeviceMutex);
    TakeControlFailure();
    std::vector<U8> bytes(data, data + length);
    // The address is split over the value and index fields: 0x40012345 is logged as value 0x2345
    // and index 0x4001.
    RegisterControlTransfer(
        {false, kRamWriteRequest, static_cast<U16>(address & 0xFFFF), static_cast<U16>(address >> 16), bytes});
    if (mState.IsFx3()) {
        // On the FX3 an empty block ends the download and names the address where the program
        // starts.
        if (length == 0) {
            mState.mFx3EntryAddress = address;
            ++mState.mProgramStarts;
        } else {
            mState.WriteRam(address, data, length);
        }
        return;
    }
    const U16 target = static_cast<U16>(address);
    if (target == kCpucs && length == 1) {
        const bool hold = (data[0] & 1) != 0;
        // Only the change from held to released counts as a program start; releasing a running CPU
        // again does not.
        if (mState.mCpuHeldInReset && !hold) {
            ++mState.mProgramStarts;
        }
        mState.mCpuHeldInReset = hold;
    } else if (target == kUsbcs && length == 1) {
        mState.mUsbcs = data[0];
    } else {
        mState.WriteRam(target, data, length);
    }
}

// --- Streams -------------------------------------------------------------------------------------------------------

void FakeUsbDevice::StartStream(const UsbEndpoint& endpoint,
                                U32 transferSize,
                                StreamDataFunction data,
                                StreamEventFunction spooled,
                                StreamEventFunction stopped) {
    AcceptStreamRequest(endpoint, transferSize, data, spooled, stopped);
    // An ended thread stays joinable until it is joined, and assigning a new thread over a
    // joinable one would terminate the program.
    JoinStreamThreads();

    StreamRun run{endpoint, transferSize, std::move(data), std::move(spooled), std::move(stopped), {}, {}};
    {
        std::lock_guard lock(mDeviceMutex);
        run.mSource = mStreamSource;
        run.mFaults = mStreamFaults;
        ++mStreamsStarted;
    }
    {
        std::lock_guard lock(mStreamMutex);
        // Cleared before the thread exists; a request left over from the previous stream would end
        // the new one before its first transfer.
        mStopRequested = false;
    }
    // Set here and not on the thread, so the stream already counts as in progress when this method
    // returns.
    mStreamInProgress = true;
    std::lock_guard lock(mStreamThreadMutex);
    mStreamThread = std::thread(&FakeUsbDevice::StreamThread, this, std::move(run));
}

// Only asks the stream to stop and does not wait for it; JoinStreamThreads does the waiting. The
// flag is set under the mutex so that a stream about to wait cannot miss the wake-up.
bool FakeUsbDevice::StopStream() {
    {
        std::lock_guard lock(mStreamMutex);
        mStopRequested = true;
    }
    mStreamWake.notify_all();
    return true;
}

void FakeUsbDevice::JoinStreamThreads() {
    std::thread thread;
    {
        std::lock_guard lock(mStreamThreadMutex);
        // Moving the thread out lets the join happen without the lock, and a second caller finds
        // an empty thread and returns.
        thread = std::move(mStreamThread);
    }
    if (!thread.joinable()) {
        return;
    }
    // A thread that joins itself would wait for its own end.
    if (thread.get_id() == std::this_thread::get_id()) {
        TERVAN_ASSERT_FAIL("JoinStreamThreads called on the stream thread");
    }
    thread.join();
}

bool FakeUsbDevice::StopRequested() {
    std::lock_guard lock(mStreamMutex);
    return mStopRequested;
}

// Plays one stream: the spooled callback, the transfers, the stopped callback, then a last data
// callback if something failed. That last call has a null buffer, length 0 and the error code. A
// setup failure skips straight to it.
void FakeUsbDevice::StreamThread(StreamRun run) {
    if (run.mFaults.mFailSetup) {
        TERVAN_LOG("error while trying to setup stream read. code: -12");
        mStreamInProgress = false;
        if (run.mData) {
            run.mData(nullptr, 0, VantixExceptionType::ReadQueueError);
        }
        return;
    }

    VantixExceptionType code = VantixExceptionType::NoError;
    bool started = true;
    try {
        if (run.mSpooled) {
            run.mSpooled();
        }
    } catch (const RecoverableException&) {
        TERVAN_LOG("Failed to send start command to device.");
        // When the start command fails there are no transfers, and the stopped callback is not
        // called either.
        code = VantixExceptionType::StartCommandError;
        started = false;
    }

    if (started) {
        const bool in = run.mEndpoint.IsIn();
        bool failed = false;
        for (U64 index = 0; !StopRequested(); ++index) {
            FakeStreamAction action = FakeStreamAction::Deliver;
            if (in) {
                // Allocated with malloc because a delivered buffer passes to the data callback and
                // is not freed here. If it is not delivered, this thread frees it.
                U8* buffer = static_cast<U8*>(std::malloc(run.mTransferSize));
                if (buffer == nullptr) {
                    failed = true;
                    break;
                }
                if (run.mSource) {
                    action = run.mSource(index, buffer, run.mTransferSize);
                } else {
                    for (U32 i = 0; i < run.mTransferSize; ++i) {
                        // The default bytes count up across transfers, modulo 256: with 100-byte
                        // transfers, transfer 2 starts at 200 and wraps to 0 at offset 56. A lost
                        // or reordered transfer shows as a jump.
                        buffer[i] = static_cast<U8>(index * run.mTransferSize + i);
                    }
                }
                if (action == FakeStreamAction::Deliver) {
                    if (run.mData) {
                        run.mData(buffer, run.mTransferSize, VantixExceptionType::NoError);
                    } else {
                        std::free(buffer);
                    }
                    continue;
                }
                std::free(buffer);
            } else {
                if (run.mSource) {
                    // For an OUT stream the source gets no buffer; it only chooses the action, and
                    // the data callback fills the transfer.
                    action = run.mSource(index, nullptr, run.mTransferSize);
                }
                if (action == FakeStreamAction::Deliver) {
                    if (!run.mData) {
                        failed = true;
                        break;
                    }
                    std::vector<U8> buffer(run.mTransferSize);
                    // The callback runs without the device lock, which is taken afterwards just to
                    // append the bytes.
                    run.mData(buffer.data(), run.mTransferSize, VantixExceptionType::NoError);
                    std::lock_guard lock(mDeviceMutex);
                    mStreamOutData.insert(mStreamOutData.end(), buffer.begin(), buffer.end());
                    continue;
                }
            }
            if (action == FakeStreamAction::HoldUntilStopped) {
                std::unique_lock lock(mStreamMutex);
                // The predicate also covers a stop requested before the wait began. Ending this
                // way is not an error.
                mStreamWake.wait(lock, [this] { return mStopRequested; });
                break;
            }
            // An action that neither delivers nor holds ends the stream as a failed transfer,
            // reported as ReadTimeout after the stopped callback.
            failed = true;
            break;
        }

        // The stopped callback runs after a failed transfer too. If it throws a
        // RecoverableException, that is logged and the result code does not change.
        try {
            if (run.mStopped) {
                run.mStopped();
            }
        } catch (const RecoverableException&) {
            TERVAN_LOG("Failed to send the stop command to the device. the device might not be responding.");
        }
        if (failed) {
            code = VantixExceptionType::ReadTimeout;
        }
    }

    if (run.mFaults.mFailCleanup) {
        // Combined with the earlier code instead of replacing it, so a timeout and a cleanup
        // failure can be reported together.
        code |= VantixExceptionType::OtherUsbError;
    }
    // Cleared before the last callback, which therefore already finds the stream ended. A clean
    // stop makes no such call.
    mStreamInProgress = false;
    if (code != VantixExceptionType::NoError && run.mData) {
        run.mData(nullptr, 0, code);
    }
}
