/*
 * Exercises the Linux USB transport, and device models running on it, against a scripted device in
 * a fake device tree. A test plugs a device, scripts faults or attaches an emulated instrument,
 * then opens a LinuxUsbDevice on the tree's record; Init lists the endpoints or downloads
 * firmware. Commands then travel through Write to the emulated firmware and replies come back
 * through Read, scrambled on the way. With a rolling seed, host and device must step together, so
 * tests that provoke a failure finish with a fresh exchange to show that both sides still agree.
 * The last tests stream captured data through a whole model.
 */
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/linux/LinuxUsbDevice.h"
#include "vantix_interface/linux/UsbOpenException.h"
#include "vantix_interface/linux/testing/EmulatedUsbInstrument.h"
#include "vantix_interface/linux/testing/FakeUsbDeviceTree.h"
#include "vantix_interface/linux/tests/LinuxUsbTestDevice.h"
#include "vantix_interface/models/VantixDevice.h"
#include "vantix_interface/models/VantixTamselDevice.h"
#include "vantix_interface/testing/CaptureRecorder.h"
#include "vantix_interface/testing/EmulatedBoardsAccepted.h"
#include "vantix_interface/testing/FakeDeviceHelpers.h"
#include "vantix_interface/usb/FirmwareImages.h"

#include "support/LockedStdoutCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace UsbDevfsTesting;
using namespace LinuxUsbTesting;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<U8>;

// Turns the outcome of a call into text, so one EXPECT_EQ checks both that it threw and what it
// said. A body that returns normally gives "no exception", which matches none of the expected
// messages. Exceptions of other types pass through and fail the test.
std::string FailureText(const std::function<void()>& body) {
    try {
        body();
    } catch (const RecoverableException& failure) {
        return failure.what();
    }
    return "no exception";
}

class LinuxUsbDeviceTest : public ::testing::Test {
protected:
    // A device of `type` with the endpoints its firmware creates.
    ScriptedUsbDevice& Plug(DeviceType type) { return Plug(type, FakeUsbDevice::DefaultEndpoints(type, 512)); }

    // Remembers the type because Open() picks the firmware image and builds the device from it. A
    // test that plugs straight into mTree has to set mType itself.
    ScriptedUsbDevice& Plug(DeviceType type, const std::vector<UsbEndpoint>& endpoints) {
        mType = type;
        return mTree.Plug(kBus, kDevnum, CaptureDeviceDescriptors(0x21A9, 0x1003, endpoints));
    }

    // Needs a device plugged at kBus and kDevnum first. The null check is an EXPECT because
    // gtest's ASSERT macros only work in functions returning void.
    std::shared_ptr<LinuxUsbDevice> Open() {
        const std::string* lines = nullptr;
        U32 count = 0;
        GetHexFileLines(mType, &lines, &count);
        struct usb_device* record = mTree.Find(kBus, kDevnum);
        EXPECT_NE(record, nullptr);
        return std::make_shared<LinuxUsbDevice>(lines, count, record, mType);
    }

    // The emulated boards speak the placeholder device data.
    EmulatedBoardsAccepted mEmulatedBoards;
    // Declared before mTree, so it is destroyed after it, and output printed while the tree is
    // torn down is still captured.
    TestSupport::LockedStdoutCapture mCapture;
    FakeUsbDeviceTree mTree;
    DeviceType mType = DeviceType::Vantix;
};

// --- Opening and closing -------------------------------------------------------------------------------------------

TEST_F(LinuxUsbDeviceTest, OpeningClaimsInterfaceZeroAndClosingReleasesIt) {
    ScriptedUsbDevice& scripted = Plug(DeviceType::Vantix);
    auto device = Open();
    EXPECT_THAT(scripted.Claimed(), ElementsAre(0u));
    // This is the only shared pointer to the device, so resetting it runs the destructor, and the
    // release of the interface happens there.
    device.reset();
    EXPECT_THAT(scripted.Claimed(), IsEmpty());
    EXPECT_EQ(mCapture.Occurrences("usb_release_interface failed."), 0u);
}

// The failure carries the system's error, which tells a refusal from a device that is not there.
TEST_F(LinuxUsbDeviceTest, OpenAndClaimFailuresThrowWithTheLayersResult) {
    struct Case {
        const char* name;
        // Applied after the device is plugged and its record found, but before the constructor
        // runs, so the fault strikes during opening or claiming.
        std::function<void(ScriptedUsbDevice&)> fault;
        std::string message;
        // The positive errno expected from GetError(). Three cases share the text "usb_open
        // failed.", so only this value tells EACCES, ENOENT and ENODEV apart.
        int error;
    };
    // Claim failures put the negated errno in the message: EBUSY is 16 and gives -16. The
    // read-only case ends in -1, which is EPERM from the claim, not the EACCES that denied
    // writing.
    const Case cases[] = {
        {"no permission to open", [](ScriptedUsbDevice& device) { device.FailOpen(EACCES); },
         "Recoverable Exception: usb_open failed.", EACCES},
        // Opened read-only: the kernel refuses the claim.
        {"no permission to write", [](ScriptedUsbDevice& device) { device.DenyWriting(EACCES); },
         "Recoverable Exception: usb_claim_interface failed. -1", EPERM},
        {"claimed by another program", [](ScriptedUsbDevice& device) { device.FailClaim(EBUSY); },
         "Recoverable Exception: usb_claim_interface failed. -16", EBUSY},
        {"its file gone", [](ScriptedUsbDevice& device) { device.FailOpen(ENOENT); },
         "Recoverable Exception: usb_open failed.", ENOENT},
        {"left the bus", [](ScriptedUsbDevice& device) { device.Unplug(); }, "Recoverable Exception: usb_open failed.",
         ENODEV},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh tree for each case keeps one case's fault from reaching the next; the fixture's
        // mTree stays unused here.
        FakeUsbDeviceTree tree;
        mType = DeviceType::Vantix;
        ScriptedUsbDevice& scripted = tree.Plug(
            kBus, kDevnum, CaptureDeviceDescriptors(0x0925, 0x3881, FakeUsbDevice::DefaultEndpoints(mType, 64)));
        struct usb_device* record = tree.Find(kBus, kDevnum);
        ASSERT_NE(record, nullptr);
        test.fault(scripted);
        try {
            // No firmware lines are passed, since construction is expected to fail before any
            // download. When a constructor throws, the object's destructor does not run, so the
            // constructor itself has to leave nothing claimed.
            LinuxUsbDevice device(nullptr, 0, record, mType);
            ADD_FAILURE() << "opened";
        } catch (const UsbOpenException& failure) {
            EXPECT_EQ(failure.what(), test.message);
            EXPECT_EQ(failure.GetError(), test.error);
        }
        // Holds for failures at the open and at the claim alike: neither may leave an interface
        // marked as claimed.
        EXPECT_THAT(scripted.Claimed(), IsEmpty());
    }
}

TEST_F(LinuxUsbDeviceTest, AFailedReleaseIsLoggedAndTheDeviceStillClosed) {
    ScriptedUsbDevice& scripted = Plug(DeviceType::Vantix);
    auto device = Open();
    // Unplugging between open and close makes the release fail with ENODEV, which is 19 and
    // appears negated in the log line.
    scripted.Unplug();
    device.reset();
    EXPECT_EQ(mCapture.Occurrences("usb_release_interface failed. -19 [ "), 1u);
}

// --- Init ------------------------------------------------------------------------------------------------------------

TEST_F(LinuxUsbDeviceTest, InitListsTheBulkEndpointsOfTheFirstSettingAndChecksTheFirmware) {
    FakeDevice descriptors = CaptureDeviceDescriptors(0x21A9, 0x1003, {});
    FakeInterface& interface = descriptors.configurations[0].interfaces[0];
    // The second field is the USB transfer type: 2 is bulk and 3 is interrupt. Endpoint 0x83 is
    // therefore missing from the expected list, while the others keep their descriptor order, with
    // 0x06 last rather than sorted.
    interface.endpoints = {
        FakeEndpoint{0x01, 2, 512, 0, false, 0, 0, {}}, FakeEndpoint{0x83, 3, 64, 4, false, 0, 0, {}},
        FakeEndpoint{0x81, 2, 512, 0, false, 0, 0, {}}, FakeEndpoint{0x82, 2, 512, 0, false, 0, 0, {}},
        FakeEndpoint{0x06, 2, 512, 0, false, 0, 0, {}}};
    // A second alternate setting is not looked at.
    FakeInterface alternate = interface;
    alternate.alternate = 1;
    alternate.endpoints = {FakeEndpoint{0x84, 2, 1024, 0, false, 0, 0, {}}};
    // Adding an element can invalidate the reference `interface`, so it must not be used after
    // this call. The alternate setting was copied from it beforehand.
    descriptors.configurations[0].interfaces.push_back(alternate);
    mType = DeviceType::Vantix4;
    EmulatedUsbInstrument instrument(mTree.Plug(kBus, kDevnum, descriptors), mType);

    auto device = Open();
    device->Init(nullptr);
    EXPECT_TRUE(device->IsFirmwareReady());
    EXPECT_EQ(device->GetEndpoints(), (std::vector<UsbEndpoint>{{0x01, 512}, {0x81, 512}, {0x82, 512}, {0x06, 512}}));
    EXPECT_EQ(device->GetUsbSpeed(), 1u);
    EXPECT_EQ(mCapture.Occurrences("LinuxUsbDevice::Init() Downloading firmware"), 0u);
}

TEST_F(LinuxUsbDeviceTest, InitDownloadsTheFirmwareToABoardWithoutEndpoints) {
    EmulatedUsbInstrument instrument(Plug(DeviceType::Vantix4, {}), DeviceType::Vantix4);
    // Starting from empty RAM makes the later check meaningful: whatever is found there was put
    // there by the download.
    instrument.Firmware().WithState([](FakeDeviceState& state) { state.mRam.clear(); });

    auto device = Open();
    device->Init(nullptr);
    // Downloading does not make this object ready. Init() returns normally, and the caller has to
    // ask IsFirmwareReady() before sending commands.
    EXPECT_FALSE(device->IsFirmwareReady());
    // The text ends in a line feed of its own, written escaped to keep the line whole.
    EXPECT_EQ(mCapture.Occurrences("LinuxUsbDevice::Init() Downloading firmware\\n [ "), 1u);
    // The image reached the controller's RAM through request 0xA0, with the CPU held in reset around it.
    const std::vector<FakeControlTransfer> log = instrument.Firmware().ControlLog();
    // The least a download can take: one write to stop the CPU, one with image data and one to
    // start it again. The assertion also guards front() and back() against an empty log.
    ASSERT_GE(log.size(), 3u);
    // 0xE600 is the address of the FX2's CPU control register. Writing 1 holds the processor in
    // reset, and writing 0 lets it run the new program.
    EXPECT_EQ(log.front().mValue, 0xE600);
    EXPECT_EQ(log.front().mData, Bytes{1});
    EXPECT_EQ(log.back().mValue, 0xE600);
    EXPECT_EQ(log.back().mData, Bytes{0});
    instrument.Firmware().WithState([](FakeDeviceState& state) {
        EXPECT_FALSE(state.mRam.empty());
        EXPECT_EQ(state.mProgramStarts, 1u);
    });
}

// --- Control requests ----------------------------------------------------------------------------------------------

class LinuxUsbControlTest : public LinuxUsbDeviceTest {
protected:
    // Opens without calling Init(), as control requests do not depend on the endpoint list.
    // Opening sends no control request itself, which the exact request counts in these tests rely
    // on.
    void SetUp() override {
        mScripted = &Plug(DeviceType::Vantix);
        mDevice = Open();
    }

    // Every control request is answered by `handler`.
    void Answer(ControlHandler handler) { mScripted->SetControlHandler(std::move(handler)); }

    // Refers to the device owned elsewhere by the fixture's tree; this class does not delete it.
    ScriptedUsbDevice* mScripted = nullptr;
    std::shared_ptr<LinuxUsbDevice> mDevice;
};

TEST_F(LinuxUsbControlTest, VendorRequestsCarryTheirFieldsWithAZeroIndex) {
    // Overwritten by each outgoing request, so at the end it holds the payload of the last one:
    // {5, 6} from the RAM write, not {7, 8, 9}.
    Bytes received;
    Answer([&](const ControlRequest& request, std::span<unsigned char> data) {
        // 0x40 marks a vendor request from host to device, and 0xC0 one from device to host. The
        // handler returns the number of bytes moved, so returning the full size means success.
        if (request.requestType == 0x40) {
            received.assign(data.begin(), data.end());
            return static_cast<int>(data.size());
        }
        // A different value in each position shows that bytes arrive in order: a request for four
        // yields A0, A1, A2, A3.
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<unsigned char>(0xA0 + i);
        }
        return static_cast<int>(data.size());
    });

    // The last argument, 0x33, shows up in none of the expected fields: 0x22 goes out as the value
    // and the index stays 0. The same holds for 0x55 in the next call.
    mDevice->ControlRequestOut({7, 8, 9}, 0xB1, 0x22, 0x33);
    EXPECT_EQ(mDevice->ControlRequestIn(4, 0xB2, 0x44, 0x55), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
    // A RAM address wider than 16 bits is split: 0x12345 sends the low half, 0x2345, as the value
    // and the remaining 1 as the index. The temporary Bytes lives until the end of this statement,
    // long enough for the call.
    mDevice->DownloadFx2Data(0x12345, Bytes{5, 6}.data(), 2);

    EXPECT_EQ(received, (Bytes{5, 6}));
    const std::vector<ControlRequest> requests = mScripted->ControlRequests();
    // Has to be fatal, because the loop below indexes `expected` by the number of requests
    // recorded.
    ASSERT_EQ(requests.size(), 3u);
    const ControlRequest expected[] = {{0x40, 0xB1, 0x22, 0, 3}, {0xC0, 0xB2, 0x44, 0, 4}, {0x40, 0xA0, 0x2345, 1, 2}};
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].requestType, expected[i].requestType);
        EXPECT_EQ(requests[i].request, expected[i].request);
        EXPECT_EQ(requests[i].value, expected[i].value);
        EXPECT_EQ(requests[i].index, expected[i].index);
        EXPECT_EQ(requests[i].length, expected[i].length);
    }
}

TEST_F(LinuxUsbControlTest, AnInRequestOfLengthZeroHasNoDataStage) {
    Answer([](const ControlRequest&, std::span<unsigned char> data) { return static_cast<int>(data.size()); });
    // The handler answers 0 bytes for 0 asked, so the length check passes and an empty result
    // comes back instead of an exception.
    EXPECT_THAT(mDevice->ControlRequestIn(0, 0xB3, 1, 2), IsEmpty());
    ASSERT_EQ(mScripted->ControlRequests().size(), 1u);
    EXPECT_EQ(mScripted->ControlRequests()[0].length, 0);
}

TEST_F(LinuxUsbControlTest, AnAnswerOfAnotherLengthThrowsWithBothNumbers) {
    struct Case {
        const char* name;
        int answer; // bytes, or a negated errno
        std::function<void(LinuxUsbDevice&)> request;
        std::string message;
    };
    // Out and in requests report the length asked for and then the result: 3 bytes sent with 1
    // accepted reads "3, 1", and a stall, EPIPE or 32, reads "3, -32". RAM writes report the
    // result alone.
    const Case cases[] = {
        {"out, short", 1,
         [](LinuxUsbDevice& device) {
             device.ControlRequestOut({1, 2, 3}, 0xB1, 0, 0);
         },
         "Recoverable Exception: usb_control_msg failed; 3, 1"},
        {"out, stalled", -EPIPE,
         [](LinuxUsbDevice& device) {
             device.ControlRequestOut({1, 2, 3}, 0xB1, 0, 0);
         },
         "Recoverable Exception: usb_control_msg failed; 3, -32"},
        {"in, short", 2, [](LinuxUsbDevice& device) { device.ControlRequestIn(4, 0xB2, 0, 0); },
         "Recoverable Exception: usb_control_msg failed; 4, 2"},
        {"in, timed out", -ETIMEDOUT, [](LinuxUsbDevice& device) { device.ControlRequestIn(4, 0xB2, 0, 0); },
         "Recoverable Exception: usb_control_msg failed; 4, -110"},
        {"RAM write, short", 1,
         [](LinuxUsbDevice& device) {
             device.DownloadFx2Data(0xE600, Bytes{1, 2}.data(), 2);
         },
         "Recoverable Exception: usb_control_msg failed. 1"},
        {"RAM write, stalled", -EPIPE,
         [](LinuxUsbDevice& device) {
             device.DownloadFx2Data(0xE600, Bytes{1, 2}.data(), 2);
         },
         "Recoverable Exception: usb_control_msg failed. -32"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Replaces the previous case's handler and gives the same answer whatever the request. The
        // device is shared by all cases, so a failed request must leave it able to send the next.
        Answer([&](const ControlRequest&, std::span<unsigned char>) { return test.answer; });
        EXPECT_EQ(FailureText([&] { test.request(*mDevice); }), test.message);
    }
}

// --- Scrambled commands --------------------------------------------------------------------------------------------

// Commands through the real transport and USB layer to the emulated firmware, for a model of each scrambling scheme.
class LinuxUsbCommandTest : public LinuxUsbDeviceTest, public ::testing::WithParamInterface<DeviceType> {
protected:
    // The instrument is attached before Init() so that the firmware can answer from the start.
    // Clearing the logs afterwards leaves just the test's own commands in them. If the readiness
    // assertion fails, gtest skips the test body.
    void SetUp() override {
        mScripted = &Plug(GetParam());
        mInstrument = std::make_unique<EmulatedUsbInstrument>(*mScripted, GetParam());
        mDevice = Open();
        mDevice->Init(nullptr);
        ASSERT_TRUE(mDevice->IsFirmwareReady());
        mInstrument->Firmware().ClearLogs();
    }

    // The controller byte, asked with the firmware's command 0x82: a whole command and reply exchange.
    U8 AskControllerByte() {
        // Doubles as a probe of the scrambling. The right byte comes back only if the firmware
        // understood the command and the host descrambled the reply, so tests call this after a
        // failure to see whether the seeds still match.
        const U8 command = 0x82;
        mDevice->Write(kCommandOut, &command, 1, false, "controller byte");
        U8 reply = 0;
        mDevice->Read(kCommandIn, &reply, 1, "controller byte");
        return reply;
    }

    // Reads the expected value straight from the emulated state, without using the bus or moving a
    // seed.
    U8 ControllerByte() {
        return mInstrument->Firmware().WithState([](FakeDeviceState& state) { return state.mControllerByte; });
    }

    ScriptedUsbDevice* mScripted = nullptr;
    std::unique_ptr<EmulatedUsbInstrument> mInstrument;
    // Declared last and so destroyed first: the device closes while the instrument and the base
    // fixture's tree still exist.
    std::shared_ptr<LinuxUsbDevice> mDevice;
};

TEST_P(LinuxUsbCommandTest, CommandsAndRepliesCrossTheBusScrambledAndInStep) {
    const Bytes command{0x01, 0x42, 0x43};
    mDevice->Write(kCommandOut, command.data(), static_cast<U32>(command.size()), false, nullptr);
    // The log holds what the firmware made of the transfer, so equality with the plain command
    // shows that scrambling and descrambling cancel out.
    EXPECT_THAT(CommandBytes(mInstrument->Firmware().CommandLog()), ElementsAre(command));
    // What crossed the bus is not the command itself.
    EXPECT_NE(mScripted->OutData(0x01), command);
    // Repeating the exchange reveals drift: a seed stepped on one side only would spoil a later
    // round even if the first succeeded.
    for (int exchange = 0; exchange < 3; ++exchange) {
        EXPECT_EQ(AskControllerByte(), ControllerByte());
    }
}

TEST_P(LinuxUsbCommandTest, AFailedWriteThrowsAndLeavesTheSeedInStep) {
    // The count of transfers already submitted serves as the index of the next one, so exactly the
    // coming write fails, whatever was sent during setup.
    mScripted->FailSubmit(0x01, mScripted->Submitted(0x01), EPIPE);
    const Bytes command{0x01, 0x42};
    EXPECT_EQ(FailureText([&] { mDevice->Write(kCommandOut, command.data(), 2, false, nullptr); }),
              "Recoverable Exception: usb_bulk_write sent the wrong number of bytes. -32 2");
    // The firmware never received the failed command and did not step its seed, so the host must
    // not have stepped its own either.
    EXPECT_EQ(AskControllerByte(), ControllerByte());
}

// A stall is reported as the transfer's error, and the endpoint's halt cleared: the next command goes through.
TEST_P(LinuxUsbCommandTest, AStalledCommandThrowsWithItsErrorAndTheNextGoesThrough) {
    mScripted->Stall(0x01);
    const Bytes command{0x01, 0x42};
    EXPECT_EQ(FailureText([&] { mDevice->Write(kCommandOut, command.data(), 2, false, nullptr); }),
              "Recoverable Exception: usb_bulk_write sent the wrong number of bytes. -32 2");
    EXPECT_EQ(AskControllerByte(), ControllerByte());
    // No command precedes this read, so no reply is lost and neither seed moves; the exchange at
    // the end works without a reseed.
    mScripted->Stall(0x81);
    U8 reply = 0;
    EXPECT_EQ(FailureText([&] { mDevice->Read(kCommandIn, &reply, 1, nullptr); }),
              "Recoverable Exception: usb_bulk_read received the wrong number of bytes. -32 1");
    // One clear for each stalled endpoint, in the order the stalls were met.
    EXPECT_THAT(mScripted->ClearedHalts(), ElementsAre(0x01u, 0x81u));
    EXPECT_EQ(AskControllerByte(), ControllerByte());
}

TEST_P(LinuxUsbCommandTest, AShortReadThrowsWithoutDescramblingAndLeavesTheSeedInStep) {
    U8 reply[4] = {};
    // Nothing to answer: the read times out, and the transfer's status says so.
    EXPECT_EQ(FailureText([&] { mDevice->Read(kCommandIn, reply, 4, nullptr); }),
              "Recoverable Exception: usb_bulk_read received the wrong number of bytes. -110 4");
    // A reply shorter than asked.
    const U8 command = 0x82;
    // The firmware answers this command with a single byte, so the read for four ends with result
    // 1, and the message reads "1 4".
    mDevice->Write(kCommandOut, &command, 1, false, nullptr);
    EXPECT_EQ(FailureText([&] { mDevice->Read(kCommandIn, reply, 4, nullptr); }),
              "Recoverable Exception: usb_bulk_read received the wrong number of bytes. 1 4");
    if (GetParam() == DeviceType::Vantix) {
        return; // the fixed scheme keeps no seed
    }
    // The host did not step its seed for the lost reply; the device did. A reseed brings both together again.
    mDevice->ReseedDevice(kCommandOut);
    EXPECT_EQ(AskControllerByte(), ControllerByte());
}

// The models whose scrambler keeps a rolling seed.
class LinuxUsbReseedTest : public LinuxUsbCommandTest {};

TEST_P(LinuxUsbReseedTest, ReseedingHandsTheDeviceANewSeed) {
    // Read through a lambda so that the counter can be compared with a baseline, which keeps the
    // test independent of any reseeds during setup.
    const auto reseeds = [&] {
        return mInstrument->Firmware().WithState([](FakeDeviceState& state) { return state.mReseeds; });
    };
    const U32 before = reseeds();
    mDevice->ReseedDevice(kCommandOut);
    mDevice->ReseedDevice(kCommandOut);
    EXPECT_EQ(reseeds(), before + 2);
    EXPECT_EQ(AskControllerByte(), ControllerByte());
}

TEST_P(LinuxUsbReseedTest, AFailedReseedThrowsWithThePacketSize) {
    // ENODEV is 19, so the message carries -19, followed by 5, the size of the reseed packet that
    // was not sent.
    mScripted->FailSubmit(0x01, mScripted->Submitted(0x01), ENODEV);
    EXPECT_EQ(FailureText([&] { mDevice->ReseedDevice(kCommandOut); }),
              "Recoverable Exception: usb_bulk_write sent the wrong number of bytes. -19 5");
}

// The generated names must be unique within the suite and contain only characters gtest allows,
// hence a word for each scheme.
INSTANTIATE_TEST_SUITE_P(Schemes,
                         LinuxUsbCommandTest,
                         ::testing::Values(DeviceType::Vantix, DeviceType::Vantix4),
                         [](const auto& info) { return info.param == DeviceType::Vantix ? "Fixed" : "RollingSeed"; });
// Vantix is left out because its fixed scheme keeps no seed. Tests defined on the base fixture are
// not repeated for this derived one.
INSTANTIATE_TEST_SUITE_P(RollingSeed,
                         LinuxUsbReseedTest,
                         ::testing::Values(DeviceType::Vantix4, DeviceType::Vantix8),
                         [](const auto& info) { return info.param == DeviceType::Vantix4 ? "Vantix4" : "Vantix8"; });

// --- A device model over the transport -----------------------------------------------------------------------------

TEST_F(LinuxUsbDeviceTest, AModelConnectsAndCapturesOverTheTransport) {
    EmulatedUsbInstrument instrument(Plug(DeviceType::Vantix), DeviceType::Vantix);
    auto usb = Open();
    usb->Init(nullptr);
    ASSERT_TRUE(usb->IsFirmwareReady());

    VantixDevice model(usb);
    EXPECT_EQ(model.GetDeviceId().GetType(), DeviceType::Vantix);
    const U64 stored = instrument.Firmware().WithState([](FakeDeviceState& state) {
        U64 id = 0;
        // Builds the id from EEPROM bytes 8 to 15, least significant first. Starting at byte 15
        // pushes it to the top: 01 02 followed by zeros would give 0x0201.
        for (int i = 7; i >= 0; --i) {
            id = (id << 8) | state.mEeprom[8 + i];
        }
        return id;
    });
    EXPECT_EQ(model.GetDeviceId().GetId(), stored);

    CaptureRecorder recorder;
    // Attached before sampling starts, so that the first buffer is recorded too and stream offset
    // 0 really is the start of the data.
    recorder.Attach(model);
    DeviceSettings settings = model.GetDeviceSettings();
    settings.SetDigitalOnlyPerformanceOption(SampleRateOption(250'000));
    // Drops the commands sent while the model connected; the check below expects exactly a start
    // and a stop.
    instrument.Firmware().ClearLogs();
    model.StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForBuffers(8));
    model.Stop();
    // The recorder's results are read only after the stream threads have ended, so no buffer or
    // error can still arrive during the checks.
    model.JoinStreamThreads();

    EXPECT_THAT(recorder.Errors(), IsEmpty());
    const Bytes stream = recorder.Stream();
    ASSERT_GE(stream.size(), 8u * 4096u);
    // Comparing by absolute offset exposes a lost, repeated or reordered transfer at the first
    // wrong byte. The assertion is fatal so that one shift does not report thousands of
    // mismatches.
    for (size_t offset = 0; offset < stream.size(); ++offset) {
        ASSERT_EQ(stream[offset], DefaultStreamByte(offset)) << offset;
    }
    for (const Bytes& buffer : recorder.Buffers()) {
        EXPECT_EQ(buffer.size(), 4096u);
    }
    // The start command with the rate's divider when the transfers were queued, the stop command at the end.
    EXPECT_THAT(CommandBytes(instrument.Firmware().CommandLog()), ElementsAre(Bytes{0x01, 191}, Bytes{0x02}));
    EXPECT_EQ(mCapture.Occurrences("Successful transfers: "), 1u);
}

TEST_F(LinuxUsbDeviceTest, ARollingSeedModelConnectsAndCapturesOverTheTransport) {
    EmulatedUsbInstrument instrument(Plug(DeviceType::Vantix4), DeviceType::Vantix4);
    auto usb = Open();
    usb->Init(nullptr);
    ASSERT_TRUE(usb->IsFirmwareReady());

    VantixTamselDevice model(usb);
    EXPECT_EQ(model.GetDeviceId().GetType(), DeviceType::Vantix4);
    CaptureRecorder recorder;
    recorder.Attach(model);
    DeviceSettings settings = model.GetDeviceSettings();
    std::vector<SampleRateOption> options;
    settings.GetAnalogBasicPerformanceOptions(options);
    settings.ChannelConfigByIndex(0).EnableAnalog(false);
    // The options were listed before channel 0's analog input was switched off, so the index
    // refers to that earlier list. With fewer than seven entries, at() throws and the test fails.
    settings.SetAnalogBasicPerformanceOption(options.at(6)); // digital only
    model.StartSampling(settings);
    ASSERT_TRUE(recorder.WaitForBuffers(4));
    model.Stop();
    model.JoinStreamThreads();
    EXPECT_THAT(recorder.Errors(), IsEmpty());
    const Bytes stream = recorder.Stream();
    for (size_t offset = 0; offset < stream.size(); ++offset) {
        ASSERT_EQ(stream[offset], DefaultStreamByte(offset)) << offset;
    }
    // The logs are not cleared in this test, so the check also covers the commands sent while
    // connecting. A command scrambled out of step would reach the firmware garbled and most likely
    // be listed here.
    EXPECT_THAT(instrument.Firmware().UnknownCommands(), IsEmpty());
}

} // namespace
