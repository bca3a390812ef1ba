#pragma once

#include <cstdint>
#include <string>

// The USB host controller a device hangs on, recognised from the controller's device description. The stream thread
// skips its pipe reset on the Etron and VIA families; every connection logs the family.
namespace UsbHostInfo {

enum class HostControllerVendor : int32_t {
    Unknown = 0,
    IntelOther = 1,
    Intel5Series = 2,
    Intel6Series = 3,
    Intel7Series = 4,
    Intel8Series = 5,
    Intel9Series = 6,
    Amd = 7,
    Via = 8,
    AsMedia = 9,
    RenesasNec = 10,
    TexasInstruments = 11,
    Fresco = 12,
    Etron = 13,
};

// The family's display text; a value outside the enumeration is a programming error.
std::string HostControllerVendorString(HostControllerVendor vendor);

// Whether a device description names a USB host controller (hubs never do).
bool IsHostController(std::string description);

// Whether the description names a host controller; `vendor` gets its family, Unknown for one of no listed family (and
// for a description that is no host controller).
bool ClassifyHostController(std::string description, HostControllerVendor& vendor);

} // namespace UsbHostInfo
