/*
 * Decodes values and byte runs out of chunks that a caller-supplied function delivers one at a
 * time. Reading moves mReadPosition towards mReadEnd; once they meet, the next read calls
 * ReadChunk, which replaces the buffer and both pointers together. ReadBytes joins bytes across
 * chunks, while ReadValues refuses a value that a chunk end cuts. Chunk offsets are tracked
 * alongside, so that a refusal can say where in the source it happened.
 */
#include "graph/serialization/DeserializationStream.h"

#include "graph/serialization/FileErrorCause.h"
#include "tervan_base/diagnostics/Assert.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph {

DeserializationStream::DeserializationStream(ReadChunkFunction readChunk,
                                             CloseFunction close,
                                             SourceRemainingFunction sourceRemaining)
    : mReadChunk(std::move(readChunk)), mClose(std::move(close)), mSourceRemaining(std::move(sourceRemaining)) {}

DeserializationStream::~DeserializationStream() {
    try {
        Close();
    } catch (const std::exception& error) {
        TERVAN_LOG(std::string("Deserialization stream failed to close: ") + error.what());
    }
}

DeserializationStream& DeserializationStream::operator=(DeserializationStream&& other) {
    if (this != &other) {
        // If closing throws, nothing has been taken from `other` yet.
        Close();
        // A moved-from std::function is left in an unspecified state, so each one is exchanged for
        // an explicit null; otherwise the destructor of `other` could run the close function
        // again.
        mReadChunk = std::exchange(other.mReadChunk, nullptr);
        mClose = std::exchange(other.mClose, nullptr);
        mSourceRemaining = std::exchange(other.mSourceRemaining, nullptr);
        // Moving the vector keeps its storage, so the read pointers stay valid.
        mBuffer = std::exchange(other.mBuffer, {});
        mReadPosition = std::exchange(other.mReadPosition, nullptr);
        mReadEnd = std::exchange(other.mReadEnd, nullptr);
        mChunkOffset = std::exchange(other.mChunkOffset, 0);
        mNextChunkOffset = std::exchange(other.mNextChunkOffset, 0);
    }
    return *this;
}

void DeserializationStream::ReadChunk() {
    // Called before this method changes any member, so a throw leaves unread bytes in place.
    auto chunk = mReadChunk(*this);
    // Read only now, because the read function may have set mNextChunkOffset. If it does not,
    // chunks of 10 and 6 bytes start at 0 and 10.
    mChunkOffset = mNextChunkOffset;
    mNextChunkOffset = mChunkOffset + chunk.size();
    mBuffer = std::move(chunk);
    mReadPosition = mBuffer.data();
    mReadEnd = mBuffer.data() + mBuffer.size();
}

void DeserializationStream::Close() {
    if (mClose) {
        // Cleared before the call, so that a close function that throws is not called again by the
        // destructor.
        auto close = std::exchange(mClose, nullptr);
        close(*this);
    }
}

uint64_t DeserializationStream::GetRemainingBytes() const {
    const auto inChunk = static_cast<uint64_t>(mReadEnd - mReadPosition);
    if (!mSourceRemaining) {
        return std::numeric_limits<uint64_t>::max();
    }
    const uint64_t inSource = mSourceRemaining(*this);
    // Saturates instead of wrapping: 10 bytes in the chunk and a source bound of the maximum less
    // 3 would otherwise add up to 6.
    return inSource > std::numeric_limits<uint64_t>::max() - inChunk ? std::numeric_limits<uint64_t>::max()
                                                                     : inChunk + inSource;
}

void DeserializationStream::ReadByteSequence(std::vector<uint8_t>& bytes) {
    const auto count = Read<uint64_t>();
    // Checked before the resize, so that a damaged count is refused without allocating for it: 100
    // with 20 bytes left never reaches the vector.
    if (count > GetRemainingBytes()) {
        Refuse("a byte count of " + std::to_string(count) + " is more than the bytes left");
    }
    bytes.resize(count);
    ReadBytes(bytes.data(), count);
}

void DeserializationStream::ReadByteSequence(std::vector<int8_t>& bytes) {
    const auto count = Read<uint64_t>();
    if (count > GetRemainingBytes()) {
        Refuse("a byte count of " + std::to_string(count) + " is more than the bytes left");
    }
    bytes.resize(count);
    ReadBytes(bytes.data(), count);
}

uint64_t DeserializationStream::GetReadOffset() const {
    return mChunkOffset + static_cast<uint64_t>(mReadPosition - mBuffer.data());
}

void DeserializationStream::Refuse(const std::string& check) const {
    OnDataError(check + ", read up to byte " + std::to_string(GetReadOffset()));
}

void DeserializationStream::RefuseValueAcrossChunks(size_t width) const {
    OnDataError("a value of " + std::to_string(width) + " bytes at byte " + std::to_string(GetReadOffset()) +
                " reaches past the end of its block at byte " +
                std::to_string(mChunkOffset + static_cast<uint64_t>(mReadEnd - mBuffer.data())));
}

std::vector<int8_t> DeserializationStream::TakeUsedChunk() {
    if (mReadPosition != mReadEnd) {
        return {};
    }
    // The pointers are about to be cleared, so the chunk's length moves into the offset: a used-up
    // chunk of 20 bytes at 100 leaves 120.
    mChunkOffset += mBuffer.size();
    mReadPosition = mReadEnd = nullptr;
    return std::exchange(mBuffer, {});
}

void DeserializationStream::OnDataError(const std::string& cause) {
    ThrowWithCause("DeserializationFile::OnFileError: ", cause);
}

void DeserializationStream::ReadBytes(void* destination, uint64_t count) {
    auto* next = static_cast<int8_t*>(destination);
    while (count > 0) {
        if (mReadPosition == mReadEnd) {
            ReadChunk();
            continue;
        }
        // With 10 bytes wanted, 4 left here and 8 in the next chunk, the rounds copy 4 and then 6.
        const auto part = std::min<uint64_t>(count, static_cast<uint64_t>(mReadEnd - mReadPosition));
        std::memcpy(next, mReadPosition, part);
        mReadPosition += part;
        next += part;
        count -= part;
    }
}

void DeserializationStream::ReadValues(void* destination, size_t count, size_t width) {
    auto* next = static_cast<int8_t*>(destination);
    while (count > 0) {
        while (mReadPosition == mReadEnd) {
            ReadChunk();
        }
        const auto available = static_cast<size_t>(mReadEnd - mReadPosition);
        if (available < width) {
            RefuseValueAcrossChunks(width);
        }
        // Only whole values are copied: 20 bytes hold two of width 8, and the 4 left over are
        // refused if a third is wanted.
        const size_t part = std::min(count, available / width);
        const size_t bytes = part * width;
        std::memcpy(next, mReadPosition, bytes);
        mReadPosition += bytes;
        next += bytes;
        count -= part;
    }
}

} // namespace Tervan::Graph
