// The simulated capture stream of the two-FPGA models: the mixed digital and analog layout that the disaggregator
// takes apart, made on the device's worker thread.

#include "vantix_interface/models/Vantix2FpgaDevice.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/common/RecoverableMemoryException.h"
#include "vantix_interface/settings/DeviceHelpers.h"
#include "vantix_interface/simulation/AnalogSimulationGenerator.h"
#include "vantix_interface/simulation/SawToothWaveGenerator.h"
#include "vantix_interface/simulation/SimulationDescriptorView.h"
#include "vantix_interface/simulation/SineWaveGenerator.h"
#include "vantix_interface/simulation/SquareWaveGenerator.h"
#include "vantix_interface/simulation/TriangleWaveGenerator.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr U32 kAdcBits = 12;
constexpr U32 kWideWordBits = 32;
constexpr U64 kSamplesPerGroupWide = 8;
constexpr U64 kSamplesPerGroupNarrow = 4;
constexpr U32 kSampleMask = 0xFFF;
constexpr double kNanosecondsPerSecond = 1e9;

// The analog test waves, by analog channel number modulo 4: the wave's frequency is the delivered rate over its
// divisor.
constexpr std::array<U32, 4> kWaveRateDivisors{80, 90, 100, 120};
constexpr double kWaveMinimum = 0.0;
constexpr double kWaveMaximum = 5.0;

// A simulated channel's word holds its earliest sample in bit 15; the stream carries it in bit 0, so that the words the
// disaggregator copies hold their samples in time order from bit 0 of the first byte on.
U16 TimeOrdered(U32 word) {
    U32 value = word & 0xFFFF;
    value = ((value & 0x5555) << 1) | ((value >> 1) & 0x5555);
    value = ((value & 0x3333) << 2) | ((value >> 2) & 0x3333);
    value = ((value & 0x0F0F) << 4) | ((value >> 4) & 0x0F0F);
    value = ((value & 0x00FF) << 8) | ((value >> 8) & 0x00FF);
    return static_cast<U16>(value);
}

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
    U8* cursor = buffer;
    U8* end = buffer + transferSize;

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

    const bool wide = wordBits == kWideWordBits;
    const U64 samplesPerGroup = wide ? kSamplesPerGroupWide : kSamplesPerGroupNarrow;
    U64 analogSample = 0;
    while (true) {
        for (U32 turn = 0; turn < digitalWordsPerChannel; ++turn) {
            for (FakeDigitalChannel& channel : mFakeDigitalChannels) {
                if (wide) {
                    const U32 earlier = channel.GetNextWord();
                    const U32 later = channel.GetNextWord();
                    WriteFakeWord(TimeOrdered(earlier), buffer, cursor, end, transferSize);
                    WriteFakeWord(TimeOrdered(later), buffer, cursor, end, transferSize);
                } else {
                    WriteFakeWord(TimeOrdered(channel.GetNextWord()), buffer, cursor, end, transferSize);
                }
            }
        }
        for (U32 turn = 0; turn < analogGroupsPerChannel; ++turn) {
            for (AnalogSimulationGenerator& analog : analogChannels) {
                // Sample k in bits 12k to 12k + 11 of the group, sent as 16-bit words from the lowest.
                U64 bits = 0;
                U32 pending = 0;
                for (U64 k = 0; k < samplesPerGroup; ++k) {
                    bits |= U64{static_cast<U16>(analog.GetSample(analogSample + k)) & kSampleMask} << pending;
                    pending += kAdcBits;
                    while (pending >= 16) {
                        WriteFakeWord(static_cast<U16>(bits), buffer, cursor, end, transferSize);
                        bits >>= 16;
                        pending -= 16;
                    }
                }
            }
            analogSample += samplesPerGroup;
        }
    }
}

void Vantix2FpgaDevice::WriteFakeWord(U16 value, U8*& buffer, U8*& cursor, U8*& end, U32 transferSize) {
    bool flushed = false;
    for (const U8 byte : {static_cast<U8>(value & 0xFF), static_cast<U8>(value >> 8)}) {
        if (cursor == end) {
            U8* full = buffer;
            buffer = nullptr;
            ForwardStreamData(full, transferSize, VantixExceptionType::NoError);
            mBytesEmitted += transferSize;
            PaceFakeStream();
            // Stopping is noticed once per buffer, and at once while the stream waits for its pace.
            CheckInterrupted();
            buffer = AllocateBuffer(transferSize);
            cursor = buffer;
            end = buffer + transferSize;
            flushed = true;
        }
        *cursor++ = byte;
    }
    if (flushed) {
        mGeneratorSampleCount += mSamplesPerBuffer;
        AskFakeDataGenerators();
    }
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
    const auto sinceEpoch = std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(deadline));
    InterruptibleSleepUntil(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch)));
}
