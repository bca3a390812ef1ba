// The AVX2 variant of the wave loops. Only this file is compiled for AVX2 (without FMA, and with -ffp-contract=off like
// the others), and WaveKernels hands it out only on processors that have it.
#include "vantix_interface/simulation/detail/WaveKernels.h"

#if defined(__AVX2__)

#include "vantix_interface/simulation/detail/WaveLoops.h"

const WaveKernels::Kernels* WaveKernels::Avx2() {
    static constexpr Kernels kAvx2{"avx2", TimesLoop<4>, SineLoop<4>, SquareLoop<4>, TriangleLoop<4>, SawToothLoop<4>};
    return &kAvx2;
}

#else

const WaveKernels::Kernels* WaveKernels::Avx2() {
    return nullptr;
}

#endif
