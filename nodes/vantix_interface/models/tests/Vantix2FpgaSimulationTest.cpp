#include "disaggregator_node/demux/Demultiplexers.h"
#include "support/DisaggregatorSettingsBuilder.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"
#include "vantix_interface/models/VantixOrvaneDevice.h"
#include "vantix_interface/models/VantixProfessional8Device.h"
#include "vantix_interface/settings/DeviceHelpers.h"
#include "vantix_interface/simulation/AnalogSimulationGenerator.h"
#include "vantix_interface/simulation/SawToothWaveGenerator.h"
#include "vantix_interface/simulation/SineWaveGenerator.h"
#include "vantix_interface/simulation/SquareWaveGenerator.h"
#include "vantix_interface/simulation/TriangleWaveGenerator.h"
#include "vantix_interface/testing/AdvancedSettingsHelpers.h"
#include "vantix_interface/testing/CaptureRecorder.h"
#include "vantix_interface/testing/ScriptedSimulation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using Tervan::Graph::ChannelVectors;
using ::testing::IsEmpty;

constexpr U64 kProDeviceId = 77;

// The stream layout of a capture as the capture interface node describes it to the disaggregator.
struct Layout {
    DeviceType mType;
    U32 mWordBits;
    U32 mWordsPerChannel = 0;
    U32 mGroupsPerChannel = 0;
    U32 mCycleBytes = 0;
    std::vector<uint32_t> mDigital;
    std::vector<uint32_t> mAnalog;
};

Layout LayoutOf(const DeviceSettings& settings, U32 wordBits) {
    Layout layout{settings.GetDeviceType(), wordBits};
    for (U32 channel = 0; channel < settings.ChannelCount(); ++channel) {
        if (settings.ChannelConfigByIndex(channel).IsDigitalEnabled()) {
            layout.mDigital.push_back(channel);
        }
        if (settings.ChannelConfigByIndex(channel).IsAnalogEnabled()) {
            layout.mAnalog.push_back(channel);
        }
    }
    const SampleRateOption option = settings.GetSampleRateOption();
    U32 digitalWords = 0;
    U32 analogWords = 0;
    DeviceCalculateMixRate(static_cast<U32>(layout.mDigital.size()), static_cast<U32>(layout.mAnalog.size()),
                           option.HasDigitalSampleRate() ? option.DigitalSampleRateHz() : 0,
                           option.HasAnalogSampleRate() ? option.AnalogPhysicalSampleRateHz() : 0, wordBits, 12,
                           digitalWords, analogWords, layout.mWordsPerChannel, layout.mGroupsPerChannel);
    layout.mCycleBytes = (digitalWords + analogWords) * wordBits / 8;
    return layout;
}

// The stream taken apart by the disaggregator's demultiplexer, cut to whole cycles.
ChannelVectors Decode(std::vector<U8> stream, const Layout& layout) {
    stream.resize(stream.size() / layout.mCycleBytes * layout.mCycleBytes);
    const auto record = TestSupport::MixedSettingsRecord(
        layout.mType == DeviceType::Vantix8 ? Tervan::Graph::DeviceType::Vantix8
                                            : Tervan::Graph::DeviceType::VantixPro8,
        1.0, 1.0, {layout.mWordsPerChannel, layout.mGroupsPerChannel, layout.mDigital, layout.mAnalog});
    ChannelVectors vectors;
    Tervan::Graph::DemultiplexVantix8(stream, std::get<Tervan::Graph::Vantix8Settings>(record->mModelSettings),
                                      vectors);
    return vectors;
}

int SampleOf(const std::vector<uint8_t>& packed, size_t sample) {
    return (packed[sample / 8] >> (sample % 8)) & 1;
}

// The level at every sample of a channel that starts at `initial` and flips at each listed sample.
std::vector<int> Levels(int initial, const std::vector<uint64_t>& flips, size_t count) {
    std::vector<int> levels(count);
    int level = initial;
    size_t next = 0;
    for (size_t s = 0; s < count; ++s) {
        while (next < flips.size() && flips[next] <= s) {
            level ^= 1;
            ++next;
        }
        levels[s] = level;
    }
    return levels;
}

// The test wave of the k-th analog channel: sine, square, triangle, sawtooth over 0 V to 5 V, at the delivered rate
// over 80, 90, 100 and 120.
std::vector<S16> Wave(U32 k, U32 analogRate, U32 deliveredRate, size_t count) {
    const std::array<U32, 4> divisors{80, 90, 100, 120};
    const double frequency = deliveredRate / divisors[k % 4];
    std::unique_ptr<AnalogSimulator> wave;
    switch (k % 4) {
        case 0:
            wave = std::make_unique<SineWaveGenerator>(0.0, 5.0, frequency, 0.0);
            break;
        case 1:
            wave = std::make_unique<SquareWaveGenerator>(0.0, 5.0, frequency, 0.0);
            break;
        case 2:
            wave = std::make_unique<TriangleWaveGenerator>(0.0, 5.0, frequency, 0.0);
            break;
        default:
            wave = std::make_unique<SawToothWaveGenerator>(0.0, 5.0, frequency, 0.0);
            break;
    }
    AnalogSimulationGenerator generator(analogRate, 12);
    generator.Add(wave.get());
    std::vector<S16> samples(count);
    for (size_t i = 0; i < count; ++i) {
        samples[i] = generator.GetSample(i);
    }
    return samples;
}

std::vector<uint64_t> EveryNth(uint64_t first, uint64_t step, uint64_t end) {
    std::vector<uint64_t> samples;
    for (uint64_t s = first; s < end; s += step) {
        samples.push_back(s);
    }
    return samples;
}

struct MixedCase {
    const char* mName;
    DeviceType mType;
    U32 mWordBits;
    U32 mDigitalRate;
    U32 mAnalogRate;
};

std::unique_ptr<Vantix2FpgaDevice> SimulatedDevice(DeviceType type) {
    if (type == DeviceType::Vantix8) {
        return std::make_unique<VantixOrvaneDevice>(DeviceId(kProDeviceId, type));
    }
    return std::make_unique<VantixProfessional8Device>(DeviceId(kProDeviceId, type));
}

// Digital channels 0 and 3 follow an analyzer's simulation, channel 5 toggles at random; analog channels 1 and 6
// carry the first two test waves. The stream, taken apart by the disaggregator, gives back exactly these channels.
TEST(Vantix2FpgaSimulationTest, TheMixedStreamDecodesIntoTheGeneratedChannels) {
    const MixedCase cases[] = {
        {"professional, 32-bit words", DeviceType::VantixPro8, 32, 12'500'000, 3'125'000},
        {"Vantix8, 16-bit words", DeviceType::Vantix8, 16, 10'000'000, 1'250'000},
    };
    for (const MixedCase& c : cases) {
        SCOPED_TRACE(c.mName);
        TestSupport::Watchdog watchdog;
        auto device = SimulatedDevice(c.mType);
        DeviceSettings settings = MakeAdvancedSettings(c.mType, 8, {c.mDigitalRate}, {{c.mAnalogRate, c.mAnalogRate}});
        EnableChannels(settings, {0, 3, 5}, {1, 6});
        ASSERT_TRUE(SelectAdvancedOption(settings, c.mDigitalRate, c.mAnalogRate, c.mAnalogRate));

        const std::vector<uint64_t> flips0 = EveryNth(37, 1'000, 5'000'000);
        const std::vector<uint64_t> flips3 = EveryNth(5, 3'331, 5'000'000);
        ScriptedSimulation simulation;
        simulation.AddChannel(kProDeviceId, 0, c.mDigitalRate, false, flips0);
        simulation.AddChannel(kProDeviceId, 3, c.mDigitalRate, true, flips3);
        device->AddFakeDataGenerator(simulation.GetGenerator());
        CaptureRecorder recorder;
        recorder.Attach(*device);

        device->StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForBuffers(3));
        device->Stop();
        EXPECT_THAT(recorder.Errors(), IsEmpty());
        for (const DeviceId& id : recorder.BufferIds()) {
            EXPECT_EQ(id, device->GetDeviceId());
        }

        const Layout layout = LayoutOf(settings, c.mWordBits);
        const ChannelVectors vectors = Decode(recorder.Stream(), layout);
        ASSERT_TRUE(vectors.mDigital[0] && vectors.mDigital[3] && vectors.mDigital[5]);
        const size_t samples = vectors.mDigital[0]->size() * 8;
        ASSERT_GT(samples, 100'000u);
        EXPECT_EQ(samples, vectors.mDigital[3]->size() * 8);
        const std::vector<int> expected0 = Levels(0, flips0, samples);
        const std::vector<int> expected3 = Levels(1, flips3, samples);
        size_t wrong0 = 0;
        size_t wrong3 = 0;
        int ones5 = 0;
        for (size_t s = 0; s < samples; ++s) {
            wrong0 += SampleOf(*vectors.mDigital[0], s) != expected0[s] ? 1 : 0;
            wrong3 += SampleOf(*vectors.mDigital[3], s) != expected3[s] ? 1 : 0;
            ones5 += SampleOf(*vectors.mDigital[5], s);
        }
        EXPECT_EQ(wrong0, 0u);
        EXPECT_EQ(wrong3, 0u);
        EXPECT_GT(ones5, 0) << "the random channel toggles";
        EXPECT_LT(static_cast<size_t>(ones5), samples);

        ASSERT_TRUE(vectors.mAnalog[1] && vectors.mAnalog[6]);
        const size_t analogSamples = vectors.mAnalog[1]->size();
        ASSERT_GT(analogSamples, 1'000u);
        EXPECT_EQ(*vectors.mAnalog[1], Wave(0, c.mAnalogRate, c.mAnalogRate, analogSamples));
        EXPECT_EQ(*vectors.mAnalog[6], Wave(1, c.mAnalogRate, c.mAnalogRate, analogSamples));

        // The generators are asked one buffer ahead of the stream, at the capture's digital rate.
        const U32 transferSize = device->ComputeIdealTransferSize(settings.GetCaptureBitRate());
        const U64 samplesPerBuffer =
            (transferSize + layout.mCycleBytes - 1) / layout.mCycleBytes * layout.mWordsPerChannel * c.mWordBits;
        const std::vector<ScriptedSimulation::Request> requests = simulation.Requests();
        ASSERT_GE(requests.size(), 3u);
        for (U64 i = 0; i < 3; ++i) {
            EXPECT_EQ(requests[i].mNewestSample, (i + 1) * samplesPerBuffer);
            EXPECT_EQ(requests[i].mSampleRate, c.mDigitalRate);
        }
    }
}

TEST(Vantix2FpgaSimulationTest, OneDigitalChannelFillsEveryWordAndTheLaterGeneratorForAChannelWins) {
    TestSupport::Watchdog watchdog;
    VantixProfessional8Device device(DeviceId(kProDeviceId, DeviceType::VantixPro8));
    DeviceSettings settings = MakeAdvancedSettings(DeviceType::VantixPro8, 8, {100'000'000}, {});
    EnableChannels(settings, {3}, {});
    ASSERT_TRUE(SelectAdvancedOption(settings, 100'000'000, 0, 0));
    ScriptedSimulation first;
    first.AddChannel(kProDeviceId, 3, 100'000'000, false, EveryNth(10, 10, 100'000'000));
    ScriptedSimulation second;
    second.AddChannel(kProDeviceId, 3, 100'000'000, true, {});
    device.AddFakeDataGenerator(first.GetGenerator());
    device.AddFakeDataGenerator(second.GetGenerator());
    CaptureRecorder recorder;
    recorder.Attach(device);
    device.StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForBuffers(2));
    device.Stop();

    // One channel at 100 MHz: every 4 bytes are one word of it, here always high.
    const std::vector<U8> stream = recorder.Stream();
    EXPECT_TRUE(std::all_of(stream.begin(), stream.end(), [](U8 byte) { return byte == 0xFF; }));
    const U32 transferSize = device.ComputeIdealTransferSize(100'000'000);
    ASSERT_FALSE(second.Requests().empty());
    EXPECT_EQ(second.Requests().front().mNewestSample, U64{transferSize} / 4 * 32);
}

TEST(Vantix2FpgaSimulationTest, AnAnalogOnlyStreamPacksEightSamplesInSixWordsAndAsksNoGenerator) {
    TestSupport::Watchdog watchdog;
    VantixProfessional8Device device(DeviceId(kProDeviceId, DeviceType::VantixPro8));
    DeviceSettings settings = MakeAdvancedSettings(DeviceType::VantixPro8, 8, {}, {{3'125'000, 1'000}});
    EnableChannels(settings, {}, {0, 2, 4, 7});
    ASSERT_TRUE(SelectAdvancedOption(settings, 0, 3'125'000, 1'000));
    ScriptedSimulation simulation;
    simulation.AddChannel(kProDeviceId, 0, 1'000'000, false, {});
    device.AddFakeDataGenerator(simulation.GetGenerator());
    CaptureRecorder recorder;
    recorder.Attach(device);
    device.StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForBuffers(1));
    device.Stop();
    EXPECT_THAT(recorder.Errors(), IsEmpty());
    EXPECT_THAT(simulation.Requests(), IsEmpty()) << "without a digital rate there is nothing to simulate";

    const Layout layout = LayoutOf(settings, 32);
    EXPECT_EQ(layout.mCycleBytes, 4u * 12u);
    const ChannelVectors vectors = Decode(recorder.Stream(), layout);
    const std::vector<uint32_t> channels{0, 2, 4, 7};
    for (U32 k = 0; k < channels.size(); ++k) {
        ASSERT_TRUE(vectors.mAnalog[channels[k]]);
        const std::vector<int16_t>& decoded = *vectors.mAnalog[channels[k]];
        EXPECT_EQ(decoded.size() % 8, 0u);
        // The delivered rate of 1 kHz gives waves of 12, 11, 10 and 8 Hz sampled at 3.125 MHz.
        EXPECT_EQ(decoded, Wave(k, 3'125'000, 1'000, decoded.size())) << "analog channel " << channels[k];
    }
}

// What ends a simulated capture at once: a descriptor at another rate than the capture's, or no channel at all. Each
// is reported once as a set-up failure, with no buffer.
TEST(Vantix2FpgaSimulationTest, CapturesThatCannotBeSimulatedEndWithASetupFailure) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    for (const bool mismatch : {true, false}) {
        VantixProfessional8Device device(DeviceId(kProDeviceId, DeviceType::VantixPro8));
        DeviceSettings settings = MakeAdvancedSettings(DeviceType::VantixPro8, 8, {12'500'000}, {});
        EnableChannels(settings, {0}, {});
        ASSERT_TRUE(SelectAdvancedOption(settings, 12'500'000, 0, 0));
        ScriptedSimulation simulation;
        if (mismatch) {
            simulation.AddChannel(kProDeviceId, 0, 1'000'000, false, {5, 10});
            device.AddFakeDataGenerator(simulation.GetGenerator());
        } else {
            EnableChannels(settings, {}, {});
        }
        CaptureRecorder recorder;
        recorder.Attach(device);
        device.StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForError());
        device.Stop();
        const std::vector<CaptureRecorder::Error> errors = recorder.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].mCode, VantixExceptionType::DeviceSetupFailure);
        EXPECT_THAT(recorder.Buffers(), IsEmpty());
    }
    EXPECT_THAT(capture.Text(), testing::HasSubstr("not supported yet"));
}

// A device whose allocator runs dry after a number of buffers.
class StarvedDevice : public VantixProfessional8Device {
public:
    explicit StarvedDevice(int buffers)
        : VantixProfessional8Device(DeviceId(kProDeviceId, DeviceType::VantixPro8)), mLeft(buffers) {}

protected:
    void* AllocateMemory(size_t size) override {
        if (mLeft.fetch_sub(1) <= 0) {
            return nullptr;
        }
        return std::malloc(size);
    }

private:
    std::atomic<int> mLeft;
};

TEST(Vantix2FpgaSimulationTest, ExhaustedMemoryEndsTheCaptureWithOutOfMemory) {
    TestSupport::Watchdog watchdog;
    for (const int buffers : {0, 3}) {
        StarvedDevice device(buffers);
        DeviceSettings settings = MakeAdvancedSettings(DeviceType::VantixPro8, 8, {12'500'000}, {});
        EnableChannels(settings, {0}, {});
        ASSERT_TRUE(SelectAdvancedOption(settings, 12'500'000, 0, 0));
        CaptureRecorder recorder;
        recorder.Attach(device);
        device.StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForError());
        device.Stop();
        // Each buffer that could be allocated was filled and handed on before the next allocation failed.
        EXPECT_EQ(recorder.Buffers().size(), static_cast<size_t>(buffers));
        const std::vector<CaptureRecorder::Error> errors = recorder.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].mCode, VantixExceptionType::OutOfMemory);
    }
}

// The stream keeps to the capture's byte rate: the first two buffers go at once, the third no earlier than two
// buffers' worth of time after the first.
TEST(Vantix2FpgaSimulationTest, TheStreamIsPacedToTheCapturesByteRate) {
    TestSupport::Watchdog watchdog;
    VantixOrvaneDevice device(DeviceId(kProDeviceId, DeviceType::Vantix8));
    DeviceSettings settings = MakeAdvancedSettings(DeviceType::Vantix8, 8, {1'000'000}, {});
    EnableChannels(settings, {2}, {});
    ASSERT_TRUE(SelectAdvancedOption(settings, 1'000'000, 0, 0));
    std::mutex mutex; // guards arrivals
    std::condition_variable arrived;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    device.SetDataCallback([&](DeviceId, U8* buffer, U32) {
        std::free(buffer);
        {
            std::lock_guard lock(mutex);
            arrivals.push_back(std::chrono::steady_clock::now());
        }
        arrived.notify_all();
    });
    device.StartSampling(settings);
    {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return arrivals.size() >= 3; });
    }
    device.Stop();
    const U32 transferSize = device.ComputeIdealTransferSize(1'000'000);
    const auto twoBuffers = std::chrono::duration<double>(2.0 * transferSize / (1'000'000 / 8));
    // A millisecond for the two clocks' rounding.
    EXPECT_GE(arrivals[2] - arrivals[0], twoBuffers - std::chrono::milliseconds(1));
}

// A consumer that holds the stream up puts it behind its pace. The device says so, with how far behind it is, the first
// time in a capture that it falls more than 100 ms behind, and not again in that capture.
TEST(Vantix2FpgaSimulationTest, AStreamThatFallsBehindItsPaceSaysSoOncePerCapture) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    VantixProfessional8Device device(DeviceId(kProDeviceId, DeviceType::VantixPro8));
    DeviceSettings settings = MakeAdvancedSettings(DeviceType::VantixPro8, 8, {12'500'000}, {});
    EnableChannels(settings, {0}, {});
    ASSERT_TRUE(SelectAdvancedOption(settings, 12'500'000, 0, 0));
    const std::string report = "Simulated Vantix Pro 8 77 falls behind its capture rate: ";
    const auto reports = [&] {
        std::vector<std::string> lines;
        std::istringstream text(capture.Text());
        for (std::string line; std::getline(text, line);) {
            if (line.find(report) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    for (size_t run = 1; run <= 2; ++run) {
        std::mutex mutex; // guards buffers
        std::condition_variable arrived;
        size_t buffers = 0;
        size_t reportsBeforeStall = 0;
        device.SetDataCallback([&](DeviceId, U8* buffer, U32) {
            std::free(buffer);
            size_t count = 0;
            {
                std::lock_guard lock(mutex);
                count = ++buffers;
            }
            arrived.notify_all();
            // The third and the fifth buffer are held up long enough to put the stream well behind.
            if (count == 3) {
                reportsBeforeStall = reports().size();
            }
            if (count == 3 || count == 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
        device.StartSampling(settings);
        {
            std::unique_lock lock(mutex);
            arrived.wait(lock, [&] { return buffers >= 7; });
        }
        device.Stop();
        EXPECT_EQ(reportsBeforeStall, run - 1) << "a stream that keeps its pace says nothing";
        const std::vector<std::string> lines = reports();
        ASSERT_EQ(lines.size(), run);
        const std::string behind = lines.back().substr(lines.back().find(report) + report.size());
        EXPECT_GE(std::stoul(behind), 100u) << lines.back();
        EXPECT_THAT(behind, testing::HasSubstr(" ms behind"));
    }
}

// A capture so slow that its third buffer is due minutes later stops at once: the pacing wait is interruptible.
TEST(Vantix2FpgaSimulationTest, StoppingDuringAPacingWaitReturnsAtOnce) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(60));
    VantixProfessional8Device device(DeviceId(kProDeviceId, DeviceType::VantixPro8));
    DeviceSettings settings = MakeAdvancedSettings(DeviceType::VantixPro8, 8, {1'000}, {});
    EnableChannels(settings, {0}, {});
    ASSERT_TRUE(SelectAdvancedOption(settings, 1'000, 0, 0));
    CaptureRecorder recorder;
    recorder.Attach(device);
    device.StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForBuffers(2));
    device.Stop();
    EXPECT_EQ(recorder.Buffers().size(), 2u);
    EXPECT_THAT(recorder.Errors(), IsEmpty());
}

// A stop that comes while a buffer is being made ends the stream before that buffer is finished: at the highest rates a
// buffer takes tens of milliseconds to make, and the thread that stops the capture waits for the stream to end. Here
// the stop comes from the stream's own thread just before it makes its first buffer.
TEST(Vantix2FpgaSimulationTest, AStopWhileABufferIsBeingMadeEndsTheStreamBeforeThatBuffer) {
    TestSupport::Watchdog watchdog;
    VantixProfessional8Device device(DeviceId(kProDeviceId, DeviceType::VantixPro8));
    DeviceSettings settings = MakeAdvancedSettings(DeviceType::VantixPro8, 8, {12'500'000}, {});
    EnableChannels(settings, {0}, {});
    ASSERT_TRUE(SelectAdvancedOption(settings, 12'500'000, 0, 0));
    device.AddFakeDataGenerator([&device](U64, U32, SimulationChannelDescriptor**) -> U32 {
        device.Interrupt();
        return 0;
    });
    CaptureRecorder recorder;
    recorder.Attach(device);
    device.StartSampling(settings);
    device.Stop();
    device.JoinStreamThreads();
    EXPECT_THAT(recorder.Buffers(), IsEmpty());
    EXPECT_THAT(recorder.Errors(), IsEmpty());
}

} // namespace
