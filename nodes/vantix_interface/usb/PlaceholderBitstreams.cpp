// PLACEHOLDER FPGA bitstreams (see PlaceholderDeviceData.h): each begins like a Xilinx configuration stream (dummy
// words, bus-width detection, synchronisation word) and continues with reproducible filler, built once on first use.
// The real images are constant byte arrays of the maker's bitstreams with their lengths.

#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include "tervan_base/diagnostics/Assert.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::array<U8, 32> kConfigurationPreamble{
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, // dummy words
    0x00, 0x00, 0x00, 0xBB, 0x11, 0x22, 0x00, 0x44,                                                 // bus width
    0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66,                                                 // sync word
};

std::vector<U8> MakeBitstream(U32 length, U32 seed) {
    std::vector<U8> bytes(length);
    const size_t preamble = std::min<size_t>(length, kConfigurationPreamble.size());
    std::copy_n(kConfigurationPreamble.begin(), preamble, bytes.begin());
    U32 state = seed;
    for (size_t i = preamble; i < bytes.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = static_cast<U8>(state);
    }
    return bytes;
}

FpgaBitstreamImage Image(const std::vector<U8>& bytes) { return {bytes.data(), static_cast<U32>(bytes.size())}; }

} // namespace

FpgaBitstreamImage Vantix16LowVoltageBitstream() {
    static const std::vector<U8> bytes = MakeBitstream(kVantix16BitstreamLength, 0x16A0);
    return Image(bytes);
}

FpgaBitstreamImage Vantix16HighVoltageBitstream() {
    // The low-voltage image with a few configuration bytes changed.
    static const std::vector<U8> bytes = [] {
        std::vector<U8> image = MakeBitstream(kVantix16BitstreamLength, 0x16A0);
        for (const size_t offset : {1'000u, 50'000u, 100'000u, 149'000u}) {
            image[offset] ^= 0x5A;
        }
        return image;
    }();
    return Image(bytes);
}

FpgaBitstreamImage OrvaneBitstream(U32 boardRevision) {
    TERVAN_ASSERT(boardRevision <= 1);
    static const std::vector<U8> revision0 = MakeBitstream(kOrvaneRevision0BitstreamLength, 0x0850);
    static const std::vector<U8> revision1 = MakeBitstream(kOrvaneRevision1BitstreamLength, 0x0851);
    return Image(boardRevision == 0 ? revision0 : revision1);
}

FpgaBitstreamImage Professional8Bitstream(U32 boardRevision) {
    TERVAN_ASSERT(boardRevision <= 1);
    static const std::vector<U8> revision0 = MakeBitstream(kProfessional8Revision0BitstreamLength, 0x0860);
    static const std::vector<U8> revision1 = MakeBitstream(kProfessional8Revision1BitstreamLength, 0x0861);
    return Image(boardRevision == 0 ? revision0 : revision1);
}

FpgaBitstreamImage Professional16Bitstream(U32 boardRevision) {
    TERVAN_ASSERT(boardRevision <= 1);
    static const std::vector<U8> revision0 = MakeBitstream(kProfessional16Revision0BitstreamLength, 0x1670);
    static const std::vector<U8> revision1 = MakeBitstream(kProfessional16Revision1BitstreamLength, 0x1671);
    return Image(boardRevision == 0 ? revision0 : revision1);
}
