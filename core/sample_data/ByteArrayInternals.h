#pragma once

#include <cstdint>
#include <functional>

namespace Tervan::Graph {
class DeserializationStream;
} // namespace Tervan::Graph

namespace Tervan::Digital::Detail {

// One immutable byte buffer shared by ByteArray handles. When the last handle goes, the release function (if any) is
// called once with the buffer and then destroyed with this record; buffers this library makes are owned by the
// release function object itself, so destroying it frees them.
struct ByteArrayInternals {
    using ReleaseFunction = std::function<void(const uint8_t* data, uint64_t size)>;

    ByteArrayInternals() = default;
    ByteArrayInternals(const uint8_t* data, uint64_t size, ReleaseFunction release);
    ~ByteArrayInternals();
    // The release function may own the bytes the pointer refers to; a copy would leave two owners.
    ByteArrayInternals(const ByteArrayInternals&) = delete;
    ByteArrayInternals& operator=(const ByteArrayInternals&) = delete;

    // Releases the current buffer now (a later destruction releases nothing) and leaves the record empty.
    void Release() noexcept;

    const uint8_t* mData = nullptr;
    uint64_t mSize = 0;
    ReleaseFunction mRelease;
};

// Reads a byte count and that many bytes (the byte count is checked against what the stream can still deliver before
// anything is allocated) into a new buffer owned by the record's release function. The record's previous buffer is
// released first. A failure leaves the record empty.
Graph::DeserializationStream& operator>>(Graph::DeserializationStream& stream, ByteArrayInternals& internals);

} // namespace Tervan::Digital::Detail
