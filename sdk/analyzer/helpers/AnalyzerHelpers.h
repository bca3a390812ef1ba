#pragma once

#include "analyzer/AnalyzerExport.h"
#include "analyzer/AnalyzerTypes.h"
#include "analyzer/channels/Channel.h"
#include "analyzer/results/DisplayBase.h"

// Static helpers for plug-ins: number and time text, bit arithmetic, channel checks, file writing and simulation
// sample conversion. They keep no state.
class ANALYZER_EXPORT AnalyzerHelpers {
public:
    // The number's text in the display base, from `bitCount` bits (0: as many as the number needs), cut to fit the
    // buffer and always NUL-terminated (nothing is written to a buffer of size 0).
    static void GetNumberString(
        U64 number, DisplayBase displayBase, U32 bitCount, char* resultString, U32 resultStringMaxLength);
    // Seconds from the trigger sample to the sample at the rate, with 15 decimals; cut to fit as GetNumberString.
    static void GetTimeString(
        U64 sample, U64 triggerSample, U32 sampleRateHz, char* resultString, U32 resultStringMaxLength);

    // The number read as a two's-complement value of `bitCount` bits (1 to 64; other counts keep the bit pattern).
    static S64 ConvertToSignedNumber(U64 number, U32 bitCount);
    static U32 Diff32(U32 a, U32 b);
    static U32 GetOnesCount(U64 value);
    static bool IsEven(U64 value);
    static bool IsOdd(U64 value);

    // Whether two positions hold equal channels; positions holding the unset channel never count.
    static bool DoChannelsOverlap(const Channel* channels, U32 channelCount);

    // The target sample counted at the simulation rate instead of the sample rate. Meant for a sample rate that is a
    // whole multiple of the simulation rate; a lower sample rate is scaled exactly, and a simulation rate of 0 gives 0.
    static U64 AdjustSimulationTargetSample(U64 targetSample, U32 sampleRate, U32 simulationSampleRate);

    // Ends the process abnormally.
    [[noreturn]] static void Assert(const char* message);

    // Opens (truncating) a file named in UTF-8 for writing; binary or text mode. A file that cannot be opened is
    // reported with a diagnostic line, and writes through its handle are then dropped.
    static void* StartFile(const char* fileName, bool isBinary);
    static void AppendToFile(const U8* data, U32 dataLength, void* file);
    // Closes the file and frees the handle, which must not be used again.
    static void EndFile(void* file);
    static void SaveFile(const char* fileName, const U8* data, U32 dataLength, bool isBinary);
};
