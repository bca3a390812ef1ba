/*
 * Overlays one channel's level on alternate low and high nibbles of a buffer, leaving the other
 * channels' bits alone. It first moves the cursor up to the start, then flips the level as samples
 * reach further transitions, and stores the cursor for the next buffer.
 */
#include "vantix_interface/simulation/NibbleChannelOverlay.h"

#include "vantix_interface/common/RecoverableException.h"

void ModifyFakeData(U32 step,
                    U8* buffer,
                    U32 count,
                    U64 start,
                    U32 multiplier,
                    U32 channel,
                    BitState initial,
                    const SimulatedTransitionList& transitions,
                    U64& cursor) {
    const U64 size = transitions.size();
    const auto sampleOf = [&](U64 index) -> U64 { return transitions[index] * multiplier; };

    U64 index = cursor;
    if (index < size && sampleOf(index) < start) {
        // Thrown before the buffer or cursor changes. Past this check the last transition lies
        // after `start`, so the loop below ends without testing the index against the size.
        if (start >= sampleOf(size - 1)) {
            throw RecoverableException("A protocol analyzer has failed at producing enough fake data.");
        }
        while (sampleOf(index) < start) {
            ++index;
        }
    }

    // Every transition passed flips the level once, so an odd index means the opposite of the
    // initial level: Low with index 3 is high.
    bool high = (initial == BitState::High) != ((index & 1) != 0);
    const U8 lowBit = static_cast<U8>(1u << channel);
    const U8 highBit = static_cast<U8>(1u << (channel + 4));
    U8* byte = buffer;
    for (U32 i = 0; i < count; ++i) {
        const U64 sample = start + i;
        while (index < size && sampleOf(index) <= sample) {
            high = !high;
            ++index;
        }
        const U8 bit = (i & 1) == 0 ? lowBit : highBit;
        *byte = high ? static_cast<U8>(*byte | bit) : static_cast<U8>(*byte & ~bit);
        // The nibble follows the position in the buffer, not the sample number, so an odd `start`
        // still begins in the low bits.
        if ((i & 1) != 0) {
            byte += step;
        }
    }
    cursor = index;
}
