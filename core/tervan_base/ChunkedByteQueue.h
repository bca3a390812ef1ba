#pragma once

#include "tervan_base/ByteBlock.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace Tervan {

// Turns a stream of byte buffers of any sizes into blocks of whole chunks of a fixed size. Buffers are shared, never
// copied, wherever a block lies inside one buffer; only a chunk that straddles buffers is copied. Chunk boundaries
// stay at multiples of the chunk size counted from the first byte pushed since construction or the last Clear().
// No lock: one owner uses it from one thread at a time; popped blocks may go to any thread.
class ChunkedByteQueue {
public:
    // Empty, chunk size 0: give it a chunk size by move assignment before popping.
    ChunkedByteQueue() = default;
    explicit ChunkedByteQueue(int chunkSize);
    ~ChunkedByteQueue() = default;

    // The target takes the chunk size and the buffers; the source is left empty with its chunk size.
    ChunkedByteQueue(ChunkedByteQueue&& other) noexcept;
    ChunkedByteQueue& operator=(ChunkedByteQueue&& other) noexcept;

    // Appends the buffer, shared and never changed.
    void Push(std::shared_ptr<const std::vector<uint8_t>> buffer);

    // Whether the unread bytes of all buffers together make at least one chunk; false for an empty queue.
    bool HasEnoughData() const;

    // Every whole chunk the first buffer still holds, as a view into it, or, when the first buffer holds less than a
    // chunk, one chunk copied from the end of it and the start of the next buffers. Throws std::runtime_error
    // "Pop() called with not enough data remaining." with less than one chunk queued, and
    // "Pop() called with no chunk size set." with a chunk size of 0 or less; the queue is then left as it was.
    ByteBlock Pop();

    // Drops every buffer; the chunk size stays.
    void Clear();

private:
    struct Entry {
        std::shared_ptr<const std::vector<uint8_t>> mBuffer;
        uint64_t mOffset = 0; // bytes of the buffer already taken

        uint64_t Unread() const { return mBuffer->size() - mOffset; }
    };

    // Takes `count` bytes from the front entry, dropping it once it is fully read.
    void Advance(uint64_t count);

    int64_t mChunkSize = 0;
    std::deque<Entry> mBuffers;
    uint64_t mUnreadBytes = 0; // sum of Unread() over mBuffers
};

} // namespace Tervan
