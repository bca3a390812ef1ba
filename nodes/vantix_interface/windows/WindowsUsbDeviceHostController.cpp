/*
 * Finds the USB host controller a device hangs from, using the Windows device tree. The instance
 * part of the interface path is matched against the present USB-class devices, which gives the
 * device's node; from there the search climbs parent by parent until
 * UsbHostInfo::ClassifyHostController accepts a description. The node search and the climb share
 * one SetupAPI device set, which stays open until both are done. Lookup failures end in false or a
 * skipped ancestor, not in an exception of this code's own.
 */
#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/windows/WindowsUsbDevice.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace {

// The setup class of USB host controllers, hubs and devices.
constexpr GUID kUsbSetupClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Descriptions are read into a buffer of this size while walking up the tree.
constexpr size_t kAncestorDescriptionSize = 1024;
// No real device tree is this deep; the bound keeps a broken one from looping.
constexpr int kMaxAncestors = 64;

// Lets ids from different APIs be compared whatever their case. The unsigned cast matters because
// tolower is undefined for negative char values.
std::string LowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The text of a buffer filled by a SetupAPI call: up to its first NUL.
std::string TextOf(const std::vector<char>& buffer) {
    return std::string(buffer.data(), std::find(buffer.begin(), buffer.end(), '\0') - buffer.begin());
}

// The first call has an empty buffer and serves to learn the size; the loop then retries with a
// larger one. A device without a description gives an empty string.
std::string ReadDeviceDescription(HDEVINFO set, SP_DEVINFO_DATA& member) {
    std::vector<char> buffer;
    DWORD required = 0;
    while (!SetupDiGetDeviceRegistryPropertyA(set, &member, SPDRP_DEVICEDESC, nullptr,
                                              reinterpret_cast<BYTE*>(buffer.data()), static_cast<DWORD>(buffer.size()),
                                              &required)) {
        // A retry happens only if the reported size exceeds the buffer, so the loop cannot spin:
        // needing 20 gives a buffer of 40, and a second failure that asks for 30 gives up.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || required == 0 || required <= buffer.size()) {
            return {};
        }
        buffer.assign(2 * static_cast<size_t>(required), '\0');
    }
    return TextOf(buffer);
}

std::string ReadInstanceId(HDEVINFO set, SP_DEVINFO_DATA& member) {
    DWORD required = 0;
    // Expected to fail, since no buffer is passed; only the required size is wanted.
    SetupDiGetDeviceInstanceIdA(set, &member, nullptr, 0, &required);
    if (required == 0) {
        return {};
    }
    std::vector<char> buffer(2 * static_cast<size_t>(required), '\0');
    if (!SetupDiGetDeviceInstanceIdA(set, &member, buffer.data(), static_cast<DWORD>(buffer.size()), &required)) {
        return {};
    }
    return TextOf(buffer);
}

// Walks up from `node` to the first ancestor that is a host controller.
bool FindHostControllerAncestor(HDEVINFO set,
                                DEVINST node,
                                UsbHostInfo::HostControllerVendor& vendor,
                                std::string& name) {
    DEVINST current = node;
    DEVINST parent = 0;
    for (int depth = 0; depth < kMaxAncestors && CM_Get_Parent(&parent, current, 0) == CR_SUCCESS; ++depth) {
        // Moved up before the checks, so each continue below skips this ancestor and carries on
        // with its parent.
        current = parent;
        ULONG idLength = 0;
        if (CM_Get_Device_ID_Size(&idLength, parent, 0) != CR_SUCCESS) {
            continue;
        }
        // The size from CM_Get_Device_ID_Size leaves out the closing NUL, hence the extra byte
        // here and in the next call.
        std::vector<char> id(static_cast<size_t>(idLength) + 1, '\0');
        if (CM_Get_Device_IDA(parent, id.data(), idLength + 1, 0) != CR_SUCCESS) {
            continue;
        }
        SP_DEVINFO_DATA ancestor{};
        // SetupAPI rejects the structure unless cbSize is filled in first.
        ancestor.cbSize = sizeof(ancestor);
        if (!SetupDiOpenDeviceInfoA(set, id.data(), nullptr, 0, &ancestor)) {
            continue;
        }
        std::vector<char> description(kAncestorDescriptionSize, '\0');
        // One byte less than the buffer is offered, so the last one stays NUL and the text always
        // ends.
        if (!SetupDiGetDeviceRegistryPropertyA(set, &ancestor, SPDRP_DEVICEDESC, nullptr,
                                               reinterpret_cast<BYTE*>(description.data()),
                                               static_cast<DWORD>(description.size() - 1), nullptr)) {
            continue;
        }
        UsbHostInfo::HostControllerVendor family = UsbHostInfo::HostControllerVendor::Unknown;
        const std::string text = TextOf(description);
        if (UsbHostInfo::ClassifyHostController(text, family)) {
            // The outputs are written only on a match, which leaves the caller's values alone when
            // the climb finds nothing.
            vendor = family;
            name = text;
            return true;
        }
    }
    return false;
}

} // namespace

bool WindowsUsbDevice::GetHostControllerName(UsbHostInfo::HostControllerVendor& vendor, std::string& name) {
    // prefix#device id#instance#{interface GUID}: the instance part names the device node.
    if (std::count(mDevicePath.begin(), mDevicePath.end(), '#') != 3) {
        TERVAN_LOG("failed to parse device path");
        return false;
    }
    // The key is the text between the second and third '#'. A path ending in
    // "#vid_1234&pid_0001#5&AB&0&2#{...}" gives "5&ab&0&2".
    const size_t second = mDevicePath.find('#', mDevicePath.find('#') + 1);
    const size_t third = mDevicePath.find('#', second + 1);
    const std::string key = LowerCase(mDevicePath.substr(second + 1, third - second - 1));

    // Lists only devices now present, of the USB setup class.
    HDEVINFO set = SetupDiGetClassDevsA(&kUsbSetupClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool found = false;
    SP_DEVINFO_DATA member{};
    member.cbSize = sizeof(member);
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &member); ++index) {
        const std::string description = LowerCase(ReadDeviceDescription(set, member));
        const std::string instanceId = LowerCase(ReadInstanceId(set, member));
        // Searched as a substring, because the full instance id also has the bus and device id in
        // front of the instance part.
        if (instanceId.find(key) == std::string::npos) {
            continue;
        }
        TERVAN_LOG("Found current device path in USB list, name: " + description);
        found = FindHostControllerAncestor(set, member.DevInst, vendor, name);
        // The first match decides, even if no host controller was found above it. Leaving by break
        // still reaches the call that releases the set.
        break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}
