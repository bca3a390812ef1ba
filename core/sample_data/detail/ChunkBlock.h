#pragma once

#include <cstddef>

namespace Tervan::Graph::Detail {

// Uninitialised storage for the large arrays of a chunk (its pyramid, restored samples), owned like a unique_ptr.
//
// Fresh 4 KiB pages cost a page fault each on first touch, which dominates building a chunk when its storage is new
// memory. Blocks from 64 KiB to 2 MiB are therefore slots of 2 MiB slabs that ask for transparent huge pages: a block
// takes a slot of its size class (four classes per doubling, so a slot is less than a quarter larger than its block),
// a slab holds slots of one class, a freed slot serves the next block of that class, and a few empty slabs are kept
// for reuse. A slab is resident as a whole once touched, so a class gets slabs only while it holds a slab's worth of
// blocks; until then its blocks come from operator new, and slabs never hold much more than their blocks. Larger
// blocks get their own mapping, aligned so that huge pages cover all of it but a tail; smaller ones come from operator
// new. The memory is mapped until freed: a slab stays while any of its slots is in use.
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

    // Unmaps the empty slabs kept for the next blocks, so that memory no block holds goes back to the system: for
    // when the blocks are gone and no new ones are expected soon (a session has ended).
    static void ReleaseKeptSlabs() noexcept;

    // Aligned for any fundamental type; null only for a default-constructed or moved-from block.
    void* Data() const { return mData; }
    size_t Size() const { return mBytes; }
    // The memory the block really takes: for a slot its share of the slab (the slot and the slab's unused tail
    // divided among its slots), for a mapping its whole pages, for a heap block its size.
    size_t Footprint() const;

private:
    void Release() noexcept;

    // The size and mInSlab tell how the block was made; a slot's slab is found from its address.
    void* mData = nullptr;
    size_t mBytes = 0;
    bool mInSlab = false;
};

} // namespace Tervan::Graph::Detail
