/*
 * Tests the two sample transforms and the raw file writers that exports are built from. The
 * digital transform is checked with small hand-traced runs, then with random stores read in random
 * steps, where the buffered transform over plainly decimated samples serves as the reference. The
 * analog transform is compared bit for bit with the plain expression over the whole int16_t range.
 * The file tests write through an AtomicFileWriter, commit, and compare the exact bytes read back.
 */
#include "exporter_node/AnalogExportTransform.h"
#include "exporter_node/DigitalExportTransform.h"
#include "exporter_node/ExportFileFormat.h"
#include "exporter_node/tests/ExporterTestSupport.h"
#include "support/TempDirectory.h"
#include "tervan_base/platform/AtomicFileWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ExporterTest;
using Tervan::AtomicFileWriter;
using Tervan::Graph::AnalogExportTransform;
using Tervan::Graph::DigitalExportTransform;

// The exported samples of the reference: every factor-th sample from the first.
std::vector<BitState> Decimate(const std::vector<BitState>& levels, size_t first, size_t end, size_t factor) {
    std::vector<BitState> kept;
    // The end is exclusive: first 1, end 6 and factor 2 keep the samples at 1, 3 and 5.
    for (size_t i = first; i < end; i += factor) {
        kept.push_back(levels[i]);
    }
    return kept;
}

TEST(DigitalExportTransformTest, TheBufferedTransformListsThePositionsWhereTheLevelChanges) {
    struct Case {
        std::vector<BitState> samples;
        int64_t first;
        std::vector<int64_t> transitions;
    };
    // A transition is the position of the first sample at the new level, counted from the given
    // first position. In the second case the changes at indexes 2 and 4 become 12 and 14. The
    // first sample itself is never a transition, so constant or empty input gives none.
    const std::vector<Case> cases{
        {{L, L, H, H, L}, 0, {2, 4}}, {{L, L, H, H, L}, 10, {12, 14}}, {{H, H, H}, 0, {}}, {{H}, 0, {}}, {{}, 0, {}},
        {{L, H, L, H}, 0, {1, 2, 3}},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(DigitalExportTransform::Transform(test.samples, test.first), test.transitions);
    }
}

TEST(DigitalExportTransformTest, RunsGiveTheTransitionsOfTheDecimatedSamples) {
    // Low, High, High, Low kept at positions 0 and 2 with factor 2: Low, High.
    std::vector<int64_t> transitions;
    // AddRun takes the exclusive end of a run, which starts where the previous one ended. Here 100
    // is Low, 101 and 102 High, 103 Low. Factor 2 keeps 100 and 102, so the change is reported at
    // exported index 1, not at stored position 102.
    DigitalExportTransform transform(100, 2);
    transform.AddRun(101, L, transitions);
    transform.AddRun(103, H, transitions);
    transform.AddRun(104, L, transitions);
    EXPECT_EQ(transitions, (std::vector<int64_t>{1}));
    EXPECT_EQ(transform.GetExportedCount(), 2);
    EXPECT_EQ(transform.GetFirstLevel(), L);

    // Runs that hold no exported sample change nothing, also the level carried.
    DigitalExportTransform sparse(0, 10);
    // Only positions 0, 10 and 20 are exported, with levels High, High, Low. The Low run over 1 to
    // 4 holds none of them; if its level were carried, index 1 would wrongly show a change. The
    // single transition is at index 2.
    transitions.clear();
    sparse.AddRun(1, H, transitions);
    sparse.AddRun(5, L, transitions);
    sparse.AddRun(10, H, transitions);
    sparse.AddRun(11, H, transitions);
    sparse.AddRun(20, L, transitions);
    sparse.AddRun(21, L, transitions);
    EXPECT_EQ(transitions, (std::vector<int64_t>{2}));
    EXPECT_EQ(sparse.GetExportedCount(), 3);
    EXPECT_EQ(sparse.GetFirstLevel(), H);

    DigitalExportTransform empty(5, 1);
    EXPECT_EQ(empty.GetExportedCount(), 0);
    EXPECT_FALSE(empty.GetFirstLevel().has_value());
    EXPECT_THROW(DigitalExportTransform(0, 0), std::invalid_argument);
}

// The streaming transform over a store equals the buffered one over the decimated samples, whatever the chunk split
// of the store, the steps the samples arrive in, the start and the factor.
TEST(DigitalExportTransformTest, ReadingAStoreStepByStepMatchesTheBufferedTransform) {
    // The fixed seed gives the same rounds on each run, so the round number in a failure message
    // leads back to the same data.
    std::mt19937_64 random(20240611);
    for (int round = 0; round < 200; ++round) {
        std::vector<BitState> levels;
        const size_t count = 1 + random() % 3000;
        while (levels.size() < count) {
            // About a quarter of the runs may be up to 200 samples long, the rest at most 4, so
            // that a factor meets runs both shorter and longer than itself. Neighbouring runs can
            // draw the same level and merge.
            const size_t run = random() % 4 == 0 ? 1 + random() % 200 : 1 + random() % 4;
            levels.insert(levels.end(), std::min(run, count - levels.size()), static_cast<BitState>(random() & 1));
        }
        std::vector<size_t> sizes;
        for (size_t at = 0; at < count;) {
            // Some sizes are 0 on purpose, to put empty chunks in the store. They do not advance
            // the position, so the loop ends only once the other sizes add up to count.
            const size_t size = std::min<size_t>(random() % 5 == 0 ? 0 : 1 + random() % 700, count - at);
            sizes.push_back(size);
            at += size;
        }
        const auto collection = DigitalCollectionOf(levels, sizes);
        const auto reader = collection.GetReader();
        const size_t first = random() % count;
        // The end may equal first. Then no step runs and nothing is kept, which covers the unset
        // first level below.
        const size_t end = first + random() % (count - first + 1);
        const std::vector<size_t> factors{1, 2, 3, 7, 64, 1000};
        const auto factor = factors[random() % factors.size()];

        // One transform serves all steps of a round, since the level and the exported count must
        // carry over from step to step. With factor 1000 and steps of at most 500 samples, some
        // steps hold no exported sample.
        DigitalExportTransform transform(static_cast<int64_t>(first), static_cast<int32_t>(factor));
        std::vector<int64_t> transitions;
        for (size_t at = first; at < end;) {
            const size_t step = std::min<size_t>(1 + random() % 500, end - at);
            transform.AddSamples(reader, {static_cast<int64_t>(at), static_cast<int64_t>(at + step)}, transitions);
            at += step;
        }
        const auto kept = Decimate(levels, first, end, factor);
        // The reference starts at 0 because the streaming transform reports indexes among the
        // exported samples, whatever the start in the store.
        ASSERT_EQ(transitions, DigitalExportTransform::Transform(kept, 0)) << "round " << round;
        EXPECT_EQ(transform.GetExportedCount(), static_cast<int64_t>(kept.size()));
        EXPECT_EQ(transform.GetFirstLevel().has_value(), !kept.empty());
        if (!kept.empty()) {
            EXPECT_EQ(*transform.GetFirstLevel(), kept.front());
        }
    }
}

TEST(AnalogExportTransformTest, ScalesAndShiftsInDoublePrecisionThenRoundsToSinglePrecision) {
    // The multiplier comes first, then the offset: 3 gives 3 * 0.5 + 1.0 = 2.5.
    const AnalogExportTransform transform{0.5, 1.0};
    EXPECT_EQ(transform({-2, 0, 3}, 0), (std::vector<float>{0.0f, 1.0f, 2.5f}));
    EXPECT_EQ(transform({}, 0), std::vector<float>{});

    // Every sample value, with factors that do not divide evenly, against the plain expression.
    for (const auto& [multiplier, offset] :
         {std::pair{1.0 / 3.0, 0.1}, std::pair{-7.3e-4, 12.5}, std::pair{1e30, 0.0}}) {
        std::vector<int16_t> samples;
        // The counter is an int because an int16_t could never exceed its own maximum, and the
        // loop would not end.
        for (int value = std::numeric_limits<int16_t>::min(); value <= std::numeric_limits<int16_t>::max(); ++value) {
            samples.push_back(static_cast<int16_t>(value));
        }
        const auto values = AnalogExportTransform{multiplier, offset}(samples, 0);
        ASSERT_EQ(values.size(), samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            const auto expected = static_cast<float>(static_cast<double>(samples[i]) * multiplier + offset);
            // Compares the bytes, so even a zero of the wrong sign fails, which == would accept.
            ASSERT_EQ(std::memcmp(&values[i], &expected, sizeof expected), 0) << samples[i] << " * " << multiplier;
        }
    }
    // Convert needs an output of exactly the input's length; three samples into two values must
    // throw.
    std::vector<float> wrong(2);
    EXPECT_THROW(transform.Convert(std::vector<int16_t>{1, 2, 3}, wrong), std::invalid_argument);
}

TEST(ExportFileFormatTest, FilesHoldTheLittleEndianValuesAndNothingElse) {
    const TestSupport::TempDirectory directory;
    {
        AtomicFileWriter file(directory / "digital.bin");
        Tervan::Graph::WriteRawTransitions(file, std::vector<int64_t>{2, 4});
        Tervan::Graph::WriteRawTransitions(file, std::vector<int64_t>{});
        // Each byte of this value differs, so a wrong byte order cannot go unnoticed.
        Tervan::Graph::WriteRawTransitions(file, std::vector<int64_t>{0x0102030405060708});
        file.Commit();
    }
    // The length is passed because the text holds zero bytes, where the constructor without it
    // would stop. Three values of 8 bytes make 24; the empty write in between adds nothing.
    EXPECT_EQ(ReadFile(directory / "digital.bin"), std::string("\x02\0\0\0\0\0\0\0"
                                                               "\x04\0\0\0\0\0\0\0"
                                                               "\x08\x07\x06\x05\x04\x03\x02\x01",
                                                               24));
    {
        AtomicFileWriter file(directory / "analog.bin");
        Tervan::Graph::WriteRawValues(file, std::vector<float>{0.0f, 1.0f, 2.5f});
        file.Commit();
    }
    // Three floats of 4 bytes each, lowest byte first: 1.0f is 0x3f800000 and ends in 0x3f.
    EXPECT_EQ(ReadFile(directory / "analog.bin"), std::string("\0\0\0\0"
                                                              "\0\0\x80\x3f"
                                                              "\0\0\x20\x40",
                                                              12));
}

} // namespace
