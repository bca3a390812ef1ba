/*
 * Prepares emulated USB devices for tests and supplies the stream they deliver.
 * MakeInitialisedFakeDevice installs the model's command handlers, loads the firmware, initialises
 * the device and clears the logs last, so a test's log starts with its own traffic.
 */
#include "vantix_interface/testing/FakeDeviceHelpers.h"

void InstallModelCommands(FakeUsbDevice& device) {
    const auto accept = [](FakeDeviceState&, const FakeCommand&) {};
    std::vector<U8> commands{0x01, 0x02};
    switch (device.GetDeviceType()) {
        case DeviceType::Vantix:
            commands.insert(commands.end(), {0x03, 0x04});
            // The query needs its own handler because it replies; the commands in the list share
            // one that does nothing.
            device.SetCommandHandler(
                0x05, [](FakeDeviceState& state, const FakeCommand&) { state.Reply({state.mControllerByte}); });
            break;
        case DeviceType::Vantix16:
            commands.insert(commands.end(), {0x7A, 0x7B});
            break;
        case DeviceType::Vantix4:
            commands.insert(commands.end(), {0x83, 0x84});
            break;
        default:
            break;
    }
    for (const U8 command : commands) {
        device.SetCommandHandler(command, accept);
    }
}

std::shared_ptr<FakeUsbDevice> MakeInitialisedFakeDevice(DeviceType type) {
    auto device = std::make_shared<FakeUsbDevice>(type);
    InstallModelCommands(*device);
    device->LoadFirmwareIntoRam();
    device->Init(nullptr);
    device->ClearLogs();
    return device;
}

FakeStreamSource DeliverThenHold(U64 count, FakeTransferFiller filler) {
    return [count, filler = std::move(filler)](U64 index, U8* buffer, U32 size) {
        if (index >= count) {
            return FakeStreamAction::HoldUntilStopped;
        }
        // Without a buffer there is nothing to fill, but the transfer still counts as delivered.
        if (buffer != nullptr) {
            if (filler) {
                filler(index, buffer, size);
            } else {
                for (U32 i = 0; i < size; ++i) {
                    // The offset assumes transfers of equal size: index 3, size 100 and i 5 give
                    // offset 305, hence byte 49.
                    buffer[i] = DefaultStreamByte(index * size + i);
                }
            }
        }
        return FakeStreamAction::Deliver;
    };
}

std::vector<std::vector<U8>> CommandBytes(const std::vector<FakeCommand>& log) {
    std::vector<std::vector<U8>> commands;
    for (const FakeCommand& command : log) {
        commands.push_back(command.mBytes);
    }
    return commands;
}
