/*
 * Decodes CPUID and XCR0 words into feature flags. Reading and decoding are separate steps: the
 * default constructor collects the words with readIdentification and hands them to the decoding
 * constructor, which does not query the processor and so gives the same flags for the same words
 * on any machine. Both steps check the highest reported leaf before they use a later one.
 */
#include "iir_filter/CpuFeatures.h"

#include <cpuid.h>

namespace {

bool bit(uint32_t word, unsigned index) {
    return ((word >> index) & 1u) != 0;
}

constexpr unsigned kOsxsaveBit = 27;
// XCR0 bits 1 (SSE state) and 2 (AVX state): the operating system saves the full 256-bit registers.
constexpr uint64_t kYmmStateMask = 0x6;

uint64_t readXcr0() {
    uint32_t low = 0;
    uint32_t high = 0;
    // XGETBV with ECX 0 reads XCR0; it faults unless OSXSAVE is set, which the caller has checked.
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<uint64_t>(high) << 32) | low;
}

} // namespace

CpuFeatures::CpuFeatures() : CpuFeatures(readIdentification()) {}

CpuFeatures::CpuFeatures(const Identification& id) {
    bool ymmSaved = false;
    if (id.highestLeaf > 0) {
        sse = bit(id.leaf1Edx, 25);
        sse2 = bit(id.leaf1Edx, 26);
        sse3 = bit(id.leaf1Ecx, 0);
        // Both state bits must be set: an XCR0 of 0x7 masks to 0x6 and passes, while 0x3 masks to
        // 0x2 and fails, which holds back avx, avx2, fma3 and fma4 together.
        ymmSaved = bit(id.leaf1Ecx, kOsxsaveBit) && (id.xcr0 & kYmmStateMask) == kYmmStateMask;
        avx = ymmSaved && bit(id.leaf1Ecx, 28);
        fma3 = ymmSaved && bit(id.leaf1Ecx, 12);
    }
    if (id.highestLeaf >= 7) {
        avx2 = ymmSaved && bit(id.leaf7Ebx, 5);
    }
    if (id.highestExtendedLeaf >= 0x80000001u) {
        fma4 = ymmSaved && bit(id.extendedLeaf1Ecx, 16);
    }
}

void CpuFeatures::cpuid(int registers[4], int leaf) {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    __cpuid_count(static_cast<unsigned>(leaf), 0u, eax, ebx, ecx, edx);
    registers[0] = static_cast<int>(eax);
    registers[1] = static_cast<int>(ebx);
    registers[2] = static_cast<int>(ecx);
    registers[3] = static_cast<int>(edx);
}

CpuFeatures::Identification CpuFeatures::readIdentification() {
    Identification id;
    int registers[4] = {};
    cpuid(registers, 0);
    id.highestLeaf = static_cast<uint32_t>(registers[0]);
    if (id.highestLeaf > 0) {
        cpuid(registers, 1);
        id.leaf1Ecx = static_cast<uint32_t>(registers[2]);
        id.leaf1Edx = static_cast<uint32_t>(registers[3]);
        // With the bit clear xcr0 stays 0, which the decoder takes as no saved 256-bit state.
        if (bit(id.leaf1Ecx, kOsxsaveBit)) {
            id.xcr0 = readXcr0();
        }
    }
    // A processor may answer a leaf above its highest with another leaf's data, so leaf7Ebx then
    // stays 0.
    if (id.highestLeaf >= 7) {
        cpuid(registers, 7);
        id.leaf7Ebx = static_cast<uint32_t>(registers[1]);
    }
    cpuid(registers, static_cast<int>(0x80000000u));
    id.highestExtendedLeaf = static_cast<uint32_t>(registers[0]);
    if (id.highestExtendedLeaf >= 0x80000001u) {
        cpuid(registers, static_cast<int>(0x80000001u));
        id.extendedLeaf1Ecx = static_cast<uint32_t>(registers[2]);
    }
    return id;
}
