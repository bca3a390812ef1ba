#pragma once

#include "analyzer/AnalyzerTypes.h"

// One decoded item: a range of samples, two data words, a kind and flags, all the plug-in's to fill.
class Frame {
public:
    bool HasFlag(U8 flag) const noexcept { return (mFlags & flag) != 0; }

    S64 mStartingSampleInclusive = 0;
    S64 mEndingSampleInclusive = 0;
    U64 mData1 = 0;
    U64 mData2 = 0;
    U8 mType = 0;
    U8 mFlags = 0;
};
