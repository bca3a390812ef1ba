// The simulated capture stream of the two-FPGA models: the mixed digital and analog layout that the disaggregator
// takes apart, made on the device's worker thread.

#include "vantix_interface/models/Vantix2FpgaDevice.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/common/RecoverableMemoryException.h"
#include "vantix_interface/settings/DeviceHelpers.h"
#include "vantix_interface/simulation/AnalogSimulationGenerator.h"
#include "vantix_interface/simulation/FakeDigitalWords.h"
#include "vantix_interface/simulation/FakeMixCycle.h"
#include "vantix_interface/simulation/SawToothWaveGenerator.h"
#include "vantix_interface/simulation/SimulationDescriptorView.h"
#include "vantix_interface/simulation/SineWaveGenerator.h"
#include "vantix_interface/simulation/SquareWaveGenerator.h"
#include "vantix_interface/simulation/TriangleWaveGenerator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr U32 kAdcBits = 12;
// The stream is made in blocks of about this many bytes, whose per-channel data stay in the caches; a stop is noticed
// between two blocks.
constexpr size_t kBlockBytes = 32'768;
constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kNanosecondsPerMillisecond = 1e6;
// How far behind its pace a simulated stream may fall before it says so.
constexpr double kLateReportNs = 100e6;

// The analog test waves, by analog channel number modulo 4: the wave's frequency is the delivered rate over its
// divisor.
constexpr std::array<U32, 4> kWaveRateDivisors{80, 90, 100, 120};
constexpr double kWaveMinimum = 0.0;
constexpr double kWaveMaximum = 5.0;

U64 WallClockNs() {
    return static_cast<U64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::unique_ptr<AnalogSimulator> MakeTestWave(U32 analogChannelNumber, U32 deliveredRateHz) {
    const U32 kind = analogChannelNumber % kWaveRateDivisors.size();
    const double frequency = deliveredRateHz / kWaveRateDivisors[kind];
    switch (kind) {
        case 0:
            return std::make_unique<SineWaveGenerator>(kWaveMinimum, kWaveMaximum, frequency, 0.0);
        case 1:
            return std::make_unique<SquareWaveGenerator>(kWaveMinimum, kWaveMaximum, frequency, 0.0);
        case 2:
            return std::make_unique<TriangleWaveGenerator>(kWaveMinimum, kWaveMaximum, frequency, 0.0);
        default:
            return std::make_unique<SawToothWaveGenerator>(kWaveMinimum, kWaveMaximum, frequency, 0.0);
    }
}

} // namespace

void Vantix2FpgaDevice::StartFakeCapture(const DeviceSettings& settings, U32 wordBits, U32 transferSize) {
    // The worker reads every member set here: it ends before they change.
    StopFakeCapture();
    PrepareFakeCapture(settings);
    ClearStopFlags();
    mFakeThread = std::thread(&Vantix2FpgaDevice::FakeReadThread, this, wordBits, transferSize);
}

void Vantix2FpgaDevice::PrepareFakeCapture(const DeviceSettings& settings) {
    const SampleRateOption option = settings.GetSampleRateOption();
    mFakeDigitalRateHz = option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    mFakeAnalogRateHz = option.HasAnalogSampleRate() ? option.AnalogSampleRateHz() : 0;
    mFakeDigitalChannels.clear();
    for (U32 channel = 0; channel < settings.ChannelCount(); ++channel) {
        if (settings.ChannelConfigByIndex(channel).IsDigitalEnabled()) {
            mFakeDigitalChannels.emplace_back(channel, mFakeDigitalRateHz);
        }
    }
    mFakeSettings = std::make_unique<DeviceSettings>(settings);
}

void Vantix2FpgaDevice::StopFakeCapture() {
    if (mFakeThread.joinable()) {
        Interrupt();
        mFakeThread.join();
    }
}

void Vantix2FpgaDevice::FakeReadThread(U32 wordBits, U32 transferSize) {
    const Tervan::AlternateSignalStack signalStack;
    U8* buffer = nullptr;
    try {
        RunFakeStream(wordBits, transferSize, buffer);
    } catch (const ThreadInterrupted&) {
    } catch (const RecoverableMemoryException&) {
        ForwardStreamData(nullptr, 0, VantixExceptionType::OutOfMemory);
    } catch (const std::exception& failure) {
        // Settings without a channel, a generator that cannot be followed: the capture cannot be simulated.
        TERVAN_LOG("Simulated capture ended: " + std::string(failure.what()));
        ForwardStreamData(nullptr, 0, VantixExceptionType::DeviceSetupFailure);
    }
    // The buffer being filled when the run ended; those handed on are the receivers'.
    std::free(buffer);
}

void Vantix2FpgaDevice::RunFakeStream(U32 wordBits, U32 transferSize, U8*& buffer) {
    const DeviceSettings& settings = *mFakeSettings;
    mBytesEmitted = 0;
    mByteRate = settings.GetCaptureBitRate() / 8;
    mPaceStartNs = 0;
    mFakeStreamLateReported = false;
    if (mByteRate == 0 || transferSize == 0) {
        throw RecoverableException("a simulated capture needs an enabled channel and a sample rate");
    }

    const SampleRateOption option = settings.GetSampleRateOption();
    const U32 digitalCount = settings.EnabledDigitalChannelCount();
    const U32 analogCount = settings.EnabledAnalogChannelCount();
    const U32 digitalRate = option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    U32 analogRate = 0;
    if (option.HasAnalogSampleRate()) {
        analogRate = option.IsAnalogDownsampled() ? option.AnalogPhysicalSampleRateHz() : option.AnalogSampleRateHz();
    }
    const U32 deliveredAnalogRate = option.AnalogSampleRateHz();
    U32 digitalWords = 0;
    U32 analogWords = 0;
    U32 digitalWordsPerChannel = 0;
    U32 analogGroupsPerChannel = 0;
    DeviceCalculateMixRate(digitalCount, analogCount, digitalRate, analogRate, wordBits, kAdcBits, digitalWords,
                           analogWords, digitalWordsPerChannel, analogGroupsPerChannel);

    buffer = AllocateBuffer(transferSize);

    const U64 cycleBytes = (U64{digitalWords} + analogWords) * wordBits / 8;
    if (cycleBytes == 0) {
        throw RecoverableException("a simulated capture needs an enabled channel and a sample rate");
    }
    mGeneratorSampleCount = 0;
    mGeneratorCount = static_cast<U32>(mFakeDataGenerators.size());
    mSamplesPerBuffer = (transferSize + cycleBytes - 1) / cycleBytes * digitalWordsPerChannel * wordBits;

    // The analog channels' test waves, which the generators refer to and which live for the run.
    std::vector<std::unique_ptr<AnalogSimulator>> waves;
    std::vector<AnalogSimulationGenerator> analogChannels;
    for (U32 channel = 0; channel < settings.ChannelCount(); ++channel) {
        if (settings.ChannelConfigByIndex(channel).IsAnalogEnabled()) {
            waves.push_back(MakeTestWave(static_cast<U32>(analogChannels.size()), deliveredAnalogRate));
            analogChannels.emplace_back(analogRate, kAdcBits).Add(waves.back().get());
        }
    }

    // The channels that the generators describe follow their transitions; the others toggle at random.
    std::map<U32, SimulationDescriptorView> descriptors;
    if (mFakeDigitalRateHz != 0) {
        for (const FakeDataGenerator& generator : mFakeDataGenerators) {
            SimulationChannelDescriptor* array = nullptr;
            const U32 count = generator(mGeneratorSampleCount + mSamplesPerBuffer, mFakeDigitalRateHz, &array);
            if (count > 0 && array == nullptr) {
                throw RecoverableException("a fake-data generator returned no descriptors");
            }
            for (U32 i = 0; i < count; ++i) {
                const SimulationDescriptorView descriptor = ViewSimulationDescriptor(array, i);
                if (descriptor.mSampleRate != digitalRate) {
                    throw RecoverableException("not supported yet: a simulated channel at " +
                                               std::to_string(descriptor.mSampleRate) + " Hz in a capture at " +
                                               std::to_string(digitalRate) + " Hz");
                }
                descriptors.insert_or_assign(descriptor.mChannelIndex, descriptor);
            }
        }
    }
    for (FakeDigitalChannel& channel : mFakeDigitalChannels) {
        const auto found = descriptors.find(channel.GetChannel());
        if (found != descriptors.end()) {
            channel.SetTransitions(found->second.mTransitions);
            channel.SetBitState(found->second.mInitialBitState);
        }
    }

    // The stream, a buffer at a time, in blocks of whole cycles made a block per channel. The generators are asked
    // again once each buffer is handed on; every digital unit that starts at or before a buffer's end is made before
    // that, every later one after it, as when the stream was made a word at a time. So the cycle that the end of a
    // buffer cuts (or that starts right at it) is made in two steps, through `boundary`.
    const FakeMixCycle cycle(digitalCount, digitalWordsPerChannel, analogCount, analogGroupsPerChannel, wordBits);
    if (cycle.Bytes() != cycleBytes || cycleBytes > transferSize || mFakeDigitalChannels.size() != digitalCount) {
        throw RecoverableException("a simulated capture's mix cycle does not fit its transfers");
    }
    FakeDigitalWords digital(mFakeDigitalChannels, cycle.WordsPerUnit());
    const size_t blockCycles = std::max<size_t>(1, kBlockBytes / cycleBytes);
    std::vector<std::vector<S16>> analogBlocks(analogCount, std::vector<S16>(blockCycles * cycle.SamplesPerChannel()));
    std::vector<S16*> analog;
    for (std::vector<S16>& block : analogBlocks) {
        analog.push_back(block.data());
    }
    // The analog channels share their rate, and so the times of their samples.
    std::vector<double> times(analogCount == 0 ? 0 : blockCycles * cycle.SamplesPerChannel());
    const auto makeAnalog = [&](U64 firstCycle, size_t cycles) {
        if (analogCount == 0) {
            return;
        }
        const size_t count = cycles * cycle.SamplesPerChannel();
        analogChannels.front().GetTimes(firstCycle * cycle.SamplesPerChannel(), count, times.data());
        for (size_t channel = 0; channel < analogCount; ++channel) {
            analogChannels[channel].GetSamplesAt(times.data(), count, analog[channel]);
        }
    };
    std::vector<U8> boundary(cycleBytes);
    U64 nextCycle = 0;
    U32 split = 0;
    bool cut = false;
    while (true) {
        U8* cursor = buffer;
        U8* const end = buffer + transferSize;
        if (cut) {
            // The rest of the cycle cut by the end of the last buffer.
            digital.MakeUntil((nextCycle + 1) * cycle.UnitsPerCycle());
            cycle.Write(boundary.data(), 1, digital.Words(), analog.data());
            std::memcpy(cursor, boundary.data() + split, cycleBytes - split);
            cursor += cycleBytes - split;
            ++nextCycle;
        }
        while (static_cast<size_t>(end - cursor) >= cycleBytes) {
            // A buffer at the highest rates takes tens of milliseconds to make; a stop is waited for on the request
            // thread, so it is noticed between blocks.
            CheckInterrupted();
            const size_t cycles = std::min<size_t>(blockCycles, static_cast<size_t>(end - cursor) / cycleBytes);
            digital.StartWindow(nextCycle * cycle.UnitsPerChannel(), cycles * cycle.UnitsPerChannel());
            digital.MakeUntil((nextCycle + cycles) * cycle.UnitsPerCycle());
            makeAnalog(nextCycle, cycles);
            cycle.Write(cursor, cycles, digital.Words(), analog.data());
            cursor += cycles * cycleBytes;
            nextCycle += cycles;
        }
        // The cycle that this buffer's end cuts, or that starts at it: what lies before the end, and every digital
        // unit that starts by then. Units not made yet leave stale words in `boundary` beyond the end.
        split = static_cast<U32>(end - cursor);
        digital.StartWindow(nextCycle * cycle.UnitsPerChannel(), cycle.UnitsPerChannel());
        digital.MakeUntil(nextCycle * cycle.UnitsPerCycle() + cycle.UnitsStartingBy(split));
        makeAnalog(nextCycle, 1);
        cycle.Write(boundary.data(), 1, digital.Words(), analog.data());
        std::memcpy(cursor, boundary.data(), split);
        cut = true;
        FlushFakeBuffer(buffer, transferSize);
        mGeneratorSampleCount += mSamplesPerBuffer;
        AskFakeDataGenerators();
    }
}

void Vantix2FpgaDevice::FlushFakeBuffer(U8*& buffer, U32 transferSize) {
    U8* full = buffer;
    buffer = nullptr;
    ForwardStreamData(full, transferSize, VantixExceptionType::NoError);
    mBytesEmitted += transferSize;
    PaceFakeStream();
    // Stopping is noticed after each block, and at once while the stream waits for its pace.
    CheckInterrupted();
    buffer = AllocateBuffer(transferSize);
}

void Vantix2FpgaDevice::AskFakeDataGenerators() {
    if (mFakeDigitalRateHz == 0) {
        return;
    }
    // The descriptors already known grow with the new transitions; the arrays themselves are not read again.
    for (U32 i = 0; i < mGeneratorCount && i < mFakeDataGenerators.size(); ++i) {
        SimulationChannelDescriptor* array = nullptr;
        mFakeDataGenerators[i](mGeneratorSampleCount + mSamplesPerBuffer, mFakeDigitalRateHz, &array);
    }
}

void Vantix2FpgaDevice::PaceFakeStream() {
    if (!mPaceFakeStream) {
        return;
    }
    if (mPaceStartNs == 0) {
        mPaceStartNs = WallClockNs();
        return;
    }
    const double deadline = static_cast<double>(mPaceStartNs) +
                            static_cast<double>(mBytesEmitted) / static_cast<double>(mByteRate) * kNanosecondsPerSecond;
    // A stream that cannot keep its pace (a slow or busy machine) says so once per capture.
    const double behindNs = static_cast<double>(WallClockNs()) - deadline;
    if (!mFakeStreamLateReported && behindNs > kLateReportNs) {
        mFakeStreamLateReported = true;
        TERVAN_LOG("Simulated " + DeviceSettings::GetFormalNameForDevice(mDeviceId.GetType()) + " " +
                   std::to_string(mDeviceId.GetId()) + " falls behind its capture rate: " +
                   std::to_string(static_cast<U64>(behindNs / kNanosecondsPerMillisecond)) + " ms behind");
    }
    const auto sinceEpoch = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(deadline));
    InterruptibleSleepUntil(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch)));
}
