#include "sample_data/detail/ChunkBlock.h"

#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>

namespace {

using Tervan::Graph::Detail::ChunkBlock;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

// Marks a block with bytes derived from `tag` at every 64th byte and its last one (enough to see two blocks
// overlap, and quick under the thread sanitizer), or checks that it still holds them.
uint8_t ByteOf(uint32_t tag, size_t index) {
    return static_cast<uint8_t>(tag * 131 + index * 7 + (index >> 12));
}

template <typename Visit>
void ForEachMark(const ChunkBlock& block, Visit visit) {
    for (size_t i = 0; i < block.Size(); i += 64) {
        visit(i);
    }
    if (block.Size() > 0) {
        visit(block.Size() - 1);
    }
}

void Fill(const ChunkBlock& block, uint32_t tag) {
    auto* bytes = static_cast<uint8_t*>(block.Data());
    ForEachMark(block, [&](size_t i) { bytes[i] = ByteOf(tag, i); });
}

bool Holds(const ChunkBlock& block, uint32_t tag) {
    const auto* bytes = static_cast<const uint8_t*>(block.Data());
    bool holds = true;
    ForEachMark(block, [&](size_t i) { holds = holds && bytes[i] == ByteOf(tag, i); });
    return holds;
}

// Heap blocks, slab slots of several sizes (one slot per slab up to 32), and blocks of their own.
const size_t kBlockSizes[] = {0,      1,          1000,         64 * kKiB - 1, 64 * kKiB,    64 * kKiB + 1,
                              524284, 700 * kKiB, 1 * kMiB + 1, 2 * kMiB,      2 * kMiB + 1, 5 * kMiB + 3};

TEST(ChunkBlockTest, BlocksOfEverySizeNeverOverlapAndFreedSlotsServeAgain) {
    // Five of each size: several slots of one slab, and more than one slab for the larger slots.
    std::vector<std::pair<ChunkBlock, uint32_t>> blocks;
    uint32_t tag = 0;
    const auto allocateAll = [&] {
        for (const size_t size : kBlockSizes) {
            for (int copy = 0; copy < 5; ++copy) {
                ChunkBlock block(size);
                ASSERT_NE(block.Data(), nullptr);
                ASSERT_EQ(block.Size(), size);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(block.Data()) % alignof(std::max_align_t), 0u) << size;
                if (size >= 64 * kKiB) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(block.Data()) % 64, 0u) << size;
                }
                Fill(block, ++tag);
                blocks.emplace_back(std::move(block), tag);
            }
        }
    };
    const auto checkAll = [&] {
        for (const auto& [block, blockTag] : blocks) {
            EXPECT_TRUE(Holds(block, blockTag)) << block.Size() << " bytes, block " << blockTag;
        }
    };
    allocateAll();
    checkAll();
    // Every other block goes; the new ones take the freed slots and must not touch the blocks that stayed.
    std::vector<std::pair<ChunkBlock, uint32_t>> kept;
    for (size_t i = 0; i < blocks.size(); i += 2) {
        kept.push_back(std::move(blocks[i]));
    }
    blocks = std::move(kept);
    allocateAll();
    checkAll();
    blocks.clear();
    allocateAll();
    checkAll();
}

// Slabs left empty stay mapped for the next blocks until they are released, which unmaps every one of them; blocks in
// use keep theirs.
TEST(ChunkBlockTest, ReleasingTheKeptSlabsUnmapsTheEmptyOnes) {
    const auto mapped = [](const void* address) { return ::msync(const_cast<void*>(address), 4096, MS_ASYNC) == 0; };
    // A block of 2 MiB fills a slab of its own.
    std::vector<ChunkBlock> blocks;
    for (int i = 0; i < 4; ++i) {
        blocks.emplace_back(2 * kMiB);
        Fill(blocks.back(), static_cast<uint32_t>(i));
    }
    ChunkBlock inUse(2 * kMiB);
    Fill(inUse, 9);
    std::vector<const void*> addresses;
    for (const ChunkBlock& block : blocks) {
        addresses.push_back(block.Data());
    }
    blocks.clear();
    for (const void* address : addresses) {
        EXPECT_TRUE(mapped(address));
    }
    ChunkBlock::ReleaseKeptSlabs();
    for (const void* address : addresses) {
        EXPECT_FALSE(mapped(address));
    }
    EXPECT_TRUE(Holds(inUse, 9));
    // New blocks get new slabs.
    ChunkBlock next(2 * kMiB);
    Fill(next, 3);
    EXPECT_TRUE(Holds(next, 3));
}

TEST(ChunkBlockTest, MovesHandOverTheStorage) {
    for (const size_t size : {size_t{100}, 512 * kKiB, 3 * kMiB}) {
        SCOPED_TRACE(size);
        ChunkBlock first(size);
        Fill(first, 1);
        void* const data = first.Data();
        ChunkBlock second(std::move(first));
        EXPECT_EQ(first.Data(), nullptr);
        EXPECT_EQ(first.Size(), 0u);
        EXPECT_EQ(second.Data(), data);
        EXPECT_TRUE(Holds(second, 1));
        // Assigning over a block releases what it held.
        ChunkBlock third(size);
        third = std::move(second);
        EXPECT_EQ(third.Data(), data);
        EXPECT_EQ(second.Data(), nullptr);
        EXPECT_TRUE(Holds(third, 1));
        third = ChunkBlock();
        EXPECT_EQ(third.Data(), nullptr);
    }
}

// Blocks made and released on several threads at once (the last owner of a chunk may be any thread): no slot is
// ever handed to two owners.
TEST(ChunkBlockTest, ThreadsAllocatingAndReleasingTogetherKeepTheirBytes) {
    TestSupport::Watchdog watchdog;
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    const size_t sizes[] = {64 * kKiB, 100 * kKiB, 512 * kKiB, 2 * kMiB};
    std::latch start(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::deque<std::pair<ChunkBlock, uint32_t>> held;
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                ChunkBlock block(sizes[(round + t) % 4]);
                // The first and last page and one between are enough to see a slot shared with another owner.
                const auto tag = static_cast<uint32_t>(t * kRounds + round + 1);
                auto* bytes = static_cast<uint8_t*>(block.Data());
                const size_t marks[] = {0, block.Size() / 2, block.Size() - 1};
                for (const size_t mark : marks) {
                    bytes[mark] = ByteOf(tag, mark);
                }
                held.emplace_back(std::move(block), tag);
                if (held.size() > 6) {
                    const auto& [oldest, oldestTag] = held.front();
                    const auto* oldBytes = static_cast<const uint8_t*>(oldest.Data());
                    for (const size_t mark : {size_t{0}, oldest.Size() / 2, oldest.Size() - 1}) {
                        failures[t] += oldBytes[mark] != ByteOf(oldestTag, mark) ? 1 : 0;
                    }
                    held.pop_front();
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

} // namespace
