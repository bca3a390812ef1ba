// The AVX-512 variant of the wave loops. Only this file is compiled for AVX-512 (without FMA, and with
// -ffp-contract=off like the others), and WaveKernels hands it out only on processors that have it.
#include "vantix_interface/simulation/detail/WaveKernels.h"

#if defined(__AVX512F__)

#include "vantix_interface/simulation/detail/WaveLoops.h"

const WaveKernels::Kernels* WaveKernels::Avx512() {
    static constexpr Kernels kAvx512{"avx512",      TimesLoop<8>,    SineLoop<8>,
                                     SquareLoop<8>, TriangleLoop<8>, SawToothLoop<8>};
    return &kAvx512;
}

#else

const WaveKernels::Kernels* WaveKernels::Avx512() {
    return nullptr;
}

#endif
