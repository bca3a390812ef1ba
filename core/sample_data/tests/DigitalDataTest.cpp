/*
 * Exercises DigitalData from the outside: chunks are built from packed input bits, from an already
 * encoded SampleSequence or from a stored stream, then checked through sample lookups, iterators,
 * memory size and ratio. Chunk, Store and Restore together make a round trip from input bits to
 * stored bytes and back, with MemoryStreams holding the bytes between writer and reader. The tests
 * share no state, and the random input comes from a fixed seed, so a failure can be repeated.
 */
#include "sample_data/DigitalData.h"

#include "DigitalTestSupport.h"
#include "tervan_base/TervanException.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace DigitalTest;
using Tervan::TervanException;
using Tervan::Digital::SampleSequence;
using Tervan::Digital::SampleSequencePtr;
using Tervan::Graph::DigitalData;
using ::testing::ThrowsMessage;

DigitalData Chunk(const std::vector<uint8_t>& input, int64_t numerator = 1, int64_t denominator = 1) {
    return DigitalData(input.data(), input.data() + input.size(), numerator, denominator);
}

std::vector<uint8_t> Store(const DigitalData& data) {
    MemoryStreams streams;
    {
        // The inner scope ends the writer before the bytes are collected, so whatever it still
        // hands over on destruction is included.
        auto writer = streams.MakeWriter();
        writer << data;
    }
    return streams.Bytes();
}

DigitalData Restore(const std::vector<uint8_t>& stored) {
    // The reader's callbacks point into this local object, which is gone once the function
    // returns, so the restored chunk has to hold its own data.
    MemoryStreams streams;
    streams.AddChunk(stored);
    auto reader = streams.MakeReader();
    return DigitalData(reader);
}

std::vector<BitState> Levels_(const DigitalData& data) {
    std::vector<BitState> levels;
    for (uint64_t n = 0; n < data.GetSampleCount(); ++n) {
        levels.push_back(data.GetBitState(n));
    }
    return levels;
}

TEST(DigitalDataTest, HasItsTypeId) {
    EXPECT_EQ(DigitalData::GetTypeName().GetName(), "Tervan::Graph::DigitalData");
    EXPECT_EQ(Chunk({0x01}).GetTypeId(), DigitalData::GetTypeName());
}

TEST(DigitalDataTest, EmptyInputGivesAChunkWithoutSamples) {
    const auto chunk = Chunk({});
    // An empty input leaves the sequence pointer null, so the count, the size and both lookups
    // below must work without one.
    EXPECT_FALSE(chunk.GetSampleSequence());
    EXPECT_EQ(chunk.GetSampleCount(), 0u);
    EXPECT_EQ(chunk.GetMemoryBytes(), 0u);
    EXPECT_THAT([&] { chunk.GetBitState(0); }, ThrowsMessage<TervanException>("Sample index out of range"));
    EXPECT_THAT([&] { chunk.IteratorAt(0); }, ThrowsMessage<TervanException>("Sample index out of range"));
}

TEST(DigitalDataTest, EncodesPackedInputBits) {
    const auto chunk = Chunk({0x0F, 0xF0}, 25, 2);
    EXPECT_EQ(chunk.GetSampleCount(), 16u);
    const std::vector<BitState> expected = {High, High, High, High, Low,  Low,  Low,  Low,
                                            Low,  Low,  Low,  Low,  High, High, High, High};
    EXPECT_EQ(Levels_(chunk), expected);
    // The input becomes three runs of 4, 8 and 4 samples with one byte each, which is the 3 in
    // this sum.
    EXPECT_EQ(chunk.GetMemoryBytes(), 72u + 3u + 24u);
    EXPECT_EQ(chunk.GetRatio(), std::make_pair(int64_t{25}, int64_t{2}));
    EXPECT_THAT([&] { chunk.GetBitState(16); }, ThrowsMessage<TervanException>("Sample index out of range"));

    auto it = chunk.IteratorAt(3);
    EXPECT_EQ(it.GetState(), High);
    ++it;
    EXPECT_EQ(it.GetState(), Low);
    // Kind 0 looks for a change from Low to High. The iterator is at sample 4, in the Low run of
    // samples 4 to 11, so it lands on 12.
    it.FindNextEdge(0);
    EXPECT_EQ(it.GetSampleNumber(), 12u);
}

TEST(DigitalDataTest, StoredChunksReadBackWithTheSameSamplesAndIndex) {
    std::mt19937_64 random(23);
    for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> input(1 + random() % 3000);
        for (auto& byte : input) {
            // About three bytes in four are 0xFF, so long High runs alternate with noisy
            // stretches.
            byte = (random() % 4 == 0) ? static_cast<uint8_t>(random()) : 0xFF;
        }
        const auto original = Chunk(input, 6, -4);
        const auto copy = Restore(Store(original));
        EXPECT_EQ(Levels_(copy), UnpackBits(input));
        EXPECT_EQ(copy.GetSampleSequence()->GetSeekIndex(), original.GetSampleSequence()->GetSeekIndex());
        EXPECT_EQ(copy.GetSampleCount(), original.GetSampleCount());
        EXPECT_EQ(copy.GetMemoryBytes(), original.GetMemoryBytes());
        // The ratio went in as 6 / -4 and is expected in lowest terms with the sign on the
        // numerator.
        EXPECT_EQ(copy.GetRatio(), std::make_pair(int64_t{-3}, int64_t{2}));
    }
}

TEST(DigitalDataTest, AChunkWithoutSamplesHasAStoredFormThatReadsBack) {
    const auto stored = Store(Chunk({}));
    // No bytes, no seek entries, no samples, ratio 0/1.
    EXPECT_EQ(stored, StoredForm().U64(0).U64(0).U64(0).U64(0).U64(1).Get());
    const auto copy = Restore(stored);
    EXPECT_EQ(copy.GetSampleCount(), 0u);
    // Unlike a chunk built from empty input, a restored one has a sequence object, just an empty
    // one. The checks below dereference it, hence ASSERT.
    ASSERT_TRUE(copy.GetSampleSequence());
    EXPECT_TRUE(copy.GetSampleSequence()->GetSeekIndex().empty());
    EXPECT_EQ(copy.GetSampleSequence()->GetBytes().Size(), 0u);
    EXPECT_THAT([&] { copy.GetBitState(0); }, ThrowsMessage<TervanException>("Sample index out of range"));
    // And is written the same way again.
    EXPECT_EQ(Store(copy), stored);
}

TEST(DigitalDataTest, TakesOverABuiltSequence) {
    std::vector<uint8_t> bytes;
    Tervan::Digital::AppendRunLength(bytes, 3);
    Tervan::Digital::AppendRunLength(bytes, 2);
    auto sequence = SampleSequence::Create(MakeByteArray(bytes), High, 48000, 1);
    // Remembered before the move, to show that the chunk holds this same object and not a copy of
    // it.
    const auto* raw = sequence.get();
    const std::shared_ptr<const Tervan::Graph::Data> chunk = DigitalData::FromSampleSequence(std::move(sequence));
    EXPECT_FALSE(sequence);
    const auto& digital = static_cast<const DigitalData&>(*chunk);
    EXPECT_EQ(digital.GetSampleSequence().get(), raw);
    EXPECT_EQ(digital.GetSampleCount(), 5u);
    EXPECT_EQ(digital.GetBitState(2), High);
    EXPECT_EQ(digital.GetBitState(3), Low);
    EXPECT_EQ(chunk->GetMemoryBytes(), 72u + 2u + 24u);
}

TEST(DigitalDataTest, ReadingFailuresLeaveTheChunkAsItWas) {
    // One run of one sample with its seek entry, then sample count 1 and ratio 1 / 0. The bad
    // denominator is the last field, so everything before it is well formed.
    const auto stored = StoredForm().Bytes({0x00}).U64(1).Entry(0, 0, 0).U64(1).U64(1).U64(0).Get();
    EXPECT_THAT([&] { Restore(stored); },
                ThrowsMessage<TervanException>("Cannot have a ratio with a denominator of zero"));

    auto chunk = Chunk({0x01});
    MemoryStreams streams;
    streams.AddChunk(stored);
    auto reader = streams.MakeReader();
    EXPECT_THROW(reader >> chunk, TervanException);
    // Still the 8 samples of the one input byte: a failed read must not leave a half replaced
    // chunk behind.
    EXPECT_EQ(chunk.GetSampleCount(), 8u);

    // A good form replaces the sequence.
    MemoryStreams good;
    good.AddChunk(Store(Chunk({0xFF, 0xFF})));
    auto goodReader = good.MakeReader();
    goodReader >> chunk;
    EXPECT_EQ(chunk.GetSampleCount(), 16u);
    EXPECT_EQ(chunk.GetBitState(15), High);
}

} // namespace
