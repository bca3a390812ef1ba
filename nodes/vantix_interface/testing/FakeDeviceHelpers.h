#pragma once

#include "vantix_interface/testing/FakeUsbDevice.h"

#include <functional>
#include <memory>
#include <vector>

// A device of `type` whose firmware runs and checks out, with the model's own commands installed, initialised as the
// devices manager leaves it before it builds the model, with its logs cleared.
std::shared_ptr<FakeUsbDevice> MakeInitialisedFakeDevice(DeviceType type);

// The model commands of the firmware of `type`, beside the built-in controller and FPGA commands: start and stop of the
// stream (0x01, 0x02) on every model; the streaming write (0x03), the one-byte setting (0x04) and the query (0x05,
// answered with `FakeDeviceState::mControllerByte`) of the 8-channel model; the LED packets (0x7A, 0x7B) of the
// 16-channel model; the RGB LED (0x83) and command 0x84 of the 4-channel model. They take the command and answer
// nothing else: the tests read what was sent from the command log.
void InstallModelCommands(FakeUsbDevice& device);

// Fills transfer `index` of an IN stream.
using FakeTransferFiller = std::function<void(U64 index, U8* buffer, U32 size)>;
// A stream source that delivers `count` transfers (filled by `filler`, or with the default byte pattern: each byte
// the low 8 bits of its offset in the stream) and then holds until the host stops it.
FakeStreamSource DeliverThenHold(U64 count, FakeTransferFiller filler = nullptr);
// The default pattern's byte at stream offset `offset`.
inline U8 DefaultStreamByte(U64 offset) {
    return static_cast<U8>(offset);
}

// The commands of a log, as the firmware received them.
std::vector<std::vector<U8>> CommandBytes(const std::vector<FakeCommand>& log);
