#pragma once

#include <atomic>
#include <cstdint>

namespace AnalyzerDetail {

// Base of a private block that copies of one SDK object share. Plug-ins may copy SDK objects, and each object stays
// one pointer wide: the block counts its owners, and the last owner to let go deletes it.
class SharedBlock {
public:
    SharedBlock() = default;
    SharedBlock(const SharedBlock&) = delete;
    SharedBlock& operator=(const SharedBlock&) = delete;

    void AddOwner() noexcept { mOwners.fetch_add(1, std::memory_order_relaxed); }
    // True for the last owner, which then deletes the block.
    bool DropOwner() noexcept { return mOwners.fetch_sub(1, std::memory_order_acq_rel) == 1; }

protected:
    ~SharedBlock() = default;

private:
    std::atomic<uint32_t> mOwners{1};
};

// A further owner of `block`, for a copy constructor.
template <typename Block>
Block* Share(Block* block) noexcept {
    block->AddOwner();
    return block;
}

// Lets go of `block`; deletes it when this was its last owner.
template <typename Block>
void Release(Block* block) noexcept {
    if (block != nullptr && block->DropOwner()) {
        delete block;
    }
}

// Makes `target` an owner of `source`'s block, for a copy assignment; assigning an object to itself changes nothing.
template <typename Block>
void Reassign(Block*& target, Block* source) noexcept {
    if (target != source) {
        Share(source);
        Release(target);
        target = source;
    }
}

} // namespace AnalyzerDetail
