/*
 * Tests how the usbfs layer finds busses and devices by scanning a directory tree, and what it
 * keeps from one scan to the next. The fixture writes device files of descriptor bytes into a
 * temporary tree and registers matching scripted devices, so a scan reads descriptors from real
 * files while the scripted backend answers requests. A scan takes three calls in order:
 * usb_os_init picks the path, usb_find_busses lists the directories and usb_find_devices reads the
 * files in them. The chosen path and the records are global to the layer, so the fixture, and
 * tests that scan afresh in a loop, call UsbDevfsState::Reset.
 */
#include "vantix_interface/linux/usb_devfs/UsbDevfs.h"
#include "vantix_interface/linux/usb_devfs/UsbDevfsState.h"
#include "vantix_interface/linux/usb_devfs/testing/ScriptedUsbBackend.h"
#include "vantix_interface/linux/usb_devfs/testing/UsbDescriptorBytes.h"

#include "support/LockedStdoutCapture.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>

namespace {

using namespace UsbDevfsTesting;
namespace fs = std::filesystem;

// Builds a device with one configuration and one interface, whose endpoints are 0x01 (out) and
// 0x82 (in, as bit 7 is set). Its descriptors take 18 bytes for the device and 9 + 9 + 7 + 7 = 32
// for the configuration; the tests that cut files short rely on these sizes.
FakeDevice VendorDevice(uint16_t product) {
    FakeDevice device;
    device.vendor = 0x21A9;
    device.product = product;
    FakeConfiguration configuration;
    FakeInterface interface;
    interface.endpoints = {FakeEndpoint{0x01, 2, 512, 0, false, 0, 0, {}},
                           FakeEndpoint{0x82, 2, 512, 0, false, 0, 0, {}}};
    configuration.interfaces = {interface};
    device.configurations = {configuration};
    return device;
}

// Class 9 is the USB hub class, set on both the device and its interface. The hub tests attach a
// port list to a device built this way.
FakeDevice Hub() {
    FakeDevice hub;
    hub.vendor = 0x1D6B;
    hub.product = 0x0002;
    hub.deviceClass = 9;
    FakeConfiguration configuration;
    FakeInterface interface;
    interface.interfaceClass = 9;
    interface.endpoints = {FakeEndpoint{0x81, 3, 4, 12, false, 0, 0, {}}};
    configuration.interfaces = {interface};
    hub.configurations = {configuration};
    return hub;
}

// A device tree of regular files under USB_DEVFS_PATH, enumerated through the scripted usbfs.
class UsbDevfsEnumerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("USB_DEVFS_PATH", mTree.Path().c_str(), 1);
        // Forgets a path found by an earlier test. Without this usb_os_init would keep that path
        // and not look at the variable just set.
        UsbDevfsState::Reset();
    }

    void TearDown() override {
        UsbDevfsState::Reset();
        ::unsetenv("USB_DEVFS_PATH");
        // The debug level is a global too; left raised, it would add output to tests that compare
        // the captured text exactly.
        usb_debug = 0;
    }

    // Writes only the file and tells the backend nothing, so a test can give the file other bytes
    // than the device would answer with. An existing file of that name is replaced, as the stream
    // truncates it.
    void WriteFile(const std::string& bus, const std::string& file, const std::vector<uint8_t>& bytes) {
        fs::create_directories(mTree / bus);
        std::ofstream out(mTree / bus / file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Gives the file and the scripted device the same descriptors. Removing the file later is
    // enough to make the device leave, since the scan goes by the tree. The returned reference
    // lets the test script faults before it scans.
    ScriptedUsbDevice& AddDevice(const std::string& bus, const std::string& file, const FakeDevice& device) {
        WriteFile(bus, file, DeviceFileBytes(device));
        ScriptedUsbDevice& scripted = mBackend.AddDevice(bus, file);
        scripted.SetDescriptors(DeviceFileBytes(device));
        return scripted;
    }

    // Runs the full scan and returns the total number of changes.
    int Scan() {
        // Does nothing new once a path has been found, so repeated scans stay on the same tree.
        usb_os_init();
        const int busses = usb_find_busses();
        const int devices = usb_find_devices();
        // A bus error wins over a device error, and either is returned as the negative code itself
        // instead of being added to a count.
        return busses < 0 ? busses : (devices < 0 ? devices : busses + devices);
    }

    // Returns the layer's own record, or null if no bus has that name, so a test can check both
    // presence and identity.
    static struct usb_bus* Bus(const std::string& name) {
        for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
            if (name == bus->dirname) {
                return bus;
            }
        }
        return nullptr;
    }

    // Keys the layer's records by file name. The values are pointers, not copies, so comparing two
    // of these maps tells whether the records themselves were kept. An unknown bus gives an empty
    // map.
    static std::map<std::string, struct usb_device*> Devices(const std::string& busName) {
        std::map<std::string, struct usb_device*> devices;
        struct usb_bus* bus = Bus(busName);
        for (struct usb_device* dev = bus != nullptr ? bus->devices : nullptr; dev != nullptr; dev = dev->next) {
            devices[dev->filename] = dev;
        }
        return devices;
    }

    TestSupport::TempDirectory mTree;
    ScriptedUsbBackend mBackend;
};

// The first default location that holds a bus, as the layer looks for one without USB_DEVFS_PATH.
std::string DefaultLocation() {
    // The order matters: the first directory with an entry wins, and one that opens but is empty
    // passes the search on to the next. Asking the host this way lets the fallback tests hold on
    // machines with and without USB.
    for (const char* candidate : {"/dev/bus/usb", "/proc/bus/usb"}) {
        if (DIR* directory = ::opendir(candidate)) {
            bool found = false;
            while (const dirent* entry = ::readdir(directory)) {
                // Names with a leading dot do not count, which also leaves out the "." and ".."
                // that every directory lists.
                found = found || entry->d_name[0] != '.';
            }
            ::closedir(directory);
            if (found) {
                return candidate;
            }
        }
    }
    return "";
}

// The capture compares the whole text, so at level 1 a successful search prints this one line and
// nothing else.
TEST_F(UsbDevfsEnumerationTest, ConfiguredPathIsTakenWhenItHoldsAnEntry) {
    WriteFile("001", "001", DeviceFileBytes(Hub()));
    usb_debug = 1;
    TestSupport::LockedStdoutCapture errors(std::cerr);
    usb_os_init();
    EXPECT_EQ(UsbDevfsState::DevfsPath(), mTree.Path().string());
    EXPECT_EQ(errors.Text(), "usb_os_init: Found USB VFS at " + mTree.Path().string() + "\n");
}

TEST_F(UsbDevfsEnumerationTest, ConfiguredPathThatHoldsNothingFallsBackToTheDefaults) {
    fs::create_directories(mTree / ".hidden");
    // Three ways to hold nothing: a directory with only a dot entry, a path that does not exist,
    // and a name of 5000 characters, longer than the 4096 Linux allows for a path.
    for (const std::string& configured :
         {mTree.Path().string(), (mTree / "missing").string(), std::string(5000, 'x')}) {
        UsbDevfsState::Reset();
        ::setenv("USB_DEVFS_PATH", configured.c_str(), 1);
        usb_debug = 1;
        TestSupport::LockedStdoutCapture errors(std::cerr);
        usb_os_init();
        EXPECT_EQ(UsbDevfsState::DevfsPath(), DefaultLocation());
        // rfind with position 0 matches only at the start, so the complaint about the variable has
        // to come before anything the search of the defaults prints.
        EXPECT_EQ(errors.Text().rfind("usb_os_init: couldn't find USB VFS in USB_DEVFS_PATH\n", 0), 0u);
        // The second message is due only on a host where the defaults hold nothing either.
        if (DefaultLocation().empty()) {
            EXPECT_NE(errors.Text().find("usb_os_init: No USB VFS found, is it mounted?\n"), std::string::npos);
        }
    }
}

TEST_F(UsbDevfsEnumerationTest, PathFoundOnceIsKeptUntilReset) {
    WriteFile("001", "001", DeviceFileBytes(Hub()));
    usb_os_init();
    ::unsetenv("USB_DEVFS_PATH");
    // With the variable gone, a fresh search would end at the defaults. That the path is still the
    // tree shows the second call did not search; after Reset the same call does.
    usb_os_init();
    EXPECT_EQ(UsbDevfsState::DevfsPath(), mTree.Path().string());
    UsbDevfsState::Reset();
    usb_os_init();
    EXPECT_EQ(UsbDevfsState::DevfsPath(), DefaultLocation());
}

TEST_F(UsbDevfsEnumerationTest, BussesAreTheEntriesEndingInADigit) {
    // Of the five names "usb" fails for its last letter and ".hidden3" for its leading dot, though
    // it ends in a digit. That leaves three.
    for (const char* name : {"001", "002", "usb", "bus7", ".hidden3"}) {
        fs::create_directories(mTree / name);
    }
    usb_debug = 2;
    TestSupport::LockedStdoutCapture errors(std::cerr);
    usb_os_init();
    EXPECT_EQ(usb_find_busses(), 3);
    ASSERT_NE(Bus("001"), nullptr);
    ASSERT_NE(Bus("002"), nullptr);
    ASSERT_NE(Bus("bus7"), nullptr);
    EXPECT_EQ(Bus("usb"), nullptr);
    // The location is the number the name starts with: "001" gives 1, while "bus7" starts with a
    // letter and gives 0 although it counts as a bus.
    EXPECT_EQ(Bus("001")->location, 1u);
    EXPECT_EQ(Bus("002")->location, 2u);
    EXPECT_EQ(Bus("bus7")->location, 0u);
    EXPECT_NE(errors.Text().find("usb_os_find_busses: Skipping non bus directory usb\n"), std::string::npos);
    EXPECT_NE(errors.Text().find("usb_os_find_busses: Found 001\n"), std::string::npos);
}

TEST_F(UsbDevfsEnumerationTest, RescanKeepsTheRecordsOfBussesAndDevicesThatStay) {
    AddDevice("001", "001", Hub());
    AddDevice("001", "004", VendorDevice(0x1001));
    AddDevice("002", "001", Hub());
    // The first scan reports everything as new: two busses and three devices.
    EXPECT_EQ(Scan(), 2 + 3);
    struct usb_bus* firstBus = Bus("001");
    const auto devices = Devices("001");
    ASSERT_EQ(devices.size(), 2u);

    EXPECT_EQ(Scan(), 0);
    EXPECT_EQ(Bus("001"), firstBus);
    // Compares pointers, so a scan that rebuilt equal records at new addresses would fail here.
    // Callers that hold a record across a rescan depend on this.
    EXPECT_EQ(Devices("001"), devices);

    // One device leaves, another arrives, a bus goes with its device and a new one comes.
    fs::remove(mTree / "001" / "004");
    AddDevice("001", "005", VendorDevice(0x1002));
    fs::remove_all(mTree / "002");
    fs::create_directories(mTree / "003");
    // Two bus changes (002 gone, 003 new) and two device changes (004 gone, 005 new). The hub on
    // bus 002 goes along with its bus and is not counted as a change of its own.
    EXPECT_EQ(Scan(), 2 + 2);
    EXPECT_EQ(Bus("001"), firstBus);
    EXPECT_EQ(Bus("002"), nullptr);
    ASSERT_NE(Bus("003"), nullptr);
    const auto after = Devices("001");
    EXPECT_EQ(after.at("001"), devices.at("001"));
    EXPECT_EQ(after.count("004"), 0u);
    EXPECT_EQ(after.at("005")->descriptor.idProduct, 0x1002);
}

TEST_F(UsbDevfsEnumerationTest, DeviceRecordsHoldTheFileDescriptorsAndTheKernelsDeviceNumber) {
    ScriptedUsbDevice& scripted = AddDevice("001", "004", VendorDevice(0x1004));
    // 17 differs from the 4 in the file name, so the check below can tell that the number came
    // from the device and not from the name.
    scripted.SetDevnum(17);
    Scan();
    const auto devices = Devices("001");
    ASSERT_EQ(devices.size(), 1u);
    const struct usb_device* dev = devices.at("004");
    EXPECT_EQ(dev->devnum, 17);
    EXPECT_EQ(dev->bus, Bus("001"));
    EXPECT_EQ(dev->descriptor.idVendor, 0x21A9);
    EXPECT_EQ(dev->descriptor.idProduct, 0x1004);
    ASSERT_NE(dev->config, nullptr);
    const struct usb_interface_descriptor& setting = dev->config[0].interface[0].altsetting[0];
    // Must stop the test if it fails, as the next lines index both endpoints.
    ASSERT_EQ(setting.bNumEndpoints, 2);
    EXPECT_EQ(setting.endpoint[0].bEndpointAddress, 0x01);
    EXPECT_EQ(setting.endpoint[1].bEndpointAddress, 0x82);
    // Descriptors came from the file: no control request was needed.
    EXPECT_TRUE(scripted.ControlRequests().empty());
}

// A device file the user may only read answers no request: its device number is the one its name gives, so that the
// device is known under its own path.
TEST_F(UsbDevfsEnumerationTest, DeviceFileThatMayOnlyBeReadIsNumberedByItsName) {
    struct Case {
        const char* file;
        bool writable;
        uint8_t devnum;
    };
    // The first case takes the kernel's 99 although the name says 7. The second cannot ask and
    // takes 7 from "007". The third has no number in its name and ends up with 0.
    for (const Case& test : {Case{"007", true, 99}, Case{"007", false, 7}, Case{"hub", false, 0}}) {
        SCOPED_TRACE(std::string(test.file) + (test.writable ? " writable" : " read-only"));
        UsbDevfsState::Reset();
        // The file name changes between cases; a file left from the case before would make two
        // devices of one.
        fs::remove_all(mTree / "001");
        // A backend of its own for each case, so that write access denied in one does not carry
        // over to the next.
        ScriptedUsbBackend backend;
        WriteFile("001", test.file, DeviceFileBytes(VendorDevice(0x1004)));
        ScriptedUsbDevice& scripted = backend.AddDevice("001", test.file);
        scripted.SetDevnum(99); // what the kernel reports, to tell the two sources apart
        if (!test.writable) {
            // Refuses only opening for writing. The file can still be read, which is why the
            // product number below is right in the read-only cases as well.
            scripted.DenyWriting(EACCES);
        }
        Scan();
        const auto devices = Devices("001");
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices.at(test.file)->devnum, test.devnum);
        EXPECT_EQ(devices.at(test.file)->descriptor.idProduct, 0x1004);
    }
}

TEST_F(UsbDevfsEnumerationTest, FilesOfTheSystemBackendEnumerateWithoutDeviceNumbers) {
    WriteFile("001", "004", DeviceFileBytes(VendorDevice(0x1004)));
    // Takes the scripted backend out, so the scan makes real system calls on the tree's plain
    // files. Those can be opened and read but answer no usbfs request.
    UsbDevfsBackend* scripted = UsbDevfsBackend::Replace(nullptr);
    usb_debug = 1;
    TestSupport::LockedStdoutCapture errors(std::cerr);
    Scan();
    // Put back before the first assertion that could leave the test early.
    UsbDevfsBackend::Replace(scripted);
    const auto devices = Devices("001");
    ASSERT_EQ(devices.size(), 1u);
    // The file opened but the request for its number failed, so the number stays 0. The name "004"
    // is not used here, unlike for a file that may only be read.
    EXPECT_EQ(devices.at("004")->devnum, 0);
    EXPECT_EQ(devices.at("004")->descriptor.idProduct, 0x1004);
    EXPECT_NE(errors.Text().find("usb_os_find_devices: couldn't get connect info\n"), std::string::npos);
}

TEST_F(UsbDevfsEnumerationTest, DeviceFileThatCannotBeOpenedIsLeftOutQuietlyBelowLevelTwo) {
    // The failure stays set for both passes of the loop. The second device shows that one
    // unreadable file does not end the scan of its bus.
    AddDevice("001", "004", VendorDevice(0x1004)).FailOpen(EACCES);
    AddDevice("001", "005", VendorDevice(0x1005));
    for (int level : {1, 2}) {
        UsbDevfsState::Reset();
        usb_debug = level;
        TestSupport::LockedStdoutCapture errors(std::cerr);
        Scan();
        const auto devices = Devices("001");
        EXPECT_EQ(devices.count("004"), 0u);
        EXPECT_EQ(devices.count("005"), 1u);
        const std::string line = "usb_os_find_devices: Couldn't open " + (mTree / "001" / "004").string() + "\n";
        // Compares two truth values: the line has to be there at level 2 and has to be missing at
        // level 1.
        EXPECT_EQ(errors.Text().find(line) != std::string::npos, level == 2);
    }
}

TEST_F(UsbDevfsEnumerationTest, DeviceFileShorterThanADeviceDescriptorIsLeftOut) {
    // A device descriptor is 18 bytes long, so these ten cannot hold one, although the first byte
    // claims the full 0x12.
    WriteFile("001", "004", std::vector<uint8_t>(10, 0x12));
    AddDevice("001", "005", VendorDevice(0x1005));
    usb_debug = 1;
    TestSupport::LockedStdoutCapture errors(std::cerr);
    Scan();
    EXPECT_EQ(Devices("001").count("004"), 0u);
    EXPECT_EQ(Devices("001").count("005"), 1u);
    EXPECT_NE(errors.Text().find("usb_os_find_devices: Couldn't read descriptor\n"), std::string::npos);
}

// One way to spoil the configuration in a device file. A case either cuts the file or patches its
// length field, and the other member holds the value that leaves the file as it was built.
struct ShortFileCase {
    const char* name;
    size_t keep;     // bytes of the device file kept; 0: all
    int totalLength; // patched wTotalLength; -1: as built
    const char* message;
};

class UsbDevfsShortConfigurationTest : public UsbDevfsEnumerationTest,
                                       public ::testing::WithParamInterface<ShortFileCase> {};

// A configuration the file does not hold whole is refused with its message, and fetched from the device instead.
TEST_P(UsbDevfsShortConfigurationTest, IsFetchedWithControlRequestsInstead) {
    const ShortFileCase& shortFile = GetParam();
    const FakeDevice device = VendorDevice(0x1004);
    std::vector<uint8_t> bytes = DeviceFileBytes(device);
    if (shortFile.totalLength >= 0) {
        // The device descriptor takes the first 18 bytes and wTotalLength sits at offset 2 of the
        // configuration after it. Patching the low byte is enough: the true length is 32, so the
        // high byte is already 0.
        bytes[18 + 2] = static_cast<uint8_t>(shortFile.totalLength);
    }
    if (shortFile.keep > 0) {
        bytes.resize(shortFile.keep);
    }
    WriteFile("001", "004", bytes);
    ScriptedUsbDevice& scripted = mBackend.AddDevice("001", "004");
    // The device itself answers with whole descriptors; only its file is damaged. That is what
    // makes the fallback succeed.
    scripted.SetDescriptors(DeviceFileBytes(device));
    usb_debug = 1;
    TestSupport::LockedStdoutCapture errors(std::cerr);
    Scan();
    EXPECT_NE(errors.Text().find(shortFile.message), std::string::npos) << errors.Text();
    const struct usb_device* dev = Devices("001").at("004");
    ASSERT_NE(dev->config, nullptr);
    EXPECT_EQ(dev->config[0].interface[0].altsetting[0].endpoint[1].bEndpointAddress, 0x82);
    const auto requests = scripted.ControlRequests();
    // The fetch takes two steps: eight bytes to learn the total length, then the whole set of 32.
    // In value 0x0200 the high byte is the configuration type 2 and the low byte is index 0.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].value, 0x0200);
    EXPECT_EQ(requests[0].length, 8);
    EXPECT_EQ(requests[1].length, ConfigurationBytes(device.configurations[0]).size());
}

// The configuration is 32 bytes and is read as an 8-byte header, then the rest. Keeping 5 bytes
// fails on the header; keeping 20 leaves 20 - 8 = 12 of the 32 - 8 = 24 that should follow. The
// last case keeps the whole file but claims a total of 4, less than the 9 bytes of a configuration
// descriptor.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    UsbDevfsShortConfigurationTest,
    ::testing::Values(ShortFileCase{"HeaderCutShort", 18 + 5, -1, "Config descriptor too short (expected 8, got 5)\n"},
                      ShortFileCase{"SetCutShort", 18 + 20, -1, "Config descriptor too short (expected 24, got 12)\n"},
                      ShortFileCase{"TotalLengthBelowADescriptor", 0, 4,
                                    "Config descriptor too short (expected 9, got 4)\n"}),
    [](const ::testing::TestParamInfo<ShortFileCase>& info) { return std::string(info.param.name); });

TEST_F(UsbDevfsEnumerationTest, DeviceThatCannotBeAskedEitherKeepsNoConfigurations) {
    std::vector<uint8_t> bytes = DeviceFileBytes(VendorDevice(0x1004));
    // Only 4 bytes of the configuration are left, so the layer turns to the device, which refuses
    // with -32 (EPIPE). The device stays listed, with a null config that users of the record have
    // to check for.
    bytes.resize(18 + 4);
    WriteFile("001", "004", bytes);
    mBackend.AddDevice("001", "004"); // answers no control request
    usb_debug = 1;
    TestSupport::LockedStdoutCapture errors(std::cerr);
    Scan();
    EXPECT_EQ(Devices("001").at("004")->config, nullptr);
    EXPECT_NE(errors.Text().find("Unable to get descriptor (-32)\n"), std::string::npos);
}

TEST_F(UsbDevfsEnumerationTest, ConfigurationCountOutsideOneToEightFetchesNothing) {
    // The values just outside the accepted range of 1 to 8. The count is set apart from the
    // configurations, which are cleared, so the file ends after the device descriptor.
    for (int count : {0, 9}) {
        UsbDevfsState::Reset();
        FakeDevice device = VendorDevice(0x1004);
        device.numConfigurations = count;
        device.configurations.clear();
        AddDevice("001", "004", device);
        usb_debug = 1;
        TestSupport::LockedStdoutCapture errors(std::cerr);
        Scan();
        EXPECT_EQ(Devices("001").at("004")->config, nullptr);
        EXPECT_NE(errors.Text().find(count == 0 ? "Not enough configurations (0 < 1)\n"
                                                : "Too many configurations (9 > 8)\n"),
                  std::string::npos);
    }
}

TEST_F(UsbDevfsEnumerationTest, HubPortsNameTheChildrenAndTheRootIsTheHighestDeviceLeft) {
    // Each entry is the device number at one port, with 0 for an empty port. The children are
    // packed in port order without gaps: ports 2 and 5 become children 0 and 1.
    AddDevice("001", "001", Hub()).SetHubPorts({0, 4, 0, 7, 9});
    AddDevice("001", "004", VendorDevice(0x1004));
    AddDevice("001", "009", VendorDevice(0x1009));
    Scan();
    auto devices = Devices("001");
    const struct usb_device* hub = devices.at("001");
    // Port 4 names device 7, which has no file: it lists nothing.
    ASSERT_EQ(hub->num_children, 2);
    EXPECT_EQ(hub->children[0], devices.at("004"));
    EXPECT_EQ(hub->children[1], devices.at("009"));
    EXPECT_EQ(devices.at("004")->num_children, 0);
    // Devices 4 and 9 are children of the hub, which leaves device 1 as the only one that can be
    // the root.
    EXPECT_EQ(Bus("001")->root_dev, devices.at("001"));
}

TEST_F(UsbDevfsEnumerationTest, DeviceThatLeavesIsDroppedFromItsHubEvenWhenTheHubIsNotAskedAgain) {
    ScriptedUsbDevice& hub = AddDevice("001", "001", Hub());
    hub.SetHubPorts({4, 9});
    AddDevice("001", "004", VendorDevice(0x1004));
    AddDevice("001", "009", VendorDevice(0x1009));
    Scan();
    // With no new port list, the hub keeps the children of the first scan. The removed device has
    // to be taken out of that list, or the hub would still point to it.
    hub.SetHubPorts({}); // the next port request fails
    fs::remove(mTree / "001" / "009");
    EXPECT_EQ(Scan(), 1);
    const auto devices = Devices("001");
    const struct usb_device* hubRecord = devices.at("001");
    ASSERT_EQ(hubRecord->num_children, 1);
    EXPECT_EQ(hubRecord->children[0], devices.at("004"));
}

TEST_F(UsbDevfsEnumerationTest, MissingDeviceDirectoryIsAnError) {
    fs::create_directories(mTree / "001");
    usb_os_init();
    ASSERT_EQ(usb_find_busses(), 1);
    // Removed between the two steps, so the bus is already recorded. Scan() would not do here, as
    // it lists the busses again and would drop this one before its directory is opened.
    fs::remove_all(mTree / "001");
    EXPECT_EQ(usb_find_devices(), -ENOENT);
    EXPECT_EQ(std::string(usb_strerror()),
              "couldn't opendir(" + (mTree / "001").string() + "): No such file or directory");
}

} // namespace
