// The simulated stream of each two-FPGA model, made on the device's own thread, against the frozen per-sample
// reference, byte for byte: channels that follow an analyzer's simulation (some of them lagging, so that transitions
// arrive late), channels that flip at random from the same seed, and analog channels of every wave.
#include "support/Watchdog.h"
#include "vantix_interface/models/VantixOrvaneDevice.h"
#include "vantix_interface/models/VantixProfessional16Device.h"
#include "vantix_interface/models/VantixProfessional8Device.h"
#include "vantix_interface/simulation/SimulationRandom.h"
#include "vantix_interface/testing/AdvancedSettingsHelpers.h"
#include "vantix_interface/testing/CaptureRecorder.h"
#include "vantix_interface/testing/ReferenceFakeStream.h"
#include "vantix_interface/testing/ScriptedSimulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr U64 kReferenceDeviceId = 1'000'321;
constexpr size_t kComparedBuffers = 3;

std::unique_ptr<Vantix2FpgaDevice> SimulatedModel(DeviceType type) {
    switch (type) {
        case DeviceType::Vantix8:
            return std::make_unique<VantixOrvaneDevice>(DeviceId(kReferenceDeviceId, type));
        case DeviceType::VantixPro8:
            return std::make_unique<VantixProfessional8Device>(DeviceId(kReferenceDeviceId, type));
        default:
            return std::make_unique<VantixProfessional16Device>(DeviceId(kReferenceDeviceId, type));
    }
}

// Transitions with gaps from 1 to `widest` samples, from a fixed seed, up to `end`: words with many flips, words
// with one, and long constant stretches when `widest` is large.
std::vector<uint64_t> ScriptTransitions(uint32_t seed, uint64_t widest, uint64_t end) {
    std::vector<uint64_t> transitions;
    uint64_t state = seed;
    uint64_t at = seed % 5;
    while (at < end) {
        transitions.push_back(at);
        state = state * 6'364'136'223'846'793'005ULL + 1'442'695'040'888'963'407ULL;
        at += 1 + (state >> 33) % widest;
    }
    return transitions;
}

struct ReferenceCase {
    const char* mName;
    DeviceType mType;
    std::vector<U32> mDigital;
    std::vector<U32> mAnalog;
    U32 mDigitalRate;
    U32 mAnalogPhysicalRate;
    U32 mAnalogDeliveredRate;
    // Digital channels that follow a scripted simulation; the others flip at random.
    std::vector<U32> mScripted;
    // How far behind its request each scripted channel records its transitions.
    uint64_t mLag = 0;
};

// The generators of one run: the first seeds the random source of the thread that calls it, before any channel
// draws from it; then one scripted simulation of the case's scripted channels.
struct SeededGenerators {
    // Scripts reach `samples`, the samples of each channel that the compared buffers hold and more.
    SeededGenerators(const ReferenceCase& c, uint64_t samples) {
        uint32_t seed = 11;
        for (const U32 channel : c.mScripted) {
            // Dense flips on even channels, sparse ones on odd channels.
            const uint64_t widest = channel % 2 == 0 ? 40 : 20'000;
            mSimulation.AddChannel(kReferenceDeviceId, channel, c.mDigitalRate, channel % 3 == 0,
                                   ScriptTransitions(seed++, widest, samples), c.mLag);
        }
        mList.push_back([seeded = false](U64, U32, SimulationChannelDescriptor**) mutable -> U32 {
            if (!seeded) {
                SeedSimulationRandom(20'240'611);
                seeded = true;
            }
            return 0;
        });
        if (!c.mScripted.empty()) {
            mList.push_back(mSimulation.GetGenerator());
        }
    }

    ScriptedSimulation mSimulation;
    std::vector<FakeDataGenerator> mList;
};

TEST(FakeStreamReferenceTest, EachModelsStreamMatchesTheReferenceByteForByte) {
    const ReferenceCase cases[] = {
        {"Vantix 8, mixed", DeviceType::Vantix8, {0, 3, 5}, {1, 6}, 10'000'000, 1'250'000, 1'250'000, {0, 3}},
        {"Vantix 8, every channel, downsampled analog",
         DeviceType::Vantix8,
         FirstChannels(8),
         FirstChannels(8),
         5'000'000,
         1'250'000,
         125'000,
         {1, 2, 4, 7}},
        {"Vantix Pro 8, mixed",
         DeviceType::VantixPro8,
         FirstChannels(8),
         {0, 2, 4, 7},
         6'250'000,
         781'250,
         781'250,
         {0, 1, 2, 3}},
        {"Vantix Pro 8, one digital channel, lagging", DeviceType::VantixPro8, {3}, {}, 50'000'000, 0, 0, {3}, 70'000},
        {"Vantix Pro 8, random digital only", DeviceType::VantixPro8, {0, 1, 6}, {}, 25'000'000, 0, 0, {}},
        {"Vantix Pro 16, every channel",
         DeviceType::VantixPro16,
         FirstChannels(16),
         FirstChannels(16),
         6'250'000,
         781'250,
         781'250,
         {0, 5, 6, 9, 10, 15}},
        {"Vantix Pro 16, analog only", DeviceType::VantixPro16, {}, {1, 6, 11, 12, 14}, 0, 781'250, 781'250, {}},
    };
    for (const ReferenceCase& c : cases) {
        SCOPED_TRACE(c.mName);
        TestSupport::Watchdog watchdog;
        auto device = SimulatedModel(c.mType);
        DeviceSettings settings = device->GetDeviceSettings();
        EnableChannels(settings, c.mDigital, c.mAnalog);
        ASSERT_TRUE(SelectAdvancedOption(settings, c.mDigitalRate, c.mAnalogPhysicalRate, c.mAnalogDeliveredRate))
            << "the device offers the rates";

        const U32 transferSize = device->ComputeIdealTransferSize(settings.GetCaptureBitRate());
        const uint64_t samples =
            (kComparedBuffers + 1) * uint64_t{transferSize} * 8 / std::max<size_t>(1, c.mDigital.size());
        SeededGenerators deviceGenerators(c, samples);
        for (const FakeDataGenerator& generator : deviceGenerators.mList) {
            device->AddFakeDataGenerator(generator);
        }
        CaptureRecorder recorder;
        recorder.Attach(*device);
        device->StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForBuffers(kComparedBuffers));
        device->Stop();
        EXPECT_THAT(recorder.Errors(), testing::IsEmpty());
        std::vector<std::vector<U8>> buffers = recorder.Buffers();
        buffers.resize(kComparedBuffers);

        SeededGenerators referenceGenerators(c, samples);
        const std::vector<std::vector<U8>> expected = ReferenceFakeStream(
            settings, settings.AdvancedWordBits(), transferSize, referenceGenerators.mList, kComparedBuffers);
        ASSERT_EQ(expected.size(), kComparedBuffers);
        for (size_t b = 0; b < kComparedBuffers; ++b) {
            ASSERT_EQ(buffers[b].size(), transferSize);
            const auto differs = std::mismatch(buffers[b].begin(), buffers[b].end(), expected[b].begin());
            EXPECT_TRUE(differs.first == buffers[b].end())
                << "buffer " << b << " of " << transferSize << " bytes differs first at byte "
                << (differs.first - buffers[b].begin());
        }
    }
}

} // namespace
