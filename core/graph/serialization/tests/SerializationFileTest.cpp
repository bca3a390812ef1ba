/*
 * Checks how typed values, arrays and byte sequences are cut into chunks, how chunks become
 * length-prefixed files, and how such files are read back or refused. The stream tests need no
 * disk: RecordingSink keeps the chunks a writer hands on, and ChunkSource feeds prepared chunks to
 * a reader. The file tests work in a temporary directory and compare files with bytes assembled by
 * Header and Concat, or with the chunks a RecordingSink got from the same writes. ErrorOf and
 * CauseOf turn exceptions into strings, the first giving the outer message and the second the
 * nested cause. The replaced global operator new records the largest request, which the damage
 * test reads. Tests that need a file size limit run in a child process.
 */
#include "graph/serialization/DeserializationFile.h"
#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/FileErrorCause.h"
#include "graph/serialization/SerializationFile.h"
#include "graph/serialization/SerializationStream.h"

#include "support/ChildProcess.h"
#include "support/TempDirectory.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// The largest single allocation since the last reset: damaged lengths must not size allocations.
namespace {
// Atomic because operator new may run on several threads at once. A test resets it to 0 just
// before the step it measures.
std::atomic<size_t> gLargestAllocation{0};
} // namespace

// Out of line, so the compiler does not pair new-expressions with the free() inside.
[[gnu::noinline]] void* operator new(size_t size) {
    // Raises the recorded maximum without a lock. When the exchange fails, it reloads `largest`
    // with the current value, so the loop ends either because this size was stored or because
    // another thread has recorded one at least as large.
    size_t largest = gLargestAllocation.load(std::memory_order_relaxed);
    while (size > largest && !gLargestAllocation.compare_exchange_weak(largest, size, std::memory_order_relaxed)) {
    }
    // malloc(0) may return null, yet operator new must give a non-null pointer for size 0, so one
    // byte is requested instead.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
// The memory comes from malloc, so both forms of delete must end in free. Replacing new alone
// would leave the pairing to the library's own delete.
[[gnu::noinline]] void operator delete(void* memory) noexcept {
    std::free(memory);
}
// The compiler may pick this sized form when it knows the object's size. The size isn't needed,
// since free finds the block by its address.
[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}

namespace {

using Tervan::Graph::DeserializationFile;
using Tervan::Graph::DeserializationStream;
using Tervan::Graph::SerializationFile;
using Tervan::Graph::SerializationStream;
using Bytes = std::vector<uint8_t>;

// Equal to SerializationStream::kChunkBytes. The expected sizes below are worked out from this
// number, so they must be revised if the chunk size changes.
constexpr size_t kMiB = 1048576;
// The outer message is the same whatever went wrong with a write. What went wrong is in the nested
// exception, which CauseOf extracts.
constexpr const char* kWriteError = "SerializationFile::OnFileError: ";
constexpr const char* kReadError = "DeserializationFile::OnFileError: ";

// Gives an empty vector for a file that can't be opened as well as for an empty one, so a test for
// which the difference matters must check existence separately.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes raw bytes with no length prefix added, which lets tests create damaged files. Existing
// content is truncated away.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The length prefix of a chunk.
Bytes Header(uint32_t length) {
    // Lowest byte first: 22 gives {22, 0, 0, 0}, and 1048576 (0x100000) gives {0, 0, 16, 0}.
    return {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24)};
}

// Joins the parts in order. Expected files are spelled out with it as prefix, payload, prefix,
// payload.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Reproducible filler: Pattern(3) is 1, 32, 63. The product with 31 repeats every 256 bytes, so `i
// >> 16` shifts the values by one after each 64 KiB; without it, data displaced by a multiple of
// 256 bytes would compare equal. Different seeds keep neighbouring sequences apart.
Bytes Pattern(size_t count, uint8_t seed = 1) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 16));
    }
    return bytes;
}

// Runs `action` and returns the message of the std::runtime_error it throws ("" when it throws nothing).
std::string ErrorOf(const std::function<void()>& action) {
    // Other exception types pass through to the caller. The distinction matters for
    // std::bad_function_call, which is not a std::runtime_error.
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

// The cause nested in the std::runtime_error `action` throws, after checking that its message is `text` itself.
std::string CauseOf(const char* text, const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        // A non-fatal check, so a wrong outer message is reported and the nested cause is still
        // returned for the caller's own comparison.
        EXPECT_STREQ(error.what(), text);
        return Tervan::Graph::NestedCause(error);
    }
    // Marks the test as failed by itself, because an empty string alone could be mistaken for an
    // exception without a cause.
    ADD_FAILURE() << "nothing thrown";
    return "";
}

// A serialization stream that records what it hands on.
struct RecordingSink {
    // One entry for each call of the write function, in order, so the chunk boundaries can be
    // checked as well as the bytes.
    std::vector<std::vector<int8_t>> chunks;
    int closes = 0;

    // The functions capture `this`, so the sink must stay in place and outlive the stream, whose
    // destructor still calls both. The stream has no copy or move constructor; returning the
    // temporary directly builds it in the caller's variable. No two-part function is set, so all
    // bytes pass through the buffer here.
    SerializationStream MakeStream() {
        return SerializationStream(
            [this](const SerializationStream&, std::vector<int8_t> chunk) { chunks.push_back(std::move(chunk)); },
            [this](const SerializationStream&) { ++closes; });
    }
    std::vector<size_t> Sizes() const {
        std::vector<size_t> sizes;
        for (const auto& chunk : chunks) {
            sizes.push_back(chunk.size());
        }
        return sizes;
    }
};

// --- Stream mechanics ---------------------------------------------------------------------------------------------

TEST(SerializationStreamTest, ChunkBoundariesFollowTheBufferSize) {
    struct Case {
        const char* name;
        std::function<void(SerializationStream&)> write;
        // The expected size of each chunk in order, including the one handed on by closing.
        std::vector<size_t> sizes;
    };
    const std::vector<Case> cases = {
        {"nothing written", [](SerializationStream&) {}, {}},
        {"131,073 eight-byte values: a full chunk flushed by the last write, then 8 bytes",
         [](SerializationStream& s) {
             // 131,072 values of 8 bytes make exactly 1,048,576 bytes. A full buffer isn't flushed
             // until something more arrives, so value 131,073 triggers the flush and then sits
             // alone in the second chunk.
             for (uint64_t i = 0; i < 131073; ++i) {
                 s.Write(i);
             }
         },
         {kMiB, 8}},
        {"a value that does not fit the free space starts a new chunk",
         [](SerializationStream& s) {
             // The sequence takes 8 bytes of length and kMiB - 12 of data. The uint64 needs 8
             // bytes and finds 4, so the chunk ends short at kMiB - 4, and the next holds 8 + 2 =
             // 10 bytes.
             const Bytes filler(kMiB - 8 - 4); // with its length: 4 bytes short of a full buffer
             s.WriteByteSequence(filler);
             s.Write(uint64_t{7});
             s.Write(int16_t{-1});
         },
         {kMiB - 4, 10}},
        {"a value that fits exactly stays in the chunk",
         [](SerializationStream& s) {
             // 8 + (kMiB - 10) leaves two bytes, which the int16 fills exactly. The single byte
             // after it then forces the flush.
             const Bytes filler(kMiB - 8 - 2);
             s.WriteByteSequence(filler);
             s.Write(int16_t{3});
             s.Write(uint8_t{1});
         },
         {kMiB, 1}},
        {"a byte sequence after values fills every chunk",
         [](SerializationStream& s) {
             // The three values take 24 bytes and the length 8, so 2,000,032 bytes are written in
             // all. A sequence may be split, so the first chunk is filled completely and 951,456
             // bytes remain.
             s.Write(1.5);
             s.Write(int64_t{-2});
             s.Write(uint64_t{3});
             s.WriteByteSequence(Pattern(2000000));
         },
         {kMiB, 24 + 8 + 2000000 - kMiB}},
        {"an explicit flush ends a chunk; an empty one is never handed on",
         [](SerializationStream& s) {
             // Flushing a stream that holds nothing only prepares the buffer. The same goes for
             // the second of the two flushes in a row below, which is why just two chunks of 4
             // bytes are expected.
             s.Flush();
             s.Write(uint32_t{1});
             s.Flush();
             s.Flush();
             s.Write(uint32_t{2});
         },
         {4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        {
            // The inner scope destroys the stream before the sink is examined, so the last partial
            // chunk and the close call come from the destructor.
            auto stream = sink.MakeStream();
            c.write(stream);
        }
        EXPECT_EQ(sink.Sizes(), c.sizes);
        EXPECT_EQ(sink.closes, 1);
    }
}

// Closing empties the buffer first and then calls the close function, which the stream gives up
// before calling it. That is how the second Close finds nothing to do.
TEST(SerializationStreamTest, CloseHandsOnTheRestAndCallsTheCloseFunctionOnce) {
    RecordingSink sink;
    auto stream = sink.MakeStream();
    stream.Write(uint16_t{0x0102});
    stream.Close();
    stream.Close();
    EXPECT_EQ(sink.closes, 1);
    EXPECT_EQ(sink.Sizes(), std::vector<size_t>{2});
    // After closing, writes still reach the write function.
    stream.Write(uint16_t{3});
    // The write function is kept after closing, and the next write makes itself a new buffer. This
    // Close therefore hands on two more bytes, while the close function has already been used up.
    stream.Close();
    EXPECT_EQ(sink.Sizes(), (std::vector<size_t>{2, 2}));
    EXPECT_EQ(sink.closes, 1);
}

// Flush must cope with a missing write function by clearing the buffer, and the close function
// must still be called.
TEST(SerializationStreamTest, BytesOfAStreamWithoutWriteFunctionAreDropped) {
    int closes = 0;
    SerializationStream stream(nullptr, [&](const SerializationStream&) { ++closes; });
    stream.Write(uint64_t{1});
    stream.Flush();
    stream.Close();
    EXPECT_EQ(closes, 1);
}

// The target's pending bytes have to reach the target's own write function before that function is
// replaced; in the other order they would go to the source's sink.
TEST(SerializationStreamTest, MoveAssignmentClosesTheTargetFirstAndEmptiesTheSource) {
    RecordingSink target;
    RecordingSink source;
    auto a = target.MakeStream();
    auto b = source.MakeStream();
    a.Write(uint32_t{1});
    b.Write(uint64_t{2});
    a = std::move(b);
    EXPECT_EQ(target.Sizes(), std::vector<size_t>{4});
    EXPECT_EQ(target.closes, 1);
    b.Close(); // empty: hands nothing on, calls nothing
    EXPECT_TRUE(source.chunks.empty());
    // The 8 bytes written through `b` moved over with its buffer and were not flushed. This value
    // joins them, giving one chunk of 16 bytes in the source's sink.
    a.Write(uint64_t{3});
    a.Close();
    EXPECT_EQ(source.Sizes(), std::vector<size_t>{16});
    EXPECT_EQ(source.closes, 1);
}

// Values of a few widths, each written either by a Write per value or by one WriteArray, so that cases can compare the
// two.
template <typename T>
std::vector<T> Values(size_t count, int seed = 1) {
    // The result wraps for narrow types: as int16_t, element 5 with seed 1 is 5 * 7919 + 31 =
    // 39626, stored as -25910. Both signs therefore turn up in the data, and neighbouring elements
    // differ.
    std::vector<T> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = static_cast<T>(i * 7919 + static_cast<size_t>(seed) * 31);
    }
    return values;
}

// Both branches must produce identical chunks; the tests compare them byte for byte.
template <typename T>
void WriteValues(SerializationStream& stream, const std::vector<T>& values, bool asArray) {
    if (asArray) {
        stream.WriteArray(std::span<const T>(values));
        return;
    }
    for (const T value : values) {
        stream.Write(value);
    }
}

// Writes that place arrays at the awkward spots of the buffer; `asArray` picks how the arrays are written.
struct ArrayCase {
    const char* name;
    // Run twice on separate streams, so it must write the same thing both times apart from the way
    // the arrays are passed.
    std::function<void(SerializationStream&, bool asArray)> write;
};

// Shared by the test on plain streams and the test on files. The functions outlive this call, so
// those that use `leave` capture it by copy.
std::vector<ArrayCase> ArrayCases() {
    // A byte sequence that, with its length, leaves `free` bytes of the first buffer.
    const auto leave = [](SerializationStream& s, size_t free) { s.WriteByteSequence(Pattern(kMiB - 8 - free)); };
    return {
        {"an empty array writes nothing",
         [](SerializationStream& s, bool asArray) { WriteValues(s, std::vector<int16_t>{}, asArray); }},
        {"a short array within one chunk",
         [](SerializationStream& s, bool asArray) {
             // One byte, 200 bytes of array and 4 bytes make a single chunk of 205 bytes. The
             // leading byte puts the int16 values at odd offsets.
             s.Write(uint8_t{9});
             WriteValues(s, Values<int16_t>(100), asArray);
             s.Write(uint32_t{5});
         }},
        {"sixteen-bit values over several chunks after an odd offset",
         [](SerializationStream& s, bool asArray) {
             // After one byte, kMiB - 1 bytes are free, so 524,287 of the 524,291 values fit and
             // one byte stays unused. The first chunk is kMiB - 1 bytes; the second holds four
             // values and the uint64, 16 bytes.
             s.Write(uint8_t{1});
             WriteValues(s, Values<int16_t>(kMiB / 2 + 3), asArray);
             s.Write(uint64_t{2});
         }},
        {"three bytes free: one value fits, the byte left over ends the chunk",
         [=](SerializationStream& s, bool asArray) {
             // The first value uses two of the three bytes. The chunk ends at kMiB - 1, because a
             // value may not be split, and the other four values start the next one.
             leave(s, 3);
             WriteValues(s, Values<int16_t>(5), asArray);
         }},
        {"the array's last value leaves one byte that a later byte fills",
         [=](SerializationStream& s, bool asArray) {
             // Ten values take 20 of the 21 free bytes. The array writer must not end the chunk
             // there: the 7 still belongs in it, and the 8 opens the next chunk.
             leave(s, 2 * 10 + 1);
             WriteValues(s, Values<int16_t>(10), asArray);
             s.Write(uint8_t{7});
             s.Write(uint8_t{8});
         }},
        {"an array that exactly fills the buffer, then a value",
         [=](SerializationStream& s, bool asArray) {
             // The array leaves no free byte. Whether the full chunk is written at once or when
             // the 7 arrives, the boundary has to fall in the same place.
             leave(s, 2 * 10);
             WriteValues(s, Values<int16_t>(10), asArray);
             s.Write(uint8_t{7});
         }},
        {"an array that exactly fills the buffer, then close",
         [=](SerializationStream& s, bool asArray) {
             // Nothing follows the full buffer, so closing must hand it on just once and add no
             // empty chunk.
             leave(s, 2 * 10);
             WriteValues(s, Values<int16_t>(10), asArray);
         }},
        {"eight-byte values after a four-byte one, a full buffer and more",
         [](SerializationStream& s, bool asArray) {
             // With 4 bytes used, 131,071 of the 131,073 doubles fit and 4 bytes are left over.
             // The chunks are kMiB - 4 and 16 bytes.
             s.Write(uint32_t{3});
             WriteValues(s, Values<double>(kMiB / 8 + 1), asArray);
         }},
        {"arrays back to back, then a byte sequence",
         [](SerializationStream& s, bool asArray) {
             // Leaves 8 bytes free, so four of the five int16 values complete the chunk. The fifth
             // starts the second, followed by 524,291 single bytes and the sequence's 8 + 10, in
             // all 524,311 bytes.
             WriteValues(s, Values<uint64_t>(kMiB / 8 - 1), asArray);
             WriteValues(s, Values<int16_t>(5, 2), asArray);
             WriteValues(s, Values<uint8_t>(kMiB / 2 + 3, 3), asArray);
             s.WriteByteSequence(Pattern(10));
         }},
        {"an explicit flush between arrays",
         [](SerializationStream& s, bool asArray) {
             // Each side of the flush gives a chunk of 12 bytes, although both would fit in one
             // buffer.
             WriteValues(s, Values<int32_t>(3), asArray);
             s.Flush();
             WriteValues(s, Values<int32_t>(3, 4), asArray);
         }},
    };
}

// Without a two-part write function, WriteArray copies through the buffer here. The same cases run
// again on files further down.
TEST(SerializationStreamTest, ArrayWritesMatchAWritePerValue) {
    for (const auto& c : ArrayCases()) {
        SCOPED_TRACE(c.name);
        RecordingSink each;
        RecordingSink array;
        {
            auto stream = each.MakeStream();
            c.write(stream, false);
        }
        {
            auto stream = array.MakeStream();
            c.write(stream, true);
        }
        // Sizes come first because a mismatch prints a short list. The contents are compared
        // inside EXPECT_TRUE, so a difference doesn't print a megabyte of elements.
        EXPECT_EQ(array.Sizes(), each.Sizes());
        EXPECT_TRUE(array.chunks == each.chunks);
        EXPECT_EQ(array.closes, 1);
    }
}

// A deserialization stream fed from a list of chunks.
struct ChunkSource {
    // Handed out from the front, one per request. Empty entries are passed on as they are, since
    // skipping them is the stream's task.
    std::deque<std::vector<int8_t>> chunks;
    int closes = 0;

    DeserializationStream MakeStream() {
        return DeserializationStream(
            [this](const DeserializationStream&) {
                if (chunks.empty()) {
                    // Differs from kReadError on purpose: a test can tell a stream that refused a
                    // value from one that asked for another chunk.
                    throw std::runtime_error("no more chunks");
                }
                // The chunk must be moved out before pop_front destroys the element it came from.
                auto chunk = std::move(chunks.front());
                chunks.pop_front();
                return chunk;
            },
            [this](const DeserializationStream&) { ++closes; });
    }
};

// Keeps the bit pattern: bytes from 128 up become negative, 0xFF turning into -1.
std::vector<int8_t> Signed(const Bytes& bytes) {
    return std::vector<int8_t>(bytes.begin(), bytes.end());
}

// A typed value must lie within one chunk, matching the writer, which doesn't split one. Empty
// chunks may come anywhere and are passed over.
TEST(DeserializationStreamTest, TypedReadsSkipEmptyChunksAndRefuseValuesAcrossChunks) {
    ChunkSource source;
    source.chunks = {{}, Signed({1, 0}), {}, {}, Signed({2, 0, 0, 0}), Signed({3, 0})};
    auto stream = source.MakeStream();
    EXPECT_EQ(stream.Read<uint16_t>(), 1);
    EXPECT_EQ(stream.Read<uint16_t>(), 2);
    // Two bytes are left in the chunk: a four-byte value does not fit and is refused.
    EXPECT_EQ(ErrorOf([&] { stream.Read<uint32_t>(); }), kReadError);
    // The refused read consumed nothing, so the two bytes left from {2, 0, 0, 0} are still there
    // and give 0.
    EXPECT_EQ(stream.Read<uint16_t>(), 0);
    EXPECT_EQ(stream.Read<uint16_t>(), 3);
    EXPECT_EQ(ErrorOf([&] { stream.Read<uint16_t>(); }), "no more chunks");
    stream.Close();
    stream.Close();
    EXPECT_EQ(source.closes, 1);
}

TEST(DeserializationStreamTest, ByteSequenceIsReadAcrossChunks) {
    ChunkSource source;
    // The length 5 is followed by two bytes in its own chunk, one in the third and two in the
    // fourth; the empty chunk between them adds none. The 99 lies past the sequence and must be
    // left for the next read.
    source.chunks = {Signed(Concat({{5, 0, 0, 0, 0, 0, 0, 0}, {10, 11}})), {}, Signed({12}), Signed({13, 14, 99})};
    auto stream = source.MakeStream();
    Bytes bytes;
    stream.ReadByteSequence(bytes);
    EXPECT_EQ(bytes, (Bytes{10, 11, 12, 13, 14}));
    EXPECT_EQ(stream.Read<uint8_t>(), 99);
}

// An array may be spread over several chunks as long as each element lies whole in one of them.
TEST(DeserializationStreamTest, ArrayReadsTakeWhatAReadPerValueTakes) {
    struct Case {
        const char* name;
        std::deque<std::vector<int8_t>> chunks;
        size_t count;
        std::vector<uint16_t> expected; // empty when the read is refused
        std::optional<uint8_t> next;    // the byte read after the array
    };
    // The first case has no chunks at all, so a request for one would throw "no more chunks". In
    // the last, the value 2 has its low byte at the end of one chunk and its high byte in the
    // next.
    const std::vector<Case> cases = {
        {"nothing to read asks for no chunk", {}, 0, {}, std::nullopt},
        {"values across chunks, skipping empty ones",
         {Signed({1, 0, 2, 0}), {}, {}, Signed({3, 0}), Signed({4, 0, 42})},
         4,
         {1, 2, 3, 4},
         42},
        {"the rest of a chunk is left for later reads", {Signed({5, 0, 6, 0, 43})}, 2, {5, 6}, 43},
        {"a value across a chunk end is refused", {Signed({1, 0, 2}), Signed({0})}, 2, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkSource source;
        source.chunks = c.chunks;
        auto stream = source.MakeStream();
        // Filled with a value that none of the cases expects, so an element the read leaves out
        // shows up in the comparison.
        std::vector<uint16_t> values(c.count, 0xEEEE);
        // An empty expectation means refusal only when something was asked for; with a count of 0
        // it is the ordinary result.
        if (c.expected.empty() && c.count > 0) {
            EXPECT_EQ(ErrorOf([&] { stream.ReadArray(std::span<uint16_t>(values)); }), kReadError);
            continue;
        }
        stream.ReadArray(std::span<uint16_t>(values));
        EXPECT_EQ(values, c.expected);
        if (c.next) {
            EXPECT_EQ(stream.Read<uint8_t>(), *c.next);
        }
    }
}

// Calling an empty std::function throws std::bad_function_call, which reaches the caller unchanged
// instead of becoming kReadError. With no file to measure, the remaining byte count is the largest
// uint64_t.
TEST(DeserializationStreamTest, MissingReadFunctionThrowsBadFunctionCall) {
    DeserializationStream stream(nullptr, nullptr);
    EXPECT_THROW(stream.ReadChunk(), std::bad_function_call);
    EXPECT_EQ(stream.GetRemainingBytes(), std::numeric_limits<uint64_t>::max());
}

// `b` has already read the 7, so `a` must go on with 8. Had the position been lost in the move, 7
// would come back. The target's close function runs during the assignment.
TEST(DeserializationStreamTest, MoveAssignmentTakesOverTheChunkAndTheReadPosition) {
    ChunkSource first;
    ChunkSource second;
    first.chunks = {Signed({1, 2})};
    second.chunks = {Signed({7, 8, 9})};
    auto a = first.MakeStream();
    auto b = second.MakeStream();
    EXPECT_EQ(b.Read<uint8_t>(), 7);
    a = std::move(b);
    EXPECT_EQ(first.closes, 1);
    EXPECT_EQ(a.Read<uint8_t>(), 8);
    EXPECT_EQ(a.Read<uint8_t>(), 9);
    a.Close();
    EXPECT_EQ(second.closes, 1);
}

// --- Files --------------------------------------------------------------------------------------------------------

class SerializationFileTest : public ::testing::Test {
protected:
    std::filesystem::path File(const std::string& name = "store.bin") const { return mDirectory / name; }

    // A file of three separately flushed chunks holding 1, then 2 and 3, then 4 (uint64 each); returns the chunk
    // offsets and the file size.
    std::vector<uint64_t> WriteThreeChunks(const std::filesystem::path& path) const {
        // Payloads of 8, 16 and 8 bytes, each behind a 4-byte length, take 12, 20 and 12 bytes.
        // The chunks therefore start at 0, 12 and 32, and the file ends at 44.
        SerializationFile file(path, false);
        file.Write(uint64_t{1});
        file.Flush();
        file.Write(uint64_t{2});
        file.Write(uint64_t{3});
        file.Flush();
        file.Write(uint64_t{4});
        file.Close();
        return {0, 12, 12 + 20, 12 + 20 + 12};
    }

    // GoogleTest builds a fixture object for each test, so each test has a TempDirectory object of
    // its own.
    TestSupport::TempDirectory mDirectory;
};

// Fixes the stored form byte by byte. A change that fails here also makes files already written
// unreadable, even if writing and reading still agree with each other.
TEST_F(SerializationFileTest, GoldenLayouts) {
    struct Case {
        const char* name;
        std::function<void(SerializationStream&)> write;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"nothing written gives an empty file", [](SerializationStream&) {}, {}},
        {"values little-endian in one chunk",
         [](SerializationStream& s) {
             // 8 + 2 + 8 + 4 bytes give the prefix 22. Negative integers are stored in two's
             // complement, so -2 is FE FF, and 1.0 is the IEEE 754 double 0x3FF0000000000000 with
             // its lowest byte first.
             s.Write(uint64_t{0x0102030405060708});
             s.Write(int16_t{-2});
             s.Write(1.0);
             s.Write(uint32_t{0xA0B0C0D0});
         },
         Concat({Header(22),
                 {8, 7, 6, 5, 4, 3, 2, 1},
                 {0xFE, 0xFF},
                 {0, 0, 0, 0, 0, 0, 0xF0, 0x3F},
                 {0xD0, 0xC0, 0xB0, 0xA0}})},
        {"byte sequence: 64-bit length, then the bytes",
         [](SerializationStream& s) {
             // The chunk prefix counts the sequence's own length field too: 8 + 3 = 11.
             s.WriteByteSequence(Bytes{0xAA, 0xBB, 0xCC});
         },
         Concat({Header(11), {3, 0, 0, 0, 0, 0, 0, 0}, {0xAA, 0xBB, 0xCC}})},
        {"empty byte sequence", [](SerializationStream& s) { s.WriteByteSequence(Bytes{}); },
         Concat({Header(8), Bytes(8, 0)})},
        {"explicit flushes make separate chunks",
         [](SerializationStream& s) {
             s.Write(int8_t{-1});
             s.Flush();
             s.Write(uint16_t{0x1234});
         },
         Concat({Header(1), {0xFF}, Header(2), {0x34, 0x12}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The file is complete only after closing, which the destructor does at the end of
            // this scope; reading it inside the scope would be too early.
            SerializationFile file(File(), false);
            c.write(file);
        }
        EXPECT_EQ(ReadFile(File()), c.expected);
    }
}

// Long byte sequences go to the file without passing through the buffer; the chunks must be the same as those
// of a stream that buffers everything.
TEST_F(SerializationFileTest, FileChunksMatchTheBufferedStream) {
    struct Case {
        const char* name;
        std::function<void(SerializationStream&)> write;
    };
    const std::vector<Case> cases = {
        {"sequence after values, then values",
         [](SerializationStream& s) {
             // The sequence begins 18 bytes into the buffer. 8 + 2 + 8 + 3 MiB + 5 + 8 bytes make
             // three full chunks and a last one of 31 bytes.
             s.Write(uint64_t{1});
             s.Write(int16_t{2});
             s.WriteByteSequence(Pattern(3 * kMiB + 5));
             s.Write(uint64_t{3});
         }},
        {"sequence that exactly fills the buffer, then close",
         [](SerializationStream& s) {
             // 8 + 8 + (kMiB - 16) is exactly one chunk. It must appear once, with no empty chunk
             // after it when the file closes.
             s.Write(uint64_t{1});
             s.WriteByteSequence(Pattern(kMiB - 16));
         }},
        {"sequence that exactly fills the buffer, then a value",
         [](SerializationStream& s) {
             // The length and the data fill the chunk, so the single byte must open a second one.
             s.WriteByteSequence(Pattern(kMiB - 8));
             s.Write(uint8_t{4});
         }},
        {"sequence one byte short of filling it",
         [](SerializationStream& s) {
             // One byte stays free. A uint16 doesn't fit there, so the chunks are kMiB - 1 and 2
             // bytes.
             s.WriteByteSequence(Pattern(kMiB - 9));
             s.Write(uint16_t{4});
         }},
        {"sequences back to back",
         [](SerializationStream& s) {
             // The first two sequences with their lengths take 8 + kMiB + 8 + 2 * kMiB - 16 = 3 *
             // kMiB bytes, three full chunks. The last one then forms a chunk of 15.
             s.WriteByteSequence(Pattern(kMiB));
             s.WriteByteSequence(Pattern(2 * kMiB - 16, 3));
             s.WriteByteSequence(Pattern(7, 5));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        {
            auto stream = sink.MakeStream();
            c.write(stream);
        }
        // Builds the file the recorded chunks would give, by putting a length prefix before each.
        Bytes expected;
        for (const auto& chunk : sink.chunks) {
            expected =
                Concat({expected, Header(static_cast<uint32_t>(chunk.size())), Bytes(chunk.begin(), chunk.end())});
        }
        {
            SerializationFile file(File(), false);
            c.write(file);
        }
        EXPECT_TRUE(ReadFile(File()) == expected);
    }
}

// Arrays written from the caller's memory make the same file as values written one by one, and read back unchanged.
TEST_F(SerializationFileTest, ArrayFilesMatchAWritePerValueAndReadBack) {
    for (const auto& c : ArrayCases()) {
        SCOPED_TRACE(c.name);
        {
            // Two names are used so that both files exist when they are compared.
            SerializationFile file(File("each.bin"), false);
            c.write(file, false);
        }
        {
            SerializationFile file(File("array.bin"), false);
            c.write(file, true);
        }
        EXPECT_TRUE(ReadFile(File("array.bin")) == ReadFile(File("each.bin")));
    }

    const auto samples = Values<int16_t>(kMiB / 2 + 3);
    // The leading byte and the samples leave 8 bytes in the second chunk. The wide values then
    // fill that chunk and run into a third, so both arrays cross a chunk boundary when read back.
    const auto wide = Values<uint64_t>(kMiB / 8 + 1, 5);
    {
        SerializationFile file(File(), false);
        file.Write(uint8_t{1});
        file.WriteArray(std::span<const int16_t>(samples));
        file.WriteArray(std::span<const uint64_t>(wide));
    }
    DeserializationFile reader(File());
    EXPECT_EQ(reader.Read<uint8_t>(), 1);
    std::vector<int16_t> samplesRead(samples.size());
    reader.ReadArray(std::span<int16_t>(samplesRead));
    EXPECT_TRUE(samplesRead == samples);
    std::vector<uint64_t> wideRead(wide.size());
    reader.ReadArray(std::span<uint64_t>(wideRead));
    EXPECT_TRUE(wideRead == wide);
    EXPECT_EQ(reader.GetRemainingBytes(), 0u);
    // Everything has been consumed, so even one more element must be refused.
    EXPECT_EQ(ErrorOf([&] { reader.ReadArray(std::span<uint64_t>(wideRead.data(), 1)); }), kReadError);
}

TEST_F(SerializationFileTest, ChunkOfOneMebibyteThenTheRest) {
    {
        SerializationFile file(File(), false);
        for (uint64_t i = 0; i < 131073; ++i) {
            file.Write(i);
        }
    }
    const auto bytes = ReadFile(File());
    // Two prefixes, one full payload and one value of 8 bytes: 1,048,592 bytes in all.
    ASSERT_EQ(bytes.size(), 4 + kMiB + 4 + 8);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), Header(kMiB));
    EXPECT_EQ(Bytes(bytes.begin() + 4 + kMiB, bytes.begin() + 8 + kMiB), Header(8));
    uint64_t last = 0;
    // The last value follows the first prefix, the full payload and the second prefix: 4 + kMiB +
    // 4.
    std::memcpy(&last, bytes.data() + 8 + kMiB, sizeof last);
    EXPECT_EQ(last, 131072u);

    DeserializationFile reader(File());
    for (uint64_t i = 0; i < 131073; ++i) {
        ASSERT_EQ(reader.Read<uint64_t>(), i);
    }
    EXPECT_EQ(reader.GetRemainingBytes(), 0u);
    EXPECT_EQ(ErrorOf([&] { reader.Read<uint64_t>(); }), kReadError);
}

TEST_F(SerializationFileTest, MixedContentReadsBackUnchanged) {
    // Longer than a chunk, so reading it back has to join pieces from two chunks.
    const auto sequence = Pattern(2000000);
    const auto small = Pattern(5, 9);
    {
        SerializationFile file(File(), false);
        file.Write(48000.0);
        file.Write(int64_t{-1700000000000});
        file.Write(int16_t{-12345});
        file.WriteByteSequence(sequence);
        file.Write(uint32_t{77});
        file.WriteByteSequence(small);
        file.WriteByteSequence(Bytes{});
        file.Write(uint64_t{std::numeric_limits<uint64_t>::max()});
    }
    DeserializationFile reader(File());
    EXPECT_EQ(reader.Read<double>(), 48000.0);
    EXPECT_EQ(reader.Read<int64_t>(), -1700000000000);
    EXPECT_EQ(reader.Read<int16_t>(), -12345);
    // Starts with unrelated content, which ReadByteSequence must replace and not extend. The empty
    // sequence read into the same vector later must likewise clear it.
    Bytes bytes{1, 2, 3};
    reader.ReadByteSequence(bytes);
    EXPECT_EQ(bytes, sequence);
    EXPECT_EQ(reader.Read<uint32_t>(), 77u);
    std::vector<int8_t> signedBytes;
    reader.ReadByteSequence(signedBytes);
    EXPECT_EQ(signedBytes, Signed(small));
    reader.ReadByteSequence(bytes);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(reader.Read<uint64_t>(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(reader.GetRemainingBytes(), 0u);
}

TEST_F(SerializationFileTest, AppendKeepsThePreviousChunksAndOverwriteDropsThem) {
    struct Case {
        const char* name;
        bool append;
        Bytes expected;
    };
    const Bytes first = Concat({Header(3), {1, 2, 3}});
    const Bytes second = Concat({Header(2), {4, 5}});
    // Both modes start from the same file. Appending puts whole chunks behind the old ones,
    // without merging them or changing their prefixes.
    for (const auto& c : std::vector<Case>{{"append", true, Concat({first, second})}, {"overwrite", false, second}}) {
        SCOPED_TRACE(c.name);
        {
            SerializationFile file(File(), false);
            for (uint8_t value : {1, 2, 3}) {
                file.Write(value);
            }
        }
        {
            SerializationFile file(File(), c.append);
            file.Write(uint8_t{4});
            file.Write(uint8_t{5});
        }
        EXPECT_EQ(ReadFile(File()), c.expected);
    }
}

// In append mode a file that isn't there counts as an empty one.
TEST_F(SerializationFileTest, AppendCreatesAMissingFile) {
    {
        SerializationFile file(File("new.bin"), true);
        file.Write(uint16_t{5});
    }
    EXPECT_EQ(ReadFile(File("new.bin")), Concat({Header(2), {5, 0}}));
}

TEST_F(SerializationFileTest, WindowReadsExactlyItsWholeChunks) {
    const auto offsets = WriteThreeChunks(File()); // chunks at 0, 12 and 32; the file ends at 44
    struct Case {
        const char* name;
        uint64_t start;
        std::optional<uint64_t> end;
        // After these values one more read must fail, so a window that lets too much through is
        // noticed too.
        std::vector<uint64_t> values; // read before the next chunk is refused
    };
    // A window takes a chunk only when its prefix and payload both end inside it. The middle chunk
    // covers bytes 12 to 32, so an end at 31 refuses all of it. An end at 15 cuts the second
    // prefix, leaving just the value 1.
    const std::vector<Case> cases = {
        {"whole file", 0, std::nullopt, {1, 2, 3, 4}},
        {"from the second chunk to the end of the file", offsets[1], std::nullopt, {2, 3, 4}},
        {"the middle chunk exactly", offsets[1], offsets[2], {2, 3}},
        {"the first two chunks", 0, offsets[2], {1, 2, 3}},
        {"an end one byte short of a chunk refuses it", offsets[1], offsets[2] - 1, {}},
        {"an end inside the next length refuses that chunk", 0, offsets[1] + 3, {1}},
        {"an end past the file reads to the end of the file", 0, 1000, {1, 2, 3, 4}},
        {"an empty window", offsets[1], offsets[1], {}},
        {"a start at the end of the file", offsets[3], std::nullopt, {}},
        {"a start past the end of the file", 1000, std::nullopt, {}},
        {"a start beyond any file offset", std::numeric_limits<uint64_t>::max(), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without an end the reader goes on to the end of the file.
        auto reader = c.end ? std::make_unique<DeserializationFile>(File().string(), c.start, *c.end)
                            : std::make_unique<DeserializationFile>(File().string(), c.start);
        for (const auto value : c.values) {
            EXPECT_EQ(reader->Read<uint64_t>(), value);
        }
        EXPECT_EQ(ErrorOf([&] { reader->Read<uint64_t>(); }), kReadError);
    }
}

// The window holds one chunk, so the second ReadChunk fails. It must not discard the chunk already
// loaded: 2 and 3 can still be read.
TEST_F(SerializationFileTest, FailedChunkReadKeepsThePreviousChunk) {
    WriteThreeChunks(File());
    DeserializationFile reader(File().string(), 12, 32);
    reader.ReadChunk();
    EXPECT_EQ(ErrorOf([&] { reader.ReadChunk(); }), kReadError);
    EXPECT_EQ(reader.Read<uint64_t>(), 2u);
    EXPECT_EQ(reader.Read<uint64_t>(), 3u);
}

TEST_F(SerializationFileTest, RemainingBytesCoverTheChunkAndTheRestOfTheFileOrWindow) {
    WriteThreeChunks(File());
    DeserializationFile whole(File());
    // The count includes length prefixes not yet read. Reading the first value uses 12 bytes,
    // leaving 32. The second uses a prefix and 8 bytes, leaving 8 in its chunk and 12 for the last
    // chunk.
    EXPECT_EQ(whole.GetRemainingBytes(), 44u);
    whole.Read<uint64_t>();
    EXPECT_EQ(whole.GetRemainingBytes(), 32u);
    whole.Read<uint64_t>();
    EXPECT_EQ(whole.GetRemainingBytes(), 8u + 12u);

    DeserializationFile window(File().string(), 12, 32);
    EXPECT_EQ(window.GetRemainingBytes(), 20u);
    window.Close();
    EXPECT_EQ(window.GetRemainingBytes(), 0u);
    EXPECT_EQ(ErrorOf([&] { window.Read<uint64_t>(); }), kReadError);
}

TEST_F(SerializationFileTest, DamagedFilesAreRefused) {
    // Intact: one chunk of a uint64 (5) and a byte sequence of 3 bytes.
    const Bytes intact = Concat({Header(19), {5, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0}, {7, 8, 9}});
    struct Case {
        const char* name;
        Bytes content;
        // The two sequence cases have an intact chunk, so their fault shows only when the
        // sequence's length is read.
        bool readsValue; // the uint64 before the damage is still read
    };
    // The prefix still says 19 while 18 bytes follow.
    auto truncated = intact;
    truncated.resize(intact.size() - 1);
    auto hugeChunk = intact;
    // The length becomes 4,294,967,295, the largest a prefix can hold.
    hugeChunk[0] = hugeChunk[1] = hugeChunk[2] = hugeChunk[3] = 0xFF;
    auto longChunk = intact;
    longChunk[0] = 20; // one byte more than the file holds
    auto hugeSequence = intact;
    // Index 19 is the top byte of the sequence's 64-bit length: 0x40 there adds 2^62 to the 3 in
    // the lowest byte.
    hugeSequence[4 + 8 + 7] = 0x40; // 2^62 + 3 bytes
    auto longSequence = intact;
    longSequence[4 + 8] = 4; // one byte more than the file holds
    const Bytes straddling = Concat({Header(4), {1, 2, 3, 4}, Header(4), {5, 6, 7, 8}});
    const std::vector<Case> cases = {
        {"truncated payload", truncated, false},
        {"truncated length", Bytes{19, 0}, false},
        {"chunk length of 4 GiB", hugeChunk, false},
        {"chunk length one past the end", longChunk, false},
        {"byte sequence length of 2^62", hugeSequence, true},
        {"byte sequence length one past the end", longSequence, true},
        {"value split over two chunks", straddling, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(File(), c.content);
        DeserializationFile reader(File());
        // Reset after the file is written and opened, so that just the reads below are measured.
        gLargestAllocation = 0;
        if (c.readsValue) {
            EXPECT_EQ(reader.Read<uint64_t>(), 5u);
            Bytes bytes;
            EXPECT_EQ(ErrorOf([&] { reader.ReadByteSequence(bytes); }), kReadError);
        } else {
            EXPECT_EQ(ErrorOf([&] { reader.Read<uint64_t>(); }), kReadError);
        }
        // The file is at most 23 bytes long, so a large allocation could only come from trusting a
        // damaged length before comparing it with what is left.
        EXPECT_LT(gLargestAllocation.load(), 4096u);
    }
    // A byte sequence that continues in a chunk beyond the window is refused before it is read.
    const Bytes split =
        Concat({Header(17), {5, 0, 0, 0, 0, 0, 0, 0}, {3, 0, 0, 0, 0, 0, 0, 0}, {7}, Header(2), {8, 9}});
    // The sequence of three bytes has one in the first chunk and two in the second. It is valid
    // for the whole file, but not for a window that ends at byte 21, where one byte is left.
    WriteFile(File(), split);
    for (const bool windowed : {false, true}) {
        SCOPED_TRACE(windowed ? "window ending after the first chunk" : "whole file");
        auto reader = windowed ? std::make_unique<DeserializationFile>(File().string(), 0, 4 + 17)
                               : std::make_unique<DeserializationFile>(File().string());
        EXPECT_EQ(reader->Read<uint64_t>(), 5u);
        Bytes bytes;
        if (windowed) {
            EXPECT_EQ(ErrorOf([&] { reader->ReadByteSequence(bytes); }), kReadError);
        } else {
            reader->ReadByteSequence(bytes);
            EXPECT_EQ(bytes, (Bytes{7, 8, 9}));
        }
    }
}

// Opening for reading doesn't throw by itself; the failure waits for the first read. Until then
// the file counts as having nothing left.
TEST_F(SerializationFileTest, MissingFileFailsAtTheFirstRead) {
    DeserializationFile reader(File("missing.bin"));
    EXPECT_EQ(reader.GetRemainingBytes(), 0u);
    EXPECT_EQ(ErrorOf([&] { reader.Read<uint8_t>(); }), kReadError);
}

// Writers are refused in the constructor, in contrast to readers, so a caller learns of a bad path
// before producing any data.
TEST_F(SerializationFileTest, UnopenablePathsAreRefusedAtOpen) {
    std::filesystem::create_directory(File("directory"));
    for (const auto& path : {File("no-such-directory") / "store.bin", File("directory"),
                             std::filesystem::path("/dev/full"), std::filesystem::path("/dev/null")}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(ErrorOf([&] { SerializationFile file(path, false); }), kWriteError);
        EXPECT_EQ(ErrorOf([&] { SerializationFile file(path, true); }), kWriteError);
    }
}

TEST_F(SerializationFileTest, APathHoldingAZeroCharacterNamesNoFile) {
    // Cut at the zero, the path would name a file that exists.
    {
        SerializationFile file(File("kept.bin"), false);
        file.Write<uint32_t>(7);
    }
    // The length is given because a string built from the literal alone would stop at the zero
    // character. native() keeps the zero once it is in the string.
    const std::string path = File("kept.bin").native() + std::string("\0.tmp", 5);
    EXPECT_EQ(ErrorOf([&] { SerializationFile file(path, false); }), kWriteError);
    EXPECT_EQ(ErrorOf([&] { SerializationFile file(path, true); }), kWriteError);
    DeserializationFile reader(path);
    EXPECT_EQ(ErrorOf([&] { reader.Read<uint32_t>(); }), kReadError);
    // Prefix and value, 4 + 4 bytes: neither the overwrite nor the append touched the file named
    // by the part before the zero.
    EXPECT_EQ(std::filesystem::file_size(File("kept.bin")), 8u);
}

TEST_F(SerializationFileTest, DevicesAreNotRead) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(30), "reading a device");
    // /dev/zero would otherwise deliver empty chunks for ever.
    for (const char* path : {"/dev/zero", "/dev/null"}) {
        SCOPED_TRACE(path);
        DeserializationFile reader(path);
        // The kind of file decides, not what it delivers: /dev/null, which ends at once, is
        // refused like /dev/zero.
        EXPECT_EQ(ErrorOf([&] { reader.Read<uint64_t>(); }), kReadError);
    }
}

TEST_F(SerializationFileTest, FifoIsRefusedWithoutBlocking) {
    TestSupport::Watchdog watchdog(std::chrono::seconds(30), "opening a FIFO");
    const auto fifo = File("fifo");
    // Has to succeed, or the checks below would be refusing a missing file instead of a FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Nobody at the other end: a blocking open would wait for ever.
    EXPECT_EQ(ErrorOf([&] { SerializationFile file(fifo, false); }), kWriteError);
    EXPECT_EQ(ErrorOf([&] { SerializationFile file(fifo, true); }), kWriteError);
    {
        DeserializationFile reader(fifo);
        EXPECT_EQ(ErrorOf([&] { reader.Read<uint64_t>(); }), kReadError);
    }
    // A reader at the other end: the open could succeed, the kind of file is refused all the same.
    const int otherEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // A read-only open with O_NONBLOCK succeeds without a writer. With this reader present, a
    // non-blocking open for writing would succeed too, leaving the file type as the reason to
    // refuse.
    ASSERT_GE(otherEnd, 0);
    EXPECT_EQ(ErrorOf([&] { SerializationFile file(fifo, false); }), kWriteError);
    ::close(otherEnd);
    // The refused overwrites must not have put a regular file in the FIFO's place.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// A refused file keeps the fixed message and carries why: the system's message, or which check failed at which byte.
TEST_F(SerializationFileTest, EveryRefusalOfAReadNamesItsCause) {
    const auto offsets = WriteThreeChunks(File("three.bin")); // chunks at 0, 12 and 32; the file ends at 44
    std::filesystem::create_directory(File("directory"));
    const auto fifo = File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WriteFile(File("empty.bin"), {});
    // Two of the four length bytes, so the length itself can't be read.
    WriteFile(File("cut-length.bin"), {19, 0});
    // Announces 20 bytes and holds 19, ending at byte 23.
    WriteFile(File("long-block.bin"), Concat({Header(20), Pattern(19)}));
    // The second block holds half a value; the offsets count the length prefixes.
    WriteFile(File("straddling.bin"), Concat({Header(8), Pattern(8), Header(4), Pattern(4)}));
    // The prefix of 19 is right for 8 + 8 + 3 bytes; just the sequence's count of 4 is one too
    // high.
    WriteFile(File("long-sequence.bin"), Concat({Header(19), Pattern(8), {4, 0, 0, 0, 0, 0, 0, 0}, {7, 8, 9}}));
    // Any four bytes are taken as a length. "a te" is 61 20 74 65, read lowest byte first as
    // 0x65742061 = 1702109281, which the size of the file shows to be impossible.
    WriteFile(File("text.txt"), Bytes{'a', ' ', 't', 'e', 'x', 't', '\n'});
    struct Case {
        std::string path;
        uint64_t start = 0;
        std::optional<uint64_t> end;
        // Positions the reader. For the straddling file, one value uses bytes 0 to 12; the next
        // prefix ends at 16 and its block at 20, the two offsets named in the expected message.
        int valuesBefore = 0; // uint64 values read before the one refused
        std::string cause;
    };
    const std::vector<Case> cases = {
        {File("missing.bin"), 0, {}, 0, "open: No such file or directory"},
        {File("missing") / "x.bin", 0, {}, 0, "open: No such file or directory"},
        {"", 0, {}, 0, "no path given"},
        {File("three.bin").native() + std::string("\0x", 2), 0, {}, 0, "the path holds a zero character"},
        {File("directory"), 0, {}, 0, "not a regular file but a directory"},
        {"/dev/full", 0, {}, 0, "not a regular file but a character device"},
        {fifo, 0, {}, 0, "not a regular file but a FIFO"},
        {File("empty.bin"), 0, {}, 0, "no block at byte 0: the file ends at byte 0"},
        {File("cut-length.bin"), 0, {}, 0, "the block length at byte 0 is cut short: the file ends at byte 2"},
        {File("long-block.bin"), 0, {}, 0, "the block at byte 0 gives a length of 20 bytes: the file ends at byte 23"},
        {File("text.txt"), 0, {}, 0, "the block at byte 0 gives a length of 1702109281 bytes: the file ends at byte 7"},
        {File("three.bin"), offsets[1], offsets[2] - 1, 0,
         "the block at byte 12 gives a length of 16 bytes: the read interval ends at byte 31"},
        {File("three.bin"), 0, {}, 4, "no block at byte 44: the file ends at byte 44"},
        {File("three.bin"), 1000, {}, 0, "no block at byte 1000: the file ends at byte 44"},
        {File("straddling.bin"),
         0,
         {},
         1,
         "a value of 8 bytes at byte 16 reaches past the end of its block at byte 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " from " + std::to_string(c.start));
        auto reader = c.end ? std::make_unique<DeserializationFile>(c.path, c.start, *c.end)
                            : std::make_unique<DeserializationFile>(c.path, c.start);
        for (int i = 0; i < c.valuesBefore; ++i) {
            reader->Read<uint64_t>();
        }
        EXPECT_EQ(CauseOf(kReadError, [&] { reader->Read<uint64_t>(); }), c.cause);
    }
    // Prefix, value and count take 4 + 8 + 8 bytes, so the count is refused at byte 20, after it
    // has been read.
    DeserializationFile sequence(File("long-sequence.bin"));
    sequence.Read<uint64_t>();
    Bytes bytes;
    EXPECT_EQ(CauseOf(kReadError, [&] { sequence.ReadByteSequence(bytes); }),
              "a byte count of 4 is more than the bytes left, read up to byte 20");
    // Checks of the content made by the readers of a stream give the offset the same way.
    DeserializationFile content(File("three.bin"));
    // The first value ends at byte 12. The second block's prefix takes 4 bytes and the uint32
    // another 4, which gives the 20 in the message.
    content.Read<uint64_t>();
    content.Read<uint32_t>();
    EXPECT_EQ(CauseOf(kReadError, [&] { content.Refuse("a count too large"); }),
              "a count too large, read up to byte 20");
}

TEST_F(SerializationFileTest, EveryRefusalOfAWriteNamesItsCause) {
    std::filesystem::create_directory(File("directory"));
    // The causes are listed for each mode because a missing parent directory fails in a different
    // call: creating a file when overwriting, opening one when appending.
    struct Case {
        std::string path;
        std::string overwriteCause;
        std::string appendCause;
    };
    const std::vector<Case> cases = {
        {File("missing") / "x.bin", "create: No such file or directory", "open: No such file or directory"},
        {"", "no path given", "no path given"},
        {File("x.bin").native() + std::string("\0x", 2), "the path holds a zero character",
         "the path holds a zero character"},
        {File("directory"), "not a regular file but a directory", "not a regular file but a directory"},
        {"/dev/full", "not a regular file but a character device", "not a regular file but a character device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CauseOf(kWriteError, [&] { SerializationFile file(c.path, false); }), c.overwriteCause);
        EXPECT_EQ(CauseOf(kWriteError, [&] { SerializationFile file(c.path, true); }), c.appendCause);
    }
    SerializationFile closed(File(), false);
    closed.Close();
    // Small enough to stay in the buffer, so no error arises here. The next Close hands the bytes
    // on and reports them.
    closed.Write(uint64_t{2});
    EXPECT_EQ(CauseOf(kWriteError, [&] { closed.Close(); }), "write after the file was closed");

    // The file size limit: the write fails with the system's message, and closing reports the same cause.
    const auto path = File("limited.bin");
    // The limit and the signal setting apply to a whole process, so they are set in a child and
    // leave the other tests alone.
    const auto result = TestSupport::RunInChildProcess([&] {
        // By default SIGXFSZ ends the process. When it is ignored, the write returns an error
        // instead, and that error is what the test wants to see.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        SerializationFile file(path, false);
        // The first full chunk already exceeds the 64 KiB limit, so the sequence write itself
        // fails. Close must repeat that first cause and not report success for an incomplete file.
        std::cout << "[" << CauseOf(kWriteError, [&] { file.WriteByteSequence(Pattern(2 * kMiB)); }) << "] ["
                  << CauseOf(kWriteError, [&] { file.Close(); }) << "]\n";
    });
    ASSERT_TRUE(result.mExited) << result.mOutput;
    EXPECT_EQ(result.mOutput, "[write: File too large] [write: File too large]\n");
}

TEST_F(SerializationFileTest, WriteAfterCloseIsReportedNotLost) {
    SerializationFile file(File(), false);
    file.Write(uint64_t{1});
    file.Close();
    file.Write(uint64_t{2});
    EXPECT_EQ(ErrorOf([&] { file.Close(); }), kWriteError);
    // Prefix and first value, 4 + 8 bytes: the finished file is unchanged by the late write.
    EXPECT_EQ(ReadFile(File()).size(), 12u);
}

// A file size limit stands in for a full disk: the writes fail the same way, with the production rules unchanged.
TEST_F(SerializationFileTest, FullDiskIsReportedAtFlushAndAtClose) {
    const auto path = File();
    const auto result = TestSupport::RunInChildProcess([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        {
            // 12 bytes stay well below the limit, which shows that the setup alone causes no
            // error.
            SerializationFile file(path, false);
            file.Write(uint64_t{1});
            std::cout << "small close: [" << ErrorOf([&] { file.Close(); }) << "]\n";
        }
        {
            SerializationFile file(path, false);
            std::cout << "chunk: [" << ErrorOf([&] {
                // The buffer is full after 131,072 values, and the last Write flushes it and
                // fails. Its bytes are dropped, so the Close below has to remember the failure; it
                // couldn't find it by flushing again.
                for (uint64_t i = 0; i < 131073; ++i) {
                    file.Write(i);
                }
            }) << "]\n";
            std::cout << "close: [" << ErrorOf([&] { file.Close(); }) << "]\n";
        }
        {
            SerializationFile file(path, false);
            std::cout << "sequence: [" << ErrorOf([&] { file.WriteByteSequence(Pattern(2 * kMiB)); }) << "]\n";
            std::cout << "close: [" << ErrorOf([&] { file.Close(); }) << "]\n";
        }
        {
            SerializationFile file(path, true);
            // 100,008 bytes fit in the buffer, so nothing reaches the file until the destructor
            // closes it. A destructor can't report by throwing, so the expected output has a
            // logged line between "destructor:" and "end".
            file.WriteByteSequence(Pattern(100000));
            std::cout << "destructor:\n";
        }
        std::cout << "end\n";
    });
    ASSERT_TRUE(result.mExited) << result.mOutput;
    // Compared as a prefix, and the end separately, so the text inside the last brackets may vary.
    const std::string expectedStart = std::string("small close: []\n") + "chunk: [" + kWriteError + "]\nclose: [" +
                                      kWriteError + "]\nsequence: [" + kWriteError + "]\nclose: [" + kWriteError +
                                      "]\ndestructor:\nSerialization file " + path.string() +
                                      " is incomplete: " + kWriteError + " [ ";
    EXPECT_EQ(result.mOutput.substr(0, expectedStart.size()), expectedStart) << result.mOutput;
    EXPECT_TRUE(result.mOutput.ends_with(" ]\nend\n")) << result.mOutput;
    // Neither the failed overwrites nor the failed append may leave a file larger than the limit.
    EXPECT_LE(std::filesystem::file_size(path), 64u * 1024);
}

// The names in the directory: a failed or finished file leaves no temporary file behind.
std::vector<std::string> Names(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives entries in no particular order, so they are sorted before being
    // compared with a list.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that fails part way, because the disk fills (a file size limit stands in for it) or because its writer
// fails, leaves the previous file exactly as it was, for both write modes.
TEST_F(SerializationFileTest, AFailedFileLeavesThePreviousFileAsItWas) {
    struct Case {
        const char* name;
        bool append;
        bool writerFails; // the writer throws instead of the disk filling up
    };
    const Case cases[] = {
        {"overwrite, disk full", false, false},
        {"append, disk full", true, false},
        {"overwrite, writer fails", false, true},
        {"append, writer fails", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = File();
        // A valid file of 5,004 bytes. It is compared byte for byte afterwards, which would reveal
        // a truncation or leftover appended chunks.
        const Bytes previous = Concat({Header(5000), Pattern(5000, 7)});
        WriteFile(path, previous);
        const auto result = TestSupport::RunInChildProcess([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            // Each of the three chunks takes 4 + 8 + 51,200 bytes, 153,636 together. Even after
            // the previous 5,004 bytes that is below 262,144, so these writes succeed in both
            // modes.
            const rlimit limit{256 * 1024, 256 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::cout << "[" << ErrorOf([&] {
                SerializationFile file(path, c.append);
                // Some chunks are on disk before the failure.
                for (int chunk = 0; chunk < 3; ++chunk) {
                    file.WriteByteSequence(Pattern(50 * 1024));
                    file.Flush();
                }
                if (c.writerFails) {
                    // Unwinding destroys `file` without a call to Close. The destructor must not
                    // take the three finished chunks for a complete file and put them in place.
                    throw std::runtime_error("writer failed");
                }
                // 524,296 bytes fit in the buffer, so the limit isn't met until the Close that
                // follows.
                file.WriteByteSequence(Pattern(512 * 1024));
                file.Close();
            }) << "]\n";
        });
        ASSERT_TRUE(result.mExited) << result.mOutput;
        // The whole output is compared, so the destructor may add no message of its own in any of
        // the four cases.
        EXPECT_EQ(result.mOutput, std::string("[") + (c.writerFails ? "writer failed" : kWriteError) + "]\n");
        EXPECT_TRUE(ReadFile(path) == previous);
        EXPECT_EQ(Names(mDirectory.Path()), std::vector<std::string>{"store.bin"});
    }
    // A file appended to that did not exist before is gone again.
    const auto created = File("created.bin");
    EXPECT_EQ(ErrorOf([&] {
                  SerializationFile file(created, true);
                  file.Write(uint64_t{1});
                  // Puts a chunk out before the exception, so that there is something to undo.
                  file.Flush();
                  throw std::runtime_error("writer failed");
              }),
              "writer failed");
    EXPECT_FALSE(std::filesystem::exists(created));
}

// Closing reports success only once the file is complete in its place; until then the old content is what a reader
// of the path sees.
TEST_F(SerializationFileTest, OverwriteReplacesTheFileOnlyWhenClosed) {
    const auto path = File();
    WriteFile(path, Pattern(100));
    SerializationFile file(path, false);
    // With its length this makes two full chunks, which are written now, and 8 bytes that wait for
    // Close. The path must still show the old 100 bytes.
    file.WriteByteSequence(Pattern(2 * kMiB));
    EXPECT_TRUE(ReadFile(path) == Pattern(100));
    file.Close();
    DeserializationFile reader(path);
    // The first value in the new file is the sequence's length.
    EXPECT_EQ(reader.Read<uint64_t>(), 2 * kMiB);
    EXPECT_EQ(Names(mDirectory.Path()), std::vector<std::string>{"store.bin"});
}

// A symbolic link is followed: the file it names is replaced or extended, and the link stays a link.
TEST_F(SerializationFileTest, LinksAreFollowedToTheFileTheyName) {
    std::filesystem::create_directory(File("data"));
    const auto target = File("data") / "real.bin";
    WriteFile(target, Pattern(10));
    const auto link = File("link.bin");
    // A relative target counts from the directory that holds the link, not from the process's
    // working directory.
    std::filesystem::create_symlink(std::filesystem::path("data") / "real.bin", link);
    const auto chain = File("chain.bin");
    std::filesystem::create_symlink(link, chain);
    {
        // Goes through two links, chain.bin to link.bin to data/real.bin. Replacing the path as
        // given would turn the first link into a regular file and leave the target as it was.
        SerializationFile file(chain, false);
        file.Write(uint64_t{5});
        file.Close();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_symlink(chain));
    EXPECT_TRUE(ReadFile(target) == Concat({Header(8), {5, 0, 0, 0, 0, 0, 0, 0}}));
    {
        SerializationFile file(link, true);
        file.Write(uint64_t{6});
        file.Close();
    }
    EXPECT_TRUE(ReadFile(target) == Concat({Header(8), {5, 0, 0, 0, 0, 0, 0, 0}, Header(8), {6, 0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // A link that names a missing file creates that file.
    const auto dangling = File("dangling.bin");
    // The target's directory exists but the file doesn't, so the new file has to appear under
    // data, with the link left in place.
    std::filesystem::create_symlink(std::filesystem::path("data") / "new.bin", dangling);
    {
        SerializationFile file(dangling, false);
        file.Write(uint64_t{7});
        file.Close();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(dangling));
    EXPECT_EQ(ReadFile(File("data") / "new.bin").size(), 12u);
    // Links that loop are refused.
    std::filesystem::create_symlink(File("loop-b.bin"), File("loop-a.bin"));
    std::filesystem::create_symlink(File("loop-a.bin"), File("loop-b.bin"));
    EXPECT_EQ(ErrorOf([&] { SerializationFile file(File("loop-a.bin"), false); }), kWriteError);
    EXPECT_EQ(ErrorOf([&] { SerializationFile file(File("loop-a.bin"), true); }), kWriteError);
}

// A new file gets 0666 less the umask, as a plain open gives it; a replaced file keeps its permissions; a file that
// may not be written is not replaced either.
TEST_F(SerializationFileTest, PermissionsAreThoseOfAPlainOpen) {
    const auto permissions = [](const std::filesystem::path& path) {
        // Cleared first, so a failed stat gives permissions of 0 and the comparison fails.
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_mode & 0777;
    };
    // Taken from 0666, the mask 027 leaves 0640. The mask belongs to the whole process, so the
    // earlier one is put back before the checks.
    const mode_t previousMask = ::umask(027);
    {
        SerializationFile file(File("new.bin"), false);
        file.Close();
    }
    {
        SerializationFile file(File("appended.bin"), true);
        file.Close();
    }
    ::umask(previousMask);
    EXPECT_EQ(permissions(File("new.bin")), 0640u);
    EXPECT_EQ(permissions(File("appended.bin")), 0640u);

    WriteFile(File("private.bin"), Pattern(10));
    ::chmod(File("private.bin").c_str(), 0604);
    {
        SerializationFile file(File("private.bin"), false);
        file.Write(uint64_t{1});
        file.Close();
    }
    // 0604 isn't what creating a file would give, so finding it here shows the old permissions
    // were carried over. The size of 12 below shows that the content was replaced.
    EXPECT_EQ(permissions(File("private.bin")), 0604u);
    EXPECT_EQ(ReadFile(File("private.bin")).size(), 12u);

    // Root may write to a read-only file, so the refusal can be tested only as another user.
    if (::geteuid() != 0) {
        ::chmod(File("private.bin").c_str(), 0444);
        // The directory itself is writable, so putting a new file over the old one would be
        // possible; the refusal has to come from the file's own permissions.
        EXPECT_EQ(ErrorOf([&] { SerializationFile file(File("private.bin"), false); }), kWriteError);
        EXPECT_EQ(ReadFile(File("private.bin")).size(), 12u);
    }
}

} // namespace
