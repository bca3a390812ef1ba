#include "sample_data/AnalogData.h"
#include "sample_data/MinMax.h"
#include "sample_data/detail/PyramidKernels.h"

#include "ErrorMessageSupport.h"
#include "MemoryStreamSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using SampleDataTest::ByteCursor;
using SampleDataTest::ByteWriter;
using SampleDataTest::ErrorOf;
using SampleDataTest::kReadError;
using SampleDataTest::MemoryFile;
using Tervan::SampleInterval;
using Tervan::Graph::AnalogData;
using Tervan::Graph::MinMax;

constexpr int64_t kNoMatch = std::numeric_limits<int64_t>::max();

using Samples = std::vector<int16_t>;

std::shared_ptr<const AnalogData> MakeChunk(const Samples& samples) {
    return std::make_shared<const AnalogData>(std::make_shared<const Samples>(samples));
}

// The pattern of a test's samples.
enum class Pattern { FullRange, NarrowRange, Ramp, Constant };

Samples MakeSamples(uint64_t count, Pattern pattern, uint32_t seed) {
    std::mt19937 random(seed);
    Samples samples(count);
    for (uint64_t i = 0; i < count; ++i) {
        switch (pattern) {
            case Pattern::FullRange:
                samples[i] = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(random));
                break;
            case Pattern::NarrowRange:
                samples[i] = static_cast<int16_t>(std::uniform_int_distribution<int>(-3, 3)(random));
                break;
            case Pattern::Ramp:
                samples[i] = static_cast<int16_t>(static_cast<int64_t>(i % 65536) - 32768);
                break;
            case Pattern::Constant:
                samples[i] = 7;
                break;
        }
    }
    return samples;
}

// The references walk the samples through a plain pointer: test code is compiled without optimisation, where every
// element access and merge would be a call, and they take most of these tests' time.
MinMax BruteMinMax(const Samples& samples, uint64_t first, uint64_t end) {
    const int16_t* const data = samples.data();
    MinMax result;
    for (uint64_t i = first; i < end; ++i) {
        if (data[i] < result.mMin) {
            result.mMin = data[i];
        }
        if (data[i] > result.mMax) {
            result.mMax = data[i];
        }
    }
    return result;
}

int64_t BruteFind(const Samples& samples, uint64_t start, int16_t threshold, bool above) {
    const int16_t* const data = samples.data();
    for (uint64_t i = start; i < samples.size(); ++i) {
        if (above ? data[i] > threshold : data[i] < threshold) {
            return static_cast<int64_t>(i);
        }
    }
    return kNoMatch;
}

// The pyramid as the brute force builds it: level 0 over complete groups of 16, each level above merging pairs,
// up to the first level with at most one entry.
std::vector<std::vector<MinMax>> BrutePyramid(const Samples& samples) {
    std::vector<std::vector<MinMax>> levels(1);
    for (uint64_t g = 0; g < samples.size() / 16; ++g) {
        levels[0].push_back(BruteMinMax(samples, 16 * g, 16 * g + 16));
    }
    do {
        const auto& below = levels.back();
        std::vector<MinMax> level;
        for (uint64_t i = 0; i + 1 < below.size(); i += 2) {
            MinMax merged = below[i];
            merged.Merge(below[i + 1]);
            level.push_back(merged);
        }
        levels.push_back(std::move(level));
    } while (levels.back().size() > 1);
    return levels;
}

// The extremes of [first, end) as the walk over a given pyramid finds them: the samples of the partial groups at both
// ends one by one, then the nodes that exactly cover the complete groups between, climbing level by level. Over a
// sound pyramid this is BruteMinMax; over a damaged one it is what the chunk must answer all the same.
MinMax WalkMinMax(const Samples& samples,
                  const std::vector<std::vector<MinMax>>& levels,
                  uint64_t first,
                  uint64_t end) {
    if (end - first < 16) {
        return BruteMinMax(samples, first, end);
    }
    const uint64_t alignedFirst = (first + 15) / 16 * 16;
    const uint64_t alignedEnd = end / 16 * 16;
    MinMax result = BruteMinMax(samples, first, alignedFirst);
    result.Merge(BruteMinMax(samples, alignedEnd, end));
    uint64_t low = alignedFirst / 16;
    uint64_t high = alignedEnd / 16;
    for (size_t level = 0; low != high; ++level) {
        if (low % 2 == 1) {
            result.Merge(levels[level][low++]);
        }
        if (high % 2 == 1) {
            result.Merge(levels[level][--high]);
        }
        low /= 2;
        high /= 2;
    }
    return result;
}

MemoryFile Written(const AnalogData& chunk) {
    MemoryFile file;
    auto stream = file.Writer();
    chunk.Serialize(stream);
    stream.Close();
    return file;
}

// A chunk's byte form, taken apart.
struct ByteForm {
    Samples samples;
    std::vector<std::vector<MinMax>> levels;
    uint32_t fillCount = 0;
    uint64_t memoryBytes = 0;
};

ByteForm Parse(const std::vector<int8_t>& bytes) {
    ByteCursor cursor(bytes);
    ByteForm form;
    form.samples.resize(cursor.Read<uint64_t>());
    for (auto& sample : form.samples) {
        sample = cursor.Read<int16_t>();
    }
    form.levels.resize(cursor.Read<uint64_t>());
    for (auto& level : form.levels) {
        level.resize(cursor.Read<uint64_t>());
        for (auto& entry : level) {
            entry.mMin = cursor.Read<int16_t>();
            entry.mMax = cursor.Read<int16_t>();
        }
    }
    form.fillCount = cursor.Read<uint32_t>();
    form.memoryBytes = cursor.Read<uint64_t>();
    EXPECT_TRUE(cursor.AtEnd());
    return form;
}

std::vector<uint64_t> LevelSizes(const std::vector<std::vector<MinMax>>& levels) {
    std::vector<uint64_t> sizes;
    for (const auto& level : levels) {
        sizes.push_back(level.size());
    }
    return sizes;
}

TEST(MinMaxTest, EmptyPairMergesToTheOtherPair) {
    const MinMax empty;
    EXPECT_EQ(empty, MinMax(32767, -32768));
    MinMax merged;
    merged.Merge(MinMax(-5, 9));
    EXPECT_EQ(merged, MinMax(-5, 9));
    merged.Merge(MinMax(-7, 3));
    EXPECT_EQ(merged, MinMax(-7, 9));
    merged.Merge(empty);
    EXPECT_EQ(merged, MinMax(-7, 9));
    EXPECT_NE(merged, MinMax(-7, 8));
}

TEST(AnalogDataTest, TypeIdAndSharedSamples) {
    EXPECT_EQ(AnalogData::GetTypeName().GetName(), "Tervan::Graph::AnalogData");
    auto samples = std::make_shared<const Samples>(Samples{1, 2, 3});
    const AnalogData chunk(samples);
    EXPECT_EQ(chunk.GetTypeId(), AnalogData::GetTypeName());
    // The chunk holds the caller's vector, not a copy of it.
    EXPECT_EQ(samples.use_count(), 2);
    EXPECT_EQ(chunk.GetSampleCount(), 3u);
    EXPECT_EQ(chunk.GetSample(2), 3);
    EXPECT_THROW(chunk.GetSample(3), std::out_of_range);
}

TEST(AnalogDataTest, NullSampleVectorIsRefused) {
    EXPECT_THROW(AnalogData(std::shared_ptr<const Samples>()), std::invalid_argument);
}

// Level sizes follow from the sample count: one entry per complete group of 16, halving up to a level of at most one.
TEST(AnalogDataTest, PyramidLevelSizes) {
    const struct {
        uint64_t samples;
        std::vector<uint64_t> sizes;
    } cases[] = {
        {0, {0, 0}},
        {15, {0, 0}},
        {16, {1, 0}},
        {31, {1, 0}},
        {32, {2, 1}},
        {40, {2, 1}},
        {48, {3, 1}},
        {80, {5, 2, 1}},
        {128, {8, 4, 2, 1}},
        {143, {8, 4, 2, 1}},
        {1000, {62, 31, 15, 7, 3, 1}},
    };
    for (const auto& c : cases) {
        const auto form = Parse(Written(*MakeChunk(MakeSamples(c.samples, Pattern::FullRange, 1))).Bytes());
        EXPECT_EQ(LevelSizes(form.levels), c.sizes) << c.samples << " samples";
        EXPECT_EQ(form.fillCount, c.samples / 16);
    }
}

// Sizes around the group and level boundaries, and a few large ones.
const uint64_t kSizes[] = {0,  1,  15, 16,  17,  31,  32,  33,  40,  47,   48,   49,   63,   64,   65,        80,
                           95, 96, 97, 127, 128, 129, 255, 256, 257, 1000, 1024, 4093, 4096, 4099, 65536 + 40};
const Pattern kPatterns[] = {Pattern::FullRange, Pattern::NarrowRange, Pattern::Ramp, Pattern::Constant};

TEST(AnalogDataTest, PyramidMatchesBruteForce) {
    for (const uint64_t size : kSizes) {
        for (const Pattern pattern : kPatterns) {
            const Samples samples = MakeSamples(size, pattern, static_cast<uint32_t>(size));
            const auto form = Parse(Written(*MakeChunk(samples)).Bytes());
            EXPECT_EQ(form.samples, samples);
            const auto expected = BrutePyramid(samples);
            ASSERT_EQ(LevelSizes(form.levels), LevelSizes(expected)) << size;
            EXPECT_TRUE(form.levels == expected) << size << " samples, pattern " << static_cast<int>(pattern);
        }
    }
}

TEST(AnalogDataTest, GetMinMaxMatchesBruteForce) {
    std::mt19937 random(7);
    for (const uint64_t size : kSizes) {
        for (const Pattern pattern : kPatterns) {
            const Samples samples = MakeSamples(size, pattern, static_cast<uint32_t>(size) + 100);
            const auto chunk = MakeChunk(samples);
            auto check = [&](uint64_t first, uint64_t end) {
                const MinMax found =
                    chunk->GetMinMax(SampleInterval{static_cast<int64_t>(first), static_cast<int64_t>(end)});
                ASSERT_EQ(found, BruteMinMax(samples, first, end))
                    << size << " samples, range [" << first << ", " << end << ")";
            };
            if (size <= 129) {
                for (uint64_t first = 0; first <= size; ++first) {
                    for (uint64_t end = first; end <= size; ++end) {
                        check(first, end);
                    }
                }
            } else {
                check(0, size);
                for (int i = 0; i < 3000; ++i) {
                    uint64_t first = std::uniform_int_distribution<uint64_t>(0, size)(random);
                    uint64_t end = std::uniform_int_distribution<uint64_t>(0, size)(random);
                    check(std::min(first, end), std::max(first, end));
                }
            }
        }
    }
}

TEST(AnalogDataTest, ThresholdSearchesMatchBruteForce) {
    std::mt19937 random(11);
    for (const uint64_t size : kSizes) {
        for (const Pattern pattern : kPatterns) {
            const Samples samples = MakeSamples(size, pattern, static_cast<uint32_t>(size) + 200);
            const auto chunk = MakeChunk(samples);
            std::vector<int16_t> thresholds = {-32768, 32767, 0, 7, 6, 8, -1, 1};
            for (int i = 0; i < 6 && size > 0; ++i) {
                const int16_t value = samples[std::uniform_int_distribution<uint64_t>(0, size - 1)(random)];
                thresholds.push_back(value);
                thresholds.push_back(static_cast<int16_t>(std::clamp(value + 1, -32768, 32767)));
                thresholds.push_back(static_cast<int16_t>(std::clamp(value - 1, -32768, 32767)));
            }
            std::vector<uint64_t> starts;
            if (size <= 300) {
                for (uint64_t start = 0; start <= size; ++start) {
                    starts.push_back(start);
                }
            } else {
                starts = {0, size - 33, size - 32, size - 31, size - 1, size};
                for (int i = 0; i < 200; ++i) {
                    starts.push_back(std::uniform_int_distribution<uint64_t>(0, size)(random));
                }
            }
            for (const uint64_t start : starts) {
                for (const int16_t threshold : thresholds) {
                    const auto start32 = static_cast<uint32_t>(start);
                    ASSERT_EQ(chunk->FindFirstAbove(start32, threshold), BruteFind(samples, start, threshold, true))
                        << size << " samples, start " << start << ", above " << threshold;
                    ASSERT_EQ(chunk->FindFirstBelow(start32, threshold), BruteFind(samples, start, threshold, false))
                        << size << " samples, start " << start << ", below " << threshold;
                }
            }
        }
    }
}

// A single sample beyond the threshold anywhere in a long flat chunk: the pyramid walk must find exactly it, from
// every start before it, and nothing from after it.
TEST(AnalogDataTest, ThresholdSearchFindsALonePeakFromEveryStart) {
    const uint64_t size = 1000;
    for (const uint64_t peak : {0u, 15u, 16u, 31u, 32u, 500u, 511u, 512u, 975u, 983u, 984u, 999u}) {
        Samples samples(size, 0);
        samples[peak] = 5;
        Samples valley(size, 0);
        valley[peak] = -5;
        const auto high = MakeChunk(samples);
        const auto low = MakeChunk(valley);
        for (uint32_t start = 0; start <= size; ++start) {
            const int64_t expected = start <= peak ? static_cast<int64_t>(peak) : kNoMatch;
            ASSERT_EQ(high->FindFirstAbove(start, 4), expected) << "peak " << peak << ", start " << start;
            ASSERT_EQ(low->FindFirstBelow(start, -4), expected) << "valley " << peak << ", start " << start;
        }
    }
}

TEST(AnalogDataTest, EdgeCases) {
    const auto empty = MakeChunk({});
    EXPECT_EQ(empty->GetSampleCount(), 0u);
    EXPECT_EQ(empty->GetMinMax({0, 0}), MinMax());
    EXPECT_EQ(empty->FindFirstAbove(0, -32768), kNoMatch);
    EXPECT_EQ(empty->FindFirstBelow(0, 32767), kNoMatch);
    // A start beyond the end finds nothing rather than reading past the samples.
    EXPECT_EQ(empty->FindFirstAbove(1, -32768), kNoMatch);

    // A sample equal to the threshold matches neither search.
    const auto equal = MakeChunk(Samples(40, 3));
    EXPECT_EQ(equal->FindFirstAbove(0, 3), kNoMatch);
    EXPECT_EQ(equal->FindFirstBelow(0, 3), kNoMatch);
    EXPECT_EQ(equal->FindFirstAbove(40, -32768), kNoMatch);

    // The last 8 of 40 samples belong to no group and are found only by the final scan.
    Samples tail(40, 0);
    tail[37] = 9;
    EXPECT_EQ(MakeChunk(tail)->FindFirstAbove(0, 0), 37);
    EXPECT_EQ(MakeChunk(tail)->GetMinMax({33, 40}), MinMax(0, 9));
}

TEST(AnalogDataTest, GetMinMaxRefusesRangesOutsideTheChunk) {
    const auto chunk = MakeChunk(Samples(20, 1));
    EXPECT_EQ(chunk->GetMinMax({20, 20}), MinMax());
    EXPECT_THROW(chunk->GetMinMax({0, 21}), std::out_of_range);
    EXPECT_THROW(chunk->GetMinMax({5, 4}), std::out_of_range);
    EXPECT_THROW(chunk->GetMinMax({-1, 4}), std::out_of_range);
    EXPECT_EQ(chunk->GetMinMaxAround(20), std::pair(MinMax(1, 1), MinMax()));
    EXPECT_THROW(chunk->GetMinMaxAround(21), std::out_of_range);
}

// Every vector variant builds exactly what the plain loops build, for group counts around the vector widths.
TEST(AnalogDataTest, VectorPyramidKernelsMatchPlainLoops) {
    const auto kernels = Tervan::Graph::Detail::GetSupportedPyramidKernels();
    ASSERT_FALSE(kernels.empty());
    const auto* plain = kernels.front();
    for (const Pattern pattern : kPatterns) {
        for (uint64_t groups = 0; groups <= 70; ++groups) {
            const Samples samples = MakeSamples(16 * groups, pattern, static_cast<uint32_t>(groups));
            std::vector<MinMax> expected(groups);
            plain->mGroupMinMax(samples.data(), groups, expected.data());
            std::vector<MinMax> expectedMerged(groups / 2);
            plain->mMergePairs(expected.data(), groups / 2, expectedMerged.data());
            for (const auto* variant : kernels) {
                std::vector<MinMax> found(groups);
                variant->mGroupMinMax(samples.data(), groups, found.data());
                ASSERT_TRUE(found == expected) << variant->mName << ", " << groups << " groups";
                std::vector<MinMax> merged(groups / 2);
                variant->mMergePairs(found.data(), groups / 2, merged.data());
                ASSERT_TRUE(merged == expectedMerged) << variant->mName << ", " << groups << " groups";
            }
        }
    }
}

TEST(AnalogDataTest, ByteFormLayout) {
    Samples samples(40);
    for (int i = 0; i < 40; ++i) {
        samples[i] = static_cast<int16_t>(i * 3 - 50);
    }
    const auto chunk = MakeChunk(samples);
    ByteWriter expected;
    expected.Put<uint64_t>(40);
    for (const int16_t sample : samples) {
        expected.Put<int16_t>(sample);
    }
    expected.Put<uint64_t>(2);
    expected.Put<uint64_t>(2).Put<int16_t>(-50).Put<int16_t>(-5).Put<int16_t>(-2).Put<int16_t>(43);
    expected.Put<uint64_t>(1).Put<int16_t>(-50).Put<int16_t>(43);
    expected.Put<uint32_t>(2);
    expected.Put<uint64_t>(chunk->GetMemoryBytes());
    EXPECT_EQ(Written(*chunk).Bytes(), expected.Bytes());
}

// A figure the file gives is not taken: the chunk's own sizes decide it, whatever the file says.
TEST(AnalogDataTest, RestoredChunkComputesItsOwnMemoryFigure) {
    const auto valid = Written(*MakeChunk(MakeSamples(1000, Pattern::FullRange, 5))).Bytes();
    const MemoryFile file(valid);
    auto stream = file.Reader();
    const uint64_t expected = AnalogData(stream).GetMemoryBytes();
    for (const uint64_t stored : {uint64_t{0}, uint64_t{1} << 62, (uint64_t{1} << 63) + 1055, ~uint64_t{0}}) {
        auto bytes = valid;
        std::memcpy(bytes.data() + bytes.size() - sizeof stored, &stored, sizeof stored);
        const MemoryFile damaged(bytes);
        auto reader = damaged.Reader();
        EXPECT_EQ(AnalogData(reader).GetMemoryBytes(), expected) << stored;
    }
}

TEST(AnalogDataTest, MemoryFigureCountsSamplesAndPyramid) {
    auto samples = std::make_shared<Samples>(1000);
    samples->reserve(2000);
    const AnalogData chunk{std::shared_ptr<const Samples>(samples)};
    // Samples by capacity, 4 bytes per pyramid entry (62 + 31 + 15 + 7 + 3 + 1), plus the objects themselves.
    EXPECT_GE(chunk.GetMemoryBytes(), 2000u * 2 + 119u * 4);
    EXPECT_LE(chunk.GetMemoryBytes(), 2000u * 2 + 119u * 4 + 1024);
}

// Through more than one stream chunk (1 MiB each), so that values meet the chunk boundaries.
TEST(AnalogDataTest, ByteFormRoundTrip) {
    for (const uint64_t size : {0u, 1u, 40u, 4099u, 700000u}) {
        const Samples samples = MakeSamples(size, Pattern::FullRange, static_cast<uint32_t>(size));
        const auto original = MakeChunk(samples);
        const MemoryFile file = Written(*original);
        auto stream = file.Reader();
        const AnalogData restored(stream);
        EXPECT_EQ(restored.GetSampleCount(), size);
        // The restored chunk counts the blocks it holds, slack included; the original counted its vector.
        EXPECT_GE(restored.GetMemoryBytes(), size * 2 + (size / 16) * 4);
        EXPECT_LE(restored.GetMemoryBytes(), 2 * original->GetMemoryBytes() + 4096);
        // Written again, the restored chunk gives the same bytes but the memory figure (the last field): samples,
        // pyramid and fill count.
        const auto again = Written(restored).Bytes();
        const auto bytes = file.Bytes();
        ASSERT_EQ(again.size(), bytes.size());
        EXPECT_TRUE(std::equal(again.begin(), again.end() - 8, bytes.begin())) << size;
        if (size > 0) {
            EXPECT_EQ(restored.GetMinMax({0, static_cast<int64_t>(size)}), BruteMinMax(samples, 0, size));
            EXPECT_EQ(restored.FindFirstAbove(0, 32000), BruteFind(samples, 0, 32000, true));
        }
    }
}

// Damaged input is refused before it sizes an allocation; every refusal is the stream's read error.
TEST(AnalogDataTest, RestoreRefusesDamagedInput) {
    const auto valid = Written(*MakeChunk(MakeSamples(40, Pattern::FullRange, 3))).Bytes();
    auto withCount = [&](uint64_t count) {
        std::vector<int8_t> bytes = valid;
        std::memcpy(bytes.data(), &count, sizeof count);
        return bytes;
    };
    // Offsets inside the valid form: level count at 8 + 80, level 0 size right after it, level 1 size after its
    // two entries.
    auto patched = [&](size_t offset, uint64_t value) {
        std::vector<int8_t> bytes = valid;
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return bytes;
    };
    const struct {
        const char* what;
        std::vector<int8_t> bytes;
    } cases[] = {
        {"2^32 samples", withCount(uint64_t{1} << 32)},
        {"the largest count", withCount(std::numeric_limits<uint64_t>::max())},
        {"more samples than bytes", withCount(41)},
        {"a level count the sample count does not give", patched(88, 3)},
        {"no levels", patched(88, 0)},
        {"a level-0 size the sample count does not give", patched(96, 3)},
        {"a huge level size", patched(96, uint64_t{1} << 40)},
        {"a level-1 size the sample count does not give", patched(112, 0)},
        {"a truncated form", std::vector<int8_t>(valid.begin(), valid.end() - 1)},
        {"only a sample count", std::vector<int8_t>(valid.begin(), valid.begin() + 8)},
    };
    for (const auto& c : cases) {
        const MemoryFile file(c.bytes);
        auto stream = file.Reader();
        EXPECT_EQ(ErrorOf([&] { AnalogData chunk(stream); }), kReadError) << c.what;
    }
    // The unpatched form reads.
    const MemoryFile file(valid);
    auto stream = file.Reader();
    EXPECT_EQ(AnalogData(stream).GetSampleCount(), 40u);
}

// Ranges from the start of a chunk or to its end (as at column edges) take a shorter way than the walk, from extremes
// kept at the boundaries of every 4,096 samples (a block) and scans of a line of 16 group entries and of the block's
// 16 line entries; their answers must be the same at and around every group, line and block boundary, past the last
// whole block, line and group, in chunks too small to keep them (fewer than 8,192 samples), and in a chunk restored
// from its byte form.
TEST(AnalogDataTest, RangesFromTheStartOrToTheEndMatchBruteForce) {
    for (const uint64_t size : {uint64_t{511}, uint64_t{512}, uint64_t{4095}, uint64_t{4096}, uint64_t{4111},
                                uint64_t{3 * 4096 + 40}, uint64_t{8191}, uint64_t{8192}, uint64_t{8192 + 83},
                                uint64_t{8 * 4096}, uint64_t{8 * 4096 + 4095}, uint64_t{9 * 4096 + 256 * 3}}) {
        for (const Pattern pattern : kPatterns) {
            const Samples samples = MakeSamples(size, pattern, static_cast<uint32_t>(size) + 300);
            const auto built = MakeChunk(samples);
            const MemoryFile file = Written(*built);
            auto stream = file.Reader();
            const AnalogData restored(stream);
            // before[at] and from[at]: the extremes of [0, at) and [at, size).
            std::vector<MinMax> before(size + 1);
            std::vector<MinMax> from(size + 1);
            for (uint64_t at = 0; at < size; ++at) {
                before[at + 1] = before[at];
                before[at + 1].Merge(MinMax(samples[at], samples[at]));
                from[size - at - 1] = from[size - at];
                from[size - at - 1].Merge(MinMax(samples[size - at - 1], samples[size - at - 1]));
            }
            for (const AnalogData* chunk : {built.get(), &restored}) {
                for (uint64_t at = 0; at <= size; ++at) {
                    const auto bound = static_cast<int64_t>(at);
                    ASSERT_EQ(chunk->GetMinMax({0, bound}), before[at]) << size << " samples, to " << at;
                    ASSERT_EQ(chunk->GetMinMax({bound, static_cast<int64_t>(size)}), from[at])
                        << size << " samples, from " << at;
                    ASSERT_EQ(chunk->GetMinMaxAround(at), std::pair(before[at], from[at]))
                        << size << " samples, at " << at;
                }
            }
        }
    }
}

// The extremes of any range in constant time, from the extremes of every run of a power-of-two length.
class RangeExtremes {
public:
    explicit RangeExtremes(const Samples& samples) {
        mRuns.emplace_back();
        for (const int16_t sample : samples) {
            mRuns[0].push_back(MinMax(sample, sample));
        }
        for (size_t length = 1; 2 * length <= samples.size(); length *= 2) {
            const std::vector<MinMax>& shorter = mRuns.back();
            std::vector<MinMax> runs(shorter.size() - length);
            for (size_t i = 0; i < runs.size(); ++i) {
                runs[i] = shorter[i];
                runs[i].Merge(shorter[i + length]);
            }
            mRuns.push_back(std::move(runs));
        }
    }

    MinMax Of(uint64_t first, uint64_t end) const {
        if (first == end) {
            return MinMax();
        }
        const auto level = static_cast<size_t>(std::bit_width(end - first) - 1);
        MinMax result = mRuns[level][first];
        result.Merge(mRuns[level][end - (uint64_t{1} << level)]);
        return result;
    }

private:
    std::vector<std::vector<MinMax>> mRuns;
};

// Ranges inside a chunk that cross block boundaries are answered per block: the samples to or from the nearest line
// boundary, the block's line entries, and the blocks between. Every range between positions at and around group,
// line and block boundaries and the chunk's end, over a ramp and over quiet samples with one peak and one dip moved
// about (so that every part of a range decides the answer in some case), in chunks with and without a partial last
// block, line and group, built and restored.
TEST(AnalogDataTest, RangesAcrossBlocksMatchBruteForce) {
    for (const uint64_t size : {uint64_t{2 * 4096}, uint64_t{3 * 4096 + 2 * 256 + 100}, uint64_t{5 * 4096 + 4095},
                                uint64_t{4 * 4096 + 15 * 256 + 31}}) {
        std::vector<uint64_t> positions;
        for (uint64_t block = 0; block * 4096 <= size + 4096; ++block) {
            for (const int64_t offset :
                 {-257, -256, -255, -129, -17, -16, -15, -1, 0, 1, 15, 16, 17, 128, 255, 256, 257}) {
                const int64_t at = static_cast<int64_t>(block * 4096) + offset;
                positions.push_back(static_cast<uint64_t>(std::clamp<int64_t>(at, 0, static_cast<int64_t>(size))));
            }
        }
        for (const uint64_t back : {1, 15, 16, 17, 255, 256, 257}) {
            positions.push_back(size - back);
        }
        std::sort(positions.begin(), positions.end());
        positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

        std::mt19937 random(static_cast<uint32_t>(size));
        std::vector<Samples> cases{MakeSamples(size, Pattern::Ramp, 0)};
        for (int round = 0; round < 8; ++round) {
            Samples samples = MakeSamples(size, Pattern::NarrowRange, static_cast<uint32_t>(size) + round);
            const auto pick = [&] {
                const uint64_t at = positions[std::uniform_int_distribution<size_t>(0, positions.size() - 1)(random)];
                return std::min(at + std::uniform_int_distribution<uint64_t>(0, 1)(random), size - 1);
            };
            samples[pick()] = 20000;
            samples[pick()] = -20000;
            cases.push_back(std::move(samples));
        }
        for (const Samples& samples : cases) {
            const RangeExtremes expected(samples);
            const auto built = MakeChunk(samples);
            const MemoryFile file = Written(*built);
            auto stream = file.Reader();
            const AnalogData restored(stream);
            for (const AnalogData* chunk : {built.get(), &restored}) {
                for (size_t a = 0; a < positions.size(); ++a) {
                    for (size_t b = a + 1; b < positions.size(); ++b) {
                        ASSERT_EQ(
                            chunk->GetMinMax({static_cast<int64_t>(positions[a]), static_cast<int64_t>(positions[b])}),
                            expected.Of(positions[a], positions[b]))
                            << size << " samples, range [" << positions[a] << ", " << positions[b] << ")";
                    }
                }
            }
        }
    }
}

// A restored pyramid is trusted as stored, even when its entries do not match its samples: every range, whichever
// way it is answered, gives what the walk over the stored entries gives. Damage of three kinds: wrong entries
// scattered over every level, one wrong node above level 0 (so that a level no longer merges the one below), and
// level-0 entries that do not match their samples with every level above merged from them (a pyramid consistent in
// itself, answered through the extremes kept at line boundaries).
TEST(AnalogDataTest, RestoredPyramidWithWrongEntriesAnswersAsTheWalkOverIt) {
    enum class Damage { Scattered, OneUpperNode, ConsistentLevels };
    std::mt19937 random(11);
    std::uniform_int_distribution<int> value(-32768, 32767);
    const auto wrongPair = [&] {
        const auto a = static_cast<int16_t>(value(random));
        const auto b = static_cast<int16_t>(value(random));
        return MinMax(std::min(a, b), std::max(a, b));
    };
    for (const Damage damage : {Damage::Scattered, Damage::OneUpperNode, Damage::ConsistentLevels}) {
        for (const uint64_t size : {uint64_t{1000}, uint64_t{3 * 4096 + 40}, uint64_t{16 * 4096 + 7}}) {
            const Samples samples = MakeSamples(size, Pattern::NarrowRange, static_cast<uint32_t>(size));
            auto levels = Parse(Written(*MakeChunk(samples)).Bytes()).levels;
            switch (damage) {
                case Damage::Scattered:
                    // Entries scattered over every level claim values the samples never reach.
                    for (auto& level : levels) {
                        for (auto& entry : level) {
                            if (random() % 4 == 0) {
                                entry = wrongPair();
                            }
                        }
                    }
                    break;
                case Damage::OneUpperNode:
                    levels[4][levels[4].size() / 2] = MinMax(-20000, 20000);
                    break;
                case Damage::ConsistentLevels:
                    for (auto& entry : levels[0]) {
                        if (random() % 4 == 0) {
                            entry = wrongPair();
                        }
                    }
                    for (size_t level = 1; level < levels.size(); ++level) {
                        for (size_t i = 0; i < levels[level].size(); ++i) {
                            levels[level][i] = levels[level - 1][2 * i];
                            levels[level][i].Merge(levels[level - 1][2 * i + 1]);
                        }
                    }
                    break;
            }
            ByteWriter bytes;
            bytes.Put<uint64_t>(samples.size());
            for (const int16_t sample : samples) {
                bytes.Put<int16_t>(sample);
            }
            bytes.Put<uint64_t>(levels.size());
            for (const auto& level : levels) {
                bytes.Put<uint64_t>(level.size());
                for (const MinMax& entry : level) {
                    bytes.Put<int16_t>(entry.mMin).Put<int16_t>(entry.mMax);
                }
            }
            bytes.Put<uint32_t>(static_cast<uint32_t>(levels[0].size())).Put<uint64_t>(0);
            const MemoryFile file(bytes.Bytes());
            auto stream = file.Reader();
            const AnalogData chunk(stream);
            auto check = [&](uint64_t first, uint64_t end) {
                ASSERT_EQ(chunk.GetMinMax({static_cast<int64_t>(first), static_cast<int64_t>(end)}),
                          WalkMinMax(samples, levels, first, end))
                    << size << " samples, damage " << static_cast<int>(damage) << ", range [" << first << ", " << end
                    << ")";
            };
            for (uint64_t at = 0; at <= size; ++at) {
                check(0, at);
                check(at, size);
            }
            for (int i = 0; i < 2000; ++i) {
                const uint64_t a = std::uniform_int_distribution<uint64_t>(0, size)(random);
                const uint64_t b = std::uniform_int_distribution<uint64_t>(0, size)(random);
                check(std::min(a, b), std::max(a, b));
            }
        }
    }
}

// A restored pyramid is used as stored; one whose entries do not match its samples (a damaged file of the right
// shape) may give wrong extremes but never leads a query outside the chunk. Entries that claim every value still
// give exact search results, since the samples are scanned after the node.
TEST(AnalogDataTest, RestoredPyramidWithWrongEntriesStaysInsideTheChunk) {
    const Samples samples = MakeSamples(1000, Pattern::FullRange, 5);
    const auto form = Parse(Written(*MakeChunk(samples)).Bytes());
    for (const MinMax lie : {MinMax(-32768, 32767), MinMax()}) {
        ByteWriter bytes;
        bytes.Put<uint64_t>(samples.size());
        for (const int16_t sample : samples) {
            bytes.Put<int16_t>(sample);
        }
        bytes.Put<uint64_t>(form.levels.size());
        for (const auto& level : form.levels) {
            bytes.Put<uint64_t>(level.size());
            for (size_t i = 0; i < level.size(); ++i) {
                bytes.Put<int16_t>(lie.mMin).Put<int16_t>(lie.mMax);
            }
        }
        bytes.Put<uint32_t>(form.fillCount).Put<uint64_t>(form.memoryBytes);
        const MemoryFile file(bytes.Bytes());
        auto stream = file.Reader();
        const AnalogData chunk(stream);
        for (uint32_t start = 0; start <= 1000; start += 7) {
            for (const int16_t threshold : {int16_t{-30000}, int16_t{0}, int16_t{32000}}) {
                const int64_t above = chunk.FindFirstAbove(start, threshold);
                const int64_t below = chunk.FindFirstBelow(start, threshold);
                if (lie.mMin == -32768) {
                    EXPECT_EQ(above, BruteFind(samples, start, threshold, true));
                    EXPECT_EQ(below, BruteFind(samples, start, threshold, false));
                } else {
                    EXPECT_TRUE(above == kNoMatch || (above >= start && above < 1000));
                    EXPECT_TRUE(below == kNoMatch || (below >= start && below < 1000));
                }
            }
            chunk.GetMinMax({start / 2, start});
        }
    }
}

} // namespace
