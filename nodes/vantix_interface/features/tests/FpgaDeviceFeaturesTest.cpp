/*
 * Drives the FPGA commands against a fake USB device and checks the exact packets, limits,
 * acknowledgements and progress calls. The Fpga fixture pairs a device with the feature class for
 * its model and then clears the logs, so the command log begins with the test's own first command.
 * Tests prepare the fake through WithState, issue commands through mFeatures, and compare the log,
 * the registers or the reply queue. Several download tests also capture standard output, where the
 * summary line is printed.
 */
#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/features/FpgaDeviceFeatures.h"
#include "vantix_interface/features/ProFpgaDeviceFeatures.h"
#include "vantix_interface/testing/FakeUsbDevice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Bytes = std::vector<U8>;

struct ProgressCall {
    bool mDone;
    double mFraction;
};

// A device of `type` with the FPGA features its model builds: the acknowledging variant on the professional models.
struct Fpga {
    // Without `initialise`, a professional device stays at the 509-byte section limit; with it,
    // the VantixPro8 fake takes up to 1,021.
    explicit Fpga(DeviceType type, bool initialise = false) : mDevice(std::make_shared<FakeUsbDevice>(type)) {
        if (initialise) {
            // Init finds the speed class, which decides the professional models' section size.
            mDevice->LoadFirmwareIntoRam();
            mDevice->Init(nullptr);
        }
        // In a USB endpoint address the top bit gives the direction: 0x01 carries data to the
        // device, 0x81 to the host.
        const UsbEndpoint out(0x01, 512);
        const UsbEndpoint in(0x81, 512);
        if (type == DeviceType::VantixPro8 || type == DeviceType::VantixPro16) {
            mFeatures = std::make_unique<ProFpgaDeviceFeatures>(mDevice, out, in);
        } else {
            mFeatures = std::make_unique<FpgaDeviceFeatures>(mDevice, out, in);
        }
        // Drops whatever loading the firmware and Init have logged, so tests can index commands
        // from 0.
        mDevice->ClearLogs();
    }

    // Returns a snapshot: commands sent afterwards do not appear in it, so tests call it again
    // after each step.
    std::vector<FakeCommand> Commands() const { return mDevice->CommandLog(); }
    std::vector<Bytes> CommandBytes() const {
        std::vector<Bytes> bytes;
        for (const FakeCommand& command : Commands()) {
            bytes.push_back(command.mBytes);
        }
        return bytes;
    }
    // The function keeps a pointer to this fixture, which must stay alive and in place while a
    // download uses it.
    FpgaDeviceFeatures::ProgressFunction Recorder() {
        return [this](bool done, double fraction) { mProgress.push_back({done, fraction}); };
    }

    std::shared_ptr<FakeUsbDevice> mDevice;
    std::unique_ptr<FpgaDeviceFeatures> mFeatures;
    std::vector<ProgressCall> mProgress;
};

Bytes Pattern(U32 length) {
    Bytes bytes(length);
    for (U32 i = 0; i < length; ++i) {
        // The values run 3, 10, 17 and so on, modulo 256, and repeat only after 256 bytes.
        // Neighbouring sections therefore differ, and a repeated, swapped or shifted one changes
        // the data.
        bytes[i] = static_cast<U8>(i * 7 + 3);
    }
    return bytes;
}

TEST(FpgaDeviceFeaturesTest, RegisterCommandsCarryTheirPairsAndAddresses) {
    Fpga fpga(DeviceType::Vantix16);
    fpga.mFeatures->WriteRegister(15, 0x24);
    fpga.mFeatures->WriteRegisters({{1, 0x08}, {6, 0x10}});
    fpga.mDevice->WithState([](FakeDeviceState& state) { state.mRegisters[3] = 0x77; });
    EXPECT_EQ(fpga.mFeatures->ReadRegister(15), 0x24);
    // Asked out of numeric order, so an answer sorted by address would fail.
    EXPECT_THAT(fpga.mFeatures->ReadRegisters({6, 3, 1}), ElementsAre(0x10, 0x77, 0x08));
    // Both commands carry a count after the command byte: 0x80, 2 is followed by two address and
    // value pairs, and 0x81, 3 by three addresses.
    EXPECT_THAT(fpga.CommandBytes(), ElementsAre(Bytes{0x80, 1, 15, 0x24}, Bytes{0x80, 2, 1, 0x08, 6, 0x10},
                                                 Bytes{0x81, 1, 15}, Bytes{0x81, 3, 6, 3, 1}));
}

TEST(FpgaDeviceFeaturesTest, ThirtyOnePairsFillOnePacketAndLongerListsSendNothing) {
    for (const DeviceType type : {DeviceType::Vantix16, DeviceType::VantixPro16}) {
        Fpga fpga(type);
        std::vector<std::pair<U8, U8>> pairs;
        for (U8 i = 0; i < 31; ++i) {
            pairs.emplace_back(i, static_cast<U8>(i + 100));
        }
        fpga.mFeatures->WriteRegisters(pairs);
        ASSERT_THAT(fpga.Commands(), SizeIs(1));
        // Two header bytes plus 31 pairs of two bytes make 64.
        EXPECT_EQ(fpga.Commands()[0].mBytes.size(), 64u);
        // The last pair arrived too: register 30 holds 30 + 100.
        EXPECT_EQ(fpga.mDevice->WithState([](FakeDeviceState& state) { return state.mRegisters[30]; }), 130);

        // A 32nd pair would need 66 bytes. Neither this list nor the empty one may add to the
        // single command logged so far.
        pairs.emplace_back(31, 0);
        fpga.mFeatures->WriteRegisters(pairs);
        fpga.mFeatures->WriteRegisters({});
        EXPECT_THAT(fpga.Commands(), SizeIs(1));
        // No acknowledgement was read for the refused lists: the next exchange gets its own reply.
        EXPECT_EQ(fpga.mFeatures->ReadRegister(30), 130);
    }
}

TEST(FpgaDeviceFeaturesTest, TheProfessionalFirmwareAcknowledgesRegisterWritesAndResets) {
    Fpga fpga(DeviceType::VantixPro8);
    fpga.mFeatures->WriteRegister(3, 0x10);
    fpga.mFeatures->ResetFpga();
    EXPECT_EQ(fpga.mDevice->HostSeed(), fpga.mDevice->DeviceSeed());
    // From here on the fake answers with 2 instead of 0, so each of the three acknowledged
    // commands must throw.
    fpga.mDevice->WithState([](FakeDeviceState& state) { state.mAcknowledgement = 2; });
    EXPECT_THROW(fpga.mFeatures->WriteRegister(3, 0x11), RecoverableException);
    EXPECT_THROW(fpga.mFeatures->ResetFpga(), RecoverableException);
    const U8 chunk[4] = {1, 2, 3, 4};
    EXPECT_THROW(fpga.mFeatures->WriteConfigurationData(chunk, 4), RecoverableException);
    // Every acknowledgement was taken with its command, so none is left over.
    EXPECT_TRUE(fpga.mDevice->WithState([](FakeDeviceState& state) { return state.mReplies.empty(); }));
}

TEST(FpgaDeviceFeaturesTest, OnlyTheProfessionalModelsWaitForAResetAcknowledgement) {
    Fpga plain(DeviceType::Vantix16);
    plain.mFeatures->ResetFpga();
    // The reset packet is the same single byte on both kinds of model; only the handling of the
    // reply differs.
    EXPECT_THAT(plain.CommandBytes(), ElementsAre(Bytes{0x7E}));
    EXPECT_TRUE(plain.mDevice->WithState([](FakeDeviceState& state) { return state.mReplies.empty(); }));

    Fpga professional(DeviceType::VantixPro16);
    professional.mFeatures->ResetFpga();
    EXPECT_THAT(professional.CommandBytes(), ElementsAre(Bytes{0x7E}));
    // An empty queue here means ResetFpga itself took the acknowledgement; left behind, it would
    // be read as the answer to the next command.
    EXPECT_TRUE(professional.mDevice->WithState([](FakeDeviceState& state) { return state.mReplies.empty(); }));
}

TEST(FpgaDeviceFeaturesTest, RequestsPastTheLimitsThrowWithoutTraffic) {
    // Longer than the largest request below, 1,022 bytes, so a request accepted by mistake would
    // still read inside the buffer.
    const Bytes data(1100, 0);
    const struct {
        DeviceType mType;
        bool mInitialise;
        std::function<void(FpgaDeviceFeatures&)> mRequest;
        std::string mMessage;
    } cases[] = {
        {DeviceType::Vantix16, false, [&](FpgaDeviceFeatures& f) { f.WriteConfigurationData(data.data(), 63); },
         "WriteConfigurationData does not support lengths larger than 62/509"},
        {DeviceType::VantixPro8, false, [&](FpgaDeviceFeatures& f) { f.WriteConfigurationData(data.data(), 510); },
         "WriteConfigurationData does not support lengths larger than 62/509"},
        {DeviceType::VantixPro8, true, [&](FpgaDeviceFeatures& f) { f.WriteConfigurationData(data.data(), 1022); },
         "WriteConfigurationData does not support lengths larger than 62/509"},
        {DeviceType::Vantix16, false, [](FpgaDeviceFeatures& f) { f.ReadRegisters({}); },
         "ReadRegisters takes 1 to 62 registers, not 0"},
        {DeviceType::Vantix16, false, [](FpgaDeviceFeatures& f) { f.ReadRegisters(Bytes(63, 1)); },
         "ReadRegisters takes 1 to 62 registers, not 63"},
        {DeviceType::Vantix16, false, [](FpgaDeviceFeatures& f) { f.WriteRegisterBit(1, 1, 8, nullptr); },
         "Invalid offset value"},
        {DeviceType::Vantix16, false, [](FpgaDeviceFeatures& f) { f.WriteRegisterBit(1, 2, 0, nullptr); },
         "Trying to write an invalid bit value to register"},
    };
    for (const auto& c : cases) {
        // A fresh device for each case keeps a command that slipped through in one from showing up
        // in another's log.
        Fpga fpga(c.mType, c.mInitialise);
        try {
            c.mRequest(*fpga.mFeatures);
            // Reached only when the request did not throw.
            ADD_FAILURE() << "accepted: " << c.mMessage;
        } catch (const RecoverableException& error) {
            // The exception puts its own prefix before the text, so the table holds the text
            // alone.
            EXPECT_EQ(std::string(error.what()), "Recoverable Exception: " + c.mMessage);
        }
        // The check has to come before the first transfer. For the bit requests, this rules out
        // even the initial register read.
        EXPECT_THAT(fpga.Commands(), IsEmpty()) << c.mMessage;
    }
    // The largest sections pass.
    Fpga superSpeed(DeviceType::VantixPro8, true);
    // With the 3-byte header this makes 1,024 bytes; the 62 bytes below make 64 with the 2-byte
    // header of the FX2 models.
    superSpeed.mFeatures->WriteConfigurationData(data.data(), 1021);
    Fpga fx2(DeviceType::Vantix8);
    fx2.mFeatures->WriteConfigurationData(data.data(), 62);
    EXPECT_THAT(fx2.Commands(), SizeIs(1));
}

TEST(FpgaDeviceFeaturesTest, RegisterBitsAreSetAndClearedByReadModifyWrite) {
    Fpga fpga(DeviceType::Vantix16);
    // Setting bit 4 turns 1000'0001 into 1001'0001, and clearing bit 7 then leaves 0001'0001. Bit
    // 0 is not addressed and must survive both.
    fpga.mDevice->WithState([](FakeDeviceState& state) { state.mRegisters[9] = 0b1000'0001; });
    fpga.mFeatures->WriteRegisterBit(9, 1, 4, nullptr);
    fpga.mFeatures->WriteRegisterBit(9, 0, 7, nullptr);
    EXPECT_EQ(fpga.mDevice->WithState([](FakeDeviceState& state) { return state.mRegisters[9]; }), 0b0001'0001);
    // Each change costs a read and a write. The second read fetches the first change's result, so
    // the changes add up.
    EXPECT_THAT(fpga.CommandBytes(), ElementsAre(Bytes{0x81, 1, 9}, Bytes{0x80, 1, 9, 0b1001'0001}, Bytes{0x81, 1, 9},
                                                 Bytes{0x80, 1, 9, 0b0001'0001}));
}

TEST(FpgaDeviceFeaturesTest, ConfigurationSectionsCarryTheirLengthAndTheDownloadFlag) {
    Fpga fx2(DeviceType::Vantix8);
    const Bytes data = Pattern(3);
    fx2.mFeatures->WriteConfigurationData(data.data(), 3);
    ASSERT_THAT(fx2.Commands(), SizeIs(1));
    // The FX2 models take the section length as a single byte.
    EXPECT_THAT(fx2.Commands()[0].mBytes, ElementsAre(0x7F, 3, data[0], data[1], data[2]));
    EXPECT_TRUE(fx2.Commands()[0].mFirmwareDownload);

    Fpga professional(DeviceType::VantixPro16);
    const Bytes long_ = Pattern(300);
    professional.mFeatures->WriteConfigurationData(long_.data(), 300);
    // Kept in a named copy because `bytes` below refers into it; a reference into the temporary
    // that Commands returns would dangle.
    const std::vector<FakeCommand> commands = professional.Commands();
    ASSERT_THAT(commands, SizeIs(1));
    const Bytes& bytes = commands[0].mBytes;
    // The professional models take a two-byte length, low byte first: 300 is 0x012C, sent as 0x2C,
    // 0x01.
    EXPECT_THAT(Bytes(bytes.begin(), bytes.begin() + 3), ElementsAre(0x7F, 0x2C, 0x01));
    EXPECT_EQ(Bytes(bytes.begin() + 3, bytes.end()), long_);
    EXPECT_TRUE(commands[0].mFirmwareDownload);
}

// mSectionSize is the size DownloadBitstream uses. On the professional models it is one byte below
// what WriteConfigurationData accepts: 1,020 against 1,021, and 508 against 509.
struct DownloadCase {
    DeviceType mType;
    bool mInitialise;
    U32 mLength;
    double mStart;
    U32 mSectionSize;
};

TEST(FpgaDeviceFeaturesTest, BitstreamsGoOutInPacketSizedSectionsWithProgress) {
    // The lengths cover the edges of the split: none, exactly one section (62), exactly two (124)
    // and one byte over (63). 129,540 is exactly 127 sections of 1,020, while 5,000 is nine of 508
    // and a tail of 428.
    const DownloadCase cases[] = {
        {DeviceType::Vantix16, false, 149'516, 0.0, 62},   {DeviceType::Vantix8, false, 62, 0.39, 62},
        {DeviceType::Vantix8, false, 124, 0.39, 62},       {DeviceType::Vantix16, false, 0, 0.0, 62},
        {DeviceType::Vantix16, false, 63, 0.0, 62},        {DeviceType::VantixPro8, true, 129'540, 0.0, 1'020},
        {DeviceType::VantixPro16, false, 5'000, 0.0, 508},
    };
    for (const DownloadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.mLength << " type " << static_cast<int>(c.mType));
        Fpga fpga(c.mType, c.mInitialise);
        const Bytes bitstream = Pattern(c.mLength);
        fpga.mDevice->WithState([&](FakeDeviceState& state) { state.mExpectedBitstream = bitstream; });
        TestSupport::LockedStdoutCapture capture;
        fpga.mFeatures->DownloadBitstream(bitstream.data(), c.mLength, fpga.Recorder(), c.mStart);

        // Rounds up: 63 bytes give (63 + 61) / 62 = 2 sections, 124 still give 2, and 0 gives
        // none.
        const U32 sections = (c.mLength + c.mSectionSize - 1) / c.mSectionSize;
        const std::vector<FakeCommand> commands = fpga.Commands();
        // The reset comes first, even when there is no data to follow it.
        ASSERT_EQ(commands.size(), 1u + sections);
        EXPECT_THAT(commands[0].mBytes, ElementsAre(0x7E));
        U32 offset = 0;
        for (U32 i = 0; i < sections; ++i) {
            // The last section carries only what is left and is not padded to full size.
            const U32 size = std::min(c.mSectionSize, c.mLength - offset);
            const U32 header = c.mSectionSize > 62 ? 3 : 2;
            EXPECT_EQ(commands[1 + i].mBytes.size(), header + size);
            offset += size;
        }
        // An empty bitstream sends just the reset, so there is no configuration to check.
        if (c.mLength > 0) {
            EXPECT_TRUE(fpga.mDevice->WithState([](FakeDeviceState& state) { return state.IsFpgaConfigured(); }));
        }

        // A call after every section but the last, then the final one.
        const U32 falseCalls = sections > 0 ? sections - 1 : 0;
        ASSERT_EQ(fpga.mProgress.size(), falseCalls + 1);
        for (U32 i = 0; i < falseCalls; ++i) {
            const double remaining = c.mLength - (i + 1.0) * c.mSectionSize;
            EXPECT_FALSE(fpga.mProgress[i].mDone);
            // Progress is scaled into the span from the start value to 1. For 124 bytes starting
            // at 0.39, the first section leaves 62, which gives 0.39 + 0.5 * 0.61 = 0.695.
            EXPECT_DOUBLE_EQ(fpga.mProgress[i].mFraction, c.mStart + (1.0 - remaining / c.mLength) * (1.0 - c.mStart));
        }
        // The final call comes even for an empty bitstream, so there is always a last entry.
        EXPECT_TRUE(fpga.mProgress.back().mDone);
        EXPECT_EQ(fpga.mProgress.back().mFraction, 1.0);
        const auto lines = capture.LinesStartingWith("Bitstream download took ");
        ASSERT_THAT(lines, SizeIs(1));
        EXPECT_THAT(lines[0], HasSubstr(" seconds, over " + std::to_string(sections) + " sections. [ "));
    }
}

TEST(FpgaDeviceFeaturesTest, TheSixteenChannelBitstreamIsTwoThousandFourHundredElevenFullSectionsAndATail) {
    Fpga fpga(DeviceType::Vantix16);
    const Bytes bitstream = Pattern(149'516);
    TestSupport::LockedStdoutCapture capture;
    fpga.mFeatures->DownloadBitstream(bitstream.data(), 149'516, fpga.Recorder(), 0.0);
    const std::vector<FakeCommand> commands = fpga.Commands();
    // One reset and 2,412 sections. Index 2,411 is therefore the last full section, and index
    // 2,412 the tail of 149,516 - 2,411 * 62 = 34 bytes.
    ASSERT_EQ(commands.size(), 2'413u);
    EXPECT_EQ(commands[2'411].mBytes.size(), 64u);
    EXPECT_THAT(Bytes(commands[2'412].mBytes.begin(), commands[2'412].mBytes.begin() + 2), ElementsAre(0x7F, 34));
    EXPECT_EQ(
        std::count_if(fpga.mProgress.begin(), fpga.mProgress.end(), [](const ProgressCall& c) { return !c.mDone; }),
        2'411);
    EXPECT_THAT(capture.Text(), HasSubstr("over 2412 sections."));
}

TEST(FpgaDeviceFeaturesTest, AFailedSectionEndsTheDownloadThere) {
    Fpga fpga(DeviceType::Vantix16);
    const Bytes bitstream = Pattern(620);
    std::vector<ProgressCall> calls;
    // After the third section the bus fails the next write.
    auto progress = [&](bool done, double fraction) {
        calls.push_back({done, fraction});
        if (calls.size() == 3) {
            fpga.mDevice->FailBulkWrites(1);
        }
    };
    EXPECT_THROW(fpga.mFeatures->DownloadBitstream(bitstream.data(), 620, progress, 0.0), RecoverableException);
    EXPECT_EQ(fpga.mDevice->WithState([](FakeDeviceState& state) { return state.mConfigurationSections; }), 3u);
    // Neither the failed section nor the abandoned download reports progress, so a caller sees no
    // (true, 1.0) after an error.
    EXPECT_THAT(calls, SizeIs(3));
    EXPECT_FALSE(calls.back().mDone);
}

TEST(FpgaDeviceFeaturesTest, ADownloadWithoutAProgressFunctionCompletes) {
    Fpga fpga(DeviceType::Vantix16);
    const Bytes bitstream = Pattern(620);
    fpga.mDevice->WithState([&](FakeDeviceState& state) { state.mExpectedBitstream = bitstream; });
    TestSupport::LockedStdoutCapture capture;
    // The null pointer becomes an empty std::function, and calling that would throw
    // std::bad_function_call.
    fpga.mFeatures->DownloadBitstream(bitstream.data(), 620, nullptr, 0.0);
    EXPECT_TRUE(fpga.mDevice->WithState([](FakeDeviceState& state) { return state.IsFpgaConfigured(); }));
}

} // namespace
