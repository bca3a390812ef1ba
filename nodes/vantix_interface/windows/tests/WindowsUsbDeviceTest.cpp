/*
 * Drives a Windows USB device object against a fake Win32 layer and compares returned values,
 * exception texts, open handle counts and the fake's log of pipe calls with exact expectations. A
 * test registers an emulated board, builds the device on that board's path and calls Init, which
 * opens the handles and sets the pipe policies. ReadyDevice does this for the transfer tests, adds
 * an echo command and empties the log, so what is logged afterwards comes from the test itself.
 * The fake's state is global, so the fixture resets it before and after each test.
 */
#include "WinUsbTestBench.h"

#include "support/LockedStdoutCapture.h"
#include "vantix_interface/common/DeviceLayerGlobals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace WinUsbTestBench;
using testing::ElementsAre;
using testing::HasSubstr;

// The two command pipes share endpoint number 1. The top bit of a USB endpoint address marks the
// IN direction, hence 0x01 and 0x81.
constexpr UCHAR kCommandOut = 0x01;
constexpr UCHAR kCommandIn = 0x81;
// The first byte of a command selects the handler in the emulated firmware, so this value must
// open each echo command array below.
constexpr U8 kEchoCommand = 0x42;

// Returns the message so that a test can compare the whole text. Other exception types pass
// through and fail the test, and a body that does not throw yields a text that no expected message
// equals.
std::string ExceptionText(const std::function<void()>& body) {
    try {
        body();
    } catch (const RecoverableException& exception) {
        return exception.what();
    }
    return "no exception";
}

// Keeps the log's order and matches plain substrings. Spaces in the fragment pin it to one field:
// " 4 " finds "SetPipePolicy 0x01 4 0" by its policy number, but not "WritePipe 0x01 4", where the
// 4 ends the entry.
std::vector<std::string> EntriesOn(const std::vector<std::string>& log, const std::string& fragment) {
    std::vector<std::string> entries;
    std::copy_if(log.begin(), log.end(), std::back_inserter(entries),
                 [&](const std::string& entry) { return entry.find(fragment) != std::string::npos; });
    return entries;
}

class WindowsUsbDeviceTest : public testing::Test {
protected:
    void SetUp() override { FakeWin32::Reset(); }
    void TearDown() override {
        // The callback is global and one test installs a lambda that refers to its own local
        // vector, so it must not stay installed for the next test.
        gDeviceMessageCallback.Set(nullptr);
        FakeWin32::Reset();
    }

    // A ready device whose firmware answers the echo command with the bytes it was given.
    std::unique_ptr<TestWindowsUsbDevice> ReadyDevice(DeviceType type = DeviceType::Vantix4) {
        // Kept in the fixture, since the tests reach the emulated firmware and the device path
        // through mBench after this method has returned.
        mBench = AddDevice(type);
        mBench.mInstrument->Firmware().SetCommandHandler(
            kEchoCommand, [](FakeDeviceState& state, const FakeCommand& c) {
                // The handler's bytes still begin with the command number, which is dropped: 0x42
                // 0x11 0x22 is answered with 0x11 0x22. A command of one byte gives an empty
                // reply.
                state.Reply(std::vector<U8>(c.mBytes.begin() + 1, c.mBytes.end()));
            });
        auto device = std::make_unique<TestWindowsUsbDevice>(mBench.mPath, type);
        device->Init(nullptr);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_TRUE(device->IsFirmwareReady());
        // Init logs its own policy calls and transfers. Without this, the tests that compare the
        // complete log would have to list those as well.
        FakeWin32::ClearPipeLog();
        return device;
    }

    // The emulated boards speak the placeholder device data.
    EmulatedBoardsAccepted mEmulatedBoards;
    BenchDevice mBench;
};

TEST_F(WindowsUsbDeviceTest, InitListsTheBulkPipesAndSetsTheirPolicies) {
    BenchOptions options;
    // An interrupt pipe sits between the bulk pipes to show that it is skipped without ending the
    // enumeration. Each pipe has its own transfer limit, so the reported maximum tells which pipe
    // it was taken from.
    options.mPipes = {{0x01, UsbdPipeTypeBulk, 512, 0x10000},
                      {0x81, UsbdPipeTypeBulk, 512, 0x20000},
                      {0x83, UsbdPipeTypeInterrupt, 64, 0x30000},
                      {0x82, UsbdPipeTypeBulk, 512, 0x40000},
                      {0x06, UsbdPipeTypeBulk, 512, 0x50000}};
    const BenchDevice bench = AddDevice(DeviceType::Vantix4, options);
    TestWindowsUsbDevice device(bench.mPath, DeviceType::Vantix4);
    TestSupport::LockedStdoutCapture output;

    device.Init(nullptr);

    EXPECT_TRUE(device.IsFirmwareReady());
    // The order is that of the interface's pipe list, not of the addresses: 0x06 stays last
    // because it was listed last.
    EXPECT_THAT(device.GetEndpoints(), ElementsAre(UsbEndpoint(0x01, 512), UsbEndpoint(0x81, 512),
                                                   UsbEndpoint(0x82, 512), UsbEndpoint(0x06, 512)));
    EXPECT_EQ(device.GetMaxTransferSize(), 0x50000u) << "the last bulk pipe's limit";
    EXPECT_EQ(device.GetUsbSpeed(), 1u);
    // A timeout of zero means that transfers on the pipe wait without limit. The commands set
    // their own timeout around each transfer and go back to this value.
    for (const UCHAR pipe : {0x01, 0x81, 0x82, 0x06}) {
        EXPECT_EQ(FakeWin32::PipePolicy(bench.mPath, pipe, PIPE_TRANSFER_TIMEOUT), 0u) << int{pipe};
    }
    // Short packets end transfers everywhere; raw I/O on every pipe but endpoint number 1 (both directions).
    const std::vector<std::string> log = FakeWin32::PipeLog();
    // The log gives policies by number: 4 is IGNORE_SHORT_PACKETS, switched off here, and 7 is
    // RAW_IO, switched on for the pipes in the next check.
    EXPECT_THAT(EntriesOn(log, " 4 "), ElementsAre("SetPipePolicy 0x01 4 0", "SetPipePolicy 0x81 4 0",
                                                   "SetPipePolicy 0x82 4 0", "SetPipePolicy 0x06 4 0"));
    EXPECT_THAT(EntriesOn(log, " 7 "), ElementsAre("SetPipePolicy 0x82 7 1", "SetPipePolicy 0x06 7 1"));
    EXPECT_THAT(EntriesOn(log, "0x83"), testing::IsEmpty());
    EXPECT_THAT(output.Text(), HasSubstr("Usb Host type in use: Intel (other). Full name: " + kControllerDescription));
    EXPECT_EQ(device.GetHostControllerVendor(), UsbHostInfo::HostControllerVendor::IntelOther);
}

TEST_F(WindowsUsbDeviceTest, WrongFirmwareIsDownloadedAndLeavesTheDeviceNotReady) {
    BenchOptions options;
    // The board starts without the expected firmware, which sends Init down the download path
    // instead of the pipe setup.
    options.mFirmwareInRam = false;
    const BenchDevice bench = AddDevice(DeviceType::Vantix4, options);
    TestWindowsUsbDevice device(bench.mPath, DeviceType::Vantix4);

    device.Init(nullptr);

    EXPECT_FALSE(device.IsFirmwareReady());
    // Init waits once for the board to come back and then returns without throwing. The caller has
    // to look at IsFirmwareReady, since a normal return does not mean that the device can be used.
    EXPECT_EQ(device.ReEnumerationWaits(), 1u);
    EXPECT_GT(bench.mInstrument->Firmware().WithState([](FakeDeviceState& s) { return s.mProgramStarts; }), 0u);
    const std::vector<std::string> log = FakeWin32::PipeLog();
    // No policy is read or set on this path, which is why the maximum transfer size below is still
    // zero.
    EXPECT_THAT(EntriesOn(log, "GetPipePolicy"), testing::IsEmpty());
    EXPECT_THAT(EntriesOn(log, " 4 "), testing::IsEmpty());
    EXPECT_THAT(EntriesOn(log, " 7 "), testing::IsEmpty());
    EXPECT_EQ(device.GetMaxTransferSize(), 0u);
}

TEST_F(WindowsUsbDeviceTest, ModelWithoutFirmwareGetsOnlyThePipePolicies) {
    const BenchDevice bench = AddDevice(DeviceType::VantixStart);
    TestWindowsUsbDevice device(bench.mPath, DeviceType::VantixStart);

    device.Init(nullptr);

    // This model is ready without any bulk write, so readiness here does not depend on a command
    // exchange with firmware.
    EXPECT_TRUE(device.IsFirmwareReady());
    // Zero means that the limit was not queried. Raw I/O is nevertheless set on some pipe, as the
    // last check shows.
    EXPECT_EQ(device.GetMaxTransferSize(), 0u);
    const std::vector<std::string> log = FakeWin32::PipeLog();
    EXPECT_THAT(EntriesOn(log, "WritePipe"), testing::IsEmpty());
    EXPECT_THAT(EntriesOn(log, " 7 1"), testing::Not(testing::IsEmpty()));
}

// One Win32 call made to fail during Init, with the two texts that result: one for the exception
// and one for the user.
struct InitFailureCase {
    const char* mFunction;
    // Calls of mFunction that succeed before the failing one. With 2 for WinUsb_QueryPipe, the
    // first two pipes are read and the third query fails.
    unsigned mSkip;
    std::string mMessage;     // what the exception says after "Recoverable Exception: "
    std::string mUserMessage; // what the device message callback receives ("" for nothing)
};

class WindowsUsbDeviceInitFailureTest : public WindowsUsbDeviceTest,
                                        public testing::WithParamInterface<InitFailureCase> {};

TEST_P(WindowsUsbDeviceInitFailureTest, ThrowsTheCallsMessageAndReleasesEveryHandle) {
    const InitFailureCase& c = GetParam();
    const BenchDevice bench = AddDevice(DeviceType::Vantix4);
    std::vector<std::string> userMessages;
    // The lambda refers to the local vector, so it may be called only while this test body runs.
    // The device is destroyed in the inner block, well before the vector goes away.
    gDeviceMessageCallback.Set([&](const std::string& message) { userMessages.push_back(message); });
    FakeWin32::FailCalls(c.mFunction, ERROR_GEN_FAILURE, 1, c.mSkip);
    {
        // The device lives in its own block so that its destructor has run before the handles are
        // counted. The check therefore covers a failed Init and the destruction together,
        // whichever of them closes a handle.
        TestWindowsUsbDevice device(bench.mPath, DeviceType::Vantix4);
        EXPECT_EQ(ExceptionText([&] { device.Init(nullptr); }), "Recoverable Exception: " + c.mMessage);
        EXPECT_FALSE(device.IsFirmwareReady());
    }
    // An empty expectation means that the callback must not be called at all, which is stricter
    // than receiving an empty message.
    if (c.mUserMessage.empty()) {
        EXPECT_THAT(userMessages, testing::IsEmpty());
    } else {
        EXPECT_THAT(userMessages, ElementsAre(c.mUserMessage));
    }
    EXPECT_EQ(FakeWin32::CountOpenObjects(), FakeWin32::OpenObjects{});
}

// The fake system's text for ERROR_GEN_FAILURE. The line break at its end is part of the exception
// message, so exact comparisons need it.
const std::string kDeviceFailure = "A device attached to the system does not work.\r\n";

// The failures of opening the file and of initializing WinUSB also produce a message for the user.
// The later query failures appear only in the exception.
INSTANTIATE_TEST_SUITE_P(
    Calls,
    WindowsUsbDeviceInitFailureTest,
    testing::Values(
        InitFailureCase{"CreateFileA", 0, "CreateFile failed; " + kDeviceFailure,
                        "A Vantix device was found, but there was a problem connecting to it.  Another application "
                        "may be using it.  Please let us know if the issue persists."},
        InitFailureCase{"WinUsb_Initialize", 0, "WinUsb_Initialize failed; " + kDeviceFailure,
                        "A Vantix device was found, but the USB interface initialization failed. Please let us know "
                        "if the issue persists."},
        InitFailureCase{"WinUsb_QueryInterfaceSettings", 0, "WinUsb_QueryInterfaceSettings failed; " + kDeviceFailure,
                        ""},
        InitFailureCase{"WinUsb_QueryPipe", 2, "WinUsb_QueryPipe failed; " + kDeviceFailure, ""},
        InitFailureCase{"WinUsb_GetPipePolicy", 1,
                        "WinUsb_GetPipePolicy MAXIMUM_TRANSFER_SIZE failed; " + kDeviceFailure, ""}));

TEST_F(WindowsUsbDeviceTest, PathHeldByAnotherProgramIsRefusedWithTheSharingText) {
    const BenchDevice bench = AddDevice(DeviceType::Vantix4);
    // This handle allows others to read and write, yet the device is still refused. Changing the
    // flags with which the device opens its file can therefore break this test.
    HANDLE other = CreateFileA(bench.mPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    TestWindowsUsbDevice device(bench.mPath, DeviceType::Vantix4);

    EXPECT_EQ(ExceptionText([&] { device.Init(nullptr); }),
              "Recoverable Exception: CreateFile failed; Another process has the file open.\r\n");
    // The handle belongs to the test and not to the device, so the test closes it.
    CloseHandle(other);
}

// --- Commands: each transfer inside its pipe timeout ---------------------------------------------------------------

TEST_F(WindowsUsbDeviceTest, EachCommandTransferRunsInsideItsPipeTimeout) {
    const auto device = ReadyDevice();
    const U8 command[] = {kEchoCommand, 0x11, 0x22};
    U8 reply[2] = {};

    // The log counts bytes on the pipe, not bytes in the caller's array: this command of three
    // bytes appears as "WritePipe 0x01 4". The reply is read at its own length of two.
    device->Write(UsbEndpoint(kCommandOut, 512), command, sizeof(command), false, "echo");
    device->Read(UsbEndpoint(kCommandIn, 512), reply, sizeof(reply), "echo reply");
    device->ReseedDevice(UsbEndpoint(kCommandOut, 512));

    EXPECT_EQ(reply[0], 0x11);
    EXPECT_EQ(reply[1], 0x22);
    // Policy 3 is PIPE_TRANSFER_TIMEOUT in milliseconds: 1000 around a write and 200 around a
    // read. Each transfer is framed by a set and a return to 0, and the reseed follows the same
    // pattern as a named command.
    EXPECT_THAT(FakeWin32::PipeLog(),
                ElementsAre("SetPipePolicy 0x01 3 1000", "WritePipe 0x01 4", "SetPipePolicy 0x01 3 0",
                            "SetPipePolicy 0x81 3 200", "ReadPipe 0x81 2", "SetPipePolicy 0x81 3 0",
                            "SetPipePolicy 0x01 3 1000", "WritePipe 0x01 5", "SetPipePolicy 0x01 3 0"));
    // The reseed changes the seed on both sides. Commands sent afterwards depend on host and
    // firmware holding the same one.
    EXPECT_EQ(device->HostSeedForTest(), mBench.mInstrument->Firmware().DeviceSeed());
}

TEST_F(WindowsUsbDeviceTest, ReadThatTimesOutNamesTheTransferAndResetsTheTimeout) {
    const auto device = ReadyDevice();
    U8 reply[2] = {};

    // No command was sent, so no reply is waiting and the read runs into its timeout.
    EXPECT_EQ(ExceptionText([&] { device->Read(UsbEndpoint(kCommandIn, 512), reply, 2, "status"); }),
              "Recoverable Exception: WinUsb_ReadPipe failed; status, The timeout period expired.\r\n");
    // The timeout must go back to 0 on the failure path too, otherwise the 200 ms would stay on
    // the pipe for later transfers.
    EXPECT_EQ(FakeWin32::PipePolicy(mBench.mPath, kCommandIn, PIPE_TRANSFER_TIMEOUT), 0u);
}

TEST_F(WindowsUsbDeviceTest, ShortTransfersReportAskedAndMovedCounts) {
    const auto device = ReadyDevice();
    const U8 command[] = {kEchoCommand, 0x11};
    U8 reply[3] = {};
    device->Write(UsbEndpoint(kCommandOut, 512), command, sizeof(command), false, "echo");
    // The echo holds one byte while three are asked for. The read itself succeeds in the system,
    // so the message carries the two counts, "3, 1", instead of a system error text.
    EXPECT_EQ(ExceptionText([&] { device->Read(UsbEndpoint(kCommandIn, 512), reply, 3, "echo reply"); }),
              "Recoverable Exception: WinUsb_ReadPipe failed; echo reply, 3, 1");
}

TEST_F(WindowsUsbDeviceTest, FailedWritesNameTheTransferExceptTheReseed) {
    const auto device = ReadyDevice();
    const U8 command[] = {kEchoCommand, 0x11};
    // Two failures are armed, one for the command and one for the reseed. The third write, further
    // down, goes through again.
    FakeWin32::FailCalls("WinUsb_WritePipe", ERROR_DEVICE_NOT_CONNECTED, 2);

    EXPECT_EQ(ExceptionText([&] { device->Write(UsbEndpoint(kCommandOut, 512), command, 2, false, "echo"); }),
              "Recoverable Exception: WinUsb_WritePipe failed; echo, The device is not connected.\r\n");
    // The reseed has no caller-supplied name, so the system text follows directly after "failed;
    // ".
    EXPECT_EQ(ExceptionText([&] { device->ReseedDevice(UsbEndpoint(kCommandOut, 512)); }),
              "Recoverable Exception: WinUsb_WritePipe failed; The device is not connected.\r\n");
    EXPECT_EQ(FakeWin32::PipePolicy(mBench.mPath, kCommandOut, PIPE_TRANSFER_TIMEOUT), 0u);

    // The failed reseed left the host on its new seed and the device on its old one; the next reseed, scrambled with
    // the fixed key, brings them together again and the next exchange works.
    EXPECT_NE(device->HostSeedForTest(), mBench.mInstrument->Firmware().DeviceSeed());
    device->ReseedDevice(UsbEndpoint(kCommandOut, 512));
    U8 reply[1] = {};
    device->Write(UsbEndpoint(kCommandOut, 512), command, 2, false, "echo");
    device->Read(UsbEndpoint(kCommandIn, 512), reply, 1, "echo reply");
    EXPECT_EQ(reply[0], 0x11);
}

TEST_F(WindowsUsbDeviceTest, FailingTimeoutResetIsReportedBeforeTheTransfersFailure) {
    const auto device = ReadyDevice();
    U8 reply[1] = {};
    // The read fails (no reply waiting), then so does setting the timeout back.
    FakeWin32::FailCalls("WinUsb_SetPipePolicy", ERROR_GEN_FAILURE, 1, 1);

    // Two things go wrong and one exception can leave the method. The policy failure wins, and the
    // name "status" and the timeout text of the read are lost.
    EXPECT_EQ(ExceptionText([&] { device->Read(UsbEndpoint(kCommandIn, 512), reply, 1, "status"); }),
              "Recoverable Exception: WinUsb_SetPipePolicy failed; " + kDeviceFailure);
    EXPECT_THAT(FakeWin32::PipeLog(),
                ElementsAre("SetPipePolicy 0x81 3 200", "ReadPipe 0x81 1", "SetPipePolicy 0x81 3 0"));
}

TEST_F(WindowsUsbDeviceTest, FailingTimeoutSetSkipsTheTransfer) {
    const auto device = ReadyDevice();
    const U8 command[] = {kEchoCommand, 0x11};
    // The failure hits the first policy call, the one that sets the timeout before the write.
    FakeWin32::FailCalls("WinUsb_SetPipePolicy", ERROR_GEN_FAILURE);

    EXPECT_EQ(ExceptionText([&] { device->Write(UsbEndpoint(kCommandOut, 512), command, 2, false, "echo"); }),
              "Recoverable Exception: WinUsb_SetPipePolicy failed; " + kDeviceFailure);
    // The failed call is logged as well, and nothing follows it: no write without a timeout, and
    // no return to 0 since nothing was changed.
    EXPECT_THAT(FakeWin32::PipeLog(), ElementsAre("SetPipePolicy 0x01 3 1000"));
}

// --- Control requests ------------------------------------------------------------------------------------------------

TEST_F(WindowsUsbDeviceTest, ControlRequestsCarryTheirSetupPackets) {
    const auto device = ReadyDevice(DeviceType::VantixPro8);
    std::vector<FakeControlTransfer> seen;
    // The handlers are registered by request number, so the two requests below must use 0x55 and
    // 0x56 to reach them.
    mBench.mInstrument->Firmware().SetControlOutHandler(
        0x55, [&](FakeDeviceState&, const std::vector<U8>& data, U8 value, U8 index) {
            seen.push_back({false, 0x55, value, index, data});
        });
    mBench.mInstrument->Firmware().SetControlInHandler(
        0x56, [](FakeDeviceState&, U16 length, U8, U8) { return std::vector<U8>(length, 0xAB); });
    std::vector<U8> data{1, 2, 3};
    const U8 record[] = {9, 8};

    device->ControlRequestOut(data, 0x55, 0x12, 0x34);
    const std::vector<U8> answer = device->ControlRequestIn(4, 0x56, 0x01, 0x02);
    // The 32-bit address does not fit one setup field. Its low half, 0x1234, travels as the value
    // and its high half, 0x4000, as the index, which the last expected log entry shows.
    device->DownloadFx2Data(0x40001234, record, sizeof(record));

    EXPECT_THAT(answer, ElementsAre(0xAB, 0xAB, 0xAB, 0xAB));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_THAT(seen[0].mData, ElementsAre(1, 2, 3));
    // The fields are request type, request, value, index and length. 0x40 is a vendor request
    // towards the device and 0xc0 one towards the host.
    EXPECT_THAT(FakeWin32::PipeLog(),
                ElementsAre("ControlTransfer 0x40 0x55 0x0012 0x0034 3", "ControlTransfer 0xc0 0x56 0x0001 0x0002 4",
                            "ControlTransfer 0x40 0xa0 0x1234 0x4000 2"));
    // Reading back the first record byte, 9, at the full address shows that the emulated board put
    // the two halves together again.
    EXPECT_EQ(mBench.mInstrument->Firmware().WithState([](FakeDeviceState& s) { return s.ReadRam(0x40001234); }), 9);
}

// Answers every IN request with four bytes, whatever was asked.
class FourByteAnswers : public FakeWin32::Instrument {
public:
    FakeWin32::TransferResult Control(const WINUSB_SETUP_PACKET&, UCHAR* buffer, ULONG length) override {
        // The smaller of the two lengths keeps the fill inside the caller's buffer: 4 asked gives
        // 4, 8 asked gives 4, and 2 would give 2.
        const ULONG moved = std::min<ULONG>(length, 4);
        std::fill_n(buffer, moved, 0x5A);
        return FakeWin32::TransferResult::Moved(moved);
    }
};

TEST_F(WindowsUsbDeviceTest, ControlRequestFailuresTellTheCountsOrTheSystemText) {
    FakeWin32::AddDeviceNode("USB\\VID_21A9&PID_1003\\7&1", "Vantix", "");
    FakeWin32::DeviceInterfaceSpec spec;
    // The path and the instance ID name the same device in two spellings: the path is in lower
    // case and has '#' where the ID has a backslash.
    spec.mPath = "\\\\?\\usb#vid_21a9&pid_1003#7&1#{guid}";
    spec.mInstanceId = "USB\\VID_21A9&PID_1003\\7&1";
    spec.mPipes = {{0x01}, {0x81}};
    spec.mInstrument = std::make_shared<FourByteAnswers>();
    FakeWin32::AddDeviceInterface(spec);
    // This model becomes ready without a bulk write, so an instrument that implements nothing but
    // control transfers is enough for Init.
    TestWindowsUsbDevice device(spec.mPath, DeviceType::VantixStart);
    device.Init(nullptr);

    EXPECT_THAT(device.ControlRequestIn(4, 0x56, 0, 0), ElementsAre(0x5A, 0x5A, 0x5A, 0x5A));
    // Eight bytes are asked for and four arrive. A short answer is an error even though the system
    // call succeeded, and the message gives both counts.
    EXPECT_EQ(ExceptionText([&] { device.ControlRequestIn(8, 0x56, 0, 0); }),
              "Recoverable Exception: WinUsb_ControlTransfer failed; 8, 4");
    FakeWin32::FailCalls("WinUsb_ControlTransfer", ERROR_GEN_FAILURE);
    EXPECT_EQ(ExceptionText([&] { device.ControlRequestIn(4, 0x56, 0, 0); }),
              "Recoverable Exception: WinUsb_ControlTransfer failed; " + kDeviceFailure);
}

TEST_F(WindowsUsbDeviceTest, DescriptorProbeFollowsThePresenceOfTheDevice) {
    const BenchDevice bench = AddDevice(DeviceType::Vantix4);
    TestWindowsUsbDevice device(bench.mPath, DeviceType::Vantix4);
    EXPECT_FALSE(device.IsDeviceStillConnected()) << "nothing is open before Init";
    device.Init(nullptr);
    // The same object changes its answer once the device is unplugged, without another Init, so
    // the result must not be remembered from an earlier call.
    EXPECT_TRUE(device.IsDeviceStillConnected());
    FakeWin32::Unplug(bench.mPath);
    EXPECT_FALSE(device.IsDeviceStillConnected());
}

TEST_F(WindowsUsbDeviceTest, DestructionClosesTheWinUsbHandleAndTheFile) {
    // Declared outside the block because the destructor's own output is checked, so the capture
    // must still be active when the device goes away.
    TestSupport::LockedStdoutCapture output;
    {
        const auto device = ReadyDevice();
        EXPECT_EQ(FakeWin32::CountOpenObjects().mFiles, 1u);
        EXPECT_EQ(FakeWin32::CountOpenObjects().mWinUsbHandles, 1u);
    }
    EXPECT_EQ(FakeWin32::CountOpenObjects(), FakeWin32::OpenObjects{});
    EXPECT_THAT(output.Text(), HasSubstr("~VantixDevice()"));
}

// --- Host controller search ----------------------------------------------------------------------------------------

TEST_F(WindowsUsbDeviceTest, HostControllerIsTheFirstControllerAmongTheAncestors) {
    const BenchDevice bench = AddDevice(DeviceType::Vantix4, {.mControllerDescription = "Etron USB 3.0 Host"});
    TestWindowsUsbDevice device(bench.mPath, DeviceType::Vantix4);
    UsbHostInfo::HostControllerVendor vendor = UsbHostInfo::HostControllerVendor::Unknown;
    std::string name;
    TestSupport::LockedStdoutCapture output;

    // The search needs no open device. It works from the path given to the constructor, so it can
    // be called before Init.
    EXPECT_TRUE(device.GetHostControllerName(vendor, name));
    EXPECT_EQ(vendor, UsbHostInfo::HostControllerVendor::Etron);
    EXPECT_EQ(name, "Etron USB 3.0 Host");
    EXPECT_THAT(output.Text(), HasSubstr("Found current device path in USB list, name: vantix"));
    // The search allocates a device information set in the system, which must be released on the
    // successful path too.
    EXPECT_EQ(FakeWin32::CountOpenObjects().mDeviceInfoSets, 0u);
}

TEST_F(WindowsUsbDeviceTest, NoControllerAmongTheAncestorsLeavesTheResultsAlone) {
    const BenchDevice bench = AddDevice(DeviceType::Vantix4, {.mControllerDescription = "PCI bridge"});
    // A later member with the same instance part under a real controller is never looked at.
    FakeWin32::AddDeviceNode("PCI\\OTHER", kControllerDescription, "");
    FakeWin32::AddDeviceNode("USB\\VID_21A9&PID_1001\\5&2F8E7C5&0&3&COPY", "Vantix", "PCI\\OTHER");
    TestWindowsUsbDevice device(bench.mPath, DeviceType::Vantix4);
    // Both results start with values that the search could not produce here, so a write on the
    // failing path would show.
    UsbHostInfo::HostControllerVendor vendor = UsbHostInfo::HostControllerVendor::Amd;
    std::string name = "untouched";
    TestSupport::LockedStdoutCapture output;

    EXPECT_FALSE(device.GetHostControllerName(vendor, name));
    EXPECT_EQ(vendor, UsbHostInfo::HostControllerVendor::Amd);
    EXPECT_EQ(name, "untouched");
    // An unknown controller does not make Init fail. The device comes up with the vendor Unknown
    // and a line in the output.
    device.Init(nullptr);
    EXPECT_THAT(output.Text(), HasSubstr("Unable to identify USB host controller in use."));
    EXPECT_EQ(device.GetHostControllerVendor(), UsbHostInfo::HostControllerVendor::Unknown);
}

TEST_F(WindowsUsbDeviceTest, PathWithoutExactlyThreeSeparatorsIsNotSearched) {
    AddDevice(DeviceType::Vantix4);
    // The separator is '#'. The first path has two of them and the second has four, one below and
    // one above the three that the search requires.
    for (const std::string path : {"\\\\?\\usb#vid_21a9&pid_1001#5&2f8e7c5&0&3", "\\\\?\\usb#a#5&2f8e7c5&0&3#b#c"}) {
        TestWindowsUsbDevice device(path, DeviceType::Vantix4);
        UsbHostInfo::HostControllerVendor vendor = UsbHostInfo::HostControllerVendor::Unknown;
        std::string name;
        TestSupport::LockedStdoutCapture output;
        EXPECT_FALSE(device.GetHostControllerName(vendor, name)) << path;
        EXPECT_THAT(output.Text(), HasSubstr("failed to parse device path")) << path;
    }
}

TEST_F(WindowsUsbDeviceTest, SetupApiFailureEndsTheSearchQuietly) {
    const BenchDevice bench = AddDevice(DeviceType::Vantix4);
    TestWindowsUsbDevice device(bench.mPath, DeviceType::Vantix4);
    UsbHostInfo::HostControllerVendor vendor = UsbHostInfo::HostControllerVendor::Unknown;
    std::string name;
    // The functions belong to different stages of the search, and a failure in each must give
    // false without an exception.
    for (const char* function : {"SetupDiGetClassDevsA", "CM_Get_Parent", "SetupDiOpenDeviceInfoA"}) {
        // Eight failures are armed so that repeated calls of the function within one search fail
        // as well.
        FakeWin32::FailCalls(function, ERROR_GEN_FAILURE, 8);
        EXPECT_FALSE(device.GetHostControllerName(vendor, name)) << function;
        FakeWin32::Reset();
        // The reset also removes the registered board, so it is added again for the next round.
        // The device object can stay, as it has only its path and nothing open.
        AddDevice(DeviceType::Vantix4);
    }
    EXPECT_EQ(FakeWin32::CountOpenObjects().mDeviceInfoSets, 0u);
}

} // namespace
