#pragma once

#include <cstddef>

namespace Tervan::Graph::Detail {

// Uninitialised storage for the large arrays of a chunk (its pyramid, restored samples), owned like a unique_ptr.
//
// Fresh 4 KiB pages cost a page fault each on first touch, which dominates building a chunk when its storage is new
// memory. Blocks from 64 KiB to 2 MiB are therefore slots of 2 MiB slabs that ask for transparent huge pages: a slab
// holds slots of one size, a freed slot serves the next block of that size, and a few empty slabs are kept for
// reuse. Larger blocks get their own mapping, aligned so that huge pages cover all of it but a tail; smaller ones come
// from operator new. The memory is mapped until freed: a slab stays while any of its slots is in use.
class ChunkBlock {
public:
    ChunkBlock() = default;
    // Throws std::bad_alloc when no memory can be had.
    explicit ChunkBlock(size_t bytes);
    ~ChunkBlock();
    ChunkBlock(ChunkBlock&& other) noexcept;
    ChunkBlock& operator=(ChunkBlock&& other) noexcept;
    ChunkBlock(const ChunkBlock&) = delete;
    ChunkBlock& operator=(const ChunkBlock&) = delete;

    // Aligned for any fundamental type; null only for a default-constructed or moved-from block.
    void* Data() const { return mData; }
    size_t Size() const { return mBytes; }

private:
    void Release() noexcept;

    // The size tells how the block was made; a slot's slab is found from its address.
    void* mData = nullptr;
    size_t mBytes = 0;
};

} // namespace Tervan::Graph::Detail
