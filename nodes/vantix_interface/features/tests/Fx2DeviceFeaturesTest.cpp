/*
 * Exercises the EEPROM, id, boot-record and reset commands of the FX2 and FX3 controller features
 * against a fake USB device. A Controller picks the features class from the device type, and a
 * test sends requests through it, then compares the fake's EEPROM and command log with what it
 * expects. State set directly in the fake, through SetEeprom or WithState, adds no command, so the
 * command counts cover what the features sent. Each test builds its own devices and passes no
 * state to the next.
 */
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/features/Fx2DeviceFeatures.h"
#include "vantix_interface/features/Fx3DeviceFeatures.h"
#include "vantix_interface/testing/FakeUsbDevice.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Bytes = std::vector<U8>;

const UsbEndpoint kOut(0x01, 512);
const UsbEndpoint kIn(0x81, 512);

// A device of `type` and the controller features a model builds over it.
struct Controller {
    // Members are initialised in declaration order, so mDevice exists when the features receive
    // it. Both branches convert to a pointer to Fx2DeviceFeatures, which lets the tests drive
    // either controller through one interface.
    explicit Controller(DeviceType type)
        : mDevice(std::make_shared<FakeUsbDevice>(type)),
          mFeatures(IsFx3DeviceType(type) ? std::make_unique<Fx3DeviceFeatures>(mDevice, kOut, kIn)
                                          : std::make_unique<Fx2DeviceFeatures>(mDevice, kOut, kIn)) {}

    // Copies the bytes out, so the result is unaffected by later writes. The range is not checked:
    // address + length must stay inside mEeprom.
    Bytes Eeprom(size_t address, size_t length) {
        return mDevice->WithState([&](FakeDeviceState& state) {
            return Bytes(state.mEeprom.begin() + address, state.mEeprom.begin() + address + length);
        });
    }
    void SetEeprom(size_t address, const Bytes& bytes) {
        mDevice->WithState(
            [&](FakeDeviceState& state) { std::copy(bytes.begin(), bytes.end(), state.mEeprom.begin() + address); });
    }
    std::vector<Bytes> Commands() const {
        std::vector<Bytes> commands;
        for (const FakeCommand& command : mDevice->CommandLog()) {
            commands.push_back(command.mBytes);
        }
        return commands;
    }

    std::shared_ptr<FakeUsbDevice> mDevice;
    std::unique_ptr<Fx2DeviceFeatures> mFeatures;
};

// Catches RecoverableException alone; another exception type escapes and fails the test through
// GoogleTest. The fallback text turns a request that did not throw into an ordinary string
// mismatch.
std::string MessageOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const RecoverableException& error) {
        return error.what();
    }
    return "no exception";
}

Bytes Concat(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The transfers end exactly on a limit: 255 + 1 and 192 + 64 both reach 256, the size of this
// EEPROM, and 59 data bytes behind the 5-byte header make a 64-byte command.
TEST(Fx2DeviceFeaturesTest, Fx2EepromCommandsCarryTheGuardAnAddressByteAndACountByte) {
    Controller controller(DeviceType::Vantix4);
    controller.mFeatures->WriteEeprom(255, {0x5A});
    EXPECT_EQ(controller.Eeprom(255, 1), Bytes{0x5A});

    Bytes buffer(64);
    controller.mFeatures->ReadEeprom(192, buffer.data(), 64);
    EXPECT_EQ(buffer, controller.Eeprom(192, 64));

    const Bytes fiftyNine(59, 0x11);
    controller.mFeatures->WriteEeprom(0, fiftyNine);
    EXPECT_EQ(controller.Eeprom(0, 59), fiftyNine);

    EXPECT_THAT(controller.Commands(),
                ElementsAre(Bytes{0x06, kEepromWriteGuard[0], kEepromWriteGuard[1], 0xFF, 0x01, 0x5A},
                            Bytes{0x07, kEepromReadGuard[0], kEepromReadGuard[1], 0xC0, 0x40},
                            Concat({0x06, kEepromWriteGuard[0], kEepromWriteGuard[1], 0x00, 59}, fiftyNine)));
}

// Steps just over the limits. A write is measured with its header, so 5 + 60 gives the 65 in the
// FX2 message and 7 + 506 the 513 in the FX3 one, while a read reports the data length alone.
// Range checks look at the end of the request: 200 + 64 = 264 exceeds 256, and 3841 + 256 = 4097
// exceeds 4096. An empty write at 4096 is refused too, so the start address must itself lie inside
// the part.
TEST(Fx2DeviceFeaturesTest, RequestsPastTheControllersLimitsAreRefusedWithoutTraffic) {
    Bytes buffer(600);
    const struct {
        DeviceType mType;
        std::function<void(Fx2DeviceFeatures&)> mRequest;
        std::string mMessage;
    } cases[] = {
        {DeviceType::Vantix, [](Fx2DeviceFeatures& f) { f.WriteEeprom(256, {1}); }, "eeprom is only 256 bytes"},
        {DeviceType::Vantix, [](Fx2DeviceFeatures& f) { f.WriteEeprom(0, Bytes(60)); },
         "WriteEeprom cannot write this much data 65"},
        {DeviceType::Vantix, [&](Fx2DeviceFeatures& f) { f.ReadEeprom(200, buffer.data(), 64); },
         "eeprom is only 256 bytes"},
        {DeviceType::Vantix, [&](Fx2DeviceFeatures& f) { f.ReadEeprom(256, buffer.data(), 1); },
         "eeprom is only 256 bytes"},
        {DeviceType::Vantix, [&](Fx2DeviceFeatures& f) { f.ReadEeprom(0, buffer.data(), 65); },
         "ReadEeprom cannot read this much data 65"},
        {DeviceType::VantixPro8, [](Fx2DeviceFeatures& f) { f.WriteEeprom(3841, Bytes(256)); },
         "eeprom is only 4096 bytes"},
        {DeviceType::VantixPro8, [](Fx2DeviceFeatures& f) { f.WriteEeprom(4096, {}); }, "eeprom is only 4096 bytes"},
        {DeviceType::VantixPro8, [](Fx2DeviceFeatures& f) { f.WriteEeprom(0, Bytes(506)); },
         "WriteEeprom cannot write this much data (ep limit) 513"},
        {DeviceType::VantixPro8, [&](Fx2DeviceFeatures& f) { f.ReadEeprom(0, buffer.data(), 513); },
         "ReadEeprom cannot read this much data (ep limit) 513"},
        {DeviceType::VantixPro8, [&](Fx2DeviceFeatures& f) { f.ReadEeprom(4000, buffer.data(), 100); },
         "eeprom is only 4096 bytes"},
        {DeviceType::Vantix16, [](Fx2DeviceFeatures& f) { f.ResetAndReEnumerate(); }, "todo"},
    };
    for (const auto& c : cases) {
        Controller controller(c.mType);
        EXPECT_EQ(MessageOf([&] { c.mRequest(*controller.mFeatures); }), "Recoverable Exception: " + c.mMessage)
            << c.mMessage;
        EXPECT_THAT(controller.Commands(), IsEmpty()) << c.mMessage;
    }
}

// The FX3 header has 7 bytes because address and count take two each, low byte first: 3840 is
// 0x0F00 and goes out as 00 0F, 256 is 0x0100 and goes out as 00 01. The whole command is 7 + 256
// = 263 bytes.
TEST(Fx2DeviceFeaturesTest, Fx3EepromCommandsUseSixteenBitFieldsAndNeedTheirAcknowledgement) {
    Controller controller(DeviceType::VantixPro16);
    const Bytes data(256, 0xA5);
    controller.mFeatures->WriteEeprom(3840, data);
    EXPECT_EQ(controller.Eeprom(3840, 256), data);
    const std::vector<Bytes> commands = controller.Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].size(), 263u);
    EXPECT_THAT(Bytes(commands[0].begin(), commands[0].begin() + 7),
                ElementsAre(0x06, kEepromWriteGuard[0], kEepromWriteGuard[1], 0x00, 0x0F, 0x00, 0x01));

    Bytes buffer(300);
    // 3796 + 300 = 4096, so this reads up to the last byte. 3796 is 0x0ED4 and 300 is 0x012C, a
    // count too large for the single byte of the FX2 form.
    controller.mFeatures->ReadEeprom(3796, buffer.data(), 300);
    EXPECT_EQ(buffer, controller.Eeprom(3796, 300));
    EXPECT_THAT(controller.Commands()[1],
                ElementsAre(0x07, kEepromReadGuard[0], kEepromReadGuard[1], 0xD4, 0x0E, 0x2C, 0x01));

    // A zero acknowledgement makes the write throw. That write targets address 0, so the 0xA5
    // bytes at 3840 are still there for the read that follows.
    controller.mDevice->WithState([](FakeDeviceState& state) { state.mFx3EepromWriteReply = 0; });
    EXPECT_THROW(controller.mFeatures->WriteEeprom(0, {1}), RecoverableException);
    // The exchange stayed whole: the next command still gets its own reply.
    controller.mFeatures->ReadEeprom(3840, buffer.data(), 4);
    EXPECT_THAT(Bytes(buffer.begin(), buffer.begin() + 4), ElementsAre(0xA5, 0xA5, 0xA5, 0xA5));
}

// Two failed reads leave the third attempt to succeed; three use up the attempts and throw. A
// retry repeats the reply read and not the command, which is why the log holds one entry.
TEST(Fx2DeviceFeaturesTest, AnEepromReplyIsReadUpToThreeTimes) {
    for (const DeviceType type : {DeviceType::Vantix4, DeviceType::VantixPro8}) {
        Controller controller(type);
        controller.SetEeprom(16, {1, 2, 3, 4});
        Bytes buffer(4);
        controller.mDevice->FailBulkReads(2);
        controller.mFeatures->ReadEeprom(16, buffer.data(), 4);
        EXPECT_THAT(buffer, ElementsAre(1, 2, 3, 4));
        EXPECT_EQ(controller.Commands().size(), 1u) << "the command is sent once";

        controller.mDevice->FailBulkReads(3);
        EXPECT_EQ(MessageOf([&] { controller.mFeatures->ReadEeprom(16, buffer.data(), 4); }),
                  "Recoverable Exception: VantixAnalyzerDevice::ReadEeprom failed after 3 tries.");
        EXPECT_EQ(controller.mDevice->HostSeed(), controller.mDevice->DeviceSeed());
    }
}

// Both layouts start at address 0 and store the ids low byte first, but FX2 puts the vendor id
// first, after one leading byte, and FX3 puts the product id first, after four. GetVidPid hides
// the difference: the product id is in the upper 16 bits and the vendor id in the lower.
TEST(Fx2DeviceFeaturesTest, TheBootRecordHasEachControllersLayout) {
    Controller fx2(DeviceType::UnprogrammedFx2);
    fx2.mFeatures->SetVidPid(0x1234, 0x5678);
    EXPECT_THAT(fx2.Eeprom(0, 8), ElementsAre(0xC0, 0x34, 0x12, 0x78, 0x56, 0x00, 0x00, 0x00));
    EXPECT_EQ(fx2.mFeatures->GetVidPid(), 0x5678'1234u);
    // The FX2 record is read back.
    EXPECT_EQ(fx2.Commands().size(), 3u);

    Controller fx3(DeviceType::UnprogrammedFx3);
    fx3.mFeatures->SetVidPid(0x1234, 0x5678);
    EXPECT_THAT(fx3.Eeprom(0, 8), ElementsAre(0x43, 0x59, 0x05, 0xB2, 0x78, 0x56, 0x34, 0x12));
    EXPECT_EQ(fx3.mFeatures->GetVidPid(), 0x5678'1234u);
    // One write by SetVidPid and one read by GetVidPid; the FX2 count is higher by its read-back.
    EXPECT_EQ(fx3.Commands().size(), 2u);

    Controller protectedPart(DeviceType::UnprogrammedFx2);
    protectedPart.mDevice->WithState([](FakeDeviceState& state) { state.mEepromWriteProtected = true; });
    EXPECT_EQ(MessageOf([&] { protectedPart.mFeatures->SetVidPid(0x1234, 0x5678); }),
              "Recoverable Exception: SetVidPid failed");
}

TEST(Fx2DeviceFeaturesTest, ControllerByteAndResetCommands) {
    Controller fx2(DeviceType::Vantix8);
    fx2.mDevice->WithState([](FakeDeviceState& state) { state.mControllerByte = 0x42; });
    EXPECT_EQ(fx2.mFeatures->ReadControllerByte(), 0x42);
    EXPECT_THAT(fx2.Commands(), ElementsAre(Bytes{0x82}));

    Controller fx3(DeviceType::UnprogrammedFx3);
    fx3.mFeatures->ResetAndReEnumerate();
    EXPECT_THAT(fx3.Commands(), ElementsAre(Bytes{0x7C}));
    EXPECT_TRUE(fx3.mDevice->WithState([](FakeDeviceState& state) { return state.mResetAndReEnumerateRequested; }));
}

// With false, GetIdFromDevice is a plain read and returns whatever is stored. With true, it
// creates and stores an id when the stored one does not count as valid.
TEST(Fx2DeviceFeaturesTest, ABlankEepromGetsANewIdWithBitSixtyThreeThatIsReadBack) {
    for (const DeviceType type : {DeviceType::Vantix, DeviceType::VantixPro16}) {
        Controller controller(type);
        EXPECT_EQ(controller.mFeatures->GetIdFromDevice(false), ~U64{0}) << "a blank part reads all ones";
        EXPECT_THAT(controller.Commands(), testing::SizeIs(1));

        const U64 id = controller.mFeatures->GetIdFromDevice(true);
        EXPECT_NE(id & (U64{1} << 63), 0u);
        EXPECT_NE(id >> 32, 0xFFFF'FFFFu);
        U64 stored = 0;
        const Bytes bytes = controller.Eeprom(8, 8);
        for (size_t i = 0; i < 8; ++i) {
            stored |= U64{bytes[i]} << (8 * i);
        }
        EXPECT_EQ(stored, id);
        // Read, write, read back (SetIdToDevice), read again.
        EXPECT_THAT(controller.Commands(), testing::SizeIs(5));
        EXPECT_EQ(controller.mFeatures->GetIdFromDevice(true), id) << "an id is created once";
    }
}

// The cases fit one rule: an id is kept when its upper 32 bits are neither all zero nor all ones.
// The lower half does not decide, so 1 << 32 is kept although its lower half is zero, while
// 0x00000000FFFFFFFF is replaced.
TEST(Fx2DeviceFeaturesTest, AStoredIdIsKeptAndNothingIsWritten) {
    const struct {
        U64 mValue;
        bool mStored;
    } cases[] = {
        {U64{1} << 32, true},
        {0x8000'0000'0000'0001u, true},
        {0x0000'0000'FFFF'FFFFu, false},
        {0xFFFF'FFFF'0000'0000u, false},
        {0, false},
    };
    for (const auto& c : cases) {
        Controller controller(DeviceType::Vantix16);
        Bytes bytes(8);
        for (size_t i = 0; i < 8; ++i) {
            bytes[i] = static_cast<U8>(c.mValue >> (8 * i));
        }
        controller.SetEeprom(8, bytes);
        const U64 id = controller.mFeatures->GetIdFromDevice(true);
        if (c.mStored) {
            EXPECT_EQ(id, c.mValue);
            EXPECT_THAT(controller.Commands(), testing::SizeIs(1)) << "nothing written";
        } else {
            EXPECT_NE(id, c.mValue);
            EXPECT_EQ(controller.Eeprom(8, 8)[7] & 0x80, 0x80);
        }
    }
}

TEST(Fx2DeviceFeaturesTest, IdsOfDevicesSetUpTogetherDiffer) {
    std::set<U64> ids;
    for (int i = 0; i < 16; ++i) {
        Controller controller(DeviceType::Vantix);
        ids.insert(controller.mFeatures->GetIdFromDevice(true));
    }
    EXPECT_EQ(ids.size(), 16u);
}

TEST(Fx2DeviceFeaturesTest, FailedIdChecksAndRandomDrawsThrowAndWriteNothingWrong) {
    Controller protectedPart(DeviceType::Vantix);
    protectedPart.mDevice->WithState([](FakeDeviceState& state) { state.mEepromWriteProtected = true; });
    const std::string message = MessageOf([&] { protectedPart.mFeatures->GetIdFromDevice(true); });
    EXPECT_THAT(message, testing::StartsWith("Recoverable Exception: SetIdToDevice failed, "));
    // 18446744073709551615 is 2^64 - 1, the all-ones value still read back from the
    // write-protected part.
    EXPECT_THAT(message, testing::EndsWith(", 18446744073709551615"));

    Controller noRandom(DeviceType::Vantix);
    // With the draws failing, GetIdFromDevice gives up before it writes, so bytes 8 to 15 keep
    // their blank value.
    noRandom.mDevice->FailRandomDraws(100);
    EXPECT_THROW(noRandom.mFeatures->GetIdFromDevice(true), RecoverableException);
    EXPECT_THAT(noRandom.Commands(), testing::SizeIs(1)) << "only the read; nothing written";
    EXPECT_EQ(noRandom.Eeprom(8, 8), Bytes(8, 0xFF));

    // The id is two 32-bit draws, low half first, with bit 63 set.
    Controller scripted(DeviceType::Vantix);
    // Read low byte first, the draws are 0x04030201 and 0x08070605. Joined they make
    // 0x0807060504030201, and setting bit 63 turns the top byte 0x08 into 0x88.
    scripted.mDevice->ScriptRandomBytes({{0x01, 0x02, 0x03, 0x04}, {0x05, 0x06, 0x07, 0x08}});
    EXPECT_EQ(scripted.mFeatures->GetIdFromDevice(true), 0x8807'0605'0403'0201u);

    // A draw whose high half comes out all ones is drawn again: such an id would read as erased.
    Controller unlucky(DeviceType::Vantix);
    // Kept as drawn, this id would have 0xFFFFFFFF as its upper half, which counts as no id, so
    // the next call would create yet another one.
    unlucky.mDevice->ScriptRandomBytes({{0x01, 0x02, 0x03, 0x04}, {0xFF, 0xFF, 0xFF, 0xFF}});
    EXPECT_NE(unlucky.mFeatures->GetIdFromDevice(true) >> 32, 0xFFFF'FFFFu);
}

} // namespace
