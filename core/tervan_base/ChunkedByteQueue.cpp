#include "tervan_base/ChunkedByteQueue.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Tervan {

ChunkedByteQueue::ChunkedByteQueue(int chunkSize) : mChunkSize(chunkSize) {}

ChunkedByteQueue::ChunkedByteQueue(ChunkedByteQueue&& other) noexcept
    : mChunkSize(other.mChunkSize),
      mBuffers(std::move(other.mBuffers)),
      mUnreadBytes(std::exchange(other.mUnreadBytes, 0)) {
    other.mBuffers.clear();
}

ChunkedByteQueue& ChunkedByteQueue::operator=(ChunkedByteQueue&& other) noexcept {
    if (this != &other) {
        mChunkSize = other.mChunkSize;
        mBuffers = std::move(other.mBuffers);
        mUnreadBytes = std::exchange(other.mUnreadBytes, 0);
        // A moved-from deque is only valid; the count above must keep matching it.
        other.mBuffers.clear();
    }
    return *this;
}

void ChunkedByteQueue::Push(std::shared_ptr<const std::vector<uint8_t>> buffer) {
    mUnreadBytes += buffer->size();
    mBuffers.push_back(Entry{std::move(buffer), 0});
}

bool ChunkedByteQueue::HasEnoughData() const {
    return !mBuffers.empty() && mUnreadBytes >= static_cast<uint64_t>(std::max<int64_t>(mChunkSize, 0));
}

ByteBlock ChunkedByteQueue::Pop() {
    if (mChunkSize <= 0) {
        throw std::runtime_error("Pop() called with no chunk size set.");
    }
    const uint64_t chunkSize = static_cast<uint64_t>(mChunkSize);
    // Checked before anything moves, so a refused Pop() leaves the queue as it was.
    if (mUnreadBytes < chunkSize) {
        throw std::runtime_error("Pop() called with not enough data remaining.");
    }

    // Empty buffers hold no chunk boundary; pass over them.
    while (mBuffers.front().Unread() == 0) {
        mBuffers.pop_front();
    }

    Entry& front = mBuffers.front();
    const uint64_t available = front.Unread();
    if (available >= chunkSize) {
        const uint64_t length = available / chunkSize * chunkSize;
        ByteBlock block(front.mBuffer, front.mOffset, length);
        Advance(length);
        return block;
    }

    // The chunk straddles buffers: collect it into a vector of its own. The total checked above guarantees enough
    // buffers follow.
    std::vector<uint8_t> bytes;
    bytes.reserve(chunkSize);
    while (bytes.size() < chunkSize) {
        const Entry& next = mBuffers.front();
        const uint64_t count = std::min<uint64_t>(next.Unread(), chunkSize - bytes.size());
        const auto begin = next.mBuffer->begin() + static_cast<std::ptrdiff_t>(next.mOffset);
        bytes.insert(bytes.end(), begin, begin + static_cast<std::ptrdiff_t>(count));
        Advance(count);
    }
    return ByteBlock(std::move(bytes));
}

void ChunkedByteQueue::Clear() {
    mBuffers.clear();
    mUnreadBytes = 0;
}

void ChunkedByteQueue::Advance(uint64_t count) {
    Entry& front = mBuffers.front();
    front.mOffset += count;
    mUnreadBytes -= count;
    if (front.Unread() == 0) {
        mBuffers.pop_front();
    }
}

} // namespace Tervan
