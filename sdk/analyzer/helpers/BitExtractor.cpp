/*
 * Hands out a value's bits through a one-bit mask that moves one place per call. The value, order
 * and mask sit in a counted block, so reading from one copy moves the others on too.
 */
#include "analyzer/helpers/BitExtractor.h"

#include "analyzer/detail/BitMask.h"
#include "analyzer/detail/SharedBlock.h"

namespace AnalyzerDetail {

struct BitExtractorInternals : SharedBlock {
    U64 mData = 0;
    AnalyzerEnums::ShiftOrder mShiftOrder = AnalyzerEnums::ShiftOrder::MsbFirst;
    U64 mMask = 0;
};

} // namespace AnalyzerDetail

BitExtractor::BitExtractor(U64 data, AnalyzerEnums::ShiftOrder shiftOrder, U32 bitCount)
    : mInternals(new AnalyzerDetail::BitExtractorInternals) {
    mInternals->mData = data;
    mInternals->mShiftOrder = shiftOrder;
    mInternals->mMask = AnalyzerDetail::FirstBitMask(shiftOrder, bitCount);
}

BitExtractor::BitExtractor(const BitExtractor& other) : mInternals(AnalyzerDetail::Share(other.mInternals)) {}

BitExtractor& BitExtractor::operator=(const BitExtractor& other) {
    AnalyzerDetail::Reassign(mInternals, other.mInternals);
    return *this;
}

BitExtractor::~BitExtractor() {
    AnalyzerDetail::Release(mInternals);
}

BitState BitExtractor::GetNextBit() {
    const BitState bit = (mInternals->mData & mInternals->mMask) != 0 ? BitState::High : BitState::Low;
    // For 0b1010 in 4 bits, top bit first, the mask runs 8, 4, 2, 1. Then it is 0 and further
    // calls return Low.
    mInternals->mMask = AnalyzerDetail::NextBitMask(mInternals->mShiftOrder, mInternals->mMask);
    return bit;
}
