// Fuzz entry point for the digital sample encoding: arbitrary bytes become encoded sequences (Create), stored forms
// (the stream reader) or packed input bits (Encode). Whatever is accepted must then be walkable without an exception
// or a fault: lookups, forward and backward steps, edge searches and a stored-form round trip.
//
// Input: byte 0 chooses the way in (bits 0-1: Create, stored form, Encode; 3 counts as Create), the first level
// (bit 2) and where a stored form is split into two stream chunks (bits 3-7); the rest is the payload.

#include "graph/records/BitState.h"
#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/SerializationStream.h"
#include "sample_data/ByteArray.h"
#include "sample_data/SampleSequence.h"
#include "sample_data/SampleSequenceIterator.h"
#include "tervan_base/TervanException.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <vector>

namespace {

using Tervan::Digital::BitState;
using Tervan::Digital::ByteArray;
using Tervan::Digital::SampleSequence;
using Tervan::Digital::SampleSequencePtr;

// Aborts the process instead of throwing, so the catch blocks in Build and Exercise cannot swallow
// a failed check. It also stays active when NDEBUG turns assert off. The do-while wrapper makes
// the macro one statement, usable in an unbraced if or else.
#define FUZZ_CHECK(condition)                                                           \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                               \
        }                                                                               \
    } while (false)

// Bounds the work per input, whatever sample counts it claims.
constexpr int kMaxSearchSteps = 2000;
// Probe 0 is fixed to the last sample, which leaves fifteen positions for the input bytes to
// choose.
constexpr int kMaxProbes = 16;

// A queue of stream chunks that is used up by reading. The reader's callbacks capture this object
// by address, so it must outlive the reader and stay where it is; callers declare it before the
// reader for that reason.
class ChunkSource {
public:
    void Add(std::vector<int8_t> chunk) { mChunks.push_back(std::move(chunk)); }
    Tervan::Graph::DeserializationStream MakeReader() {
        return Tervan::Graph::DeserializationStream(
            [this](const Tervan::Graph::DeserializationStream&) {
                if (mChunks.empty()) {
                    // Build catches this type separately from TervanException and tolerates it
                    // only for the stored form, where an input may simply be too short.
                    throw std::runtime_error("DeserializationFile::OnFileError: ");
                }
                auto chunk = std::move(mChunks.front());
                mChunks.pop_front();
                return chunk;
            },
            nullptr,
            [this](const Tervan::Graph::DeserializationStream&) {
                // Counts only chunks still queued. With chunks of 3 and 10 bytes the answer is 13
                // before the first fetch and 10 after it, since a chunk leaves the queue when it
                // is handed out.
                uint64_t remaining = 0;
                for (const auto& chunk : mChunks) {
                    remaining += chunk.size();
                }
                return remaining;
            });
    }

private:
    std::deque<std::vector<int8_t>> mChunks;
};

// Derives a sample number below count from up to eight input bytes starting at index, so the same
// input probes the same places on each run. An index past the end adds no bytes and leaves the
// multiplied seed alone. The count must not be zero because of the final modulo; Exercise returns
// before probing an empty sequence.
uint64_t Probe(const uint8_t* data, size_t size, int index, uint64_t count) {
    uint64_t value = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(index + 1);
    for (size_t i = static_cast<size_t>(index); i < size && i < static_cast<size_t>(index) + 8; ++i) {
        // Rotates by eight bits and folds the byte into the low end. The top byte comes back at
        // the bottom, so the seed is still present after eight rounds.
        value = (value << 8) ^ data[i] ^ (value >> 56);
    }
    return value % count;
}

// Follows edges from sample 0. Kind 0 looks for a change to High, 1 for a change to Low and 2 for
// either. When no edge is left the iterator must stand exactly at the sample count, which ends the
// loop. The sequence must hold at least one sample, or IteratorAt(0) throws.
void CheckForwardSearch(const SampleSequence& sequence, uint32_t kind) {
    auto it = sequence.IteratorAt(0);
    for (int step = 0; step < kMaxSearchSteps && !it.AtEnd(); ++step) {
        const uint64_t before = it.GetSampleNumber();
        const BitState level = it.GetState();
        it.FindNextEdge(kind);
        // Demands progress even if the current sample already has the wanted level. It also keeps
        // the position above 0, so the lookup one sample back cannot wrap.
        FUZZ_CHECK(it.GetSampleNumber() > before);
        FUZZ_CHECK(it.GetSampleNumber() <= sequence.GetSampleCount());
        if (!it.AtEnd()) {
            FUZZ_CHECK(it.GetState() == sequence.GetBitState(it.GetSampleNumber()));
            if (kind == 2) {
                FUZZ_CHECK(it.GetState() != level);
            } else {
                FUZZ_CHECK(it.GetState() ==
                           (kind == 0 ? Tervan::Digital::BitState_impl::High : Tervan::Digital::BitState_impl::Low));
                FUZZ_CHECK(sequence.GetBitState(it.GetSampleNumber() - 1) != it.GetState());
            }
        } else {
            FUZZ_CHECK(it.GetSampleNumber() == sequence.GetSampleCount());
        }
    }
}

// Follows edges back from one past the last sample. A hit is the last sample before a change, not
// the first one after it: in Low Low High High, a hit for kind 1 can only be sample 1, whose
// successor is High. Without a hit the iterator must rest on sample 0.
void CheckBackwardSearch(const SampleSequence& sequence, uint32_t kind) {
    // IteratorAt refuses the sample count itself, so the end position is reached by stepping off
    // the last sample.
    auto it = sequence.IteratorAt(sequence.GetSampleCount() - 1);
    ++it;
    FUZZ_CHECK(it.AtEnd());
    for (int step = 0; step < kMaxSearchSteps; ++step) {
        const uint64_t before = it.GetSampleNumber();
        const bool found = it.FindPreviousEdge(kind);
        FUZZ_CHECK(!it.AtEnd());
        FUZZ_CHECK(it.GetState() == sequence.GetBitState(it.GetSampleNumber()));
        if (!found) {
            FUZZ_CHECK(it.GetSampleNumber() == 0);
            break;
        }
        FUZZ_CHECK(it.GetSampleNumber() < before);
        if (kind != 2) {
            FUZZ_CHECK(it.GetState() ==
                       (kind == 0 ? Tervan::Digital::BitState_impl::High : Tervan::Digital::BitState_impl::Low));
            FUZZ_CHECK(sequence.GetBitState(it.GetSampleNumber() + 1) != it.GetState());
        }
        if (it.GetSampleNumber() == 0) {
            break;
        }
    }
}

void CheckRoundTrip(const SampleSequence& sequence) {
    ChunkSource source;
    {
        // The inner scope destroys the writer before a reader is made, so chunks it hands over on
        // destruction are queued too.
        Tervan::Graph::SerializationStream writer(
            [&](const Tervan::Graph::SerializationStream&, std::vector<int8_t> chunk) { source.Add(std::move(chunk)); },
            nullptr);
        writer << sequence;
    }
    auto reader = source.MakeReader();
    SampleSequencePtr copy;
    reader >> copy;
    FUZZ_CHECK(copy);
    FUZZ_CHECK(copy->GetSampleCount() == sequence.GetSampleCount());
    FUZZ_CHECK(copy->GetSeekIndex() == sequence.GetSeekIndex());
    FUZZ_CHECK(copy->GetBytes().Size() == sequence.GetBytes().Size());
    // The size test comes first so that memcmp is not called for an empty array, whose data
    // pointer may be null.
    FUZZ_CHECK(sequence.GetBytes().Size() == 0 ||
               std::memcmp(copy->GetBytes().Data(), sequence.GetBytes().Data(), sequence.GetBytes().Size()) == 0);
}

// Everything an accepted sequence must allow.
void Exercise(const SampleSequence& sequence, const uint8_t* data, size_t size) {
    const uint64_t count = sequence.GetSampleCount();
    // A stream round trip costs a 1 MiB stream buffer, so only one input in eight takes it.
    if (size % 8 == 0) {
        CheckRoundTrip(sequence);
    }
    // An empty sequence must refuse even sample 0, and with TervanException; another type would
    // escape. Returning here also keeps count - 1 and the modulo in Probe valid further down.
    if (count == 0) {
        try {
            sequence.IteratorAt(0);
            FUZZ_CHECK(false);
        } catch (const Tervan::TervanException&) {
        }
        return;
    }

    // The elements add up to the sample count.
    auto walk = sequence.IteratorAt(0);
    uint64_t elements = 0;
    while (!walk.AtEnd()) {
        FUZZ_CHECK(walk.GetElementLength() > 0);
        walk.NextElement();
        ++elements;
    }
    // An element takes at least one byte, so there cannot be more elements than bytes. There may
    // be fewer, since long run headers span several bytes.
    FUZZ_CHECK(elements <= sequence.GetBytes().Size());
    FUZZ_CHECK(walk.GetSampleNumber() == count);

    for (int probe = 0; probe < kMaxProbes; ++probe) {
        const uint64_t n = probe == 0 ? count - 1 : Probe(data, size, probe, count);
        auto it = sequence.IteratorAt(n);
        FUZZ_CHECK(it.GetSampleNumber() == n);
        FUZZ_CHECK(!it.AtEnd());
        FUZZ_CHECK(it.GetState() == sequence.GetBitState(n));
        auto next = it;
        ++next;
        FUZZ_CHECK(next.GetSampleNumber() == n + 1);
        FUZZ_CHECK(next.AtEnd() == (n + 1 == count));
        if (!next.AtEnd()) {
            FUZZ_CHECK(next.GetState() == sequence.GetBitState(n + 1));
        }
        auto back = it;
        // The decrement reports whether it moved. At sample 0 it must return false and stay there.
        FUZZ_CHECK((--back) == (n > 0));
        FUZZ_CHECK(back.GetSampleNumber() == (n > 0 ? n - 1 : 0));
        FUZZ_CHECK(back.GetState() == sequence.GetBitState(back.GetSampleNumber()));
        auto previous = it;
        previous.PreviousElement();
        FUZZ_CHECK(previous.GetSampleNumber() <= n);
    }
    for (uint32_t kind = 0; kind < 3; ++kind) {
        CheckForwardSearch(sequence, kind);
        CheckBackwardSearch(sequence, kind);
    }
}

// Accepted sequences only; refusals are the expected outcome for most inputs.
SampleSequencePtr Build(const uint8_t* data, size_t size) {
    if (size == 0) {
        return nullptr;
    }
    const int mode = (data[0] & 3) % 3;
    const auto level = static_cast<BitState>((data[0] >> 2) & 1U);
    const uint8_t* payload = data + 1;
    const size_t payloadSize = size - 1;
    try {
        if (mode == 0) {
            // The buffer passes to the ByteArray, whose callback pairs this new[] with delete[].
            // The additional byte is not part of the size given to the ByteArray.
            auto* bytes = new uint8_t[payloadSize + 1];
            if (payloadSize > 0) {
                std::memcpy(bytes, payload, payloadSize);
            }
            return SampleSequence::Create(ByteArray(bytes, payloadSize, [](const uint8_t* p, uint64_t) { delete[] p; }),
                                          level, 1, 1);
        }
        if (mode == 1) {
            ChunkSource source;
            // Two chunks when the payload allows, so reads cross a chunk boundary.
            const size_t split = payloadSize > 0 ? (data[0] >> 3) % (payloadSize + 1) : 0;
            source.Add(std::vector<int8_t>(payload, payload + split));
            source.Add(std::vector<int8_t>(payload + split, payload + payloadSize));
            auto reader = source.MakeReader();
            SampleSequencePtr sequence;
            reader >> sequence;
            return sequence;
        }
        auto sequence = SampleSequence::Encode(payload, payload + payloadSize, 1, 1);
        // Encode returns null for an empty payload. Otherwise sample i must be bit i % 8 of byte i
        // / 8, lowest bit first.
        if (sequence) {
            FUZZ_CHECK(sequence->GetSampleCount() == payloadSize * 8);
            auto it = sequence->IteratorAt(0);
            for (size_t i = 0; i < payloadSize * 8; ++i, ++it) {
                FUZZ_CHECK(static_cast<uint32_t>(it.GetState()) == ((payload[i / 8] >> (i % 8)) & 1U));
            }
            FUZZ_CHECK(it.AtEnd());
        }
        return sequence;
    } catch (const Tervan::TervanException&) {
        return nullptr;
    } catch (const std::runtime_error&) {
        // The stream ran out of bytes.
        FUZZ_CHECK(mode == 1);
        return nullptr;
    }
}

} // namespace

// Exercise runs outside the try block of Build, so an exception thrown by an accepted sequence
// leaves this function and counts as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto sequence = Build(data, size);
    if (sequence) {
        Exercise(*sequence, data, size);
    }
    return 0;
}
