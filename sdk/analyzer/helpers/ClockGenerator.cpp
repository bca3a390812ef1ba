#include "analyzer/helpers/ClockGenerator.h"

#include "analyzer/detail/SharedBlock.h"

namespace AnalyzerDetail {

struct ClockGeneratorInternals : SharedBlock {
    double mSamplesPerHalfPeriod = 0.0;
    double mCarriedFraction = 0.0;
    double mSampleRateHz = 0.0;

    // The whole part of `samples` plus the carried fraction, keeping what is left over for the next step.
    U32 Advance(double samples) {
        const double value = samples + mCarriedFraction;
        // Kept to the low 32 bits of the whole part. A value outside 0..2^64 (or not a number) cannot be converted:
        // it gives no samples and carries nothing.
        if (!(value >= 0.0 && value < 18446744073709551616.0)) {
            mCarriedFraction = 0.0;
            return 0;
        }
        const U32 result = static_cast<U32>(static_cast<U64>(value));
        mCarriedFraction = value - result;
        return result;
    }
};

} // namespace AnalyzerDetail

ClockGenerator::ClockGenerator() : mInternals(new AnalyzerDetail::ClockGeneratorInternals) {}

ClockGenerator::ClockGenerator(const ClockGenerator& other) : mInternals(AnalyzerDetail::Share(other.mInternals)) {}

ClockGenerator& ClockGenerator::operator=(const ClockGenerator& other) {
    AnalyzerDetail::Reassign(mInternals, other.mInternals);
    return *this;
}

ClockGenerator::~ClockGenerator() {
    AnalyzerDetail::Release(mInternals);
}

void ClockGenerator::Init(double targetFrequency, U32 sampleRateHz) {
    mInternals->mSamplesPerHalfPeriod = sampleRateHz / targetFrequency;
    mInternals->mCarriedFraction = 0.0;
    mInternals->mSampleRateHz = sampleRateHz;
}

U32 ClockGenerator::AdvanceByHalfPeriod(double multiple) {
    return mInternals->Advance(multiple * mInternals->mSamplesPerHalfPeriod);
}

U32 ClockGenerator::AdvanceByTimeS(double timeS) {
    return mInternals->Advance(timeS * mInternals->mSampleRateHz);
}
