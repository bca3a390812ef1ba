#include "vantix_interface/windows/UsbHostInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using UsbHostInfo::HostControllerVendor;

// One description with the answers expected for it. Rows that are not controllers expect Unknown
// as the vendor, even when the text names a maker, as "Intel(R) USB 3.0 Root Hub" does.
struct ClassificationCase {
    std::string mDescription;
    bool mHostController;
    HostControllerVendor mVendor;
};

// Each table row becomes a test of its own, so one wrong description does not hide the results of
// the others.
class ClassifyHostControllerTest : public testing::TestWithParam<ClassificationCase> {};

// The description is streamed into every check, because the generated test names do not show which
// text failed.
TEST_P(ClassifyHostControllerTest, RecognisesTheControllerAndItsFamily) {
    const ClassificationCase& c = GetParam();
    // Starting from a real family rather than Unknown matters for rows that expect Unknown: they
    // pass only if the call itself writes Unknown, including when it returns false.
    HostControllerVendor vendor = HostControllerVendor::Etron; // overwritten in every case
    EXPECT_EQ(UsbHostInfo::ClassifyHostController(c.mDescription, vendor), c.mHostController) << c.mDescription;
    EXPECT_EQ(vendor, c.mVendor) << c.mDescription;
    // The yes/no call has to give the same answer as the classifier's return value for the same
    // text.
    EXPECT_EQ(UsbHostInfo::IsHostController(c.mDescription), c.mHostController) << c.mDescription;
}

// Rows are chosen so that a single rule decides each. "Total Phase USB Host Adapter" contains the
// keyword "host" and is still refused, so the exclusion outranks the keywords. "7 Series USB Host
// Controller" is a controller, but without "intel" its family stays Unknown. "Renesas VIA USB Host
// Controller" gives RenesasNec although VIA stands later in the text: what counts is the order of
// the tests in the classifier, not the order of the words. Reordering those tests therefore
// changes results, and the last rows catch it.
INSTANTIATE_TEST_SUITE_P(
    Descriptions,
    ClassifyHostControllerTest,
    testing::Values(
        // Not controllers: hubs, the analyser maker's own devices, unrelated devices.
        ClassificationCase{"USB Root Hub (USB 3.0)", false, HostControllerVendor::Unknown},
        ClassificationCase{"Generic USB Hub", false, HostControllerVendor::Unknown},
        ClassificationCase{"Intel(R) USB 3.0 Root Hub", false, HostControllerVendor::Unknown},
        ClassificationCase{"Total Phase USB Host Adapter", false, HostControllerVendor::Unknown},
        ClassificationCase{"USB Composite Device", false, HostControllerVendor::Unknown},
        ClassificationCase{"", false, HostControllerVendor::Unknown},
        // Each keyword alone makes a controller; matching is case-blind.
        ClassificationCase{"Some eXtensible thing", true, HostControllerVendor::Unknown},
        ClassificationCase{"HOST", true, HostControllerVendor::Unknown},
        ClassificationCase{"controller", true, HostControllerVendor::Unknown},
        ClassificationCase{"Enhanced port", true, HostControllerVendor::Unknown},
        ClassificationCase{"xHCI", true, HostControllerVendor::Unknown},
        ClassificationCase{"Universal bus", true, HostControllerVendor::Unknown},
        // Intel families.
        ClassificationCase{"Intel(R) USB 3.0 eXtensible Host Controller", true, HostControllerVendor::IntelOther},
        ClassificationCase{"Intel(R) 5 Series/3400 Series Chipset Family USB Enhanced Host Controller", true,
                           HostControllerVendor::Intel5Series},
        ClassificationCase{"Intel(R) 6 Series/C200 Series Chipset Family USB Enhanced Host Controller", true,
                           HostControllerVendor::Intel6Series},
        ClassificationCase{"Intel(R) C600/X79 series chipset USB2 Enhanced Host Controller", true,
                           HostControllerVendor::Intel6Series},
        ClassificationCase{"Intel(R) 7 Series/C216 Chipset Family USB Enhanced Host Controller", true,
                           HostControllerVendor::Intel7Series},
        ClassificationCase{"Intel(R) Serie 7 USB Host Controller", true, HostControllerVendor::Intel7Series},
        ClassificationCase{"Intel(R) 8 Series/C220 Series USB EHCI", true, HostControllerVendor::Intel8Series},
        ClassificationCase{"Intel(R) 8/C220 Chipset Family USB EHCI", true, HostControllerVendor::Intel8Series},
        ClassificationCase{"Intel(R) Lynx Point USB Host", true, HostControllerVendor::Intel8Series},
        ClassificationCase{"Intel(R) 9 Series Chipset Family USB xHCI", true, HostControllerVendor::Intel9Series},
        // "9 series" beside "c600" stays with the C600 family; "c610" alone is the 9 family.
        ClassificationCase{"Intel(R) C600 9 Series USB Host", true, HostControllerVendor::Intel6Series},
        ClassificationCase{"Intel(R) C610/X99 series chipset USB xHCI Host Controller", true,
                           HostControllerVendor::Intel9Series},
        // Chipset words without "intel" name no Intel family.
        ClassificationCase{"7 Series USB Host Controller", true, HostControllerVendor::Unknown},
        // Other families.
        ClassificationCase{"AMD USB 3.10 eXtensible Host Controller", true, HostControllerVendor::Amd},
        ClassificationCase{"VIA USB eXtensible Host Controller", true, HostControllerVendor::Via},
        ClassificationCase{"ASMedia USB 3.1 eXtensible Host Controller", true, HostControllerVendor::AsMedia},
        ClassificationCase{"Renesas USB 3.0 eXtensible Host Controller", true, HostControllerVendor::RenesasNec},
        ClassificationCase{"uPD720200 USB 3.0 Host", true, HostControllerVendor::RenesasNec},
        ClassificationCase{"NEC Electronics USB 3.0 Host Controller", true, HostControllerVendor::RenesasNec},
        ClassificationCase{"Texas Instruments USB 3.0 xHCI Host Controller", true,
                           HostControllerVendor::TexasInstruments},
        ClassificationCase{"Fresco Logic xHCI (USB3) Controller FL1000 Series", true, HostControllerVendor::Fresco},
        ClassificationCase{"Etron USB 3.0 Extensible Host Controller", true, HostControllerVendor::Etron},
        // The last matching test wins.
        ClassificationCase{"Intel Etron USB Host Controller", true, HostControllerVendor::Etron},
        ClassificationCase{"Renesas VIA USB Host Controller", true, HostControllerVendor::RenesasNec},
        ClassificationCase{"Intel 7 Series AMD Host", true, HostControllerVendor::Amd}));

// The texts are compared exactly, so a change of wording, case or punctuation in a family's name
// fails here.
TEST(HostControllerVendorStringTest, NamesEveryFamily) {
    // Nothing ties this table to the enumeration: a family added there is tested only once it has
    // a row here as well.
    const std::pair<HostControllerVendor, std::string> expected[] = {
        {HostControllerVendor::Unknown, "Unknown/Other"},
        {HostControllerVendor::IntelOther, "Intel (other)"},
        {HostControllerVendor::Intel5Series, "Intel 5 Series"},
        {HostControllerVendor::Intel6Series, "Intel 6 Series"},
        {HostControllerVendor::Intel7Series, "Intel 7 Series"},
        {HostControllerVendor::Intel8Series, "Intel 8 Series"},
        {HostControllerVendor::Intel9Series, "Intel 9 Series"},
        {HostControllerVendor::Amd, "AMD"},
        {HostControllerVendor::Via, "VIA"},
        {HostControllerVendor::AsMedia, "ASMedia"},
        {HostControllerVendor::RenesasNec, "Renesas/NEC"},
        {HostControllerVendor::TexasInstruments, "Texas Instruments"},
        {HostControllerVendor::Fresco, "Fresco Logic"},
        {HostControllerVendor::Etron, "Etron"},
    };
    for (const auto& [vendor, text] : expected) {
        // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the names that
        // differ.
        EXPECT_EQ(UsbHostInfo::HostControllerVendorString(vendor), text);
    }
}

} // namespace
