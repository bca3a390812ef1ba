/*
 * Builds the expected bytes of a mixed digital and analog capture stream. ReferenceFakeStream
 * works out the layout of one cycle from the settings, asks the generators for their first
 * transitions and then repeats the cycle: digital words for each enabled digital channel, then
 * packed 12-bit groups for each analog channel. Every 16-bit value passes through Stream::Write,
 * which cuts the stream into buffers, asks the generators for more at each new buffer and ends the
 * endless loop by throwing Enough. Digital channels read transition lists through pointers or draw
 * random flips, so the order of calls decides the result.
 */
#include "vantix_interface/testing/ReferenceFakeStream.h"

#include "vantix_interface/settings/DeviceHelpers.h"
#include "vantix_interface/simulation/SimulationDescriptorView.h"
#include "vantix_interface/simulation/SimulationRandom.h"

#include <array>
#include <cmath>
#include <map>
#include <stdexcept>

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kLargestCode = 4095.0;
constexpr S32 kMiddleCode = 2048;

// Maps a fraction of the range to a 12-bit code by truncation, not rounding: fraction 0.5 of 0 to
// 5 gives 2.5, then 2047.5, then code 2047. Going through the value and back looks redundant, but
// it fixes the floating-point rounding, so simplifying it could shift a code by one.
S32 ScaleToCode(double minimum, double maximum, double fraction) {
    if (std::isnan(fraction)) {
        fraction = 0.5;
    }
    const double value = fraction * (maximum - minimum) + minimum;
    const double code = (value - minimum) * kLargestCode / (maximum - minimum);
    // Written as a negation so that NaN, as from an empty range where maximum equals minimum, also
    // ends at code 0 instead of reaching the cast.
    if (!(code > 0.0)) {
        return 0;
    }
    if (code >= kLargestCode) {
        return static_cast<S32>(kLargestCode);
    }
    return static_cast<S32>(code);
}

// One simulated digital channel, 16 samples a word, the earliest in bit 15.
class DigitalChannel {
public:
    explicit DigitalChannel(U32 channel) : mChannel(channel) {}

    U32 GetChannel() const { return mChannel; }
    void SetTransitions(const SimulatedTransitionList* transitions) { mTransitions = transitions; }
    void SetBitState(BitState state) { mState = state; }

    U32 GetNextWord() {
        // The first fetch waits for the first word, so SetTransitions and SetBitState must be
        // called before it; a list set later would not replace a transition already fetched.
        if (!mFetched) {
            AdvanceToNextTransition();
        }
        // An exhausted list is tried again at each word, because a generator may have appended
        // transitions since. One that arrives late, at or before mPosition, flips the state at the
        // first bit of this word.
        if (mExhausted) {
            AdvanceToNextTransition();
        }
        // Shortcut for a word with no flip inside. At position 32 a transition at 48 leaves the
        // whole word constant, while one at 47 changes only bit 0 and takes the loop below. A high
        // word comes back as 32 ones, of which TimeOrdered keeps the low 16.
        if (mExhausted || mNextTransition >= mPosition + 16) {
            mPosition += 16;
            return mState == BitState::High ? 0xFFFF'FFFFu : 0;
        }
        U32 word = 0;
        for (int bit = 15; bit >= 0; --bit) {
            // A loop rather than a test, since several transitions can be due at one sample; two
            // at the same sample cancel out. If the list runs out here, the rest of the word holds
            // the last state.
            while (!mExhausted && mNextTransition <= mPosition) {
                mState = mState == BitState::High ? BitState::Low : BitState::High;
                AdvanceToNextTransition();
            }
            if (mState == BitState::High) {
                word |= 1u << bit;
            }
            ++mPosition;
        }
        return word;
    }

private:
    void AdvanceToNextTransition() {
        mFetched = true;
        // Without a list the channel flips at random. Each interval is drawn only when the
        // previous flip has been used, so channels take their draws from the shared source in the
        // order in which their words are asked for.
        if (mTransitions == nullptr) {
            mNextTransition = mPosition + SimulationRandomFlipInterval();
            return;
        }
        if (mIndex < mTransitions->size()) {
            mNextTransition = (*mTransitions)[mIndex];
            ++mIndex;
            mExhausted = false;
        } else {
            mExhausted = true;
        }
    }

    U32 mChannel;
    U64 mPosition = 0;
    BitState mState = BitState::Low;
    U64 mNextTransition = 0;
    const SimulatedTransitionList* mTransitions = nullptr;
    U64 mIndex = 0;
    bool mExhausted = false;
    bool mFetched = false;
};

// Reverses the 16 bits by swapping neighbours, pairs, nibbles and then bytes, so that the earliest
// sample moves from bit 15 to bit 0: 0x8000 becomes 0x0001. Anything above bit 15 is dropped.
U16 TimeOrdered(U32 word) {
    U32 value = word & 0xFFFF;
    value = ((value & 0x5555) << 1) | ((value >> 1) & 0x5555);
    value = ((value & 0x3333) << 2) | ((value >> 2) & 0x3333);
    value = ((value & 0x0F0F) << 4) | ((value >> 4) & 0x0F0F);
    value = ((value & 0x00FF) << 8) | ((value >> 8) & 0x00FF);
    return static_cast<U16>(value);
}

// Ends the stream once the buffers asked for are made.
struct Enough {};

// Collects the output as buffers of exactly mTransferSize bytes. It keeps only a reference to the
// generators, so the caller's vector must outlive it, and mDigitalRate and mSamplesPerBuffer must
// be set before the first Write.
class Stream {
public:
    Stream(U32 transferSize, const std::vector<FakeDataGenerator>& generators, size_t bufferCount)
        : mTransferSize(transferSize), mGenerators(generators), mBufferCount(bufferCount) {
        mBuffers.emplace_back();
        mBuffers.back().reserve(transferSize);
    }

    void Write(U16 value) {
        bool flushed = false;
        // Low byte first. The size check is made per byte, so with an odd transfer size a value
        // may be split across two buffers.
        for (const U8 byte : {static_cast<U8>(value & 0xFF), static_cast<U8>(value >> 8)}) {
            if (mBuffers.back().size() == mTransferSize) {
                // A full buffer is closed only when another byte arrives. The last buffer is
                // therefore complete when Enough is thrown, and the generators are not asked again
                // after it.
                if (mBuffers.size() == mBufferCount) {
                    throw Enough();
                }
                mBuffers.emplace_back();
                mBuffers.back().reserve(mTransferSize);
                flushed = true;
            }
            mBuffers.back().push_back(byte);
        }
        // The request follows the whole value, so the value that opens a new buffer was made from
        // the transitions known before this request.
        if (flushed) {
            mGeneratorSampleCount += mSamplesPerBuffer;
            AskGenerators();
        }
    }

    // Asks for samples up to the end of the coming buffer: with 160 samples per buffer the
    // requests name 160, 320, 480 and so on. The returned array is ignored because the channels
    // already hold pointers to their lists. A rate of 0 means no digital capture, so nobody is
    // asked.
    void AskGenerators() {
        if (mDigitalRate == 0) {
            return;
        }
        for (const FakeDataGenerator& generator : mGenerators) {
            SimulationChannelDescriptor* array = nullptr;
            generator(mGeneratorSampleCount + mSamplesPerBuffer, mDigitalRate, &array);
        }
    }

    std::vector<std::vector<U8>> Take() { return std::move(mBuffers); }

    U64 mGeneratorSampleCount = 0;
    U64 mSamplesPerBuffer = 0;
    U32 mDigitalRate = 0;

private:
    U32 mTransferSize;
    const std::vector<FakeDataGenerator>& mGenerators;
    size_t mBufferCount;
    std::vector<std::vector<U8>> mBuffers;
};

} // namespace

S32 ReferenceWaveCode(ReferenceWave wave, double minimum, double maximum, double frequency, double t) {
    switch (wave) {
        case ReferenceWave::Sine:
            return ScaleToCode(minimum, maximum, std::sin(t * (kTwoPi * frequency)) * 0.5 + 0.5);
        case ReferenceWave::Square: {
            // A sine of exactly zero, as at time 0, gives the middle of the range rather than
            // either level.
            const double sine = std::sin(t * (kTwoPi * frequency));
            double fraction = 0.5;
            if (sine < 0.0) {
                fraction = 0.0;
            } else if (sine > 0.0) {
                fraction = 1.0;
            }
            return ScaleToCode(minimum, maximum, fraction);
        }
        case ReferenceWave::Triangle: {
            // Guards the division by frequency below. A sine or square of frequency 0 rests at the
            // same middle code, since its sine is 0.
            if (frequency == 0.0) {
                return ScaleToCode(minimum, maximum, 0.5);
            }
            const double halfPeriod = (1.0 / frequency) * 0.5;
            // p is the number of the nearest zero crossing, and the sign of -1 to the power p
            // turns every second ramp around. At 1 Hz, time 0.25 gives p = 1 and fraction 1, time
            // 0.5 gives 0.5, and time 0.75 gives p = 2 and fraction 0.
            const double p = std::floor(t / halfPeriod + 0.5);
            return ScaleToCode(minimum, maximum,
                               std::pow(-1.0, p) * ((t - p * halfPeriod) * (2.0 / halfPeriod)) * 0.5 + 0.5);
        }
        case ReferenceWave::SawTooth:
        default: {
            if (frequency == 0.0) {
                return ScaleToCode(minimum, maximum, 0.5);
            }
            const double periods = t / (1.0 / frequency);
            // Starts at mid-range and drops half way through the period: 0 periods gives 0.5, 0.25
            // gives 0.75, 0.5 gives 0 and 0.75 gives 0.25.
            return ScaleToCode(minimum, maximum, periods - std::floor(periods + 0.5) + 0.5);
        }
    }
}

S16 ReferenceWaveSample(
    ReferenceWave wave, double minimum, double maximum, double frequency, U32 sampleRate, U64 sample) {
    const double t = static_cast<double>(sample) / static_cast<double>(sampleRate);
    if (0.0 > t) {
        return 0;
    }
    // Moves codes 0 to 4095 to the signed range -2048 to 2047, which fits 12 bits in two's
    // complement.
    return static_cast<S16>(ReferenceWaveCode(wave, minimum, maximum, frequency, t) - kMiddleCode);
}

std::vector<std::vector<U8>> ReferenceFakeStream(const DeviceSettings& settings,
                                                 U32 wordBits,
                                                 U32 transferSize,
                                                 const std::vector<FakeDataGenerator>& generators,
                                                 size_t bufferCount) {
    const SampleRateOption option = settings.GetSampleRateOption();
    const U32 digitalCount = settings.EnabledDigitalChannelCount();
    const U32 analogCount = settings.EnabledAnalogChannelCount();
    const U32 digitalRate = option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0;
    U32 analogRate = 0;
    if (option.HasAnalogSampleRate()) {
        // A downsampled capture is streamed at the physical rate, so the word layout and the
        // sample times use that rate, while the wave frequencies below follow the delivered one.
        analogRate = option.IsAnalogDownsampled() ? option.AnalogPhysicalSampleRateHz() : option.AnalogSampleRateHz();
    }
    const U32 deliveredAnalogRate = option.AnalogSampleRateHz();
    U32 digitalWords = 0;
    U32 analogWords = 0;
    U32 digitalWordsPerChannel = 0;
    U32 analogGroupsPerChannel = 0;
    DeviceCalculateMixRate(digitalCount, analogCount, digitalRate, analogRate, wordBits, 12, digitalWords, analogWords,
                           digitalWordsPerChannel, analogGroupsPerChannel);
    // Bytes in one full cycle over all channels. It is the divisor below, so the settings must
    // yield at least one word per cycle.
    const U64 cycleBytes = (U64{digitalWords} + analogWords) * wordBits / 8;

    Stream stream(transferSize, generators, bufferCount);
    stream.mDigitalRate = digitalRate;
    // Digital samples per channel in one buffer, rounded up to whole cycles. A 100-byte transfer
    // of 24-byte cycles counts as 5; with 2 words of 16 bits per channel that makes 160 samples.
    stream.mSamplesPerBuffer = (transferSize + cycleBytes - 1) / cycleBytes * digitalWordsPerChannel * wordBits;

    std::vector<DigitalChannel> digitalChannels;
    struct AnalogChannel {
        ReferenceWave mWave;
        double mFrequency;
    };
    std::vector<AnalogChannel> analogChannels;
    const std::array<U32, 4> divisors{80, 90, 100, 120};
    for (U32 channel = 0; channel < settings.ChannelCount(); ++channel) {
        if (settings.ChannelConfigByIndex(channel).IsDigitalEnabled()) {
            digitalChannels.emplace_back(channel);
        }
        if (settings.ChannelConfigByIndex(channel).IsAnalogEnabled()) {
            // Sine, square, triangle, sawtooth by analog channel number modulo 4.
            const U32 kind = static_cast<U32>(analogChannels.size() % 4);
            // The division is between integers, so the frequency is cut to whole hertz: 1000000 /
            // 90 gives 11111. A delivered rate below the divisor gives frequency 0, a flat line at
            // mid-range.
            analogChannels.push_back(
                {static_cast<ReferenceWave>(kind), static_cast<double>(deliveredAnalogRate / divisors[kind])});
        }
    }

    std::map<U32, SimulationDescriptorView> descriptors;
    if (digitalRate != 0) {
        for (const FakeDataGenerator& generator : generators) {
            SimulationChannelDescriptor* array = nullptr;
            const U32 count = generator(stream.mGeneratorSampleCount + stream.mSamplesPerBuffer, digitalRate, &array);
            for (U32 i = 0; i < count; ++i) {
                const SimulationDescriptorView descriptor = ViewSimulationDescriptor(array, i);
                // Transition numbers are used directly as stream positions with no conversion
                // between rates, so a descriptor at another rate is refused. The exception reaches
                // the caller, as only Enough is caught below.
                if (descriptor.mSampleRate != digitalRate) {
                    throw std::runtime_error("not supported yet");
                }
                // If several descriptors name the same channel, the last one wins.
                descriptors.insert_or_assign(descriptor.mChannelIndex, descriptor);
            }
        }
    }
    // Channels that no descriptor names keep a null list and flip at random from a low start.
    for (DigitalChannel& channel : digitalChannels) {
        const auto found = descriptors.find(channel.GetChannel());
        if (found != descriptors.end()) {
            channel.SetTransitions(found->second.mTransitions);
            channel.SetBitState(found->second.mInitialBitState);
        }
    }

    const bool wide = wordBits == 32;
    const U64 samplesPerGroup = wide ? 8 : 4;
    U64 analogSample = 0;
    try {
        while (true) {
            for (U32 turn = 0; turn < digitalWordsPerChannel; ++turn) {
                for (DigitalChannel& channel : digitalChannels) {
                    // A 32-bit word carries 32 samples of one channel, sent as two 16-bit halves
                    // with the earlier half first. The named locals fix the order of the two
                    // calls.
                    if (wide) {
                        const U32 earlier = channel.GetNextWord();
                        const U32 later = channel.GetNextWord();
                        stream.Write(TimeOrdered(earlier));
                        stream.Write(TimeOrdered(later));
                    } else {
                        stream.Write(TimeOrdered(channel.GetNextWord()));
                    }
                }
            }
            for (U32 turn = 0; turn < analogGroupsPerChannel; ++turn) {
                for (const AnalogChannel& analog : analogChannels) {
                    U64 bits = 0;
                    U32 pending = 0;
                    // A group is the smallest run of samples that fills whole words: 4 x 12 = 48
                    // bits is three 16-bit words, 8 x 12 = 96 bits is three 32-bit words. Nothing
                    // is left pending between channels.
                    for (U64 k = 0; k < samplesPerGroup; ++k) {
                        const S16 sample = ReferenceWaveSample(analog.mWave, 0.0, 5.0, analog.mFrequency, analogRate,
                                                               analogSample + k);
                        bits |= U64{static_cast<U16>(sample) & 0xFFFu} << pending;
                        pending += 12;
                        // Samples are packed from the low bits up. pending runs 12, 24 (write, 8
                        // left), 20 (write, 4 left), 16 (write, 0 left), so four samples make
                        // three writes.
                        while (pending >= 16) {
                            stream.Write(static_cast<U16>(bits));
                            bits >>= 16;
                            pending -= 16;
                        }
                    }
                }
                // Advanced only after all channels have had their turn, so every analog channel
                // covers the same sample times within a group.
                analogSample += samplesPerGroup;
            }
        }
    } catch (const Enough&) {
    }
    return stream.Take();
}
