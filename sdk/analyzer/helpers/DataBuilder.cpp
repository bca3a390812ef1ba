/*
 * Builds a number in the caller's variable by setting the bit under a moving mask for each high
 * bit added. Reset must come first to supply the variable and the starting mask.
 */
#include "analyzer/helpers/DataBuilder.h"

#include "analyzer/detail/BitMask.h"
#include "analyzer/detail/SharedBlock.h"

namespace AnalyzerDetail {

struct DataBuilderInternals : SharedBlock {
    U64* mData = nullptr;
    AnalyzerEnums::ShiftOrder mShiftOrder = AnalyzerEnums::ShiftOrder::MsbFirst;
    U64 mMask = 0;
};

} // namespace AnalyzerDetail

DataBuilder::DataBuilder() : mInternals(new AnalyzerDetail::DataBuilderInternals) {}

DataBuilder::DataBuilder(const DataBuilder& other) : mInternals(AnalyzerDetail::Share(other.mInternals)) {}

DataBuilder& DataBuilder::operator=(const DataBuilder& other) {
    AnalyzerDetail::Reassign(mInternals, other.mInternals);
    return *this;
}

DataBuilder::~DataBuilder() {
    AnalyzerDetail::Release(mInternals);
}

void DataBuilder::Reset(U64* data, AnalyzerEnums::ShiftOrder shiftOrder, U32 bitCount) {
    // Keeps the caller's pointer and writes through it at once, so it must not be null.
    mInternals->mData = data;
    *data = 0;
    mInternals->mShiftOrder = shiftOrder;
    mInternals->mMask = AnalyzerDetail::FirstBitMask(shiftOrder, bitCount);
}

void DataBuilder::AddBit(BitState bit) {
    if (bit == BitState::High && mInternals->mData != nullptr) {
        *mInternals->mData |= mInternals->mMask;
    }
    // Low bits move the mask too: High, Low, High in 3 bits, top bit first, sets 4 and 1, giving
    // 5.
    mInternals->mMask = AnalyzerDetail::NextBitMask(mInternals->mShiftOrder, mInternals->mMask);
}
