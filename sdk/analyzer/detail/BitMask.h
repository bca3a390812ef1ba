#pragma once

#include <algorithm>

#include "analyzer/AnalyzerTypes.h"
#include "analyzer/helpers/AnalyzerEnums.h"

namespace AnalyzerDetail {

// The mask of the first bit of a `bitCount`-bit value in the order: bit 0 first, else the top bit (none for 0 bits;
// counts above 64 start at bit 63).
inline U64 FirstBitMask(AnalyzerEnums::ShiftOrder shiftOrder, U32 bitCount) {
    if (shiftOrder == AnalyzerEnums::ShiftOrder::LsbFirst) {
        return 1;
    }
    return bitCount == 0 ? 0 : U64{1} << (std::min<U32>(bitCount, 64) - 1);
}

// The mask of the bit after `mask` in the order.
inline U64 NextBitMask(AnalyzerEnums::ShiftOrder shiftOrder, U64 mask) {
    return shiftOrder == AnalyzerEnums::ShiftOrder::LsbFirst ? mask << 1 : mask >> 1;
}

} // namespace AnalyzerDetail
