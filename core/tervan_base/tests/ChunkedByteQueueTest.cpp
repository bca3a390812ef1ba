/*
 * Exercises a byte queue that accepts shared buffers of any size and gives back blocks made of
 * whole chunks. A numbered byte stream feeds the queue, so a popped block can be compared with the
 * positions it should cover, while pointer comparisons and shared_ptr use counts tell a view from
 * a copy and show when a buffer is released. A block comes either straight out of one buffer or as
 * a single copied chunk joined from several. The later tests cover failed pops, clearing, moving,
 * a missing chunk size and totals beyond 32 bits.
 */
#include "tervan_base/ChunkedByteQueue.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Tervan::ByteBlock;
using Tervan::ChunkedByteQueue;
using Buffer = std::shared_ptr<const std::vector<uint8_t>>;

// Compared as exact text with what PopFailure returns, so rewording the message in the queue
// breaks these tests.
const std::string kNotEnoughData = "Pop() called with not enough data remaining.";

// Hands out buffers whose bytes continue one running count, so any block can be checked against the stream.
class Stream {
public:
    // The count carries on from one call to the next, and a size of 0 uses up no positions.
    // Because 7 is odd, the byte values repeat only after 256 positions, so a block shifted by
    // fewer bytes than that cannot pass for the right one.
    Buffer Next(size_t size) {
        auto bytes = std::make_shared<std::vector<uint8_t>>(size);
        for (auto& byte : *bytes) {
            byte = static_cast<uint8_t>(mNext++ * 7 + 3);
        }
        return bytes;
    }

    // Recomputes the bytes from their positions alone, without a Stream object. Bytes(8, 4) covers
    // positions 8 to 11 and gives 59, 66, 73, 80.
    static std::vector<uint8_t> Bytes(uint64_t first, uint64_t count) {
        std::vector<uint8_t> bytes;
        for (uint64_t i = first; i < first + count; ++i) {
            bytes.push_back(static_cast<uint8_t>(i * 7 + 3));
        }
        return bytes;
    }

private:
    uint64_t mNext = 0;
};

std::vector<uint8_t> Copy(const ByteBlock& block) {
    const auto bytes = block.GetBytes();
    return {bytes.begin(), bytes.end()};
}

// Whether the block views `buffer` at `offset` rather than a copy of it.
bool Views(const ByteBlock& block, const Buffer& buffer, size_t offset) {
    return block.GetBytes().data() == buffer->data() + offset;
}

// Tests only where the block starts, against the half-open range of each buffer, so an empty
// buffer matches nothing. The std::less family gives a total order even for pointers into
// unrelated arrays, which the built-in operators do not promise.
bool InsideAnyOf(const ByteBlock& block, const std::vector<Buffer>& buffers) {
    const uint8_t* data = block.GetBytes().data();
    for (const auto& buffer : buffers) {
        if (std::less_equal<>()(buffer->data(), data) && std::less<>()(data, buffer->data() + buffer->size())) {
            return true;
        }
    }
    return false;
}

// Turns the outcome of one Pop into a string. A successful Pop really removes its block, which is
// then lost, and an exception that is not a std::runtime_error passes through and fails the test.
std::string PopFailure(ChunkedByteQueue& queue) {
    try {
        queue.Pop();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no exception";
}

TEST(ChunkedByteQueueTest, WholeChunksInsideOneBufferAreAViewAndAStraddlingChunkACopy) {
    Stream stream;
    ChunkedByteQueue queue(4);
    const Buffer first = stream.Next(10);
    queue.Push(first);
    ASSERT_TRUE(queue.HasEnoughData());
    const ByteBlock view = queue.Pop();
    // Ten bytes hold two whole chunks of 4; the other two bytes wait for the next buffer.
    EXPECT_EQ(view.GetBytes().size(), 8u);
    EXPECT_TRUE(Views(view, first, 0));
    EXPECT_FALSE(queue.HasEnoughData());

    const Buffer second = stream.Next(5);
    queue.Push(second);
    ASSERT_TRUE(queue.HasEnoughData());
    const ByteBlock straddling = queue.Pop();
    // Positions 8 and 9 come from the first buffer, 10 and 11 from the second.
    EXPECT_EQ(Copy(straddling), Stream::Bytes(8, 4));
    EXPECT_FALSE(InsideAnyOf(straddling, {first, second}));
    EXPECT_EQ(first.use_count(), 2); // this test and the view: the queue let go of the first buffer
    EXPECT_FALSE(queue.HasEnoughData());

    // Three bytes of the second buffer remain and lead the next chunk.
    queue.Push(stream.Next(1));
    EXPECT_EQ(Copy(queue.Pop()), Stream::Bytes(12, 4));
    // Only this test still holds the second buffer: the copied chunk keeps no reference to it, and
    // its last three bytes have now been taken.
    EXPECT_EQ(second.use_count(), 1);
    EXPECT_EQ(PopFailure(queue), kNotEnoughData);
}

// The 3 + 17 + 8 = 28 bytes are seven chunks, which come out as blocks of 4, 16 and 8 bytes. A pop
// stops at the end of a buffer even when further whole chunks are queued behind it.
TEST(ChunkedByteQueueTest, OnePopTakesEveryWholeChunkOfTheFirstBufferOnly) {
    Stream stream;
    ChunkedByteQueue queue(4);
    const Buffer first = stream.Next(3);
    const Buffer second = stream.Next(17);
    const Buffer third = stream.Next(8);
    queue.Push(first);
    queue.Push(second);
    queue.Push(third);

    EXPECT_EQ(Copy(queue.Pop()), Stream::Bytes(0, 4)); // 3 + 1 copied
    const ByteBlock middle = queue.Pop();              // the 16 bytes left in the second buffer, one view
    // Offset 1, because the first byte of the second buffer completed the copied chunk.
    EXPECT_TRUE(Views(middle, second, 1));
    EXPECT_EQ(Copy(middle), Stream::Bytes(4, 16));
    const ByteBlock last = queue.Pop(); // the second buffer was taken exactly, so this starts at the third
    EXPECT_TRUE(Views(last, third, 0));
    EXPECT_EQ(last.GetBytes().size(), 8u);
    EXPECT_FALSE(queue.HasEnoughData());
    // Held by this test and by `last`, no longer by the queue.
    EXPECT_EQ(third.use_count(), 2);
}

TEST(ChunkedByteQueueTest, EmptyBuffersArePassedOver) {
    Stream stream;
    ChunkedByteQueue queue(4);
    const Buffer empty = stream.Next(0);
    queue.Push(empty);
    EXPECT_FALSE(queue.HasEnoughData());
    EXPECT_EQ(PopFailure(queue), kNotEnoughData);

    const Buffer whole = stream.Next(4);
    queue.Push(whole);
    queue.Push(empty);
    // An empty buffer lies on either side of `whole`, yet the block is still a view from its first
    // byte and not a copy.
    EXPECT_TRUE(Views(queue.Pop(), whole, 0));

    // Between the parts of a straddling chunk.
    queue.Push(stream.Next(2));
    queue.Push(empty);
    queue.Push(empty);
    queue.Push(stream.Next(2));
    queue.Push(empty);
    EXPECT_EQ(Copy(queue.Pop()), Stream::Bytes(4, 4));
    EXPECT_FALSE(queue.HasEnoughData());
}

// The buffers are pushed as temporaries, so after Clear only the blocks can keep the bytes alive.
// The first pop views 8 bytes, the second joins 2 + 2, and the four bytes left over are dropped by
// Clear.
TEST(ChunkedByteQueueTest, ABlockKeepsItsBytesAfterTheQueueAndTheProducerLetGo) {
    Stream stream;
    ChunkedByteQueue queue(4);
    queue.Push(stream.Next(8));
    queue.Push(stream.Next(2));
    queue.Push(stream.Next(6));
    const ByteBlock view = queue.Pop();
    const ByteBlock copy = queue.Pop();
    // Arguments are offset and length: positions 2 to 6 of the view, in the same memory.
    const ByteBlock narrow(view, 2, 5);
    queue.Clear();
    EXPECT_EQ(Copy(view), Stream::Bytes(0, 8));
    EXPECT_EQ(Copy(copy), Stream::Bytes(8, 4));
    EXPECT_EQ(Copy(narrow), Stream::Bytes(2, 5));
    EXPECT_EQ(narrow.GetBytes().data(), view.GetBytes().data() + 2);
}

TEST(ChunkedByteQueueTest, OtherWaysToMakeABlock) {
    EXPECT_TRUE(ByteBlock().GetBytes().empty());
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
    // Taken before the move, since `bytes` no longer owns this memory afterwards.
    const uint8_t* data = bytes.data();
    const ByteBlock owner(std::move(bytes));
    EXPECT_EQ(owner.GetBytes().data(), data); // taken over, not copied
    EXPECT_EQ(Copy(ByteBlock(owner, 1, 3)), (std::vector<uint8_t>{2, 3, 4}));
    // An offset equal to the size is accepted when the length is 0.
    EXPECT_TRUE(ByteBlock(owner, 5, 0).GetBytes().empty());
}

// Any mix of buffer sizes gives back the stream in blocks of whole chunks, at chunk boundaries counted from the
// first byte, each a view inside one buffer or a single copied chunk.
TEST(ChunkedByteQueueTest, ArbitraryBuffersComeBackAsTheSameStreamOfWholeChunks) {
    for (const int chunkSize : {1, 3, 7, 64}) {
        SCOPED_TRACE(chunkSize);
        // Seeding with the chunk size gives each size its own fixed sequence, so a failure can be
        // repeated.
        std::mt19937 random(static_cast<unsigned>(chunkSize));
        std::uniform_int_distribution<size_t> sizes(0, 200);
        Stream stream;
        ChunkedByteQueue queue(chunkSize);
        // Keeps every pushed buffer alive for the whole run. Otherwise a copied chunk might be
        // allocated where a freed buffer used to be, and InsideAnyOf could mistake it for a view.
        std::vector<Buffer> pushed;
        uint64_t pushedBytes = 0;
        std::vector<uint8_t> popped;
        for (int round = 0; round < 300; ++round) {
            pushed.push_back(stream.Next(sizes(random)));
            pushedBytes += pushed.back()->size();
            queue.Push(pushed.back());
            // The coin toss leaves varying amounts queued, so later pops meet both single buffers
            // and long runs of them.
            while (queue.HasEnoughData() && random() % 2 == 0) {
                const ByteBlock block = queue.Pop();
                const auto bytes = block.GetBytes();
                ASSERT_FALSE(bytes.empty());
                ASSERT_EQ(bytes.size() % chunkSize, 0u);
                // A block outside the pushed buffers is a copy, and a copy must be exactly one
                // chunk.
                if (!InsideAnyOf(block, pushed)) {
                    ASSERT_EQ(bytes.size(), static_cast<size_t>(chunkSize));
                }
                popped.insert(popped.end(), bytes.begin(), bytes.end());
            }
        }
        while (queue.HasEnoughData()) {
            const ByteBlock block = queue.Pop();
            const auto bytes = block.GetBytes();
            popped.insert(popped.end(), bytes.begin(), bytes.end());
        }
        // The division rounds down to whole chunks: with chunk size 64, 205 pushed bytes would
        // give 192 back.
        EXPECT_EQ(popped, Stream::Bytes(0, pushedBytes / chunkSize * chunkSize));
        EXPECT_EQ(PopFailure(queue), kNotEnoughData);
    }
}

// The sizes 0 + 1 + 2 leave the queue one byte short of a chunk. After the failed pop, three more
// bytes must yield positions 0 to 3, which shows that the failure consumed nothing.
TEST(ChunkedByteQueueTest, AFailedPopLeavesTheQueueAsItWas) {
    Stream stream;
    ChunkedByteQueue queue(4);
    EXPECT_EQ(PopFailure(queue), kNotEnoughData);
    queue.Push(stream.Next(0));
    queue.Push(stream.Next(1));
    queue.Push(stream.Next(2));
    EXPECT_FALSE(queue.HasEnoughData());
    EXPECT_EQ(PopFailure(queue), kNotEnoughData);
    queue.Push(stream.Next(3));
    EXPECT_EQ(Copy(queue.Pop()), Stream::Bytes(0, 4));
}

TEST(ChunkedByteQueueTest, ClearDropsTheBuffersAndRestartsChunkBoundaries) {
    Stream stream;
    ChunkedByteQueue queue(4);
    // Seven bytes are one chunk and three over, so a leftover surviving Clear would make the next
    // chunk a copy instead of a view at offset 0.
    const Buffer dropped = stream.Next(7);
    queue.Push(dropped);
    queue.Clear();
    EXPECT_FALSE(queue.HasEnoughData());
    EXPECT_EQ(dropped.use_count(), 1);
    const Buffer next = stream.Next(4);
    queue.Push(next);
    EXPECT_TRUE(Views(queue.Pop(), next, 0)); // the chunk size is unchanged
}

TEST(ChunkedByteQueueTest, AQueueWithoutAChunkSizeRefusesToPopUntilGivenOne) {
    Stream stream;
    ChunkedByteQueue queue;
    queue.Push(stream.Next(8));
    EXPECT_EQ(PopFailure(queue), "Pop() called with no chunk size set.");
    // Asked twice, because the first refusal must not change the state.
    EXPECT_EQ(PopFailure(queue), "Pop() called with no chunk size set.");

    // Configured later by move assignment, which drops what the target held.
    queue = ChunkedByteQueue(4);
    // The eight bytes pushed earlier would have been enough for two chunks, so false means they
    // are gone.
    EXPECT_FALSE(queue.HasEnoughData());
    const Buffer buffer = stream.Next(4);
    queue.Push(buffer);
    EXPECT_TRUE(Views(queue.Pop(), buffer, 0));
}

TEST(ChunkedByteQueueTest, MovingHandsOverChunkSizeAndBuffers) {
    Stream stream;
    ChunkedByteQueue source(4);
    const Buffer first = stream.Next(6);
    source.Push(first);
    ChunkedByteQueue target(std::move(source));
    EXPECT_FALSE(source.HasEnoughData());
    // The message is the one for missing data, not for a missing chunk size: a moved-from queue is
    // empty but still answers as a configured one.
    EXPECT_EQ(PopFailure(source), kNotEnoughData);
    EXPECT_TRUE(Views(target.Pop(), first, 0));

    const Buffer second = stream.Next(2);
    target.Push(second);
    ChunkedByteQueue other(3);
    const Buffer replaced = stream.Next(5);
    other.Push(replaced);
    other = std::move(target);
    EXPECT_EQ(replaced.use_count(), 1);
    // Positions 4 and 5 were left in `first`, and 6 and 7 are `second`. With the old chunk size of
    // 3 the block would have been shorter.
    EXPECT_EQ(Copy(other.Pop()), Stream::Bytes(4, 4)); // chunk size 4 came along with the two buffers
    EXPECT_FALSE(target.HasEnoughData());
}

// More than 2^31 bytes queued, from one 1 MiB buffer pushed many times.
TEST(ChunkedByteQueueTest, CountsBeyondThirtyTwoBits) {
    constexpr size_t kMiB = size_t{1} << 20;
    // 2100 MiB are 2,202,009,600 bytes, above the signed 32-bit limit of 2,147,483,647. The queue
    // holds shared pointers to the one buffer, so the test itself needs only 1 MiB of payload.
    constexpr int kPushes = 2100;
    const Buffer buffer = std::make_shared<const std::vector<uint8_t>>(kMiB, uint8_t{0x5a});

    ChunkedByteQueue largest(INT_MAX);
    ChunkedByteQueue queue(static_cast<int>(kMiB));
    for (int i = 0; i < kPushes; ++i) {
        largest.Push(buffer);
        queue.Push(buffer);
    }
    // Only asked, not popped: a chunk of INT_MAX bytes would span 2048 buffers and have to be
    // copied.
    EXPECT_TRUE(largest.HasEnoughData());

    uint64_t total = 0;
    while (queue.HasEnoughData()) {
        const ByteBlock block = queue.Pop();
        ASSERT_TRUE(Views(block, buffer, 0));
        total += block.GetBytes().size();
    }
    EXPECT_EQ(total, uint64_t{kPushes} * kMiB);
}

} // namespace
