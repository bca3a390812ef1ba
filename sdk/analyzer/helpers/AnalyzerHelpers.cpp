/*
 * Turns numbers and sample positions into text, does small bit and channel calculations, and
 * writes files through an opaque handle. The text functions first build a whole string and then
 * hand it to CopyOut, the one place that cuts it to the caller's buffer. File output runs in the
 * order StartFile, AppendToFile, EndFile; a failed open still yields a handle, so callers follow
 * the same path either way and must still end it. Apart from that handle, nothing is carried from
 * one call to the next.
 */
#include "analyzer/helpers/AnalyzerHelpers.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analyzer/detail/DiagnosticLines.h"
#include "analyzer/detail/OpenFile.h"
#include "tervan_base/diagnostics/DiagnosticText.h"

namespace AnalyzerDetail {

// A file opened by StartFile; a file that could not be opened keeps a null stream and drops its writes.
struct FileHandle {
    std::FILE* mFile = nullptr;
};

} // namespace AnalyzerDetail

namespace {

// The width of a U64. Larger bit counts are cut to it, since shifting a U64 by 64 or more is
// undefined.
constexpr U32 kMaxBits = 64;

// "0b", then the bits from the most significant down in groups of four aligned to the least significant end, two
// spaces before each group.
std::string BinaryText(U64 number, U32 bitCount) {
    U32 width = std::min(bitCount, kMaxBits);
    if (width == 0) {
        // Rounded up to whole groups of four and at least one group: 0 and 5 take 4 digits, 0x1F
        // needs 5 bits and takes 8.
        const U32 needed = static_cast<U32>(std::bit_width(number));
        width = std::max<U32>(4, (needed + 3) / 4 * 4);
    }
    std::string text = "0b";
    // Only the first group may be short, which keeps the later ones aligned to bit 0: 0x2D in 6
    // bits gives "0b  10  1101".
    U32 groupLeft = width % 4 == 0 ? 4 : width % 4;
    text += "  ";
    for (U32 bit = width; bit-- > 0;) {
        if (groupLeft == 0) {
            text += "  ";
            groupLeft = 4;
        }
        // Bits at or above the width are left out, unlike in HexadecimalText, which keeps every
        // digit of the number.
        text += ((number >> bit) & 1) != 0 ? '1' : '0';
        --groupLeft;
    }
    return text;
}

std::string DecimalText(U64 number) {
    return std::to_string(number);
}

// "0x" and uppercase digits, padded with zeros to a digit per four bits of `bitCount`.
std::string HexadecimalText(U64 number, U32 bitCount) {
    // A 64-bit number has at most 16 hexadecimal digits; the last place is for the NUL.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(number));
    // A started group of four bits counts as a digit: 9 bits want 3, so 0x1F becomes "0x01F". A
    // count of 0 wants none and adds no padding.
    const size_t wanted = (std::min(bitCount, kMaxBits) + 3) / 4;
    std::string text = "0x";
    const size_t length = std::strlen(digits);
    if (length < wanted) {
        text.append(wanted - length, '0');
    }
    return text + digits;
}

// Printable characters as themselves (the comma and the space spelled out), tab, line feed and carriage return
// escaped, and any other number in decimal between apostrophes.
std::string AsciiText(U64 number) {
    switch (number) {
        case ',':
            return "COMMA";
        case ' ':
            return "' '";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        default:
            break;
    }
    // The comma and the space lie in this range too, so the switch has to take them first.
    if (number >= 0x20 && number <= 0x7E) {
        return std::string(1, static_cast<char>(number));
    }
    std::string text(1, '\'');
    text += std::to_string(number);
    text += '\'';
    return text;
}

// Copies as much of the text as fits with its terminating NUL.
void CopyOut(const std::string& text, char* buffer, U32 bufferSize) {
    if (buffer == nullptr || bufferSize == 0) {
        return;
    }
    // The size is at least 1 here, so the subtraction cannot wrap.
    const size_t length = std::min<size_t>(text.size(), bufferSize - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

} // namespace

void AnalyzerHelpers::GetNumberString(
    U64 number, DisplayBase displayBase, U32 bitCount, char* resultString, U32 resultStringMaxLength) {
    // Stays empty for a display base outside the listed ones; the buffer then receives an empty
    // text.
    std::string text;
    switch (displayBase) {
        case DisplayBase::Binary:
            text = BinaryText(number, bitCount);
            break;
        case DisplayBase::Decimal:
            text = DecimalText(number);
            break;
        case DisplayBase::Hexadecimal:
            text = HexadecimalText(number, bitCount);
            break;
        case DisplayBase::Ascii:
            text = AsciiText(number);
            break;
        case DisplayBase::AsciiHex:
            // For 65 in 8 bits this gives "A (0x41)".
            text = AsciiText(number) + " (" + HexadecimalText(number, bitCount) + ")";
            break;
    }
    CopyOut(text, resultString, resultStringMaxLength);
}

void AnalyzerHelpers::GetTimeString(
    U64 sample, U64 triggerSample, U32 sampleRateHz, char* resultString, U32 resultStringMaxLength) {
    // The unsigned difference wraps for a sample before the trigger, and the signed cast turns it
    // into a negative count: sample 90, trigger 100 at 10 Hz gives -1 second.
    const double seconds = static_cast<double>(static_cast<S64>(sample - triggerSample)) / sampleRateHz;
    char text[64];
    std::snprintf(text, sizeof text, "%.15f", seconds);
    CopyOut(text, resultString, resultStringMaxLength);
}

S64 AnalyzerHelpers::ConvertToSignedNumber(U64 number, U32 bitCount) {
    // These counts must leave before the shifts below, which would be by -1 or by 64.
    if (bitCount == 0 || bitCount >= kMaxBits) {
        return static_cast<S64>(number);
    }
    const U64 signBit = U64{1} << (bitCount - 1);
    if (number < signBit) {
        return static_cast<S64>(number);
    }
    // A set sign bit takes 2^bitCount off the number: 13 in 4 bits has sign bit 8 and becomes 13 -
    // 16 = -3. The subtraction wraps in U64 and the cast restores the sign.
    return static_cast<S64>(number - (U64{1} << bitCount));
}

U32 AnalyzerHelpers::Diff32(U32 a, U32 b) {
    return a > b ? a - b : b - a;
}

U32 AnalyzerHelpers::GetOnesCount(U64 value) {
    return static_cast<U32>(std::popcount(value));
}

bool AnalyzerHelpers::IsEven(U64 value) {
    return (value & 1) == 0;
}

bool AnalyzerHelpers::IsOdd(U64 value) {
    return (value & 1) != 0;
}

bool AnalyzerHelpers::DoChannelsOverlap(const Channel* channels, U32 channelCount) {
    if (channels == nullptr) {
        return false;
    }
    const Channel unset = Channel::Unset();
    for (U32 i = 0; i < channelCount; ++i) {
        if (channels[i] == unset) {
            continue;
        }
        // Compares each pair once. An unset channel at j needs no check, as it cannot equal the
        // set one at i.
        for (U32 j = i + 1; j < channelCount; ++j) {
            if (channels[i] == channels[j]) {
                return true;
            }
        }
    }
    return false;
}

U64 AnalyzerHelpers::AdjustSimulationTargetSample(U64 targetSample, U32 sampleRate, U32 simulationSampleRate) {
    if (simulationSampleRate == 0 || sampleRate == 0) {
        return 0;
    }
    // At 100 Hz against 25 Hz this is 4, so target 1000 becomes 250. It is 0 when the simulation
    // rate is the higher one, which must not reach the division at the end.
    const U32 samplesPerSimulationSample = sampleRate / simulationSampleRate;
    if (samplesPerSimulationSample == 0) {
        // Scaled exactly, without overflowing the product: whole multiples of the rate, then the remainder.
        return targetSample / sampleRate * simulationSampleRate +
               targetSample % sampleRate * simulationSampleRate / sampleRate;
    }
    return targetSample / samplesPerSimulationSample;
}

void AnalyzerHelpers::Assert(const char*) {
    std::abort();
}

void* AnalyzerHelpers::StartFile(const char* fileName, bool isBinary) {
    auto* handle = new AnalyzerDetail::FileHandle;
    const std::string name = fileName != nullptr ? fileName : "";
    handle->mFile = AnalyzerDetail::OpenFileForWriting(name.c_str(), isBinary);
    if (handle->mFile == nullptr) {
        // Saved first, because building the message may change errno.
        const int error = errno;
        ANALYZER_DIAGNOSTIC_LINE("Unable to open file for writing, its writes are dropped: " +
                                 Tervan::DiagnosticText::FromClient(name) + ": " + std::strerror(error));
    }
    return handle;
}

void AnalyzerHelpers::AppendToFile(const U8* data, U32 dataLength, void* file) {
    auto* handle = static_cast<AnalyzerDetail::FileHandle*>(file);
    // A null stream marks a failed open, already reported by StartFile.
    if (handle == nullptr || handle->mFile == nullptr || dataLength == 0) {
        return;
    }
    std::fwrite(data, 1, dataLength, handle->mFile);
}

void AnalyzerHelpers::EndFile(void* file) {
    auto* handle = static_cast<AnalyzerDetail::FileHandle*>(file);
    if (handle == nullptr) {
        return;
    }
    if (handle->mFile != nullptr) {
        std::fclose(handle->mFile);
    }
    // Freed even when the open failed, since StartFile allocates the handle in both cases.
    delete handle;
}

void AnalyzerHelpers::SaveFile(const char* fileName, const U8* data, U32 dataLength, bool isBinary) {
    void* file = StartFile(fileName, isBinary);
    AppendToFile(data, dataLength, file);
    EndFile(file);
}
