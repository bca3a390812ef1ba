/*
 * Checks the conversion of a sample-by-sample filter into block form, where every output and new
 * state is a weighted sum of the block inputs and the old states. Small scripted filters, whose
 * weights can be worked out by hand, exercise the state mapping, the dependence limits and the
 * exact messages printed for faults. The five-section cascade is then converted for blocks of 4
 * and 8, and its rows are applied to noise and compared with a reference that runs one sample at a
 * time. The converter keeps a pointer to its prototype, so each test declares the prototype first.
 */
#include "iir_filter/SimdIirFilterConverter.h"
#include "iir_filter/SimdIirFilterPrototype.h"
#include "iir_filter/SimdPrototype_Static2By3IirFilter.h"
#include "support/IirCascadeReference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rows = std::vector<NumericVectorT<double>>;
using TestSupport::CascadeCoefficients;

// A prototype whose state layout and step are given by the test.
class ScriptedPrototype : public SimdIirFilterPrototype {
public:
    using Setup = std::function<void(SimdIirFilterConverter&)>;
    using Step = std::function<NumericVectorT<double>(NumericVectorT<double>, Rows&)>;

    ScriptedPrototype(Setup setup, Step step) : mSetup(std::move(setup)), mStep(std::move(step)) {}

    // Runs while the converter is being constructed, so the mapping is in place before a test
    // calls anything on it.
    void initializeConverter(SimdIirFilterConverter& converter) override { mSetup(converter); }
    NumericVectorT<double> runFilter(NumericVectorT<double> input, Rows& states) override {
        ++runs;
        return mStep(std::move(input), states);
    }

    // Counts the steps, which shows whether a solve reached the prototype at all: 4 for a block of
    // 4, 0 when the setup check stops it.
    int runs = 0;

private:
    Setup mSetup;
    Step mStep;
};

// y = x + 0.5 y[-1]: internal state 0 for the one actual state; any further internal states are left unmapped.
ScriptedPrototype OnePole(size_t internalCount = 1) {
    // The setup captures the count by copy because it is called after this function has returned.
    return ScriptedPrototype(
        [=](SimdIirFilterConverter& converter) {
            converter.initialize(internalCount, 1);
            // The arguments are the internal state, the actual state, the scale between them and
            // whether this internal state is the canonical one.
            converter.mapInternalState(0, 0, 1.0, true);
        },
        [](NumericVectorT<double> x, Rows& s) {
            // The old state has to be read before the next line overwrites it.
            NumericVectorT<double> y = x + 0.5 * s[0];
            s[0] = y;
            return y;
        });
}

// What a call printed on standard output (the converter prints with stdio).
std::string Printed(const std::function<void()>& call) {
    // Empties the buffer first, so that text printed earlier does not land in the capture. The
    // second flush pushes out what the call itself printed before the capture ends.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(SimdIirFilterConverterTest, EqualCountsGiveTheIdentityMappingAndTheBlockFormOfThePrototype) {
    ScriptedPrototype prototype = OnePole();
    SimdIirFilterConverter converter(4, &prototype);
    Rows outputs;
    Rows states;
    std::string printed = Printed([&] { EXPECT_TRUE(converter.solveFilter(outputs, states, -120)); });
    EXPECT_EQ(printed, "");
    // One run of the prototype per sample of the block.
    EXPECT_EQ(prototype.runs, 4);

    // Output i = sum over j <= i of 0.5^(i-j) x_j + 0.5^(i+1) s.
    ASSERT_EQ(outputs.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(outputs[i].size(), 5u);
        for (size_t j = 0; j < 4; ++j) {
            // For i = 2 and j = 0 the weight is 0.25. All weights are powers of two and therefore
            // exact, which is why plain equality is enough.
            EXPECT_EQ(outputs[i][j], j <= i ? std::pow(0.5, static_cast<double>(i - j)) : 0.0) << i << "," << j;
        }
        EXPECT_EQ(outputs[i][4], std::pow(0.5, static_cast<double>(i + 1)));
    }
    ASSERT_EQ(states.size(), 1u);
    // The step stores y as its state, so the state after the block has the same row as the last
    // output.
    EXPECT_EQ(states[0], outputs[3]);
}

TEST(SimdIirFilterConverterTest, AnUnmappedInternalStateFailsBeforeThePrototypeRuns) {
    ScriptedPrototype prototype = OnePole(2); // internal state 1 is never mapped
    SimdIirFilterConverter converter(4, &prototype);
    // A recognisable filling, to show that a solve rejected by the setup check leaves the caller's
    // vectors as they were.
    Rows outputs(1, NumericVectorT<double>(3, 7.0));
    Rows states;
    const std::string printed = Printed([&] { EXPECT_FALSE(converter.solveFilter(outputs, states, -120)); });
    EXPECT_EQ(printed, "Internal state 1 does not appear to be mapped\n");
    EXPECT_EQ(prototype.runs, 0);
    EXPECT_EQ(outputs, Rows(1, NumericVectorT<double>(3, 7.0)));
    EXPECT_TRUE(states.empty());
}

TEST(SimdIirFilterConverterTest, CheckSetupReportsEveryFault) {
    ScriptedPrototype prototype(
        [](SimdIirFilterConverter& converter) {
            converter.initialize(4, 3);
            converter.mapInternalState(1, 0, 1.0, true);
            converter.mapInternalState(2, 1, 2.0, true); // canonical, but not with scale 1
            // This counts as mapping internal state 3, so no message names it, but it does not
            // replace the canonical entry of actual state 1.
            converter.mapInternalState(3, 1, 1.0, false);
            converter.mapInternalState(9, 0, 1.0, true); // out of range: ignored without a message
            converter.mapInternalState(0, 7, 1.0, true); // out of range: ignored without a message
            // Actual state 2 gets no canonical internal state: its entry stays internal state 0.
        },
        [](NumericVectorT<double> x, Rows&) { return x; });
    SimdIirFilterConverter converter(2, &prototype);
    // One call reports all three faults rather than stopping at the first.
    const std::string printed = Printed([&] { EXPECT_FALSE(converter.checkSetup()); });
    EXPECT_EQ(printed,
              "Internal state 0 does not appear to be mapped\n"
              "Actual state 1 has a non-unity scale on its canonical internal state mapping\n"
              "Actual state 2 does not have a canonical internal state mapped\n");
}

TEST(SimdIirFilterConverterTest, TheLaterOfTwoCanonicalMappingsHolds) {
    ScriptedPrototype prototype(
        [](SimdIirFilterConverter& converter) {
            converter.initialize(2, 1);
            converter.mapInternalState(0, 0, 1.0, true);
            converter.mapInternalState(1, 0, 1.0, true);
        },
        [](NumericVectorT<double> x, Rows& s) {
            // Internal state 1 carries the new value; internal state 0 keeps the old one.
            NumericVectorT<double> y = x + s[1];
            s[1] = y;
            return y;
        });
    SimdIirFilterConverter converter(1, &prototype);
    // The list already holds the later entry here, before any solve.
    EXPECT_EQ(converter.canonicalInternalStates, std::vector<size_t>{1});
    Rows outputs;
    Rows states;
    // State 0 no longer equals its canonical state: the mapping check finds it.
    const std::string printed = Printed([&] { EXPECT_FALSE(converter.solveFilter(outputs, states, -120)); });
    // After one step internal state 1 is x + s while internal state 0 is still s. Actual state 0
    // is taken from internal state 1, so the mapped internal state 0 no longer matches it.
    EXPECT_EQ(printed, "ERROR: Mapped state 0 != 1 * 1.000000\n");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], outputs[0]); // filled even though a check failed
}

TEST(SimdIirFilterConverterTest, ADependenceBeyondTheLimitFailsTheSolve) {
    ScriptedPrototype prototype(
        [](SimdIirFilterConverter& converter) {
            // With equal counts each internal state stands for the actual state of the same
            // number, so the setup passes without any mapping call.
            converter.initialize(2, 2);
            // New state 0 may use old state 0 only.
            converter.setActualStateDependenceLimit(0, 1);
        },
        [](NumericVectorT<double> x, Rows& s) {
            NumericVectorT<double> y = x + 0.25 * s[1];
            // Over the two samples old state 1 enters new state 0 with weight 0.25 + 0.0625 =
            // 0.3125, far above the -120 dB threshold.
            s[0] = y + s[0];
            s[1] = y;
            return y;
        });
    SimdIirFilterConverter converter(2, &prototype);
    Rows outputs;
    Rows states;
    const std::string printed = Printed([&] { EXPECT_FALSE(converter.solveFilter(outputs, states, -120)); });
    EXPECT_EQ(printed, "ERROR: Actual state 0 depends on state 1\n");
}

TEST(SimdIirFilterConverterTest, TheThresholdDecidesWhatCountsAsADependence) {
    // State 0 depends on state 1 by 1e-7: within -120 dB (1e-6), beyond -160 dB (1e-8).
    auto make = [] {
        // A fresh prototype for each threshold, so the two solves share nothing.
        return ScriptedPrototype(
            [](SimdIirFilterConverter& converter) {
                converter.initialize(2, 2);
                converter.setActualStateDependenceLimit(0, 1);
            },
            [](NumericVectorT<double> x, Rows& s) {
                s[0] = x + 1e-7 * s[1];
                return x;
            });
    };
    Rows outputs;
    Rows states;
    ScriptedPrototype loose = make();
    SimdIirFilterConverter looseConverter(1, &loose);
    EXPECT_TRUE(looseConverter.solveFilter(outputs, states, -120));
    ScriptedPrototype strict = make();
    SimdIirFilterConverter strictConverter(1, &strict);
    // The capture is used only to keep the expected error message out of the test log.
    Printed([&] { EXPECT_FALSE(strictConverter.solveFilter(outputs, states, -160)); });
}

// The cascade's block form, applied in double precision, block after block.
struct BlockFormRun {
    Rows outputs;
    Rows states;
    // Carried from one call of Filter to the next; it starts at zero like the reference.
    std::vector<double> state = std::vector<double>(12, 0.0);

    std::vector<double> Filter(const std::vector<double>& inputs) {
        const size_t block = outputs.size();
        std::vector<double> result;
        // Only whole blocks are filtered and a remainder is dropped: with a block of 8, 20 inputs
        // give 16 results.
        for (size_t first = 0; first + block <= inputs.size(); first += block) {
            auto combine = [&](const NumericVectorT<double>& row) {
                double sum = 0.0;
                for (size_t j = 0; j < block; ++j) {
                    sum += row[j] * inputs[first + j];
                }
                // The state weights follow the input weights in a row, so old state k sits at
                // index block + k.
                for (size_t k = 0; k < 12; ++k) {
                    sum += row[block + k] * state[k];
                }
                return sum;
            };
            for (const auto& row : outputs) {
                result.push_back(combine(row));
            }
            // The new states are collected apart because every row, including the last, must still
            // see the old ones.
            std::vector<double> next;
            for (const auto& row : states) {
                next.push_back(combine(row));
            }
            state = next;
        }
        return result;
    }
};

class CascadeBlockFormTest : public testing::TestWithParam<size_t> {};

// The solve sets no dependence limits, so this compares the full rows, before any group of columns
// is cut short.
TEST_P(CascadeBlockFormTest, TheBlockFormFiltersAsTheCascadeDoesSampleBySample) {
    const size_t block = GetParam();
    for (const CascadeCoefficients& set : {TestSupport::CalibrationFilterSets::FrontEndCorrection(),
                                           TestSupport::CalibrationFilterSets::ButterworthLowPass()}) {
        SimdPrototype_Static2By3IirFilter prototype(5, set.rows[0]);
        SimdIirFilterConverter converter(block, &prototype);
        BlockFormRun run;
        ASSERT_TRUE(converter.solveFilter(run.outputs, run.states, -120));
        ASSERT_EQ(run.outputs.size(), block);
        ASSERT_EQ(run.states.size(), 12u);

        // The fixed seed makes a failure repeatable.
        std::mt19937 random(3);
        std::uniform_real_distribution<double> sample(-30000.0, 30000.0);
        std::vector<double> inputs(40 * block);
        for (double& input : inputs) {
            input = sample(random);
        }
        TestSupport::IirCascadeReference reference(set);
        const std::vector<double> filtered = run.Filter(inputs);
        // The reference keeps its own state, so it has to be stepped exactly once per sample and
        // in order.
        for (size_t n = 0; n < inputs.size(); ++n) {
            ASSERT_NEAR(filtered[n], reference.Step(inputs[n]), 1e-6) << "sample " << n;
        }
    }
}

TEST_P(CascadeBlockFormTest, OutputsNeverDependOnLaterInputsAndTheInputStatesAreTheLastInputs) {
    const size_t block = GetParam();
    const CascadeCoefficients set = TestSupport::CalibrationFilterSets::FrontEndCorrection();
    SimdPrototype_Static2By3IirFilter prototype(5, set.rows[0]);
    SimdIirFilterConverter converter(block, &prototype);
    // Twenty internal states share twelve actual ones, which is why a row has block + 12 weights,
    // for example 20 for a block of 8.
    EXPECT_EQ(converter.internalStateCount, 20u);
    EXPECT_EQ(converter.actualStateCount, 12u);
    Rows outputs;
    Rows states;
    ASSERT_TRUE(converter.solveFilter(outputs, states, -120));
    for (size_t i = 0; i < block; ++i) {
        // A later input cannot reach an earlier output, so these weights must be exactly zero, not
        // merely small.
        for (size_t j = i + 1; j < block; ++j) {
            EXPECT_EQ(outputs[i][j], 0.0) << "output " << i << " input " << j;
        }
    }
    // For a block of 8, state 0 has its single 1 at input 7 and state 1 at input 6.
    NumericVectorT<double> last(block + 12);
    last[block - 1] = 1.0;
    EXPECT_EQ(states[0], last);
    NumericVectorT<double> beforeLast(block + 12);
    beforeLast[block - 2] = 1.0;
    EXPECT_EQ(states[1], beforeLast);
    // The first section's states depend on the input states and its own only.
    for (size_t k = 0; k < 4; ++k) {
        // The SIMD variants rely on this: their column group for states 0 to 3 has no columns for
        // states 4 to 11.
        for (size_t m = 4; m < 12; ++m) {
            EXPECT_EQ(states[k][block + m], 0.0) << k << " on " << m;
        }
    }
}

// The block lengths of the 128-bit and the 256-bit variants.
INSTANTIATE_TEST_SUITE_P(BlockSizes, CascadeBlockFormTest, testing::Values(size_t{4}, size_t{8}));

TEST(SimdIirFilterConverterTest, DegenerateCoefficientsStillPassBothChecks) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double value;
    };
    // NaN coefficients are expected to pass as well, so a successful solve does not tell a caller
    // that the coefficients are finite.
    for (const Case& c : {Case{"zero", 0.0}, Case{"NaN", nan}}) {
        std::vector<double> coefficients(25, c.value);
        SimdPrototype_Static2By3IirFilter prototype(5, coefficients.data());
        SimdIirFilterConverter converter(8, &prototype);
        // Gives the dependence check a limit to test; without one it would have nothing to
        // compare.
        converter.setActualStateDependenceLimit(0, 4);
        Rows outputs;
        Rows states;
        EXPECT_TRUE(converter.solveFilter(outputs, states, -120)) << c.name;
        if (c.value == 0.0) {
            const NumericVectorT<double> zero(20);
            for (const auto& output : outputs) {
                EXPECT_EQ(output, zero);
            }
            // Starts at 2 because states 0 and 1 are the last two inputs and keep their weight of
            // 1 even when every coefficient is zero.
            for (size_t k = 2; k < 12; ++k) {
                EXPECT_EQ(states[k], zero) << "state " << k;
            }
        }
    }
}

TEST(NumericVectorTTest, CombinesElementWiseAndRefusesUnequalLengths) {
    NumericVectorT<double> a(3, 1.0);
    NumericVectorT<double> b(3, 2.0);
    EXPECT_EQ(a + b, NumericVectorT<double>(3, 3.0));
    EXPECT_EQ(a - b, NumericVectorT<double>(3, -1.0));
    EXPECT_EQ(4.0 * b, NumericVectorT<double>(3, 8.0));
    EXPECT_EQ(NumericVectorT<double>().size(), 0u);
    // Lengths 3 and 2 must throw rather than be cut to the shorter one.
    EXPECT_THROW(a + NumericVectorT<double>(2), std::length_error);
}

} // namespace
