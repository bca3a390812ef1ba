#pragma once

#include "sample_data/ByteArrayInternals.h"

#include <cstdint>
#include <memory>

namespace Tervan::Graph {
class SerializationStream;
} // namespace Tervan::Graph

namespace Tervan::Digital {

// A shared handle to an immutable byte buffer with a release function. Copies share the buffer; the bytes never
// change once the buffer is made.
class ByteArray {
public:
    // An empty handle: size 0 and no data.
    ByteArray() = default;
    // A new buffer over `size` bytes at `data`; `release` (which may be empty) is called once with the same two
    // values when the last handle goes, and should free the bytes unless the caller frees them otherwise.
    ByteArray(const uint8_t* data, uint64_t size, Detail::ByteArrayInternals::ReleaseFunction release);
    // Shares a buffer record made elsewhere (for example one read from a stream).
    explicit ByteArray(std::shared_ptr<Detail::ByteArrayInternals> internals);

    const uint8_t* Data() const { return mInternals ? mInternals->mData : nullptr; }
    uint64_t Size() const { return mInternals ? mInternals->mSize : 0; }
    // No bounds check: `index` must be below Size().
    uint8_t operator[](uint64_t index) const { return mInternals->mData[index]; }

private:
    std::shared_ptr<const Detail::ByteArrayInternals> mInternals;
};

// The byte count as an unsigned 64-bit value, then the bytes.
Graph::SerializationStream& operator<<(Graph::SerializationStream& stream, const ByteArray& bytes);

} // namespace Tervan::Digital
