#include "graph/serialization/SerializationStream.h"

#include "tervan_base/diagnostics/Assert.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace Tervan::Graph {

SerializationStream::SerializationStream(WriteChunkFunction writeChunk, CloseFunction close)
    : mWriteChunk(std::move(writeChunk)), mClose(std::move(close)) {}

SerializationStream::~SerializationStream() {
    try {
        Close();
    } catch (const std::exception& error) {
        TERVAN_LOG(std::string("Serialization stream failed to close: ") + error.what());
    }
}

SerializationStream& SerializationStream::operator=(SerializationStream&& other) {
    if (this != &other) {
        Close();
        mWriteChunk = std::exchange(other.mWriteChunk, nullptr);
        mClose = std::exchange(other.mClose, nullptr);
        mWriteChunkParts = std::exchange(other.mWriteChunkParts, nullptr);
        mBuffer = std::exchange(other.mBuffer, {});
    }
    return *this;
}

void SerializationStream::Flush() {
    HandOn();
    if (mBuffer.capacity() != kChunkBytes) {
        std::vector<int8_t> fresh;
        fresh.reserve(kChunkBytes);
        mBuffer.swap(fresh);
    }
}

void SerializationStream::Close() {
    // No new buffer: a write after closing flushes first and makes one.
    HandOn();
    if (mClose) {
        auto close = std::exchange(mClose, nullptr);
        close(*this);
    }
}

void SerializationStream::HandOn() {
    if (!mBuffer.empty() && mWriteChunk) {
        if (!mWriteChunkParts) {
            mWriteChunk(*this, std::exchange(mBuffer, {}));
        } else {
            try {
                mWriteChunkParts(*this, mBuffer, {});
            } catch (...) {
                // As when the buffer is handed over: the buffered bytes are gone.
                mBuffer.clear();
                throw;
            }
        }
    }
    mBuffer.clear();
}

void SerializationStream::WriteValues(const void* values, size_t count, size_t width) {
    const auto* next = static_cast<const int8_t*>(values);
    while (count > 0) {
        if (FreeBytes() < width) {
            Flush();
        }
        const size_t free = FreeBytes();
        const size_t fit = free / width;
        const size_t part = std::min(count, fit);
        const size_t bytes = part * width;
        // The buffer would be written as soon as the next value comes when more values follow, or when no byte is
        // left: write that chunk straight from the caller's values. A buffer left with a few bytes free after the
        // last value stays, since a smaller value written next may still fill them.
        if (part == fit && (count > part || bytes == free) && mWriteChunk && mWriteChunkParts) {
            try {
                mWriteChunkParts(*this, mBuffer, {next, bytes});
            } catch (...) {
                mBuffer.clear();
                throw;
            }
            mBuffer.clear();
        } else {
            Append(next, bytes);
        }
        next += bytes;
        count -= part;
    }
}

void SerializationStream::WriteByteSequence(const void* bytes, uint64_t count) {
    Write(count);
    const auto* next = static_cast<const int8_t*>(bytes);
    while (count > 0) {
        if (FreeBytes() == 0) {
            Flush();
        }
        const size_t free = FreeBytes();
        if (count >= free && mWriteChunk && mWriteChunkParts) {
            // The sequence fills the buffer: write that chunk straight from the caller's bytes. The chunk is the
            // same as when it is filled and flushed, only written sooner, and the buffer is kept for reuse.
            try {
                mWriteChunkParts(*this, mBuffer, {next, free});
            } catch (...) {
                // As with a failed flush, the buffered bytes are gone.
                mBuffer.clear();
                throw;
            }
            mBuffer.clear();
            next += free;
            count -= free;
            continue;
        }
        const size_t part = static_cast<size_t>(std::min<uint64_t>(count, free));
        Append(next, part);
        next += part;
        count -= part;
    }
}

} // namespace Tervan::Graph
