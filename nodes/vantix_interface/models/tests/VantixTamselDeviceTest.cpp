/*
 * Tests the Tamsel device model along two paths. Over a fake USB device, the tests compare the
 * command bytes, transfer sizes and errors that a capture causes; built from a DeviceId alone, the
 * device simulates its stream and the tests decode the samples. On both paths a CaptureRecorder is
 * attached before StartSampling and collects the buffers and errors. A test of a running stream
 * waits on the recorder, calls Stop and then examines what was collected. Signal generators are
 * added before the capture that should use them.
 */
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/models/VantixTamselDevice.h"
#include "vantix_interface/settings/DeviceSettingsException.h"
#include "vantix_interface/testing/CaptureRecorder.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/testing/ScriptedSimulation.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<U8>;

// The option list of the model, in its order; the capture interface node selects by index.
SampleRateOption Option(U32 number) {
    std::vector<SampleRateOption> options;
    VantixTamselDevice(DeviceId(1, DeviceType::Vantix4)).GetDeviceSettings().GetAnalogBasicPerformanceOptions(options);
    // Numbers count from 1 and the list from 0, so option 7 is index 6. Number 0 wraps to a huge
    // index, which at() rejects with an exception.
    return options.at(number - 1);
}

// Settings for option `number` (1 to 10); options 1 to 6 capture the analog input, 7 to 10 do not.
DeviceSettings SettingsFor(VantixAnalyzerDevice& device, U32 number) {
    DeviceSettings settings = device.GetDeviceSettings();
    settings.ChannelConfigByIndex(0).EnableAnalog(number <= 6);
    settings.SetAnalogBasicPerformanceOption(Option(number));
    return settings;
}

// The level of channel `channel` at digital sample `sample` of a 4-channel stream.
int DigitalLevel(const Bytes& stream, bool analogOn, U64 sample, U32 channel) {
    // A digital byte holds two samples, the even one in bits 0 to 3 and the odd one in bits 4 to
    // 7. With the analog input on, digital bytes sit at even offsets and analog bytes at odd ones.
    // Sample 5 of channel 1 is therefore bit 5 of byte 2 without analog, and bit 5 of byte 4 with
    // it.
    const U64 byte = analogOn ? (sample / 2) * 2 : sample / 2;
    const U32 bit = channel + ((sample & 1) != 0 ? 4 : 0);
    return (stream.at(byte) >> bit) & 1;
}

TEST(VantixTamselDeviceTest, TheIdIsReadAsStoredWithoutCreatingOne) {
    TestSupport::LockedStdoutCapture capture;
    auto blank = MakeInitialisedFakeDevice(DeviceType::Vantix4);
    VantixTamselDevice device(blank);
    // The fake's memory was not written here, and the id comes out as all ones. The device keeps
    // that value rather than storing a new id, which is why the log must hold a single command.
    EXPECT_EQ(device.GetDeviceId(), DeviceId(~U64{0}, DeviceType::Vantix4));
    EXPECT_EQ(blank->CommandLog().size(), 1u) << "only the read";
    EXPECT_THAT(capture.Text(), HasSubstr("Vantix Tamsel Device ID: 18446744073709551615 [ "));

    auto stored = MakeInitialisedFakeDevice(DeviceType::Vantix4);
    stored->WithState([](FakeDeviceState& state) {
        for (int i = 0; i < 8; ++i) {
            // The id occupies bytes 8 to 15, least significant byte first: 0x10 at offset 8
            // becomes the lowest byte and 0x17 at offset 15 the highest.
            state.mEeprom[8 + i] = static_cast<U8>(0x10 + i);
        }
    });
    VantixTamselDevice known(stored);
    EXPECT_EQ(known.GetDeviceId().GetId(), 0x1716'1514'1312'1110u);

    auto wrong = std::make_shared<FakeUsbDevice>(DeviceType::Vantix4);
    // With only this pair of endpoints Init fails, and constructing the model on the same device
    // has to fail too instead of yielding a half-usable object.
    wrong->SetEndpoints({{0x01, 512}, {0x81, 512}});
    EXPECT_THROW(wrong->Init(nullptr), RecoverableException);
    EXPECT_THROW(VantixTamselDevice{wrong}, RecoverableException);
}

TEST(VantixTamselDeviceTest, SettingsOfferFourChannelsWithAnAnalogInputAndTenOptions) {
    VantixTamselDevice device(DeviceId(4, DeviceType::Vantix4));
    const DeviceSettings settings = device.GetDeviceSettings();
    ASSERT_EQ(settings.ChannelCount(), 4u);
    EXPECT_EQ(settings.ChannelConfigByIndex(0).GetKind(), ChannelKind::DigitalAndAnalog);
    EXPECT_TRUE(settings.ChannelConfigByIndex(0).IsAnalogToggleable());
    EXPECT_EQ(settings.ChannelConfigByIndex(0).GetMaximumVoltage(), 5.0f);
    EXPECT_EQ(settings.ChannelConfigByIndex(3).GetKind(), ChannelKind::Digital);
    EXPECT_EQ(settings.GetAnalogBitsPerSample(), 8u);
    std::vector<SampleRateOption> options;
    settings.GetAnalogBasicPerformanceOptions(options);
    ASSERT_EQ(options.size(), 10u);
    // The converter runs at 6 MHz in all six analog options; only the delivered rate drops. Option
    // 2 delivers 125 kHz, one sample for every 48 converted, and option 1 is the only one without
    // downsampling.
    const U32 delivered[] = {6'000'000, 125'000, 5'000, 1'000, 100, 10};
    for (U32 i = 0; i < 6; ++i) {
        EXPECT_EQ(options[i].DigitalSampleRateHz(), 12'000'000u);
        EXPECT_EQ(options[i].AnalogPhysicalSampleRateHz(), 6'000'000u);
        EXPECT_EQ(options[i].AnalogSampleRateHz(), delivered[i]);
        EXPECT_EQ(options[i].IsAnalogDownsampled(), i != 0);
    }
    const U32 digital[] = {12'000'000, 6'000'000, 3'000'000, 1'000'000};
    for (U32 i = 0; i < 4; ++i) {
        EXPECT_EQ(options[6 + i].DigitalSampleRateHz(), digital[i]);
        EXPECT_FALSE(options[6 + i].HasAnalogSampleRate());
    }
    EXPECT_EQ(device.GetLedType(), 2u);
}

class VantixTamselPhysicalTest : public ::testing::Test {
protected:
    void SetUp() override {
        mUsb = MakeInitialisedFakeDevice(DeviceType::Vantix4);
        mDevice = std::make_unique<VantixTamselDevice>(mUsb);
        // Constructing the device has already read the id, so the log is emptied to leave just the
        // commands a test causes itself.
        mUsb->ClearLogs();
        mRecorder.Attach(*mDevice);
    }

    // The commands other than the responsiveness probe.
    std::vector<Bytes> ModelCommands() const {
        std::vector<Bytes> commands;
        for (const Bytes& command : CommandBytes(mUsb->CommandLog())) {
            // The probe's first byte is 0x7D. Dropping it lets a test compare the model's own
            // commands without depending on how often the device was probed.
            if (command[0] != 0x7D) {
                commands.push_back(command);
            }
        }
        return commands;
    }

    // Declared first, so it exists before SetUp creates the device and is destroyed after it;
    // output from the device's whole lifetime lands in it.
    TestSupport::LockedStdoutCapture mCapture;
    std::shared_ptr<FakeUsbDevice> mUsb;
    std::unique_ptr<VantixTamselDevice> mDevice;
    CaptureRecorder mRecorder;
};

TEST_F(VantixTamselPhysicalTest, ACaptureChecksTheDeviceThenStartsWithTheDividerOfItsRate) {
    // In the digital rows the divider times the rate gives 48 MHz: 4 for 12 MHz, 48 for 1 MHz. The
    // analog rows send 0. Each transfer size equals a thirtieth of a second of stream rounded up
    // to a multiple of 4,096 bytes: option 10 produces 500,000 bytes a second, so 16,667 bytes
    // become 20,480.
    const struct {
        U32 mOption;
        U8 mDivider;
        U32 mTransferSize;
    } cases[] = {
        {7, 4, 200'704}, {8, 8, 102'400}, {9, 16, 53'248}, {10, 48, 20'480}, {1, 0, 401'408}, {4, 0, 401'408},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mOption);
        mUsb->ClearLogs();
        mUsb->SetStreamSource(DeliverThenHold(2));
        // A new recorder for each case keeps buffers of the previous option's size out of the size
        // check below.
        CaptureRecorder recorder;
        recorder.Attach(*mDevice);
        // The reseed count runs on across the cases, so the check compares it with its value just
        // before this start.
        const U32 reseeds = mUsb->WithState([](FakeDeviceState& state) { return state.mReseeds; });
        DeviceSettings settings = SettingsFor(*mDevice, c.mOption);
        mDevice->StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForBuffers(2));
        mDevice->Stop();
        // Joining after Stop ensures that the stream threads have finished before the log and the
        // buffers are examined.
        mDevice->JoinStreamThreads();

        const std::vector<Bytes> commands = CommandBytes(mUsb->CommandLog());
        // Exactly three commands in this order: the probe, the divider, then the lone 0x02. The
        // rate has to be set before the stream is started.
        ASSERT_EQ(commands.size(), 3u);
        EXPECT_EQ(commands[0], (Bytes{0x7D, kProbePatternByte}));
        EXPECT_EQ(commands[1], (Bytes{0x01, c.mDivider}));
        EXPECT_EQ(commands[2], Bytes{0x02});
        EXPECT_GT(mUsb->WithState([](FakeDeviceState& state) { return state.mReseeds; }), reseeds)
            << "the probe starts from a fresh seed";
        for (const Bytes& buffer : recorder.Buffers()) {
            EXPECT_EQ(buffer.size(), c.mTransferSize);
        }
        // Offset 12,345 lies inside the first buffer for every option, as the smallest buffer has
        // 20,480 bytes.
        EXPECT_EQ(recorder.Stream()[12'345], DefaultStreamByte(12'345)) << "buffers are passed on unchanged";
    }
}

TEST_F(VantixTamselPhysicalTest, AnUnresponsiveDeviceReportsASetupFailureAndStartsNoStream) {
    mUsb->WithState([](FakeDeviceState& state) { state.mWrongProbeAnswers = 100; });
    DeviceSettings settings = SettingsFor(*mDevice, 7);
    mDevice->StartSampling(settings);
    // A failed setup is reported through the callback, not thrown, and has already arrived when
    // StartSampling returns, so no wait is needed.
    ASSERT_EQ(mRecorder.Errors().size(), 1u);
    EXPECT_EQ(mRecorder.Errors()[0].mCode, VantixExceptionType::DeviceSetupFailure);
    EXPECT_EQ(mRecorder.Errors()[0].mDeviceId, mDevice->GetDeviceId());
    EXPECT_EQ(mUsb->StreamsStarted(), 0u);
    // The probe comes before the model's own commands, so when it fails neither the divider nor
    // the start command may have been sent.
    EXPECT_THAT(ModelCommands(), IsEmpty());
    EXPECT_THAT(mCapture.Text(),
                HasSubstr("failed to write capture parameters. Note that the read thread has not started."));
}

TEST_F(VantixTamselPhysicalTest, ADigitalRateThatDoesNotDivideTwentyFourMegahertzIsRefused) {
    DeviceSettings settings = mDevice->GetDeviceSettings();
    // 24,000,000 divided by 7,000,000 leaves a remainder of 3,000,000, so no whole divider gives
    // this rate.
    const SampleRateOption odd(7'000'000, true, 0, false, 0, false, 0);
    settings.SetAnalogBasicPerformanceOptions({odd}, 8);
    settings.ChannelConfigByIndex(0).EnableAnalog(false);
    settings.SetAnalogBasicPerformanceOption(odd);
    // Unsuitable settings are thrown to the caller, unlike an unresponsive device. The check
    // precedes all traffic: even the probe must be absent from the log.
    EXPECT_THROW(mDevice->StartSampling(settings), DeviceSettingsException);
    EXPECT_THAT(mUsb->CommandLog(), IsEmpty());
}

TEST_F(VantixTamselPhysicalTest, TheRgbLedAndCommand84) {
    mDevice->SetRgbLed(0x10, 0x20, 0x30);
    mDevice->SendCommand84(true);
    mDevice->SendCommand84(false);
    // The flag of SendCommand84 is inverted on the wire: true sends 0 and false sends 1.
    EXPECT_THAT(ModelCommands(), ElementsAre(Bytes{0x83, 0x10, 0x20, 0x30}, Bytes{0x84, 0}, Bytes{0x84, 1}));

    mUsb->WithState([](FakeDeviceState& state) { state.mWrongProbeAnswers = 100; });
    try {
        // Outside a capture an unresponsive device is reported by an exception instead of the
        // error callback. Reaching the next line means nothing was thrown, which fails the test.
        mDevice->SetRgbLed(1, 2, 3);
        ADD_FAILURE() << "set";
    } catch (const RecoverableException& error) {
        EXPECT_STREQ(error.what(), "Recoverable Exception: Device unresponsive");
    }
}

TEST_F(VantixTamselPhysicalTest, StreamErrorsReachTheErrorCallback) {
    mUsb->SetStreamFaults({true, false});
    DeviceSettings settings = SettingsFor(*mDevice, 7);
    mDevice->StartSampling(settings);
    // This error comes from the running stream and may arrive after StartSampling has returned, so
    // the test has to wait for it.
    ASSERT_TRUE(mRecorder.WaitForError());
    mDevice->Stop();
    mDevice->JoinStreamThreads();
    EXPECT_EQ(mRecorder.Errors()[0].mCode, VantixExceptionType::ReadQueueError);
}

// --- The simulated device ------------------------------------------------------------------------------------------

constexpr U64 kSimulatedId = 0x4444;

class VantixTamselSimulationTest : public ::testing::Test {
protected:
    VantixTamselSimulationTest() : mDevice(DeviceId(kSimulatedId, DeviceType::Vantix4)) {}

    void SetUp() override { mRecorder.Attach(mDevice); }
    // An ASSERT that fails leaves the test body early, possibly with a capture still running.
    // Stopping here ends it while the recorder, which is destroyed before the device, still
    // exists.
    void TearDown() override { mDevice.Stop(); }

    // Runs a simulated capture of option `number` until `buffers` buffers or an error have arrived.
    void Capture(U32 number, size_t buffers) {
        DeviceSettings settings = SettingsFor(mDevice, number);
        mDevice.StartSampling(settings);
        // The result is ignored on purpose, because a capture that ends in an error is a valid
        // outcome here; callers check the buffers or errors afterwards.
        mRecorder.WaitForBuffers(buffers);
        mDevice.Stop();
        mDevice.JoinStreamThreads();
    }

    TestSupport::LockedStdoutCapture mCapture;
    VantixTamselDevice mDevice;
    CaptureRecorder mRecorder;
};

TEST_F(VantixTamselSimulationTest, DigitalOnlyBuffersCarryTwoEqualSamplesOfFourRandomChannelsPerByte) {
    Capture(7, 3);
    const auto buffers = mRecorder.Buffers();
    ASSERT_GE(buffers.size(), 3u);
    for (const Bytes& buffer : buffers) {
        EXPECT_EQ(buffer.size(), 200'704u);
    }
    const Bytes stream = mRecorder.Stream();
    for (U32 channel = 0; channel < 4; ++channel) {
        U64 last = 0;
        int level = DigitalLevel(stream, false, 0, channel);
        // Steps one byte, that is two samples, at a time through the joined buffers, so flips are
        // also checked across the seams between them.
        for (U64 sample = 0; sample < stream.size() * 2; sample += 2) {
            const int earlier = DigitalLevel(stream, false, sample, channel);
            ASSERT_EQ(earlier, DigitalLevel(stream, false, sample + 1, channel)) << "both samples of a byte alike";
            if (earlier != level) {
                // Positions of the random channels count bytes: a flip every 2 to 32,768 of them.
                const U64 gap = (sample - last) / 2;
                EXPECT_GE(gap, 2u);
                EXPECT_LE(gap, 32'768u);
                last = sample;
                level = earlier;
            }
        }
    }
    for (const DeviceId& id : mRecorder.BufferIds()) {
        EXPECT_EQ(id, DeviceId(kSimulatedId, DeviceType::Vantix4));
    }
    EXPECT_THAT(mRecorder.Errors(), IsEmpty());
}

TEST_F(VantixTamselSimulationTest, WithTheAnalogInputEveryOtherByteIsASampleOfTheSine) {
    Capture(1, 1);
    const Bytes buffer = mRecorder.Buffers().at(0);
    // Half of these bytes are analog, so the buffer holds 200,704 analog samples, enough to reach
    // the sine's peak.
    ASSERT_EQ(buffer.size(), 401'408u);
    // Option 1 delivers 6 MHz: the sine's period is 750,000 samples.
    EXPECT_EQ(buffer[1], 127);
    // Analog sample 187,500 is a quarter of the period, where the sine peaks at 255 after starting
    // from the middle value 127. It sits at byte 375,001.
    EXPECT_EQ(buffer[1 + 2 * 187'500], 255);
    for (U64 a = 0; a < buffer.size() / 2; a += 1'001) {
        ASSERT_EQ(buffer[2 * a + 1], mDevice.FakeAnalogSample(a)) << a;
    }
}

TEST_F(VantixTamselSimulationTest, GeneratorChannelsAreWrittenOverTheRandomOnesAtTheCapturesRate) {
    ScriptedSimulation simulation;
    // At 1 MHz on a 12 MHz capture every transition lands 12 samples later: 10 becomes 120. Plug-ins describe the
    // device under analysis with id 0, whatever its own.
    simulation.AddChannel(0, 2, 1'000'000, false, {10, 11, 40'000, 40'001, 40'002});
    // At the capture's own rate, starting high.
    simulation.AddChannel(kSimulatedId, 0, 12'000'000, true, {3, 500'000});
    mDevice.AddFakeDataGenerator(simulation.GetGenerator());
    // Three buffers cover 1,204,224 samples. The changes at 480,000 and later fall into the second
    // buffer, so the test also shows that levels carry over from one buffer to the next.
    Capture(7, 3);

    const Bytes stream = mRecorder.Stream();
    ASSERT_GE(stream.size(), 3 * 200'704u);
    const U64 samples = stream.size() * 2;
    for (U64 s = 0; s < samples; ++s) {
        // Times 12, the transitions become 120, 132, 480,000, 480,012 and 480,024. Starting low,
        // the channel is high in the two short pulses and from 480,024 to the end.
        const int expected2 = (s >= 120 && s < 132) || (s >= 480'000 && s < 480'012) || s >= 480'024 ? 1 : 0;
        ASSERT_EQ(DigitalLevel(stream, false, s, 2), expected2) << s;
        // Sample 3 is the second sample of byte 1, so generator channels change at single samples,
        // unlike the random ones, which change at whole bytes.
        const int expected0 = s < 3 || s >= 500'000 ? 1 : 0;
        ASSERT_EQ(DigitalLevel(stream, false, s, 0), expected0) << s;
    }
    // Asked one buffer at a time for the newest sample of the buffer, at the capture's rate.
    const auto requests = simulation.Requests();
    ASSERT_GE(requests.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The number asked for is one past the last index: the first buffer holds samples 0 to
        // 401,407 and its request names 401,408, the next 802,816.
        EXPECT_EQ(requests[i].mNewestSample, (i + 1) * 401'408u);
        EXPECT_EQ(requests[i].mSampleRate, 12'000'000u);
    }
}

TEST_F(VantixTamselSimulationTest, WithTheAnalogInputGeneratorChannelsSkipTheAnalogBytes) {
    ScriptedSimulation simulation;
    simulation.AddChannel(kSimulatedId, 1, 12'000'000, false, {1'000, 2'000});
    mDevice.AddFakeDataGenerator(simulation.GetGenerator());
    Capture(2, 1);
    const Bytes buffer = mRecorder.Buffers().at(0);
    // Every second byte carries two digital samples, so the number of digital samples equals the
    // number of bytes.
    for (U64 s = 0; s < buffer.size(); ++s) {
        ASSERT_EQ(DigitalLevel(buffer, true, s, 1), s >= 1'000 && s < 2'000 ? 1 : 0) << s;
    }
    for (U64 a = 0; a < buffer.size() / 2; a += 997) {
        ASSERT_EQ(buffer[2 * a + 1], mDevice.FakeAnalogSample(a)) << a;
    }
}

TEST_F(VantixTamselSimulationTest, TheStreamIsPacedToTheCapturesRate) {
    const auto start = std::chrono::steady_clock::now();
    DeviceSettings settings = SettingsFor(mDevice, 7);
    mDevice.StartSampling(settings);
    ASSERT_TRUE(mRecorder.WaitForBuffers(6));
    // Taken before Stop, so the time needed to shut down does not count. Only a lower bound is
    // checked; a slow machine cannot fail the test.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    mDevice.Stop();
    const size_t delivered = mRecorder.Buffers().size();
    // Five buffers of 401,408 samples at 12 MHz lie before the sixth: at least 167 ms of wall-clock time.
    EXPECT_GE(elapsed, std::chrono::milliseconds(167));
    // Once Stop has returned nothing more arrives.
    EXPECT_EQ(mRecorder.Buffers().size(), delivered);
}

TEST_F(VantixTamselSimulationTest, GeneratorsThatCannotBeFollowedEndTheCaptureWithASetupFailure) {
    const struct {
        const char* mWhat;
        U32 mChannel;
        U32 mRate;
        U64 mLag;
        const char* mLog;
    } cases[] = {
        {"a channel the device lacks", 4, 1'000'000, 0, "is not one of this device's channels"},
        {"a rate above the capture's", 0, 24'000'000, 0, "does not fit the capture's"},
        {"a generator that falls behind", 0, 12'000'000, 1'000'000,
         "A protocol analyzer has failed at producing enough fake data."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mWhat);
        // A device of its own for each case, so that a generator added for an earlier case cannot
        // cause the error.
        VantixTamselDevice device(DeviceId(kSimulatedId, DeviceType::Vantix4));
        CaptureRecorder recorder;
        recorder.Attach(device);
        ScriptedSimulation simulation;
        std::vector<uint64_t> transitions;
        for (uint64_t t = 10; t < 4'000'000; t += 100'000) {
            transitions.push_back(t);
        }
        simulation.AddChannel(kSimulatedId, c.mChannel, c.mRate, false, transitions, c.mLag);
        device.AddFakeDataGenerator(simulation.GetGenerator());
        DeviceSettings settings = SettingsFor(device, 7);
        device.StartSampling(settings);
        ASSERT_TRUE(recorder.WaitForError());
        device.Stop();
        ASSERT_EQ(recorder.Errors().size(), 1u);
        EXPECT_EQ(recorder.Errors()[0].mCode, VantixExceptionType::DeviceSetupFailure);
        // The three messages differ, so text left by an earlier case cannot satisfy a later one.
        EXPECT_THAT(mCapture.Text(), HasSubstr(c.mLog));
    }
}

TEST_F(VantixTamselSimulationTest, AGeneratorThatThrowsEndsTheCaptureInsteadOfTheProcess) {
    // An exception that escapes a thread's function terminates the process, so the capture has to
    // catch it and turn it into an error.
    mDevice.AddFakeDataGenerator(
        [](U64, U32, SimulationChannelDescriptor**) -> U32 { throw std::runtime_error("plug-in failure"); });
    Capture(7, 1);
    ASSERT_EQ(mRecorder.Errors().size(), 1u);
    EXPECT_EQ(mRecorder.Errors()[0].mCode, VantixExceptionType::DeviceSetupFailure);
    // The generator fails on its first request, so not even a buffer with random channels alone
    // may be delivered.
    EXPECT_THAT(mRecorder.Buffers(), IsEmpty());
}

// A simulated device whose memory is exhausted.
class OutOfMemoryTamsel : public VantixTamselDevice {
public:
    using VantixTamselDevice::VantixTamselDevice;

protected:
    // Failure is signalled by a null pointer, not by std::bad_alloc; the device has to check for
    // it.
    void* AllocateMemory(size_t) override { return nullptr; }
};

TEST(VantixTamselOutOfMemoryTest, ABufferThatCannotBeAllocatedIsReportedAsOutOfMemory) {
    OutOfMemoryTamsel device(DeviceId(kSimulatedId, DeviceType::Vantix4));
    CaptureRecorder recorder;
    recorder.Attach(device);
    DeviceSettings settings = SettingsFor(device, 7);
    device.StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForError());
    device.Stop();
    // Exhausted memory has its own code, distinct from the DeviceSetupFailure that failing
    // generators give.
    EXPECT_EQ(recorder.Errors()[0].mCode, VantixExceptionType::OutOfMemory);
}

TEST_F(VantixTamselSimulationTest, ARestartedCaptureBeginsAgainAtSampleZero) {
    ScriptedSimulation first;
    first.AddChannel(kSimulatedId, 3, 12'000'000, false, {100});
    mDevice.AddFakeDataGenerator(first.GetGenerator());
    Capture(7, 1);
    // Without this the first run's generator would remain registered and drive channel 3 as well.
    mDevice.ClearFakeDataGenerators();
    // A second recorder makes buffer 0 below the first buffer of the second run.
    CaptureRecorder second;
    second.Attach(mDevice);
    ScriptedSimulation again;
    again.AddChannel(kSimulatedId, 3, 12'000'000, true, {100});
    mDevice.AddFakeDataGenerator(again.GetGenerator());
    DeviceSettings settings = SettingsFor(mDevice, 7);
    mDevice.StartSampling(settings);
    ASSERT_TRUE(second.WaitForBuffers(1));
    mDevice.Stop();
    const Bytes buffer = second.Buffers().at(0);
    // The level falls exactly at sample 100, from bit 7 of byte 49 to bit 3 of byte 50. Had the
    // position run on from the first capture, the fall would not appear here and the first request
    // would exceed 401,408.
    EXPECT_EQ(DigitalLevel(buffer, false, 99, 3), 1);
    EXPECT_EQ(DigitalLevel(buffer, false, 100, 3), 0);
    EXPECT_EQ(again.Requests().at(0).mNewestSample, 401'408u);
}

} // namespace
