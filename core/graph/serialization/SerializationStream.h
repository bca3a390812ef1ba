#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>
#include <vector>

namespace Tervan::Graph {

// Collects what a writer produces in a buffer of 1 MiB and hands it on, one chunk at a time, to a function. A
// fixed-size value never straddles two chunks; a byte sequence may. Used by one thread at a time.
class SerializationStream {
public:
    // The largest chunk the typed writes produce.
    static constexpr size_t kChunkBytes = 1048576;

    // Receives each flushed chunk, moved in.
    using WriteChunkFunction = std::function<void(const SerializationStream&, std::vector<int8_t>)>;
    // Called once, when the stream closes.
    using CloseFunction = std::function<void(const SerializationStream&)>;
    // Writes one chunk made of two spans, in order; lets a long byte sequence skip the copy through the buffer.
    using WriteChunkPartsFunction =
        std::function<void(const SerializationStream&, std::span<const int8_t>, std::span<const int8_t>)>;

    SerializationStream(WriteChunkFunction writeChunk, CloseFunction close);
    // Closes the stream; an error from the functions is logged, not thrown.
    ~SerializationStream();
    SerializationStream(const SerializationStream&) = delete;
    SerializationStream& operator=(const SerializationStream&) = delete;
    // Closes this stream first (its errors propagate), then takes over the functions and the buffer of `other`,
    // which is left empty.
    SerializationStream& operator=(SerializationStream&& other);

    // Hands the buffered bytes, if any, to the write function (dropped when there is none) and starts a new buffer.
    void Flush();
    // Flushes, then calls the close function once; a later Close does nothing.
    void Close();

    // Appends a fixed-size value in little-endian byte order, flushing first when it does not fit the buffer.
    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void Write(T value) {
        static_assert(std::endian::native == std::endian::little, "the stored form is little-endian");
        if (FreeBytes() < sizeof value) {
            Flush();
        }
        Append(&value, sizeof value);
    }

    // Appends the values one after another, each as Write appends it: the same bytes and the same chunks as a Write
    // per value, only without the per-value overhead. Full chunks are written straight from `values` when the
    // function for two-part chunks is set.
    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void WriteArray(std::span<const T> values) {
        static_assert(std::endian::native == std::endian::little, "the stored form is little-endian");
        WriteValues(values.data(), values.size(), sizeof(T));
    }

    // Writes the byte count as an unsigned 64-bit value, then the bytes, filling each buffer before flushing it.
    void WriteByteSequence(const void* bytes, uint64_t count);
    void WriteByteSequence(std::span<const uint8_t> bytes) { WriteByteSequence(bytes.data(), bytes.size()); }
    void WriteByteSequence(std::span<const int8_t> bytes) { WriteByteSequence(bytes.data(), bytes.size()); }

protected:
    WriteChunkFunction mWriteChunk;
    CloseFunction mClose;
    // Optional; used only together with mWriteChunk.
    WriteChunkPartsFunction mWriteChunkParts;

private:
    // Passes a non-empty buffer to the write function, or drops it when there is none; the buffer is empty after.
    // With the two-part function the buffer keeps its storage, so a long stream does not fault in a fresh buffer
    // for every chunk.
    void HandOn();
    // `count` values of `width` bytes each, never splitting one across chunks.
    void WriteValues(const void* values, size_t count, size_t width);
    size_t FreeBytes() const { return mBuffer.capacity() - mBuffer.size(); }
    void Append(const void* bytes, size_t count) {
        const auto* first = static_cast<const int8_t*>(bytes);
        mBuffer.insert(mBuffer.end(), first, first + count);
    }

    // Bytes written since the last flush; capacity kChunkBytes after each flush.
    std::vector<int8_t> mBuffer;
};

} // namespace Tervan::Graph
