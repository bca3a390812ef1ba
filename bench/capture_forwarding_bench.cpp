// The capture interface node's data path: a device buffer handed over on the stream thread is copied into one raw
// byte record, released, and pushed on the node's output. Beside it, in the same program, the baseline: a memcpy of
// the same bytes into a fresh destination of the same size. Both start from a freshly allocated source that the
// "stream" fills, as every transfer does, and both release what they allocated; the output is drained each time, as
// a downstream node would.
#include "support/KernelRig.h"

#include "graph/engine/pipes/PipeReader.h"
#include "tervan_base/time/ClockProvider.h"
#include "tervan_base/time/SystemClock.h"
#include "usb_interface_node/CaptureActions.h"
#include "usb_interface_node/TervanDeviceState.h"
#include "usb_interface_node/UsbInterfaceNode.h"
#include "vantix_interface/discovery/DevicesManager.h"
#include "vantix_interface/discovery/DevicesManagerInterface.h"
#include "vantix_interface/models/VantixTamselDevice.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace Tervan::Graph;

constexpr UsbDeviceId kDeviceId = 77;

class BenchClockProvider : public Tervan::ClockProvider {
public:
    std::shared_ptr<Tervan::Clock> GetClock() override { return mClock; }

private:
    std::shared_ptr<Tervan::Clock> mClock = std::make_shared<Tervan::SystemClock>();
};

// A simulated 4-channel model whose stream is the benchmark: it hands buffers to the node's data callback.
class BenchDevice : public VantixTamselDevice {
public:
    BenchDevice() : VantixTamselDevice(DeviceId(kDeviceId, ::DeviceType::Vantix4)) {}
    void StartSampling(DeviceSettings&) override {}
    void Stop() override {}
    void JoinStreamThreads() override {}
    void Deliver(U8* buffer, U32 size) { mDataCallback(GetDeviceId(), buffer, size); }
};

// Announces the one bench device at its first scan.
class BenchManager : public DevicesManager {
public:
    explicit BenchManager(std::shared_ptr<BenchDevice> device) : mDevice(std::move(device)) {}
    ~BenchManager() override { StopPollThread(); }

protected:
    void PollDevicesThread() override {
        InsertAndAnnounce(DeviceId(kDeviceId, ::DeviceType::Vantix4), mDevice);
        ReportInitialScanAfterScan(1, 1);
        while (!IsStopRequested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ReleaseAllDevices();
    }

private:
    std::shared_ptr<BenchDevice> mDevice;
};

Tervan::DependencyInjector MakeInjector() {
    Tervan::DependencyInjector injector = VelocoreBench::MakeGraphInjector();
    injector.Add(std::make_shared<BenchClockProvider>());
    return injector;
}

// A started node capturing from the bench device, its "out" read by the benchmark.
class CaptureRig {
public:
    CaptureRig() : mRig(MakeInjector()), mDevice(std::make_shared<BenchDevice>()) {
        DevicesManagerInterface::SetDevicesManagerFactory(
            [device = mDevice] { return std::make_unique<BenchManager>(device); });
        auto initial = mKernel.GetInitialState();
        initial->mOutputPorts.at("out").mAttachedIndexes = {0};
        mRig.Initialize(mKernel, std::move(initial));
        mOutput = mRig.Dock().GetOutputReader("out", 0);
        mKernel.StartExecution(mRig.Dispatcher());
        // Set-up only: wait until the node lists the device.
        for (;;) {
            const auto state = std::dynamic_pointer_cast<const TervanDeviceState>(mRig.Dispatcher().GetState());
            if (state && !state->connectedDevices.empty()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        mRig.Dispatcher().Dispatch(StartCapture(kDeviceId));
        Drain();
    }
    ~CaptureRig() {
        mKernel.ShutdownExecution(mRig.Dispatcher());
        DevicesManagerInterface::SetDevicesManagerFactory(nullptr);
    }

    BenchDevice& Device() { return *mDevice; }

    size_t Drain() {
        size_t records = 0;
        while (mOutput.HasData()) {
            benchmark::DoNotOptimize(mOutput.Pop());
            ++records;
        }
        return records;
    }

private:
    VelocoreBench::KernelRig mRig;
    std::shared_ptr<BenchDevice> mDevice;
    UsbInterfaceNode mKernel;
    PipeReader mOutput;
};

// What the stream thread does before the node sees a transfer: a new buffer, filled.
U8* FilledBuffer(const std::vector<U8>& pattern) {
    auto* buffer = static_cast<U8*>(std::malloc(pattern.size()));
    std::memcpy(buffer, pattern.data(), pattern.size());
    return buffer;
}

void BM_MemcpyIntoFreshDestination(benchmark::State& state) {
    const std::vector<U8> pattern(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        U8* source = FilledBuffer(pattern);
        auto* destination = static_cast<U8*>(std::malloc(pattern.size()));
        std::memcpy(destination, source, pattern.size());
        benchmark::DoNotOptimize(destination);
        benchmark::ClobberMemory();
        std::free(source);
        std::free(destination);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_ForwardIntoPipe(benchmark::State& state) {
    const std::vector<U8> pattern(static_cast<size_t>(state.range(0)), 0x5A);
    CaptureRig rig;
    for (auto _ : state) {
        rig.Device().Deliver(FilledBuffer(pattern), static_cast<U32>(pattern.size()));
        if (rig.Drain() != 1) {
            state.SkipWithError("one record per buffer expected");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MemcpyIntoFreshDestination)->Arg(1 << 20)->Arg(16);
BENCHMARK(BM_ForwardIntoPipe)->Arg(1 << 20)->Arg(16);

} // namespace
