#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace Tervan::Digital {

// Appends the header of one run of `n` samples to an encoding; a run of 0 samples appends nothing. Consecutive runs
// alternate level, so a caller describes a channel as one run per stretch of equal level.
void AppendRunLength(std::vector<uint8_t>& bytes, uint64_t n);

namespace Detail {

// Element headers: bit 7 set marks a packed element of seven samples; otherwise bit 6 set marks a long run whose
// value continues in further bytes, and bit 6 clear a short run of (bits 0-5) + 1 samples.
inline constexpr uint8_t kPackedFlag = 0x80;
inline constexpr uint8_t kLongRunFlag = 0x40;
inline constexpr uint8_t kHeaderValueMask = 0x3F;
inline constexpr uint8_t kContinuationFlag = 0x80;
inline constexpr uint8_t kContinuationValueMask = 0x7F;
inline constexpr uint64_t kPackedSamples = 7;
inline constexpr uint64_t kShortRunLimit = 64;
// 6 + 9 × 7 bits hold any 64-bit value; a header with more continuation bytes is damaged.
inline constexpr uint32_t kMaxContinuationBytes = 9;
inline constexpr uint32_t kMaxRunHeaderBytes = 1 + kMaxContinuationBytes;

// Writes the header of a run of `n` ≥ 1 samples at `out`, which has room for kMaxRunHeaderBytes, and returns the
// number of bytes written. The shortest form is always chosen.
inline uint32_t WriteRunHeader(uint8_t* out, uint64_t n) {
    const uint64_t value = n - 1;
    if (value < kShortRunLimit) {
        out[0] = static_cast<uint8_t>(value);
        return 1;
    }
    // The smallest k with value < 2^(6 + 7k), that is ceil((bits - 6) / 7).
    const uint32_t continuation = static_cast<uint32_t>(std::bit_width(value)) / 7;
    out[0] = static_cast<uint8_t>(kLongRunFlag | ((value >> (7 * continuation)) & kHeaderValueMask));
    for (uint32_t j = continuation; j-- > 0;) {
        auto byte = static_cast<uint8_t>((value >> (7 * j)) & kContinuationValueMask);
        if (j > 0) {
            byte |= kContinuationFlag;
        }
        out[continuation - j] = byte;
    }
    return continuation + 1;
}

enum class LongRunDecoding {
    Decoded,
    // The bytes end before the header's last continuation byte.
    Truncated,
    // Too many continuation bytes, or a length that does not fit 64 bits.
    Damaged,
};

// Decodes the long-run header at `position` (which must be below `size` and hold a long-run header byte) into its
// sample count and byte count.
inline LongRunDecoding DecodeLongRun(
    const uint8_t* data, uint64_t size, uint64_t position, uint64_t& length, uint32_t& byteCount) {
    uint64_t value = data[position] & kHeaderValueMask;
    for (uint32_t i = 1;; ++i) {
        if (i > kMaxContinuationBytes) {
            return LongRunDecoding::Damaged;
        }
        if (size - position <= i) {
            return LongRunDecoding::Truncated;
        }
        const uint8_t c = data[position + i];
        if (value > (std::numeric_limits<uint64_t>::max() >> 7)) {
            return LongRunDecoding::Damaged;
        }
        value = (value << 7) | (c & kContinuationValueMask);
        if ((c & kContinuationFlag) == 0) {
            // value + 1 samples: the largest value would make a run of no samples.
            if (value == std::numeric_limits<uint64_t>::max()) {
                return LongRunDecoding::Damaged;
            }
            length = value + 1;
            byteCount = i + 1;
            return LongRunDecoding::Decoded;
        }
    }
}

} // namespace Detail

} // namespace Tervan::Digital
