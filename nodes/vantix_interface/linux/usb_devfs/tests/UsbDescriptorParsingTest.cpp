/*
 * Checks how raw USB descriptors become the layer's records, and how malformed sets and failed
 * allocations are refused. Byte sets come from the fake-device builders, some with a byte patched
 * afterwards; ParsedConfiguration passes them to the parser, exposes the result and frees it at
 * scope end, also after a failed parse. Messages are read from a capture of std::cerr that has to
 * be alive before the parse starts. The debug level is a global shared by the tests, so the
 * fixture resets it.
 */
#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/detail/UsbDescriptorParsing.h"
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/UsbDescriptorBytes.h"

#include "support/LockedStdoutCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace UsbDevfsTesting;

// A device record that owns one parsed configuration, freed with the layer's own destroy.
class ParsedConfiguration {
public:
    // Announces one configuration to match the single record allocated here. The record starts
    // zeroed, so a parse that stops early leaves the fields it never reached at zero or null.
    ParsedConfiguration() {
        mDevice.descriptor.bNumConfigurations = 1;
        mDevice.config =
            static_cast<struct usb_config_descriptor*>(std::calloc(1, sizeof(struct usb_config_descriptor)));
    }
    ~ParsedConfiguration() { usb_destroy_configuration(&mDevice); }
    ParsedConfiguration(const ParsedConfiguration&) = delete;
    ParsedConfiguration& operator=(const ParsedConfiguration&) = delete;

    int Parse(const std::vector<uint8_t>& bytes) { return Parse(bytes, static_cast<int>(bytes.size())); }
    // Passing the length separately lets a test offer fewer bytes than the vector holds, such as
    // 20 of 25. The result is the parser's own: -1 on refusal, otherwise the number of bytes left
    // over after the last interface.
    int Parse(const std::vector<uint8_t>& bytes, int length) {
        return ParseUsbConfiguration(mDevice.config, bytes.data(), length);
    }

    // The reference, and the arrays reached through it, last only as long as this object, whose
    // destructor frees them.
    const struct usb_config_descriptor& Config() const { return *mDevice.config; }

private:
    struct usb_device mDevice {};
};

class UsbDescriptorParsingTest : public ::testing::Test {
protected:
    // A debug level left above 0 would add skip messages to the output of later tests, some of
    // which compare the captured text whole.
    void TearDown() override { usb_debug = 0; }
};

// One format string with its input. The expected bytes describe the destination including its
// padding gaps, while `consumed` counts source bytes only, since the source is packed: "bw" reads
// 3 bytes but reaches 4 bytes into the destination.
struct FormatCase {
    const char* name;
    const char* format;
    std::vector<uint8_t> source;
    std::vector<int> expected; // destination bytes from an 8-aligned start; -1: left untouched
    int consumed;
};

class UsbParseDescriptorFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(UsbParseDescriptorFormatTest, CopiesFieldsLittleEndianWithRecordAlignment) {
    const FormatCase& format = GetParam();
    // Padding depends on the destination address, so the start has to be aligned for the expected
    // offsets to hold.
    alignas(8) unsigned char destination[16];
    // A known filler makes skipped bytes visible: an expected -1 is compared with 0xEE below, so a
    // parser that wrote into a gap or past its last field would be caught.
    std::memset(destination, 0xEE, sizeof(destination));
    // The test parameter is const, so the parser gets a mutable copy.
    std::vector<uint8_t> source = format.source;
    EXPECT_EQ(usb_parse_descriptor(source.data(), format.format, destination), format.consumed);
    for (size_t index = 0; index < format.expected.size(); ++index) {
        const int expected = format.expected[index] < 0 ? 0xEE : format.expected[index];
        EXPECT_EQ(destination[index], expected) << "byte " << index;
    }
}

// For "bbd" the destination stands at offset 2 after two bytes; bit one is set, so it moves to 4
// and bytes 2 and 3 keep the filler. For "bd" it stands at 1, where that bit is clear, and the
// four bytes go to offsets 1 to 4. An unknown letter uses up neither source nor destination: "bxb"
// consumes 2.
INSTANTIATE_TEST_SUITE_P(
    Formats,
    UsbParseDescriptorFormatTest,
    ::testing::Values(FormatCase{"Bytes", "bbb", {1, 2, 3}, {1, 2, 3, -1}, 3},
                      FormatCase{"WordAfterByteMovesToEvenAddress", "bw", {1, 0x34, 0x12}, {1, -1, 0x34, 0x12, -1}, 3},
                      FormatCase{"CapitalWordLikewise", "bW", {1, 0x34, 0x12}, {1, -1, 0x34, 0x12}, 3},
                      FormatCase{"WordAtEvenAddressStays", "bbw", {1, 2, 0x34, 0x12}, {1, 2, 0x34, 0x12, -1}, 4},
                      FormatCase{
                          "DoubleSkipsTwoWhenBitOneIsSet", "bbd", {1, 2, 4, 3, 2, 1}, {1, 2, -1, -1, 4, 3, 2, 1}, 6},
                      FormatCase{"DoubleAtOddAddressStays", "bd", {1, 4, 3, 2, 1}, {1, 4, 3, 2, 1, -1}, 5},
                      FormatCase{"OtherLettersAreIgnored", "bxb", {1, 2}, {1, 2, -1}, 2}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

TEST_F(UsbDescriptorParsingTest, DeviceDescriptorFormatFillsTheRecord) {
    FakeDevice device;
    device.vendor = 0x21A9;
    device.product = 0x1004;
    device.bcdDevice = 0x0312;
    // Only the number of configurations matters here; their contents are not part of the device
    // descriptor.
    device.configurations.resize(2);
    std::vector<uint8_t> bytes = DeviceDescriptorBytes(device);
    struct usb_device_descriptor descriptor {};
    // The letters add up to the whole descriptor: ten single bytes and four words make 18.
    EXPECT_EQ(usb_parse_descriptor(bytes.data(), "bbWbbbbWWWbbbb", &descriptor), USB_DT_DEVICE_SIZE);
    EXPECT_EQ(descriptor.bLength, 18);
    EXPECT_EQ(descriptor.bDescriptorType, USB_DT_DEVICE);
    EXPECT_EQ(descriptor.bcdUSB, 0x0200);
    EXPECT_EQ(descriptor.bMaxPacketSize0, 64);
    EXPECT_EQ(descriptor.idVendor, 0x21A9);
    EXPECT_EQ(descriptor.idProduct, 0x1004);
    EXPECT_EQ(descriptor.bcdDevice, 0x0312);
    EXPECT_EQ(descriptor.iSerialNumber, 3);
    EXPECT_EQ(descriptor.bNumConfigurations, 2);
}

// Two interfaces, the first with two alternate settings; class descriptors before the first interface, after an
// interface and after an endpoint; endpoints of the 7- and 9-byte forms.
FakeConfiguration RichConfiguration() {
    // The set takes 78 bytes: 9 + 5 for the configuration and its class descriptor, 23 for the
    // first setting, 25 for its alternate and 16 for the second interface.
    FakeConfiguration configuration;
    configuration.value = 3;
    configuration.maxPower = 250;
    configuration.extra = ClassDescriptor(0x21, 5);
    FakeInterface first;
    first.endpoints = {FakeEndpoint{0x01, 2, 512, 0, false, 0, 0, {}}, FakeEndpoint{0x82, 2, 512, 0, false, 0, 0, {}}};
    FakeInterface alternate;
    alternate.alternate = 1;
    alternate.extra = ClassDescriptor(0x24, 4);
    alternate.endpoints = {FakeEndpoint{0x86, 1, 1024, 4, true, 9, 0x81, ClassDescriptor(0x25, 3)}};
    FakeInterface second;
    second.number = 1;
    second.interfaceClass = 3;
    second.endpoints = {FakeEndpoint{0x83, 3, 64, 10, false, 0, 0, {}}};
    configuration.interfaces = {first, alternate, second};
    return configuration;
}

TEST_F(UsbDescriptorParsingTest, ConfigurationSetBecomesInterfacesAlternatesAndEndpointsWithTheirExtraBytes) {
    ParsedConfiguration parsed;
    const std::vector<uint8_t> bytes = ConfigurationBytes(RichConfiguration());
    // Zero means that nothing was left over, so each of the 78 bytes was assigned to some record.
    ASSERT_EQ(parsed.Parse(bytes), 0);

    const struct usb_config_descriptor& config = parsed.Config();
    EXPECT_EQ(config.wTotalLength, bytes.size());
    // The three interface descriptors carry the numbers 0, 0 and 1, which makes two interfaces;
    // the first two become alternate settings of one.
    EXPECT_EQ(config.bNumInterfaces, 2);
    EXPECT_EQ(config.bConfigurationValue, 3);
    EXPECT_EQ(config.MaxPower, 250);
    EXPECT_EQ(std::vector<uint8_t>(config.extra, config.extra + config.extralen), ClassDescriptor(0x21, 5));

    const struct usb_interface& first = config.interface[0];
    // An ASSERT rather than an EXPECT, because the lines below index both settings and would read
    // outside the array if one were absent.
    ASSERT_EQ(first.num_altsetting, 2);
    EXPECT_EQ(first.altsetting[0].bNumEndpoints, 2);
    EXPECT_EQ(first.altsetting[0].endpoint[0].bEndpointAddress, 0x01);
    EXPECT_EQ(first.altsetting[0].endpoint[1].bEndpointAddress, 0x82);
    EXPECT_EQ(first.altsetting[0].endpoint[1].wMaxPacketSize, 512);
    // The 7-byte form has no such fields, so they must read as 0 and not pick up bytes of the next
    // descriptor.
    EXPECT_EQ(first.altsetting[0].endpoint[1].bRefresh, 0);
    EXPECT_EQ(first.altsetting[0].endpoint[1].bSynchAddress, 0);
    EXPECT_EQ(first.altsetting[0].extralen, 0);

    const struct usb_interface_descriptor& alternate = first.altsetting[1];
    EXPECT_EQ(alternate.bAlternateSetting, 1);
    EXPECT_EQ(std::vector<uint8_t>(alternate.extra, alternate.extra + alternate.extralen), ClassDescriptor(0x24, 4));
    const struct usb_endpoint_descriptor& audio = alternate.endpoint[0];
    EXPECT_EQ(audio.bLength, 9);
    EXPECT_EQ(audio.bmAttributes, 1);
    EXPECT_EQ(audio.wMaxPacketSize, 1024);
    EXPECT_EQ(audio.bInterval, 4);
    EXPECT_EQ(audio.bRefresh, 9);
    EXPECT_EQ(audio.bSynchAddress, 0x81);
    // The endpoint's extra bytes begin after its 9 bytes and end at the next interface descriptor,
    // so they must not reach the interface's own extra bytes.
    EXPECT_EQ(std::vector<uint8_t>(audio.extra, audio.extra + audio.extralen), ClassDescriptor(0x25, 3));

    const struct usb_interface& second = config.interface[1];
    ASSERT_EQ(second.num_altsetting, 1);
    EXPECT_EQ(second.altsetting[0].bInterfaceNumber, 1);
    EXPECT_EQ(second.altsetting[0].bInterfaceClass, 3);
    EXPECT_EQ(second.altsetting[0].endpoint[0].bEndpointAddress, 0x83);
    EXPECT_EQ(second.altsetting[0].endpoint[0].bmAttributes, 3);
}

TEST_F(UsbDescriptorParsingTest, ExportedParseReadsTheLengthFromTheBuffer) {
    std::vector<uint8_t> bytes = ConfigurationBytes(RichConfiguration());
    struct usb_device device {};
    device.descriptor.bNumConfigurations = 1;
    device.config = static_cast<struct usb_config_descriptor*>(std::calloc(1, sizeof(struct usb_config_descriptor)));
    // This entry point takes no length and relies on wTotalLength, so the buffer must hold the
    // whole set that the header announces.
    EXPECT_EQ(usb_parse_configuration(device.config, bytes.data()), 0);
    EXPECT_EQ(device.config->interface[0].num_altsetting, 2);
    usb_destroy_configuration(&device);
    // The destroy also clears the pointer, so the device no longer refers to the freed record.
    EXPECT_EQ(device.config, nullptr);
}

TEST_F(UsbDescriptorParsingTest, BytesAfterTheLastInterfaceAreLeftOver) {
    FakeConfiguration configuration;
    FakeInterface only;
    only.endpoints = {FakeEndpoint{}};
    // A second alternate-0 descriptor of the same interface number does not continue it.
    configuration.interfaces = {only, only};
    std::vector<uint8_t> bytes = ConfigurationBytes(configuration);
    ParsedConfiguration parsed;
    // Both descriptors have number 0, so bNumInterfaces is 1 and parsing ends after the first. The
    // second interface descriptor and its endpoint remain, 9 + 7 = 16 bytes of the 41.
    EXPECT_EQ(parsed.Parse(bytes), 9 + 7);
    EXPECT_EQ(parsed.Config().interface[0].num_altsetting, 1);
}

TEST_F(UsbDescriptorParsingTest, DescriptorWhereAnEndpointIsExpectedCountsAsNoBytes) {
    usb_debug = 2;
    TestSupport::LockedStdoutCapture errors(std::cerr);
    FakeConfiguration configuration;
    FakeInterface first;
    first.endpoints = {FakeEndpoint{}};
    FakeInterface alternate;
    alternate.alternate = 1;
    alternate.endpoints = {FakeEndpoint{0x81, 2, 64, 0, false, 0, 0, {}}};
    configuration.interfaces = {first, alternate};
    std::vector<uint8_t> bytes = ConfigurationBytes(configuration);
    // Offset 9 is where the first interface descriptor starts, as this configuration has no extra
    // bytes, and 4 is the position of bNumEndpoints in it.
    bytes[9 + 4] = 2; // the first alternate setting claims two endpoints but has one

    ParsedConfiguration parsed;
    EXPECT_EQ(parsed.Parse(bytes), 0);
    const struct usb_interface& interface = parsed.Config().interface[0];
    ASSERT_EQ(interface.num_altsetting, 2);
    // The second endpoint slot exists because two were announced, but stays zeroed: the parser
    // meets an interface descriptor there, reports it and consumes nothing, so the alternate
    // setting is still parsed from its first byte.
    EXPECT_EQ(interface.altsetting[0].endpoint[1].bLength, 0);
    EXPECT_EQ(interface.altsetting[1].endpoint[0].bEndpointAddress, 0x81);
    EXPECT_NE(errors.Text().find("unexpected descriptor 0x4, expecting endpoint descriptor, type 0x5\n"),
              std::string::npos);
}

TEST_F(UsbDescriptorParsingTest, SkippedDescriptorsAreReportedByDebugLevel) {
    const std::vector<uint8_t> bytes = ConfigurationBytes(RichConfiguration());
    for (int level : {0, 1, 2}) {
        usb_debug = level;
        // Made anew for each level, so that text from a lower level cannot satisfy the check of a
        // higher one.
        TestSupport::LockedStdoutCapture errors(std::cerr);
        ParsedConfiguration parsed;
        ASSERT_EQ(parsed.Parse(bytes), 0);
        const std::string text = errors.Text();
        // The endpoint's class descriptor from level 1, the configuration's from level 2.
        EXPECT_EQ(text.find("skipping descriptor 0x25\n") != std::string::npos, level >= 1) << level;
        // Comparing two booleans checks both directions: the message must appear from its level on
        // and be absent below it.
        EXPECT_EQ(text.find("skipping descriptor 0x21\n") != std::string::npos, level >= 2) << level;
        EXPECT_EQ(text.find("skipped 1 class/vendor specific interface descriptors\n") != std::string::npos, level >= 2)
            << level;
    }
}

// A refused input and the exact error text. A `length` of 0 or more replaces the vector's size as
// the buffer length given to the parser.
struct MalformedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int length; // -1: the whole vector
    const char* message;
};

// Takes the vector by value, so the caller's set stays intact and a case can be written as one
// expression.
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t offset, uint8_t value) {
    bytes[offset] = value;
    return bytes;
}

FakeConfiguration OneInterface(int endpoints) {
    FakeConfiguration configuration;
    FakeInterface interface;
    for (int index = 0; index < endpoints; ++index) {
        // Addresses run from 0x81 to 0x8F and then repeat, so 33 endpoints still have valid
        // endpoint numbers; the sixteenth is 0x81 again.
        interface.endpoints.push_back(FakeEndpoint{static_cast<uint8_t>(0x81 + index % 15), 2, 64, 0, false, 0, 0, {}});
    }
    configuration.interfaces = {interface};
    return configuration;
}

// Builds a class descriptor of `actualLength` bytes and then lets it claim `length`. The rest of
// the set keeps its true layout and total length, so the claimed length is the only thing wrong.
std::vector<uint8_t> WithClassDescriptorBeforeInterface(uint8_t length, size_t actualLength) {
    FakeConfiguration configuration = OneInterface(1);
    configuration.extra = ClassDescriptor(0x21, static_cast<uint8_t>(actualLength));
    std::vector<uint8_t> bytes = ConfigurationBytes(configuration);
    bytes[9] = length;
    return bytes;
}

std::vector<uint8_t> ThirtyThreeInterfaces() {
    FakeConfiguration configuration;
    // The numbers must differ, since bNumInterfaces counts distinct ones; 33 alternates of one
    // interface would announce just 1.
    for (int number = 0; number < 33; ++number) {
        FakeInterface interface;
        interface.number = static_cast<uint8_t>(number);
        configuration.interfaces.push_back(interface);
    }
    return ConfigurationBytes(configuration);
}

std::vector<uint8_t> TruncatedEndpoint() {
    std::vector<uint8_t> bytes = ConfigurationBytes(OneInterface(1));
    // wTotalLength ends with the interface descriptor that announces the endpoint.
    bytes[2] = static_cast<uint8_t>(bytes.size() - USB_DT_ENDPOINT_SIZE);
    return bytes;
}

class UsbMalformedConfigurationTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(UsbMalformedConfigurationTest, IsRefusedWithItsMessage) {
    const MalformedCase& malformed = GetParam();
    TestSupport::LockedStdoutCapture errors(std::cerr);
    ParsedConfiguration parsed;
    const int length = malformed.length < 0 ? static_cast<int>(malformed.bytes.size()) : malformed.length;
    // The destructor of `parsed` runs after this refusal too, so each case also exercises the
    // destroy on a partly built record.
    EXPECT_EQ(parsed.Parse(malformed.bytes, length), -1);
    // Compares the whole text, so a second message would fail the case as well as a wrong one.
    EXPECT_EQ(errors.Text(), malformed.message);
}

// In a set with one endpoint the configuration starts at offset 0, the interface at 9 and the
// endpoint at 18, 25 bytes in all; the patched offsets pick the length byte of one of them. The
// last two cases pass a good set with a short buffer: 20 bytes cover the header, so the message
// expects the announced 25, while 5 do not, so it expects the 9 of the header itself.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    UsbMalformedConfigurationTest,
    ::testing::Values(
        MalformedCase{"HeaderShorterThanTwo", WithClassDescriptorBeforeInterface(1, 4), -1,
                      "invalid descriptor length of 1\n"},
        MalformedCase{"HeaderOfZero", WithClassDescriptorBeforeInterface(0, 4), -1, "invalid descriptor length of 0\n"},
        MalformedCase{"HeaderBeyondTotalLength", WithClassDescriptorBeforeInterface(200, 4), -1,
                      "invalid descriptor length of 200\n"},
        MalformedCase{"ConfigurationLongerThanItsSet", Patched(ConfigurationBytes(OneInterface(1)), 0, 40), -1,
                      "invalid descriptor length of 40\n"},
        MalformedCase{"InterfaceLengthOfOne", Patched(ConfigurationBytes(OneInterface(1)), 9, 1), -1,
                      "invalid descriptor length of 1\n"},
        MalformedCase{"TooManyInterfaces", ThirtyThreeInterfaces(), -1, "too many interfaces\n"},
        MalformedCase{"TooManyEndpoints", ConfigurationBytes(OneInterface(33)), -1, "too many endpoints\n"},
        MalformedCase{"EndpointBeyondTotalLength", TruncatedEndpoint(), -1, "ran out of descriptors parsing\n"},
        MalformedCase{"EndpointShorterThanItsFields", Patched(ConfigurationBytes(OneInterface(1)), 18, 5), -1,
                      "invalid descriptor length of 5\n"},
        MalformedCase{"TotalLengthBeyondTheBuffer", ConfigurationBytes(OneInterface(1)), 20,
                      "Config descriptor too short (expected 25, got 20)\n"},
        MalformedCase{"BufferShorterThanAConfigurationDescriptor", ConfigurationBytes(OneInterface(1)), 5,
                      "Config descriptor too short (expected 9, got 5)\n"}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// Every allocation of a parse may fail: the parse then stops with -1 (or, for an endpoint's extra bytes, goes on
// without them), and what it built is still freed whole by the destroy.
TEST_F(UsbDescriptorParsingTest, EachFailedAllocationLeavesAFreeableRecord) {
    const std::vector<uint8_t> bytes = ConfigurationBytes(RichConfiguration());
    int allocations = 0;
    {
        // Declared before the record, here and in the loop, so that it is destroyed after it and
        // the backend is still present while the record is freed.
        ScriptedUsbBackend backend;
        ParsedConfiguration parsed;
        ASSERT_EQ(parsed.Parse(bytes), 0);
        // A clean parse first gives the number of allocations, so the loop below follows the
        // parser if that number changes.
        allocations = backend.Allocations();
    }
    // Without this check a count of 0 would let the loop run no pass and the test succeed having
    // tried nothing.
    ASSERT_GT(allocations, 5);
    for (int failing = 1; failing <= allocations; ++failing) {
        ScriptedUsbBackend backend;
        TestSupport::LockedStdoutCapture errors(std::cerr);
        ParsedConfiguration parsed;
        // Set after the record has been made, so the failure falls within the parse.
        backend.FailAllocation(failing);
        const int result = parsed.Parse(bytes);
        // A parse may succeed despite the failure only when the lost allocation was for an
        // endpoint's extra bytes, and the exact message proves that it was.
        if (result == 0) {
            EXPECT_EQ(errors.Text(), "couldn't allocate memory for endpoint extra descriptors\n") << failing;
        } else {
            EXPECT_EQ(result, -1) << failing;
            EXPECT_FALSE(errors.Text().empty()) << failing;
        }
    }
}

} // namespace
