#pragma once

#include "sample_data/DigitalData.h"
#include "sample_data/SampleSequenceIterator.h"

#include <cstdint>

namespace Tervan::Graph::Detail {

// The cursor of a digital reader position: the element cursor of the chunk's encoding, on the position's sample. It
// takes a counted reference to the encoding as the position enters the chunk.
struct DigitalChunkCursor : Digital::SampleSequence::Iterator {
    void Enter(const DigitalData& chunk, uint64_t index) {
        Digital::SampleSequence::Iterator::operator=(chunk.GetSampleSequence()->IteratorAt(index));
    }
    void Next() { ++*this; }
    void Previous() { --*this; }
};

} // namespace Tervan::Graph::Detail
