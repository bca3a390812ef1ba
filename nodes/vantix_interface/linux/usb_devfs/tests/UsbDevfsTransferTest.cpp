/*
 * Tests requests and transfers on one opened device: claiming interfaces, control and bulk
 * transfers, descriptors, strings and error texts. The fixture scripts a device in the backend,
 * opens a hand-made record for the same bus and file, and each test sets the device's behaviour
 * before it calls the usb_ functions. Results are checked from both sides, as the return value and
 * error text the caller sees and as what the device recorded. For bulk transfers the tests also
 * check that no URB is left behind, since a later transfer on the handle could reap it.
 */
#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsBackend.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/linux/usb_devfs/detail/UsbDevHandle.h"
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/StandaloneUsbDevice.h"
#include "vantix_interface/linux/usb_devfs/testing/UsbDescriptorBytes.h"

#include "support/LockedStdoutCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace UsbDevfsTesting;

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. Neighbouring bytes
// differ, which makes lost or shifted data show up in a comparison.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<uint8_t>(seed + index * 7);
    }
    return bytes;
}

// One scripted device, opened by hand.
class UsbDevfsTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        UsbDevfsState::Reset();
        mHandle = mRecord.Open();
        // A failed open ends the set-up and the test body is skipped, so the tests use the handle
        // without checking it.
        ASSERT_NE(mHandle, nullptr);
    }

    void TearDown() override {
        // TearDown also runs after a failed set-up, when there is no handle to close. Closing
        // here, before the members are destroyed, means the backend is still in place.
        if (mHandle != nullptr) {
            usb_close(mHandle);
        }
        usb_debug = 0;
    }

    ScriptedUsbBackend mBackend;
    // Refers to a device the backend owns, so it has to be declared after mBackend. The bus and
    // file names must match those of mRecord, or opening the record would not reach this device.
    ScriptedUsbDevice& mDevice = mBackend.AddDevice("001", "004");
    StandaloneUsbDevice mRecord{"001", "004"};
    usb_dev_handle* mHandle = nullptr;
};

TEST_F(UsbDevfsTransferTest, HandleNamesItsDeviceAndFailedOpenSaysWhy) {
    EXPECT_EQ(usb_device(mHandle), mRecord.Record());
    // Affects only the second open; the handle from the set-up stays usable and is closed in
    // TearDown. The path in the message starts at the bus directory because no test here runs
    // usb_os_init.
    mDevice.FailOpen(EACCES);
    EXPECT_EQ(mRecord.Open(), nullptr);
    EXPECT_STREQ(usb_strerror(), "failed to open /001/004: Permission denied");
}

TEST_F(UsbDevfsTransferTest, InterfacesAreClaimedSetAndReleased) {
    EXPECT_EQ(usb_set_configuration(mHandle, 1), 0);
    EXPECT_EQ(mDevice.Configuration(), 1);
    // The call takes no interface number and works on the interface the handle has claimed. It is
    // therefore refused before the claim, and again after the release at the end.
    EXPECT_EQ(usb_set_altinterface(mHandle, 1), -EINVAL);
    EXPECT_STREQ(usb_strerror(), "Invalid argument");
    EXPECT_EQ(usb_claim_interface(mHandle, 0), 0);
    EXPECT_EQ(mDevice.Claimed(), std::set<unsigned int>{0});
    EXPECT_EQ(usb_set_altinterface(mHandle, 1), 0);
    EXPECT_EQ(mDevice.AltSetting(), 1);
    EXPECT_EQ(usb_release_interface(mHandle, 0), 0);
    EXPECT_TRUE(mDevice.Claimed().empty());
    EXPECT_EQ(usb_set_altinterface(mHandle, 0), -EINVAL);
}

TEST_F(UsbDevfsTransferTest, BusyInterfaceNamesTheDeviceFileFromDebugLevelOne) {
    mDevice.FailClaim(EBUSY);
    // The error text is the same at both levels. Only the extra output, which names the device
    // file, depends on the level.
    for (int level : {0, 1}) {
        usb_debug = level;
        TestSupport::LockedStdoutCapture errors(std::cerr);
        EXPECT_EQ(usb_claim_interface(mHandle, 0), -EBUSY);
        EXPECT_STREQ(usb_strerror(), "could not claim interface 0: Device or resource busy");
        EXPECT_EQ(errors.Text().find("/001/004") != std::string::npos, level == 1) << errors.Text();
    }
}

// One request with the text it should leave when the device is gone. The call is a function so
// that requests with different arguments can share one test.
struct FailingRequestCase {
    const char* name;
    std::function<int(usb_dev_handle*)> call;
    const char* text;
};

class UsbDevfsFailingRequestTest : public UsbDevfsTransferTest,
                                   public ::testing::WithParamInterface<FailingRequestCase> {};

TEST_P(UsbDevfsFailingRequestTest, ReturnsTheNegatedErrorWithItsText) {
    // Unplugged after the open, so the handle is valid and the request itself is what fails, with
    // ENODEV.
    mDevice.Unplug();
    usb_debug = 2;
    TestSupport::LockedStdoutCapture errors(std::cerr);
    EXPECT_EQ(GetParam().call(mHandle), -ENODEV);
    EXPECT_STREQ(usb_strerror(), GetParam().text);
    // Compares the whole output: at level 2 the error is printed once, and no other line comes
    // with it.
    EXPECT_EQ(errors.Text(), std::string("USB error: ") + GetParam().text + "\n");
}

// The numbers in the texts come from the arguments, printed in decimal, so endpoint 0x82 appears
// as 130. The bulk write names the submission as the failed step, because the device is already
// gone when its first URB is handed over.
INSTANTIATE_TEST_SUITE_P(
    Requests,
    UsbDevfsFailingRequestTest,
    ::testing::Values(
        FailingRequestCase{"SetConfiguration", [](usb_dev_handle* h) { return usb_set_configuration(h, 2); },
                           "could not set config 2: No such device"},
        FailingRequestCase{"Claim", [](usb_dev_handle* h) { return usb_claim_interface(h, 1); },
                           "could not claim interface 1: No such device"},
        FailingRequestCase{"Release", [](usb_dev_handle* h) { return usb_release_interface(h, 1); },
                           "could not release intf 1: No such device"},
        FailingRequestCase{"ResetEndpoint", [](usb_dev_handle* h) { return usb_resetep(h, 0x82); },
                           "could not reset ep 130: No such device"},
        FailingRequestCase{"ClearHalt", [](usb_dev_handle* h) { return usb_clear_halt(h, 0x82); },
                           "could not clear/halt ep 130: No such device"},
        FailingRequestCase{"Reset", [](usb_dev_handle* h) { return usb_reset(h); }, "could not reset: No such device"},
        FailingRequestCase{"GetDriver",
                           [](usb_dev_handle* h) {
                               char name[16];
                               return usb_get_driver_np(h, 0, name, sizeof(name));
                           },
                           "could not get bound driver: No such device"},
        FailingRequestCase{"DetachDriver", [](usb_dev_handle* h) { return usb_detach_kernel_driver_np(h, 3); },
                           "could not detach kernel driver from interface 3: No such device"},
        FailingRequestCase{"Control",
                           [](usb_dev_handle* h) { return usb_control_msg(h, 0x40, 0xB1, 0, 0, nullptr, 0, 200); },
                           "error sending control message: No such device"},
        FailingRequestCase{"BulkWrite",
                           [](usb_dev_handle* h) {
                               const char byte = 1;
                               return usb_bulk_write(h, 0x01, &byte, 1, 200);
                           },
                           "error submitting URB: No such device"}),
    [](const ::testing::TestParamInfo<FailingRequestCase>& info) { return std::string(info.param.name); });

TEST_F(UsbDevfsTransferTest, BoundDriverNameIsCutToTheBuffer) {
    mDevice.SetDriver("usbfs");
    // Filled without a terminator, so the one found below must have been written by the call.
    // Three bytes hold "us" and the terminator; the cut is not reported as an error.
    char name[3] = {'x', 'x', 'x'};
    EXPECT_EQ(usb_get_driver_np(mHandle, 0, name, sizeof(name)), 0);
    EXPECT_STREQ(name, "us");
}

TEST_F(UsbDevfsTransferTest, ControlRequestCarriesItsFieldsAndReturnsTheByteCount) {
    mDevice.SetControlHandler([](const ControlRequest& request, std::span<unsigned char> data) {
        // Answers just one vendor request and refuses others with a stall, so one handler serves
        // both the good and the failing call.
        if (request.requestType != 0xC0 || request.request != 0xB2) {
            return -EPIPE;
        }
        for (size_t index = 0; index < data.size(); ++index) {
            data[index] = static_cast<unsigned char>(request.value + index);
        }
        return static_cast<int>(data.size());
    });
    char reply[4] = {};
    EXPECT_EQ(usb_control_msg(mHandle, 0xC0, 0xB2, 0x10, 0x0203, reply, sizeof(reply), 200), 4);
    // The handler writes value + index, so value 0x10 yields 0x10 to 0x13. This shows that the
    // value reached the device and that its bytes came back in order.
    EXPECT_EQ(std::vector<char>(reply, reply + 4), (std::vector<char>{0x10, 0x11, 0x12, 0x13}));
    const ControlRequest request = mDevice.ControlRequests().back();
    EXPECT_EQ(request.index, 0x0203);
    EXPECT_EQ(request.length, 4);
    EXPECT_EQ(usb_control_msg(mHandle, 0x40, 0xB3, 0, 0, nullptr, 0, 200), -EPIPE);
    EXPECT_STREQ(usb_strerror(), "error sending control message: Broken pipe");
}

TEST_F(UsbDevfsTransferTest, BulkWriteIsSplitIntoUrbsOfSixteenKilobytes) {
    const std::vector<uint8_t> bytes = Pattern(40000, 3);
    EXPECT_EQ(usb_bulk_write(mHandle, 0x01, reinterpret_cast<const char*>(bytes.data()), 40000, 200), 40000);
    // 40000 bytes make two URBs of 16384 and one of 7232. The next check joins what the device
    // received, so the pieces have to arrive complete.
    EXPECT_EQ(mDevice.Submitted(0x01), 3u);
    EXPECT_EQ(mDevice.OutData(0x01), bytes);
}

TEST_F(UsbDevfsTransferTest, BulkReadSetsTheInBitAndFillsTheBuffer) {
    // Fills each URB with a byte made from its ordinal, so the buffer shows which URB wrote which
    // part.
    mDevice.SetInData(0x82, [](std::span<unsigned char> data, uint64_t ordinal) {
        std::memset(data.data(), static_cast<int>(0x40 + ordinal), data.size());
    });
    std::vector<char> buffer(20000);
    // Asks for endpoint 0x02 while the data is scripted for 0x82: the read sets bit 7 itself.
    // 20000 bytes take two URBs, 16384 and 3616.
    EXPECT_EQ(usb_bulk_read(mHandle, 0x02, buffer.data(), 20000, 200), 20000);
    EXPECT_EQ(mDevice.Submitted(0x82), 2u);
    // The bytes on either side of the 16384 boundary and the last one. A second URB placed one
    // byte off would change one of them.
    EXPECT_EQ(buffer[16383], 0x40);
    EXPECT_EQ(buffer[16384], 0x41);
    EXPECT_EQ(buffer[19999], 0x41);
}

TEST_F(UsbDevfsTransferTest, ShortPacketEndsTheReadWithTheBytesReceived) {
    mDevice.CompleteShort(0x82, 0, 100);
    std::vector<char> buffer(40000);
    // The full read would take three URBs. The first brings 100 of its 16384 bytes, which ends the
    // transfer, and the count of one shows that no further URB had been queued ahead.
    EXPECT_EQ(usb_bulk_read(mHandle, 0x82, buffer.data(), 40000, 200), 100);
    EXPECT_EQ(mDevice.Submitted(0x82), 1u);
}

TEST_F(UsbDevfsTransferTest, TimedOutTransferIsCancelledAndReapedBeforeItReturns) {
    mDevice.HoldCompletions(0x82);
    std::vector<char> buffer(64);
    // The device holds its URB back, so the 20 ms deadline passes. The transfer then has to
    // discard the URB and also reap it, because the kernel may use the buffer until the URB is
    // handed back.
    EXPECT_EQ(usb_bulk_read(mHandle, 0x82, buffer.data(), 64, 20), -ETIMEDOUT);
    EXPECT_EQ(mDevice.Discards(), 1);
    // Nothing of it is left for a later transfer to reap.
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

// A transfer whose deadline passes while its URB is held. The script decides what happens to the
// URB around the cancel; result and submitted are what the caller and the device should see then.
struct LateUrbCase {
    const char* name;
    uint8_t endpoint;
    int size;
    std::function<void(ScriptedUsbDevice&, uint8_t endpoint)> script; // beside holding the endpoint's URBs
    int result;
    uint64_t submitted;
};

// GoogleTest finds this by its name and uses it to print the parameter, which holds a
// std::function and has no readable form otherwise.
void PrintTo(const LateUrbCase& late, std::ostream* out) {
    *out << late.name;
}

class UsbDevfsLateUrbTest : public UsbDevfsTransferTest, public ::testing::WithParamInterface<LateUrbCase> {};

// The deadline passes, and the URB completes before the transfer could cancel it: the device took the command (an
// OUT command has stepped the device's scrambler), so the transfer reports what the URB did, not a timeout, and
// submits nothing more. A URB the cancel did take back is a timeout.
TEST_P(UsbDevfsLateUrbTest, GivesTheUrbsOwnResultUnlessTheCancelTookIt) {
    const LateUrbCase& late = GetParam();
    mDevice.SetInData(0x81,
                      [](std::span<unsigned char> data, uint64_t) { std::memset(data.data(), 0x5A, data.size()); });
    mDevice.HoldCompletions(late.endpoint);
    late.script(mDevice, late.endpoint);
    // With seed 9 the first 64 bytes do not contain 0x5A. In the read cases each 0x5A counted
    // below must therefore have come from the device and not from the buffer's old content.
    const std::vector<uint8_t> sent = Pattern(static_cast<size_t>(late.size), 9);
    std::vector<char> bytes(sent.begin(), sent.end());
    // Bit 7 of an endpoint address gives the direction; set means in.
    const bool in = (late.endpoint & 0x80) != 0;
    const int result = in ? usb_bulk_read(mHandle, late.endpoint, bytes.data(), late.size, 20)
                          : usb_bulk_write(mHandle, late.endpoint, bytes.data(), late.size, 20);
    EXPECT_EQ(result, late.result);
    EXPECT_EQ(mDevice.Submitted(late.endpoint), late.submitted);
    // Only bytes reported as transferred are compared; with an error as result there are none.
    if (in && result > 0) {
        EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + result, 0x5A), result);
    } else if (!in && result > 0) {
        EXPECT_EQ(mDevice.OutData(late.endpoint), std::vector<uint8_t>(sent.begin(), sent.begin() + result));
    }
    // Nothing of it is left for a later transfer to reap.
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
    // An orphan is a URB the handle had to keep because it could not be reaped. After a timeout on
    // a device still present there should be none.
    EXPECT_EQ(mHandle->completions.OrphanCount(), 0u);
}

// The first two cases return the full 64 bytes despite the deadline, and the short one returns 10.
// The failed one returns its own -EPROTO. The long write would need three URBs but stops after the
// late one, with 16384 bytes and one submission. The last two script nothing, so the cancel takes
// the URB back and the result is -ETIMEDOUT.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    UsbDevfsLateUrbTest,
    ::testing::Values(
        LateUrbCase{"OutCompletedBeforeTheCancel", 0x01, 64,
                    [](ScriptedUsbDevice& device, uint8_t ep) { device.CompleteAtDiscard(ep, true); }, 64, 1},
        LateUrbCase{"InCompletedBeforeTheCancel", 0x81, 64,
                    [](ScriptedUsbDevice& device, uint8_t ep) { device.CompleteAtDiscard(ep, true); }, 64, 1},
        LateUrbCase{"InCompletedShortWhileTheCancelRan", 0x81, 64,
                    [](ScriptedUsbDevice& device, uint8_t ep) {
                        device.CompleteAtDiscard(ep, false);
                        device.CompleteShort(ep, 0, 10);
                    },
                    10, 1},
        LateUrbCase{"OutFailedBeforeTheCancel", 0x01, 64,
                    [](ScriptedUsbDevice& device, uint8_t ep) {
                        device.CompleteAtDiscard(ep, true);
                        device.CompleteWithStatus(ep, 0, -EPROTO);
                    },
                    -EPROTO, 1},
        LateUrbCase{"LongOutEndsWithTheLateUrb", 0x01, 40000,
                    [](ScriptedUsbDevice& device, uint8_t ep) { device.CompleteAtDiscard(ep, true); }, 16384, 1},
        LateUrbCase{"OutCancelled", 0x01, 64, [](ScriptedUsbDevice&, uint8_t) {}, -ETIMEDOUT, 1},
        LateUrbCase{"InCancelled", 0x81, 64, [](ScriptedUsbDevice&, uint8_t) {}, -ETIMEDOUT, 1}),
    [](const ::testing::TestParamInfo<LateUrbCase>& info) { return std::string(info.param.name); });

TEST_F(UsbDevfsTransferTest, TimeoutOfZeroWaitsWithoutLimit) {
    mDevice.HoldCompletions(0x82);
    // The URB comes back only after 50 waits. A timeout of 0 taken as an expired deadline would
    // have cancelled it long before, which the discard count would show.
    mDevice.ReleaseAfterWaits(0x82, 50);
    std::vector<char> buffer(64);
    EXPECT_EQ(usb_bulk_read(mHandle, 0x82, buffer.data(), 64, 0), 64);
    EXPECT_EQ(mDevice.Discards(), 0);
}

TEST_F(UsbDevfsTransferTest, FailedReapIsReportedAfterTheUrbCameBack) {
    mDevice.HoldCompletions(0x82);
    // 5 is EIO on Linux. The URB is still held by the device when the reap fails, so returning at
    // once would leave the kernel with the caller's buffer; the last check shows that it was taken
    // back first.
    mDevice.ReturnFromNextReap(5);
    std::vector<char> buffer(64);
    EXPECT_EQ(usb_bulk_read(mHandle, 0x82, buffer.data(), 64, 200), -EIO);
    EXPECT_STREQ(usb_strerror(), "error reaping URB: Input/output error");
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

// A fault that strikes the first URB, with the result and text it should give. clearsHalt says
// whether the endpoint's halt should be cleared afterwards, which holds for the stalls alone.
struct FailedUrbCase {
    const char* name;
    uint8_t endpoint;
    std::function<void(ScriptedUsbDevice&, uint8_t endpoint)> fault;
    int result;
    const char* text;
    bool clearsHalt;
};

class UsbDevfsFailedUrbTest : public UsbDevfsTransferTest, public ::testing::WithParamInterface<FailedUrbCase> {};

// A URB that completes with an error status fails the transfer with that error, whatever length it reports; a stalled
// endpoint has its halt cleared, so the next transfer on it goes through.
TEST_P(UsbDevfsFailedUrbTest, FailsTheTransferWithItsStatus) {
    const FailedUrbCase& failed = GetParam();
    failed.fault(mDevice, failed.endpoint);
    std::vector<char> bytes(64, 5);
    // Run twice: the first transfer meets the fault and the second has to go through, which shows
    // that the handle and the endpoint remain usable.
    const auto transfer = [&] {
        return (failed.endpoint & 0x80) != 0 ? usb_bulk_read(mHandle, failed.endpoint, bytes.data(), 64, 200)
                                             : usb_bulk_write(mHandle, failed.endpoint, bytes.data(), 64, 200);
    };
    EXPECT_EQ(transfer(), failed.result);
    EXPECT_STREQ(usb_strerror(), failed.text);
    // The list has to match exactly, so errors other than a stall must not clear a halt, and a
    // stall clears it once, on the failing endpoint with its direction bit.
    EXPECT_EQ(mDevice.ClearedHalts(),
              failed.clearsHalt ? std::vector<unsigned int>{failed.endpoint} : std::vector<unsigned int>{});
    EXPECT_EQ(transfer(), 64);
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

// The babble case reports all 64 bytes along with an error status. Judged by its length alone it
// would pass for a success, so the status has to be looked at first.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    UsbDevfsFailedUrbTest,
    ::testing::Values(
        FailedUrbCase{"StalledOut", 0x01, [](ScriptedUsbDevice& device, uint8_t ep) { device.Stall(ep); }, -EPIPE,
                      "URB completed with an error: Broken pipe", true},
        FailedUrbCase{"StalledIn", 0x81, [](ScriptedUsbDevice& device, uint8_t ep) { device.Stall(ep); }, -EPIPE,
                      "URB completed with an error: Broken pipe", true},
        FailedUrbCase{"BabbleWithAFullLength", 0x81,
                      [](ScriptedUsbDevice& device, uint8_t ep) {
                          device.CompleteWithStatus(ep, 0, -EOVERFLOW);
                          device.CompleteShort(ep, 0, 64);
                      },
                      -EOVERFLOW, "URB completed with an error: Value too large for defined data type", false},
        FailedUrbCase{"ProtocolError", 0x01,
                      [](ScriptedUsbDevice& device, uint8_t ep) { device.CompleteWithStatus(ep, 0, -EPROTO); }, -EPROTO,
                      "URB completed with an error: Protocol error", false}),
    [](const ::testing::TestParamInfo<FailedUrbCase>& info) { return std::string(info.param.name); });

// The device leaves while a command waits: the kernel marks it detached before it kills the URB, so the command's
// reaps and its discard find nothing. The command returns without its URB; the kernel's late completion of it (here
// with the eight bytes that had come in) lands in memory the handle keeps, not in the caller's buffer, and no later
// reaper is handed it.
TEST_F(UsbDevfsTransferTest, CommandInFlightAtUnplugLeavesItsUrbWithTheHandleAndItsBufferAlone) {
    mDevice.SetInData(0x81,
                      [](std::span<unsigned char> data, uint64_t) { std::memset(data.data(), 0xAB, data.size()); });
    mDevice.HoldCompletions(0x81);
    mDevice.CompleteShort(0x81, 0, 8);
    mDevice.UnplugAfterWaits(1, /*gapReaps=*/2);
    std::vector<char> reply(64, 0);
    // Endpoint 0x01 becomes 0x81 for a read, which is the one scripted above.
    EXPECT_EQ(usb_bulk_read(mHandle, 0x01, reply.data(), 64, 200), -ENODEV);
    EXPECT_STREQ(usb_strerror(), "error reaping URB: No such device");
    EXPECT_EQ(mHandle->completions.OrphanCount(), 1u);

    // Marks the caller's buffer after the command has returned. If the late completion still wrote
    // there, its 0xAB bytes would replace some of these.
    std::fill(reply.begin(), reply.end(), 'x');
    UsbDevfsBackend& backend = UsbDevfsBackend::Current();
    // Reaps for no URB in particular. The late one is collected and reported as Other, meaning it
    // is not one the caller waits for.
    const UrbReap late = mHandle->completions.Reap(backend, mHandle->fd, nullptr, nullptr);
    EXPECT_EQ(late.outcome, UrbReapOutcome::Other);
    EXPECT_EQ(reply, std::vector<char>(64, 'x'));
    // With the orphan collected, the next reap finds nothing and gives the device's absence as the
    // error.
    const UrbReap after = mHandle->completions.Reap(backend, mHandle->fd, nullptr, nullptr);
    EXPECT_EQ(after.outcome, UrbReapOutcome::Nothing);
    EXPECT_EQ(after.error, ENODEV);
    EXPECT_EQ(mDevice.HeldUrbs(), 0);
}

TEST_F(UsbDevfsTransferTest, NoMemoryForTheUrbFailsTheTransferBeforeItIsSubmitted) {
    // Makes the next allocation fail. The count of 0 shows that memory is obtained before the
    // device sees anything, so there is nothing to cancel.
    mBackend.FailAllocation(1);
    const char byte = 1;
    EXPECT_EQ(usb_bulk_write(mHandle, 0x01, &byte, 1, 200), -ENOMEM);
    EXPECT_EQ(mDevice.Submitted(0x01), 0u);
}

TEST_F(UsbDevfsTransferTest, DescriptorRequestsZeroTheBufferAndAskTheEndpointOrTheDevice) {
    // Reports zero bytes and leaves the data alone, so the zeros found in the buffer below come
    // from the descriptor call itself.
    mDevice.SetControlHandler([](const ControlRequest&, std::span<unsigned char>) { return 0; });
    unsigned char buffer[8];
    std::memset(buffer, 0xFF, sizeof(buffer));
    EXPECT_EQ(usb_get_descriptor(mHandle, USB_DT_STRING, 2, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + 8), std::vector<unsigned char>(8, 0));
    EXPECT_EQ(usb_get_descriptor_by_endpoint(mHandle, 0x02, USB_DT_CONFIG, 1, buffer, sizeof(buffer)), 0);
    const auto requests = mDevice.ControlRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestType, 0x80);
    EXPECT_EQ(requests[0].request, 6);
    // The descriptor type is in the high byte and the index in the low one: string type 3 with
    // index 2 gives 0x0302, configuration type 2 with index 1 gives 0x0201.
    EXPECT_EQ(requests[0].value, 0x0302);
    EXPECT_EQ(requests[0].index, 0);
    // The endpoint 0x02 with the in bit set, where the plain request above uses 0x80 for the
    // device.
    EXPECT_EQ(requests[1].requestType, 0x82);
    EXPECT_EQ(requests[1].value, 0x0201);
}

TEST_F(UsbDevfsTransferTest, DescriptorsOfAnOpenDeviceAreFetchedAndParsed) {
    FakeDevice device;
    FakeConfiguration configuration;
    FakeInterface interface;
    interface.endpoints = {FakeEndpoint{}};
    configuration.interfaces = {interface};
    device.configurations = {configuration, configuration};
    mDevice.SetDescriptors(DeviceFileBytes(device));
    // This record did not come from a scan, so its count has to be set by hand before the fetch.
    // Looking at config[1] below shows that the second configuration was parsed as well.
    mRecord.Record()->descriptor.bNumConfigurations = 2;
    EXPECT_EQ(usb_fetch_and_parse_descriptors(mHandle), 0);
    ASSERT_NE(mRecord.Record()->config, nullptr);
    EXPECT_EQ(mRecord.Record()->config[1].interface[0].altsetting[0].endpoint[0].bEndpointAddress, 0x82);
}

// bufferLength is the size passed to the call, not that of the array. result counts the characters
// without the terminator.
struct StringCase {
    const char* name;
    size_t bufferLength;
    int result;
    const char* text;
};

class UsbDevfsStringTest : public UsbDevfsTransferTest, public ::testing::WithParamInterface<StringCase> {};

TEST_P(UsbDevfsStringTest, AsciiStringIsCutToTheBuffer) {
    // Holds one character outside ASCII, which comes back as a question mark and still counts as
    // one of the 12.
    mDevice.SetStrings({{2, u"Vantix \u03A9 Pro"}});
    char buffer[64];
    // No terminator is present beforehand, so each text compared below ends where the call ended
    // it.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(usb_get_string_simple(mHandle, 2, buffer, GetParam().bufferLength), GetParam().result);
    EXPECT_STREQ(buffer, GetParam().text);
}

// A buffer of 5 takes four characters and the terminator. A buffer of 1 has room for the
// terminator only, which gives an empty string and 0, not an error.
INSTANTIATE_TEST_SUITE_P(Buffers,
                         UsbDevfsStringTest,
                         ::testing::Values(StringCase{"Whole", 64, 12, "Vantix ? Pro"},
                                           StringCase{"Cut", 5, 4, "Vant"},
                                           StringCase{"RoomForTheTerminatorOnly", 1, 0, ""}),
                         [](const ::testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

// Raw replies for the two requests a string takes: first the list of languages, then the string
// itself.
struct MalformedStringCase {
    const char* name;
    std::vector<uint8_t> languages;
    std::vector<uint8_t> string;
    int result;
};

class UsbDevfsMalformedStringTest : public UsbDevfsTransferTest,
                                    public ::testing::WithParamInterface<MalformedStringCase> {};

TEST_P(UsbDevfsMalformedStringTest, IsRefused) {
    const MalformedStringCase& strings = GetParam();
    mDevice.SetControlHandler([&](const ControlRequest& request, std::span<unsigned char> data) {
        // The low byte of the value is the string index, and index 0 asks for the languages.
        const std::vector<uint8_t>& reply = (request.value & 0xFF) == 0 ? strings.languages : strings.string;
        const size_t count = std::min(reply.size(), data.size());
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (count > 0) {
            std::memcpy(data.data(), reply.data(), count);
        }
        return static_cast<int>(count);
    });
    char buffer[32] = {};
    EXPECT_EQ(usb_get_string_simple(mHandle, 1, buffer, sizeof(buffer)), strings.result);
}

// A language list needs four bytes: length, type and one language. The second case has type 2
// where a string has 3. The third claims 40 bytes while 6 arrive, and it is the one refused with
// EFBIG. The last receives nothing at all.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    UsbDevfsMalformedStringTest,
    ::testing::Values(MalformedStringCase{"LanguagesShorterThanFour", {4, 3, 9}, {6, 3, 'a', 0, 'b', 0}, -EIO},
                      MalformedStringCase{"NotAStringDescriptor", {4, 3, 9, 4}, {6, 2, 'a', 0, 'b', 0}, -EIO},
                      MalformedStringCase{"LongerThanReceived", {4, 3, 9, 4}, {40, 3, 'a', 0, 'b', 0}, -EFBIG},
                      MalformedStringCase{"NothingReceived", {4, 3, 9, 4}, {}, -EIO}),
    [](const ::testing::TestParamInfo<MalformedStringCase>& info) { return std::string(info.param.name); });

// Without room for a terminator no valid result exists, so the call fails before it asks the
// device and leaves the byte alone.
TEST_F(UsbDevfsTransferTest, EmptyStringBufferIsRefusedWithoutARequest) {
    char unused = 'x';
    EXPECT_EQ(usb_get_string_simple(mHandle, 1, &unused, 0), -EINVAL);
    EXPECT_EQ(unused, 'x');
    EXPECT_TRUE(mDevice.ControlRequests().empty());
}

TEST_F(UsbDevfsTransferTest, ErrorTextFollowsTheErrorKind) {
    // Set directly to stand for a state in which nothing has failed yet.
    usb_error_type = 0;
    EXPECT_STREQ(usb_strerror(), "No error");
    UsbDevfsState::SetErrorNumber(-EPIPE);
    EXPECT_STREQ(usb_strerror(), "Broken pipe");
    // Error numbers are stored negated. This one matches no errno value, so the lookup has to fall
    // back to a general text.
    UsbDevfsState::SetErrorNumber(-600000);
    EXPECT_STREQ(usb_strerror(), "Unknown error");
    UsbDevfsState::SetErrorText("plain %d", 7);
    EXPECT_STREQ(usb_strerror(), "plain 7");
    // Setting a text also switches the kind to 1, so the text takes precedence over the number
    // stored before.
    EXPECT_EQ(usb_error_type, 1);
}

TEST_F(UsbDevfsTransferTest, DebugLevelChangesAreAnnouncedUnlessBothAreZero) {
    TestSupport::LockedStdoutCapture errors(std::cerr);
    // The level is already 0, so nothing is printed. Going from 2 back to 0 is announced, because
    // the old level counts as well as the new one.
    usb_set_debug(0);
    EXPECT_EQ(errors.Text(), "");
    usb_set_debug(2);
    usb_set_debug(0);
    EXPECT_EQ(errors.Text(),
              "usb_set_debug: Setting debugging level to 2 (on)\n"
              "usb_set_debug: Setting debugging level to 0 (off)\n");
    EXPECT_EQ(usb_debug, 0);
}

} // namespace
