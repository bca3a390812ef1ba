/*
 * Tests the cascade filter on 16-bit samples in each instruction-set variant, along with the code
 * that chooses a variant and decodes the processor's features. The variant tests run once per
 * kind: forced feature flags steer the choice, and kinds this processor cannot execute are skipped
 * before any of their instructions run. Outputs are compared with a double-precision reference, or
 * with a second filter of the same kind where the results must match bit for bit. The choice and
 * decoding tests mostly use made-up feature words, so they give the same answer on any machine.
 */
#include "iir_filter/CpuFeatures.h"
#include "iir_filter/SimdFilterKind.h"
#include "iir_filter/Static2By3By5IirFilter_Simd.h"
#include "iir_filter/Static2By3By5IirFilter_Simd8.h"
#include "support/IirCascadeReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using Samples = std::vector<int16_t>;
using TestSupport::CascadeCoefficients;
using TestSupport::IirCascadeReference;
namespace Sets = TestSupport::CalibrationFilterSets;

// These names also become test name suffixes through KindName, so they must stay unique and made
// of letters and digits.
const char* Name(SimdFilterKind kind) {
    switch (kind) {
        case SimdFilterKind::None:
            return "None";
        case SimdFilterKind::SSE:
            return "SSE";
        case SimdFilterKind::AVX2:
            return "AVX2";
        case SimdFilterKind::FMA3:
            return "FMA3";
        case SimdFilterKind::FMA4:
            return "FMA4";
    }
    return "?";
}

// Features that make the filter choose `kind` whatever this processor has.
CpuFeatures Forcing(SimdFilterKind kind) {
    // Starts from an empty identification, which turns every feature off, instead of asking this
    // processor.
    CpuFeatures features{CpuFeatures::Identification{}};
    features.sse = kind != SimdFilterKind::None;
    // Both fused variants need AVX2 set too: without it the choice falls back to SSE even if FMA3
    // is present.
    features.avx2 = kind == SimdFilterKind::AVX2 || kind == SimdFilterKind::FMA3 || kind == SimdFilterKind::FMA4;
    features.fma3 = kind == SimdFilterKind::FMA3;
    features.fma4 = kind == SimdFilterKind::FMA4;
    return features;
}

bool ProcessorRuns(SimdFilterKind kind) {
    // Identified once and reused by all later calls.
    static const CpuFeatures processor;
    switch (kind) {
        case SimdFilterKind::None:
            return true;
        case SimdFilterKind::SSE:
            return processor.sse && processor.sse2;
        case SimdFilterKind::AVX2:
            return processor.avx2;
        case SimdFilterKind::FMA3:
            // The fused kernels also use AVX2 integer and permute instructions, so the
            // multiply-add feature alone is not enough.
            return processor.avx2 && processor.fma3;
        case SimdFilterKind::FMA4:
            return processor.avx2 && processor.fma4;
    }
    return false;
}

// Full-scale noise, a slow sweep and steps: every section sees large swings and its resonance.
Samples TestSignal(size_t count, unsigned seed = 11) {
    // Each variant gets the same samples because the seed is fixed by the caller or the default.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> noise(-6000, 6000);
    Samples samples(count);
    for (size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n);
        // The phase grows with the square of t, so the frequency rises steadily, reaching about
        // 0.08 cycles per sample at t = 65536.
        const double sweep = 14000.0 * std::sin(std::numbers::pi * 1e-5 * t * t / 8.0);
        // The sign flips every 997 samples. As 997 is not a multiple of 8, the flips fall on
        // different positions in a block: sample 997 is at position 5, sample 1994 at position 2.
        const double step = (n / 997) % 2 == 0 ? 9000.0 : -9000.0;
        // The three amplitudes add up to 29000 at most, so the clamp only takes effect if one of
        // them is raised.
        samples[n] = static_cast<int16_t>(std::clamp(sweep + step + noise(random), -32768.0, 32767.0));
    }
    return samples;
}

// Needs `right` to be at least as long as `left`. The subtraction is done in int, so even 32767 -
// (-32768) = 65535 does not overflow. Empty input gives 0.
int MaxDifference(const Samples& left, const Samples& right) {
    int worst = 0;
    for (size_t n = 0; n < left.size(); ++n) {
        worst = std::max(worst, std::abs(left[n] - right[n]));
    }
    return worst;
}

class VariantTest : public testing::TestWithParam<SimdFilterKind> {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, which prevents an illegal
        // instruction on processors without the feature.
        if (!ProcessorRuns(GetParam())) {
            GTEST_SKIP() << "this processor cannot run the " << Name(GetParam()) << " variant";
        }
    }

    Static2By3By5IirFilter_Simd Make(const CascadeCoefficients& coefficients) {
        Static2By3By5IirFilter_Simd filter(coefficients.rows, Forcing(GetParam()));
        // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(filter.getKind(), GetParam());
        return filter;
    }
};

std::string KindName(const testing::TestParamInfo<SimdFilterKind>& info) {
    return Name(info.param);
}

// The identity must come back exactly, as its weights are 0 and 1. The other sets may differ by
// two steps because the variants compute in float and the reference in double.
TEST_P(VariantTest, FiltersWithinTwoStepsOfTheDoubleReference) {
    struct Case {
        const char* name;
        CascadeCoefficients coefficients;
        int tolerance;
    };
    const Case cases[] = {
        {"identity", Sets::Identity(), 0},
        {"front-end correction", Sets::FrontEndCorrection(), 2},
        {"tenth-order Butterworth", Sets::ButterworthLowPass(), 2},
    };
    // 65536 samples are 8192 blocks of 8, long enough for errors kept in the state to build up and
    // show.
    const Samples input = TestSignal(1 << 16);
    for (const Case& c : cases) {
        Static2By3By5IirFilter_Simd filter(c.coefficients.rows, Forcing(GetParam()));
        Samples output(input.size());
        ASSERT_TRUE(filter.runFilter(input.data(), output.data(), input.size())) << c.name;
        IirCascadeReference reference(c.coefficients);
        EXPECT_LE(MaxDifference(output, reference.Run(input)), c.tolerance) << c.name;
    }
}

// The rule is the same for every variant: 4, 12 and 20 are refused even by the SSE one, which
// works in blocks of 4.
TEST_P(VariantTest, RefusesCountsThatAreNotMultiplesOfEight) {
    const CascadeCoefficients set = Sets::FrontEndCorrection();
    const Samples input = TestSignal(64);
    Samples fresh(input.size());
    ASSERT_TRUE(Make(set).runFilter(input.data(), fresh.data(), input.size()));
    for (unsigned long count : {1ul, 4ul, 7ul, 12ul, 20ul, 63ul}) {
        Static2By3By5IirFilter_Simd filter(set.rows, Forcing(GetParam()));
        // The value 99 marks elements that nothing has written.
        Samples output(input.size(), 99);
        EXPECT_FALSE(filter.runFilter(input.data(), output.data(), count)) << count;
        EXPECT_EQ(output, Samples(input.size(), 99)) << count;
        // Nothing reached the state either: the filter still behaves as a new one.
        ASSERT_TRUE(filter.runFilter(input.data(), output.data(), 64));
        EXPECT_EQ(output, fresh) << count;
    }
}

// Zero is a valid count here: the call succeeds and writes nothing.
TEST_P(VariantTest, AcceptsZeroAndEveryMultipleOfEight) {
    const CascadeCoefficients set = Sets::Identity();
    const Samples input = TestSignal(48);
    for (unsigned long count : {0ul, 8ul, 16ul, 24ul, 48ul}) {
        Static2By3By5IirFilter_Simd filter(set.rows, Forcing(GetParam()));
        Samples output(input.size(), 99);
        EXPECT_TRUE(filter.runFilter(input.data(), output.data(), count)) << count;
        EXPECT_TRUE(std::equal(input.begin(), input.begin() + static_cast<long>(count), output.begin())) << count;
        // Everything past the count must still hold the marker, so a block written too far would
        // be noticed.
        EXPECT_TRUE(std::all_of(output.begin() + static_cast<long>(count), output.end(), [](int16_t sample) {
            return sample == 99;
        })) << count;
    }
}

TEST_P(VariantTest, SplitCallsFilterOneContinuousStream) {
    const CascadeCoefficients set = Sets::ButterworthLowPass();
    const Samples input = TestSignal(4096, 5);
    Samples whole(input.size());
    ASSERT_TRUE(Make(set).runFilter(input.data(), whole.data(), input.size()));

    Static2By3By5IirFilter_Simd filter = Make(set);
    Samples pieces(input.size());
    size_t done = 0;
    // Each length is a multiple of 8. Together they make 1184 samples, and the last call takes the
    // remaining 2912.
    for (size_t length : {8u, 8u, 16u, 120u, 8u, 1024u}) {
        ASSERT_TRUE(filter.runFilter(input.data() + done, pieces.data() + done, length));
        done += length;
    }
    ASSERT_TRUE(filter.runFilter(input.data() + done, pieces.data() + done, input.size() - done));
    // Exact equality holds because the block boundaries are the same and the state is kept between
    // calls in the float form the arithmetic uses.
    EXPECT_EQ(pieces, whole);
}

TEST_P(VariantTest, FiltersInPlaceAndFromUnalignedBuffers) {
    const CascadeCoefficients set = Sets::FrontEndCorrection();
    const Samples input = TestSignal(1000);
    Samples expected(1000);
    ASSERT_TRUE(Make(set).runFilter(input.data(), expected.data(), 1000));

    // Odd element offsets put both buffers off every vector alignment.
    Samples unaligned(1001);
    std::copy(input.begin(), input.end(), unaligned.begin() + 1);
    // The output starts at a different offset from the input, 6 bytes against 2, so the two are
    // not aligned to each other either.
    Samples shifted(1003);
    ASSERT_TRUE(Make(set).runFilter(unaligned.data() + 1, shifted.data() + 3, 1000));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), shifted.begin() + 3));
    // In place comes last because it overwrites the input that the call before still needs. It
    // works because a block is loaded in full before its results are stored.
    ASSERT_TRUE(Make(set).runFilter(unaligned.data() + 1, unaligned.data() + 1, 1000));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), unaligned.begin() + 1));
}

TEST_P(VariantTest, ResetStateGivesTheOutputOfANewFilter) {
    const CascadeCoefficients set = Sets::ButterworthLowPass();
    const Samples input = TestSignal(256);
    Samples fresh(input.size());
    ASSERT_TRUE(Make(set).runFilter(input.data(), fresh.data(), input.size()));

    Static2By3By5IirFilter_Simd filter = Make(set);
    Samples output(input.size());
    // This run only serves to fill the state, so that a reset which missed part of it would change
    // the output below.
    ASSERT_TRUE(filter.runFilter(input.data(), output.data(), input.size()));
    filter.resetState();
    ASSERT_TRUE(filter.runFilter(input.data(), output.data(), input.size()));
    EXPECT_EQ(output, fresh);
}

TEST_P(VariantTest, SaturatesOutputsBeyondSixteenBits) {
    // A gain of 4 in the first section; a gain of 10^6 in each, which takes the outputs beyond 32 bits.
    CascadeCoefficients gainOfFour = Sets::Identity();
    // 8191 x 4 = 32764 still fits and -8192 x 4 is exactly the lowest value, while 8192 and -8193
    // land just outside and must be clamped.
    gainOfFour.rows[0][0] = 4.0;
    CascadeCoefficients huge = Sets::Identity();
    for (auto& section : huge.rows) {
        // Five such sections multiply to 10^30, which a float can still hold but a 32-bit integer
        // cannot. Without a clamp before the conversion, large positive outputs would come out as
        // the lowest value.
        section[0] = 1e6;
    }
    const Samples input = {20000, -20000, 8191, -8192, 8192, -8193, 1, -1, 32767, -32768, 0, 3, 100, -100, 9000, 2};
    Samples output(input.size());
    ASSERT_TRUE(Make(gainOfFour).runFilter(input.data(), output.data(), input.size()));
    EXPECT_EQ(output,
              (Samples{32767, -32768, 32764, -32768, 32767, -32768, 4, -4, 32767, -32768, 0, 12, 400, -400, 32767, 8}));
    ASSERT_TRUE(Make(huge).runFilter(input.data(), output.data(), input.size()));
    EXPECT_EQ(output, (Samples{32767, -32768, 32767, -32768, 32767, -32768, 32767, -32768, 32767, -32768, 0, 32767,
                               32767, -32768, 32767, 32767}));
}

// Half of an odd sample lies exactly between two integers, so the results reveal the rounding mode
// in use.
TEST_P(VariantTest, RoundsUnderTheCurrentRoundingMode) {
    CascadeCoefficients half = Sets::Identity();
    half.rows[0][0] = 0.5;
    const Samples input = {1, 3, 5, -1, -3, -5, 7, 2};
    Samples output(input.size());
    ASSERT_TRUE(Make(half).runFilter(input.data(), output.data(), input.size()));
    EXPECT_EQ(output, (Samples{0, 2, 2, 0, -2, -2, 4, 1})); // ties to even

    const int saved = std::fegetround();
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    // The result is kept and checked only after the mode is restored. A failing assertion here
    // would leave the function with upward rounding still on for the tests that follow.
    const bool filtered = Make(half).runFilter(input.data(), output.data(), input.size());
    std::fesetround(saved);
    ASSERT_TRUE(filtered);
    // Upwards means towards plus infinity: 0.5 becomes 1, but -1.5 becomes -1.
    EXPECT_EQ(output, (Samples{1, 2, 3, 0, -1, -2, 4, 1}));
}

TEST_P(VariantTest, EightSampleStateKeepsItsUnusedLanesZero) {
    if (GetParam() == SimdFilterKind::SSE) {
        GTEST_SKIP() << "the 4-sample variant has no unused lanes";
    }
    const CascadeCoefficients set = Sets::ButterworthLowPass();
    // Uses the 8-sample class directly because the columns and the state are inspected.
    Static2By3By5IirFilter_Simd8 variant(set.rows);
    ASSERT_TRUE(variant.valid);
    for (size_t column = 0; column < 12; ++column) {
        for (size_t lane = 4; lane < 8; ++lane) {
            EXPECT_EQ(variant.state0To3Columns[column][lane], 0.0f);
        }
    }
    const Samples input = TestSignal(800);
    Samples output(input.size());
    switch (GetParam()) {
        case SimdFilterKind::AVX2:
            // The variant counts blocks, not samples: 100 x 8 = 800.
            variant.runFilter_AVX2(input.data(), output.data(), 100);
            break;
        case SimdFilterKind::FMA3:
            variant.runFilter_FMA3(input.data(), output.data(), 100);
            break;
        // Only FMA4 is left at this point, as SSE was skipped above.
        default:
            variant.runFilter_FMA4(input.data(), output.data(), 100);
            break;
    }
    for (size_t lane = 4; lane < 8; ++lane) {
        EXPECT_EQ(variant.state[lane], 0.0f);
    }
    // Shows that the run did change the state, so the zeros above are not just the initial ones.
    EXPECT_NE(variant.state[0], 0.0f);
}

// None is left out because it has no filter to run; the choice tests below cover it.
INSTANTIATE_TEST_SUITE_P(
    Variants,
    VariantTest,
    testing::Values(SimdFilterKind::SSE, SimdFilterKind::AVX2, SimdFilterKind::FMA3, SimdFilterKind::FMA4),
    KindName);

TEST(FilterChoiceTest, ChoosesTheVariantFromTheFeatures) {
    struct Case {
        const char* name;
        bool sse;
        bool avx;
        bool avx2;
        bool fma3;
        bool fma4;
        SimdFilterKind expected;
    };
    // AVX2 decides first, then FMA3 is preferred to FMA4. SSE is looked at only when AVX2 is
    // absent, so FMA3 without AVX2 still gives SSE.
    const Case cases[] = {
        {"nothing", false, false, false, false, false, SimdFilterKind::None},
        {"SSE", true, false, false, false, false, SimdFilterKind::SSE},
        {"AVX without AVX2", true, true, false, true, false, SimdFilterKind::SSE},
        {"AVX2", true, true, true, false, false, SimdFilterKind::AVX2},
        {"AVX2 and FMA3", true, true, true, true, false, SimdFilterKind::FMA3},
        {"AVX2 and FMA4", true, true, true, false, true, SimdFilterKind::FMA4},
        {"AVX2, FMA3 and FMA4", true, true, true, true, true, SimdFilterKind::FMA3},
        {"AVX2 without SSE", false, true, true, false, false, SimdFilterKind::AVX2},
    };
    const CascadeCoefficients set = Sets::FrontEndCorrection();
    // Filters are only constructed here, never run, so kinds this processor lacks can be tested
    // too.
    for (const Case& c : cases) {
        CpuFeatures features{CpuFeatures::Identification{}};
        features.sse = c.sse;
        features.sse2 = c.sse;
        features.avx = c.avx;
        features.avx2 = c.avx2;
        features.fma3 = c.fma3;
        features.fma4 = c.fma4;
        EXPECT_EQ(Static2By3By5IirFilter_Simd(set.rows, features).getKind(), c.expected) << c.name;
    }
}

// Unlike a filter with a variant, this one returns false for a count of 0 as well.
TEST(FilterChoiceTest, WithoutAVariantEveryCallFailsAndWritesNothing) {
    const CascadeCoefficients set = Sets::Identity();
    Static2By3By5IirFilter_Simd filter(set.rows, Forcing(SimdFilterKind::None));
    EXPECT_EQ(filter.getKind(), SimdFilterKind::None);
    const Samples input(16, 5);
    Samples output(16, 9);
    for (unsigned long count : {0ul, 8ul, 16ul}) {
        EXPECT_FALSE(filter.runFilter(input.data(), output.data(), count)) << count;
    }
    EXPECT_EQ(output, Samples(16, 9));
    filter.resetState(); // nothing to reset, and no failure
}

TEST(FilterChoiceTest, ThisProcessorGetsItsWidestVariant) {
    const CpuFeatures processor;
    const CascadeCoefficients set = Sets::FrontEndCorrection();
    const SimdFilterKind kind = Static2By3By5IirFilter_Simd(set.rows).getKind();
    // The same order of preference as in the table above, applied to the real processor.
    const SimdFilterKind expected = !processor.avx2  ? (processor.sse ? SimdFilterKind::SSE : SimdFilterKind::None)
                                    : processor.fma3 ? SimdFilterKind::FMA3
                                    : processor.fma4 ? SimdFilterKind::FMA4
                                                     : SimdFilterKind::AVX2;
    EXPECT_EQ(kind, expected);
    // Every x86-64 processor has SSE and SSE2.
    EXPECT_TRUE(processor.sse);
    EXPECT_TRUE(processor.sse2);
}

// Leaf 1 ECX bits: 0 SSE3, 12 FMA, 27 OSXSAVE, 28 AVX; EDX bits 25 SSE, 26 SSE2. Leaf 7 EBX bit 5 AVX2. Extended
// leaf 1 ECX bit 16 FMA4. XCR0 bits 1 and 2: SSE and AVX register state saved.
CpuFeatures::Identification Everything() {
    CpuFeatures::Identification id;
    id.highestLeaf = 13;
    id.leaf1Ecx = (1u << 0) | (1u << 12) | (1u << 27) | (1u << 28);
    id.leaf1Edx = (1u << 25) | (1u << 26);
    id.leaf7Ebx = 1u << 5;
    // High enough for extended leaf 1 to count as present; the case that lowers it to 0x80000000
    // loses FMA4 only.
    id.highestExtendedLeaf = 0x80000008u;
    id.extendedLeaf1Ecx = 1u << 16;
    id.xcr0 = 0x7;
    return id;
}

TEST(CpuFeaturesTest, DecodesTheIdentificationWords) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*change)(CpuFeatures::Identification&);
        bool sse, sse2, sse3, avx, avx2, fma3, fma4;
    };
    // Apart from the two cases without usable leaves, each change takes away one condition. The
    // SSE flags do not depend on XCR0, but losing OSXSAVE or either register-state bit turns off
    // AVX and everything built on it. Dropping leaf 7 costs AVX2 alone.
    const Case cases[] = {
        {"everything", [](auto&) {}, true, true, true, true, true, true, true},
        {"no identification", [](auto& id) { id = {}; }, false, false, false, false, false, false, false},
        {"no standard leaves", [](auto& id) { id.highestLeaf = 0; }, false, false, false, false, false, false, false},
        {"no OSXSAVE", [](auto& id) { id.leaf1Ecx &= ~(1u << 27); }, true, true, true, false, false, false, false},
        {"256-bit registers not saved", [](auto& id) { id.xcr0 = 0x3; }, true, true, true, false, false, false, false},
        {"SSE state not saved", [](auto& id) { id.xcr0 = 0x5; }, true, true, true, false, false, false, false},
        {"no leaf 7", [](auto& id) { id.highestLeaf = 6; }, true, true, true, true, false, true, true},
        {"no extended leaf 1", [](auto& id) { id.highestExtendedLeaf = 0x80000000u; }, true, true, true, true, true,
         true, false},
        {"no FMA", [](auto& id) { id.leaf1Ecx &= ~(1u << 12); }, true, true, true, true, true, false, true},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh full identification, so changes do not add up.
        CpuFeatures::Identification id = Everything();
        c.change(id);
        const CpuFeatures features(id);
        EXPECT_EQ(features.sse, c.sse) << c.name;
        EXPECT_EQ(features.sse2, c.sse2) << c.name;
        EXPECT_EQ(features.sse3, c.sse3) << c.name;
        EXPECT_EQ(features.avx, c.avx) << c.name;
        EXPECT_EQ(features.avx2, c.avx2) << c.name;
        EXPECT_EQ(features.fma3, c.fma3) << c.name;
        EXPECT_EQ(features.fma4, c.fma4) << c.name;
    }
}

TEST(CpuFeaturesTest, CpuidStoresTheFourRegistersInOrder) {
    int registers[4] = {};
    CpuFeatures::cpuid(registers, 0);
    // EBX, EDX, ECX of leaf 0 spell the vendor.
    const std::string vendor(reinterpret_cast<const char*>(&registers[1]), 4);
    EXPECT_TRUE(vendor == "Genu" || vendor == "Auth" || vendor == "Hygo" || vendor == "Cent") << vendor;
    // EAX of leaf 0 is the highest standard leaf.
    EXPECT_GT(registers[0], 0);
}

} // namespace
