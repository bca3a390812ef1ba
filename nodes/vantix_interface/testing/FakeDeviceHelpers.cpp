#include "vantix_interface/testing/FakeDeviceHelpers.h"

#include <algorithm>

void InstallModelCommands(FakeUsbDevice& device) {
    const auto accept = [](FakeDeviceState&, const FakeCommand&) {};
    std::vector<U8> commands{0x01, 0x02};
    switch (device.GetDeviceType()) {
        case DeviceType::Vantix:
            commands.insert(commands.end(), {0x03, 0x04});
            device.SetCommandHandler(
                0x05, [](FakeDeviceState& state, const FakeCommand&) { state.Reply({state.mControllerByte}); });
            break;
        case DeviceType::Vantix16:
            commands.insert(commands.end(), {0x7A, 0x7B});
            break;
        case DeviceType::Vantix4:
            commands.insert(commands.end(), {0x83, 0x84});
            break;
        case DeviceType::Vantix8:
            commands.push_back(0x7B);
            device.SetCommandHandler(0x86, [](FakeDeviceState& state, const FakeCommand&) {
                state.Reply({static_cast<U8>(state.mTemperatureC), 0});
            });
            break;
        case DeviceType::VantixPro8:
        case DeviceType::VantixPro16:
            device.SetCommandHandler(0x01, [](FakeDeviceState& state, const FakeCommand&) {
                state.Reply({state.mStartReply[0], state.mStartReply[1]});
            });
            device.SetCommandHandler(0x02, [](FakeDeviceState& state, const FakeCommand&) {
                state.Reply({state.mStopReply[0], state.mStopReply[1]});
            });
            device.SetCommandHandler(0x86, [](FakeDeviceState& state, const FakeCommand&) {
                state.Reply({static_cast<U8>(state.mTemperatureC)});
            });
            device.SetCommandHandler(0x8B, [](FakeDeviceState& state, const FakeCommand&) {
                std::vector<U8> text(128, 0);
                std::copy_n(state.mInfoString.begin(), std::min<size_t>(state.mInfoString.size(), 128), text.begin());
                state.Reply(std::move(text));
            });
            device.SetCommandHandler(0x8A, accept);
            return;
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
        if (buffer != nullptr) {
            if (filler) {
                filler(index, buffer, size);
            } else {
                for (U32 i = 0; i < size; ++i) {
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

std::vector<U8> WriteRegistersCommand(const std::vector<std::pair<U8, U8>>& pairs) {
    std::vector<U8> command{0x80, static_cast<U8>(pairs.size())};
    for (const auto& [address, value] : pairs) {
        command.push_back(address);
        command.push_back(value);
    }
    return command;
}

std::vector<U8> ReadRegistersCommand(const std::vector<U8>& registers) {
    std::vector<U8> command{0x81, static_cast<U8>(registers.size())};
    command.insert(command.end(), registers.begin(), registers.end());
    return command;
}
