#pragma once

#include <cstdint>

// The processor features the SIMD filters choose their variant by.
//
// The 256-bit features (avx, avx2, fma3, fma4) are reported only when the operating system saves the 256-bit
// registers across context switches: OSXSAVE set and XCR0 holding both the SSE and the AVX state bits. A processor
// flag alone does not make them usable.
class CpuFeatures {
public:
    // The words of the processor identification the flags are decoded from.
    struct Identification {
        // EAX of leaf 0: the highest standard leaf.
        uint32_t highestLeaf = 0;
        uint32_t leaf1Ecx = 0;
        uint32_t leaf1Edx = 0;
        uint32_t leaf7Ebx = 0;
        // EAX of leaf 0x80000000: the highest extended leaf.
        uint32_t highestExtendedLeaf = 0;
        uint32_t extendedLeaf1Ecx = 0;
        // XCR0, read with XGETBV; only meaningful when leaf 1 reports OSXSAVE.
        uint64_t xcr0 = 0;
    };

    // Reads this processor.
    CpuFeatures();
    // Decodes identification words read elsewhere; all zero gives no feature at all.
    explicit CpuFeatures(const Identification& identification);

    // Executes CPUID for `leaf`, subleaf 0, and stores EAX, EBX, ECX, EDX in this order.
    static void cpuid(int registers[4], int leaf);
    // This processor's identification words.
    static Identification readIdentification();

    bool sse = false;
    bool sse2 = false;
    bool sse3 = false;
    bool avx = false;
    bool avx2 = false;
    bool fma3 = false;
    bool fma4 = false;
};
