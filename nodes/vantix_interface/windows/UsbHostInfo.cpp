/*
 * Recognises a USB host controller and its vendor family from the free text of a device
 * description. The text is lower-cased before it is searched, so the keywords have to be written
 * in lower case. ClassifyHostController first asks IsHostController, then tries the Intel
 * generations and the other families in a fixed order in which the last match wins. The functions
 * keep no state between calls.
 */
#include "vantix_interface/windows/UsbHostInfo.h"

#include "tervan_base/diagnostics/Assert.h"

#include <array>
#include <cctype>
#include <initializer_list>
#include <string_view>

namespace UsbHostInfo {

namespace {

std::string LowerCase(std::string text) {
    for (char& c : text) {
        // std::tolower is undefined for negative values other than EOF, and a plain char above
        // 0x7F can be negative; the cast to unsigned char prevents that.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

template <typename Keywords>
bool ContainsAny(const std::string& text, const Keywords& keywords) {
    for (const std::string_view keyword : keywords) {
        // Unfilled slots of a VendorKeywords array are empty views, and find reports an empty
        // string as found at position 0. Without this test a family with one keyword would match
        // every text.
        if (!keyword.empty() && text.find(keyword) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool ContainsAny(const std::string& text, std::initializer_list<std::string_view> keywords) {
    // A braced list cannot deduce the template's parameter, hence this overload. The explicit
    // template argument selects the template; a plain call would pick this overload again and
    // recurse without end.
    return ContainsAny<std::initializer_list<std::string_view>>(text, keywords);
}

// The families after Intel's, in the order of their tests.
struct VendorKeywords {
    std::array<std::string_view, 3> mKeywords;
    HostControllerVendor mVendor;
};

constexpr VendorKeywords kVendorFamilies[] = {
    {{"amd"}, HostControllerVendor::Amd},
    {{"via"}, HostControllerVendor::Via},
    {{"asmedia"}, HostControllerVendor::AsMedia},
    {{"renesas", "upd720200", "nec electronics usb 3.0"}, HostControllerVendor::RenesasNec},
    {{"texas"}, HostControllerVendor::TexasInstruments},
    {{"fresco"}, HostControllerVendor::Fresco},
    {{"etron"}, HostControllerVendor::Etron},
};

} // namespace

std::string HostControllerVendorString(HostControllerVendor vendor) {
    switch (vendor) {
        case HostControllerVendor::Unknown:
            return "Unknown/Other";
        case HostControllerVendor::IntelOther:
            return "Intel (other)";
        case HostControllerVendor::Intel5Series:
            return "Intel 5 Series";
        case HostControllerVendor::Intel6Series:
            return "Intel 6 Series";
        case HostControllerVendor::Intel7Series:
            return "Intel 7 Series";
        case HostControllerVendor::Intel8Series:
            return "Intel 8 Series";
        case HostControllerVendor::Intel9Series:
            return "Intel 9 Series";
        case HostControllerVendor::Amd:
            return "AMD";
        case HostControllerVendor::Via:
            return "VIA";
        case HostControllerVendor::AsMedia:
            return "ASMedia";
        case HostControllerVendor::RenesasNec:
            return "Renesas/NEC";
        case HostControllerVendor::TexasInstruments:
            return "Texas Instruments";
        case HostControllerVendor::Fresco:
            return "Fresco Logic";
        case HostControllerVendor::Etron:
            return "Etron";
    }
    TERVAN_ASSERT_FAIL("invalid vendor");
}

bool IsHostController(std::string description) {
    const std::string text = LowerCase(std::move(description));
    // The exclusions come first because a hub's text can also hold an accepted word: "usb hub
    // controller" contains "controller" and is still refused.
    if (ContainsAny(text, {"hub", "total phase"})) {
        return false;
    }
    return ContainsAny(text, {"extensible", "host", "controller", "enhanced", "hci", "universal"});
}

bool ClassifyHostController(std::string description, HostControllerVendor& vendor) {
    vendor = HostControllerVendor::Unknown;
    const std::string text = LowerCase(std::move(description));
    if (!IsHostController(text)) {
        return false;
    }
    // Every test that matches sets the family, so a later test overrides an earlier one.
    const bool intel = ContainsAny(text, {"intel"});
    if (intel) {
        vendor = HostControllerVendor::IntelOther;
        if (ContainsAny(text, {"5 series"})) {
            vendor = HostControllerVendor::Intel5Series;
        }
        if (ContainsAny(text, {"6 series", "c600"})) {
            vendor = HostControllerVendor::Intel6Series;
        }
        if (ContainsAny(text, {"intel(r) serie 7", "7 series"})) {
            vendor = HostControllerVendor::Intel7Series;
        }
        if (ContainsAny(text, {"8 series", "8/c220", "lynx point"})) {
            vendor = HostControllerVendor::Intel8Series;
        }
        // "c600/x79 series" contains "9 series" through "x79 series"; the c600 exclusion keeps it
        // at Intel6Series, set above. A text with "c610" counts as 9 Series even without the words
        // "9 series".
        if ((ContainsAny(text, {"9 series"}) && !ContainsAny(text, {"c600"})) || ContainsAny(text, {"c610"})) {
            vendor = HostControllerVendor::Intel9Series;
        }
    }
    // This also runs for Intel texts and does not stop at a match: a text with both "intel" and
    // "renesas" ends as RenesasNec.
    for (const VendorKeywords& family : kVendorFamilies) {
        if (ContainsAny(text, family.mKeywords)) {
            vendor = family.mVendor;
        }
    }
    return true;
}

} // namespace UsbHostInfo
