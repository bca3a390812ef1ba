#pragma once

#include "tervan_base/diagnostics/Assert.h"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Tervan {

class ChunkedByteQueue;

// A read-only view of bytes together with a share of the vector that holds them, so the bytes live as long as the
// block does, on whichever thread it ends up.
class ByteBlock {
public:
    // Empty: no bytes.
    ByteBlock() = default;

    // Takes the vector over; the view covers all of it.
    explicit ByteBlock(std::vector<uint8_t> bytes)
        : mBuffer(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))), mBytes(*mBuffer) {}

    // A narrower view that shares the other block's vector; the range must lie inside the other block's view.
    ByteBlock(const ByteBlock& other, uint64_t offset, uint64_t length) : mBuffer(other.mBuffer) {
        TERVAN_ASSERT(offset <= other.mBytes.size() && length <= other.mBytes.size() - offset);
        mBytes = other.mBytes.subspan(offset, length);
    }

    std::span<const uint8_t> GetBytes() const { return mBytes; }

private:
    friend class ChunkedByteQueue;

    // A view into a buffer shared with the queue it was pushed into; no copy.
    ByteBlock(std::shared_ptr<const std::vector<uint8_t>> buffer, uint64_t offset, uint64_t length)
        : mBuffer(std::move(buffer)), mBytes(mBuffer->data() + offset, length) {}

    std::shared_ptr<const std::vector<uint8_t>> mBuffer;
    std::span<const uint8_t> mBytes;
};

} // namespace Tervan
