#pragma once

#include "vantix_interface/models/VantixOrvaneDevice.h"
#include "vantix_interface/settings/DeviceSettings.h"

#include <cstddef>
#include <functional>
#include <utility>

// A simulated two-FPGA model (VantixOrvaneDevice or a professional model) whose simulated stream runs on the calling
// thread without pacing, as fast as it is made, until a number of buffers has been handed on: how the generator is
// timed and compared. The capture uses the model's own word size and transfer size.
template <class Model>
class UnpacedSimulatedDevice : public Model {
public:
    using Model::Model;

    // Runs the stream of `settings` until `bufferCount` buffers have gone to `receive`, which owns each buffer and
    // releases it with free().
    void RunUnpaced(const DeviceSettings& settings, size_t bufferCount, std::function<void(U8*, U32)> receive) {
        size_t received = 0;
        this->SetDataCallback([&](DeviceId, U8* buffer, U32 length) {
            receive(buffer, length);
            if (++received == bufferCount) {
                this->Interrupt();
            }
        });
        this->mPaceFakeStream = false;
        this->PrepareFakeCapture(settings);
        this->ClearStopFlags();
        this->FakeReadThread(settings.AdvancedWordBits(), this->ComputeIdealTransferSize(settings.GetCaptureBitRate()));
        this->SetDataCallback(nullptr);
    }
};
