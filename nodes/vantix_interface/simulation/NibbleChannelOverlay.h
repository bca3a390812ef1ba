#pragma once

#include "analyzer/channels/BitState.h"
#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/simulation/SimulatedTransitionList.h"

// Writes one simulated channel into a buffer of the 4-channel stream layout, where a digital byte carries two samples:
// the earlier in bits 0-3, the later in bits 4-7, bit k (and k + 4) for channel k. `count` samples from sample number
// `start` on are written, two per digital byte, the digital bytes `step` bytes apart (1 without the analog channel, 2
// with it, the analog bytes between them left alone).
//
// `transitions` holds sample numbers at a rate `multiplier` times slower than the stream's; sample T[i] x m of the
// stream is the first with the new level. `cursor` is the index of the first transition not yet used; it carries the
// channel from one buffer to the next. A transition met late (repeated or behind samples already written) takes effect
// at once, so the level always follows the count of transitions so far. A cursor left behind `start` with every
// transition behind it means that the generator did not keep up: RecoverableException "A protocol analyzer has failed
// at producing enough fake data.", and nothing is written.
//
// `channel` must be below 4 and `multiplier` at least 1; the caller checks both.
void ModifyFakeData(U32 step,
                    U8* buffer,
                    U32 count,
                    U64 start,
                    U32 multiplier,
                    U32 channel,
                    BitState initial,
                    const SimulatedTransitionList& transitions,
                    U64& cursor);
