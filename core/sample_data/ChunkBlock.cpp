#include "sample_data/detail/ChunkBlock.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELOCORE_CHUNK_BLOCK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELOCORE_CHUNK_BLOCK_ASAN 1
#endif
#endif

#ifdef VELOCORE_CHUNK_BLOCK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace Tervan::Graph::Detail {

namespace {

constexpr size_t kSlabBytes = size_t{2} << 20;
constexpr size_t kSmallestSlot = size_t{64} << 10;
constexpr size_t kSlotAlignment = 64;
// Empty slabs kept mapped for the next blocks, of any size.
constexpr size_t kKeptEmptySlabs = 16;

static_assert(kSlabBytes / kSmallestSlot <= 32, "a slab's free slots fit one 32-bit mask");

// Slots of a slab are unusable to the address sanitizer until handed out, so an overrun into the next slot is caught
// as it is for heap blocks.
void Poison(const void* address, size_t bytes) {
#ifdef VELOCORE_CHUNK_BLOCK_ASAN
    ASAN_POISON_MEMORY_REGION(address, bytes);
#else
    (void)address;
    (void)bytes;
#endif
}

void Unpoison(const void* address, size_t bytes) {
#ifdef VELOCORE_CHUNK_BLOCK_ASAN
    ASAN_UNPOISON_MEMORY_REGION(address, bytes);
#else
    (void)address;
    (void)bytes;
#endif
}

size_t RoundUp(size_t value, size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

size_t PageBytes() {
    static const size_t bytes = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return bytes;
}

// The slot of a block of kSmallestSlot to kSlabBytes: its size rounded up to a quarter of the power of two below it,
// so four classes per doubling, each a multiple of kSlotAlignment.
size_t SlotBytesFor(size_t bytes) {
    return RoundUp(bytes, std::bit_floor(bytes) / 4);
}

size_t SlotsPerSlab(size_t slotBytes) {
    return kSlabBytes / slotBytes;
}

// A private anonymous mapping of `bytes` (rounded up to whole pages) that starts on a 2 MiB boundary, so that the
// kernel can back every whole 2 MiB of it with one huge page.
void* MapAligned(size_t bytes) {
    const size_t length = RoundUp(bytes, PageBytes());
    if (length > SIZE_MAX - kSlabBytes) {
        throw std::bad_alloc();
    }
    void* raw = ::mmap(nullptr, length + kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const auto aligned = RoundUp(start, kSlabBytes);
    const uintptr_t end = start + length + kSlabBytes;
    if (aligned > start) {
        ::munmap(raw, aligned - start);
    }
    if (end > aligned + length) {
        ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    }
#ifdef MADV_HUGEPAGE
    // Refused where the kernel has no transparent huge pages: the mapping then simply has small pages.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void Unmap(void* address, size_t bytes) {
    ::munmap(address, RoundUp(bytes, PageBytes()));
}

struct Slab {
    std::byte* mBase = nullptr;
    size_t mSlotBytes = 0;
    uint32_t mSlotCount = 0;
    // Bit i set: slot i is free.
    uint32_t mFreeMask = 0;
    // Links of the open list of its slot size, while it has both a free slot and a used one.
    Slab* mPreviousOpen = nullptr;
    Slab* mNextOpen = nullptr;

    uint32_t AllFree() const { return mSlotCount == 32 ? ~uint32_t{0} : (uint32_t{1} << mSlotCount) - 1; }
};

// Releasing a block allocates nothing (the lists are linked through the slabs and the kept empty slabs have their
// room reserved), so it cannot fail.
class SlabPool {
public:
    // Never destroyed: chunks may be released during static destruction.
    static SlabPool& Instance() {
        static auto* pool = new SlabPool;
        return *pool;
    }

    SlabPool() { mEmpty.reserve(kKeptEmptySlabs); }

    // A slot of the class, or null when the class holds less than a slab's worth of blocks and the block is to come
    // from operator new; either way the block counts in its class until ReleaseSlot or ReleaseUnslotted.
    void* Allocate(size_t slotBytes) {
        {
            std::lock_guard lock(mMutex);
            size_t& live = mLive[slotBytes];
            Slab*& open = mOpen[slotBytes];
            if (open == nullptr && !mEmpty.empty()) {
                // Mapped already: taking it costs no memory.
                Open(*mEmpty.back(), open, slotBytes);
                mEmpty.pop_back();
            }
            if (open != nullptr) {
                ++live;
                return TakeSlot(*open, open);
            }
            if (live + 1 < SlotsPerSlab(slotBytes)) {
                ++live;
                return nullptr;
            }
            ++live;
        }
        // Mapped without the lock: other threads keep allocating and releasing meanwhile.
        void* const base = MapAligned(kSlabBytes);
        Poison(base, kSlabBytes);
        try {
            auto fresh = std::make_unique<Slab>();
            fresh->mBase = static_cast<std::byte*>(base);
            std::lock_guard lock(mMutex);
            Slab*& open = mOpen[slotBytes];
            Slab& slab = *mSlabs.emplace(reinterpret_cast<uintptr_t>(base), std::move(fresh)).first->second;
            Open(slab, open, slotBytes);
            return TakeSlot(slab, open);
        } catch (...) {
            Unpoison(base, kSlabBytes);
            Unmap(base, kSlabBytes);
            std::lock_guard lock(mMutex);
            --mLive[slotBytes];
            throw;
        }
    }

    // A block of the class that Allocate sent to operator new has gone.
    void ReleaseUnslotted(size_t slotBytes) noexcept {
        std::lock_guard lock(mMutex);
        --mLive.find(slotBytes)->second;
    }

    void ReleaseSlot(void* data) noexcept {
        std::unique_ptr<Slab> unmap;
        {
            std::lock_guard lock(mMutex);
            // Slabs start on a multiple of their size.
            const auto found = mSlabs.find(reinterpret_cast<uintptr_t>(data) & ~uintptr_t{kSlabBytes - 1});
            Slab& slab = *found->second;
            Slab*& open = mOpen.find(slab.mSlotBytes)->second;
            --mLive.find(slab.mSlotBytes)->second;
            const auto slot = static_cast<uint32_t>((static_cast<std::byte*>(data) - slab.mBase) / slab.mSlotBytes);
            const bool wasFull = slab.mFreeMask == 0;
            slab.mFreeMask |= uint32_t{1} << slot;
            if (slab.mFreeMask == slab.AllFree()) {
                if (!wasFull) {
                    Unlink(slab, open);
                }
                if (mEmpty.size() < kKeptEmptySlabs) {
                    mEmpty.push_back(&slab);
                } else {
                    unmap = std::move(found->second);
                    mSlabs.erase(found);
                }
            } else if (wasFull) {
                Link(slab, open);
            }
        }
        if (unmap != nullptr) {
            // A later mapping at the same addresses must not meet this slab's poisoned shadow.
            Unpoison(unmap->mBase, kSlabBytes);
            Unmap(unmap->mBase, kSlabBytes);
        }
    }

    // Unmaps the empty slabs kept for reuse.
    void ReleaseKept() noexcept {
        // Taking them out allocates nothing, so it cannot fail.
        std::array<std::unique_ptr<Slab>, kKeptEmptySlabs> unmap;
        {
            std::lock_guard lock(mMutex);
            for (size_t index = 0; index < mEmpty.size(); ++index) {
                const auto found = mSlabs.find(reinterpret_cast<uintptr_t>(mEmpty[index]->mBase));
                unmap[index] = std::move(found->second);
                mSlabs.erase(found);
            }
            mEmpty.clear();
        }
        for (const auto& slab : unmap) {
            if (slab != nullptr) {
                Unpoison(slab->mBase, kSlabBytes);
                Unmap(slab->mBase, kSlabBytes);
            }
        }
    }

private:
    // Sets up an empty slab for slots of this size and links it into their open list.
    static void Open(Slab& slab, Slab*& open, size_t slotBytes) {
        slab.mSlotBytes = slotBytes;
        slab.mSlotCount = static_cast<uint32_t>(kSlabBytes / slotBytes);
        slab.mFreeMask = slab.AllFree();
        Link(slab, open);
    }

    // Takes the lowest free slot of an open slab, unlinking the slab when that was its last free one.
    static void* TakeSlot(Slab& slab, Slab*& open) {
        const auto slot = static_cast<uint32_t>(std::countr_zero(slab.mFreeMask));
        slab.mFreeMask &= ~(uint32_t{1} << slot);
        if (slab.mFreeMask == 0) {
            Unlink(slab, open);
        }
        return slab.mBase + slot * slab.mSlotBytes;
    }

    // At the head: the slab used last serves first.
    static void Link(Slab& slab, Slab*& open) {
        slab.mPreviousOpen = nullptr;
        slab.mNextOpen = open;
        if (open != nullptr) {
            open->mPreviousOpen = &slab;
        }
        open = &slab;
    }

    static void Unlink(Slab& slab, Slab*& open) {
        if (slab.mPreviousOpen != nullptr) {
            slab.mPreviousOpen->mNextOpen = slab.mNextOpen;
        } else {
            open = slab.mNextOpen;
        }
        if (slab.mNextOpen != nullptr) {
            slab.mNextOpen->mPreviousOpen = slab.mPreviousOpen;
        }
        slab.mPreviousOpen = nullptr;
        slab.mNextOpen = nullptr;
    }

    // Guards the slabs, the lists and every slab's mask and links. A leaf lock: nothing else is locked or called
    // under it.
    std::mutex mMutex;
    // Every mapped slab by its base address.
    std::unordered_map<uintptr_t, std::unique_ptr<Slab>> mSlabs;
    // Per slot size, the head of the list of slabs with both a free and a used slot.
    std::unordered_map<size_t, Slab*> mOpen;
    // Slabs with no slot in use, mapped and ready for any slot size.
    std::vector<Slab*> mEmpty;
    // Per slot size, the blocks of that class in use, in slots or from operator new.
    std::unordered_map<size_t, size_t> mLive;
};

} // namespace

void ChunkBlock::ReleaseKeptSlabs() noexcept {
    SlabPool::Instance().ReleaseKept();
}

ChunkBlock::ChunkBlock(size_t bytes) : mBytes(bytes) {
    if (bytes < kSmallestSlot) {
        mData = ::operator new(bytes == 0 ? 1 : bytes);
    } else if (bytes > kSlabBytes) {
        mData = MapAligned(bytes);
    } else {
        const size_t slotBytes = SlotBytesFor(bytes);
        mData = SlabPool::Instance().Allocate(slotBytes);
        if (mData != nullptr) {
            mInSlab = true;
            Unpoison(mData, bytes);
            return;
        }
        try {
            mData = ::operator new (bytes, std::align_val_t{kSlotAlignment});
        } catch (...) {
            SlabPool::Instance().ReleaseUnslotted(slotBytes);
            throw;
        }
    }
}

ChunkBlock::~ChunkBlock() {
    Release();
}

ChunkBlock::ChunkBlock(ChunkBlock&& other) noexcept
    : mData(std::exchange(other.mData, nullptr)),
      mBytes(std::exchange(other.mBytes, 0)),
      mInSlab(std::exchange(other.mInSlab, false)) {}

ChunkBlock& ChunkBlock::operator=(ChunkBlock&& other) noexcept {
    if (this != &other) {
        Release();
        mData = std::exchange(other.mData, nullptr);
        mBytes = std::exchange(other.mBytes, 0);
        mInSlab = std::exchange(other.mInSlab, false);
    }
    return *this;
}

size_t ChunkBlock::Footprint() const {
    if (mData == nullptr) {
        return 0;
    }
    if (mBytes > kSlabBytes) {
        return RoundUp(mBytes, PageBytes());
    }
    if (mInSlab) {
        return kSlabBytes / SlotsPerSlab(SlotBytesFor(mBytes));
    }
    return mBytes;
}

void ChunkBlock::Release() noexcept {
    if (mData == nullptr) {
        return;
    }
    if (mBytes < kSmallestSlot) {
        ::operator delete(mData);
    } else if (mBytes > kSlabBytes) {
        Unmap(mData, mBytes);
    } else if (mInSlab) {
        Poison(mData, mBytes);
        SlabPool::Instance().ReleaseSlot(mData);
    } else {
        ::operator delete (mData, std::align_val_t{kSlotAlignment});
        SlabPool::Instance().ReleaseUnslotted(SlotBytesFor(mBytes));
    }
    mData = nullptr;
    mBytes = 0;
    mInSlab = false;
}

} // namespace Tervan::Graph::Detail
