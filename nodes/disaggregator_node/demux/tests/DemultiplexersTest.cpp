/*
 * Checks the demultiplexers, the stream layouts and the raw kernels against answers worked out by
 * hand and against a slow reference model. The examples pin bit and byte order, and the refusals
 * pin the error messages; random blocks then go through both the code and the model, whose channel
 * maps must be equal. The kernel tests bypass the demultiplexers and call the supported variants
 * through their function pointers, with output buffers they size themselves. All random data comes
 * from fixed seeds, so a failing block can be made again.
 */
#include "disaggregator_node/demux/BitTranspose.h"
#include "disaggregator_node/demux/ChannelVectors.h"
#include "disaggregator_node/demux/Demultiplexers.h"
#include "disaggregator_node/demux/StreamLayout.h"
#include "disaggregator_node/demux/detail/DemuxKernels.h"
#include "support/DisaggregatorSettingsBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

using Tervan::Graph::ChannelVectors;
using Tervan::Graph::DemultiplexVantix;
using Tervan::Graph::DemultiplexVantix16;
using Tervan::Graph::DemultiplexVantix4;
using Tervan::Graph::DemultiplexVantix8;
using Tervan::Graph::StreamLayout;
using Tervan::Graph::Vantix16Settings;
using Tervan::Graph::Vantix4Settings;
using Tervan::Graph::Vantix8Settings;
using Tervan::Graph::VantixSettings;
using Tervan::Graph::Detail::DemuxKernels;
using TestSupport::MixedCycle;

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;
using DigitalOut = std::map<uint32_t, Bytes>;
using AnalogOut = std::map<uint32_t, Samples>;

// Copies only the slots that hold a vector. An absent channel is thus a missing key, while a
// carried channel without samples is a key with an empty vector, and map equality tells the two
// apart.
DigitalOut DigitalOf(const ChannelVectors& vectors) {
    DigitalOut out;
    for (uint32_t channel = 0; channel < ChannelVectors::kChannelCount; ++channel) {
        if (vectors.mDigital[channel]) {
            out[channel] = *vectors.mDigital[channel];
        }
    }
    return out;
}

// Keeps the same difference between absent and empty for the analog slots.
AnalogOut AnalogOf(const ChannelVectors& vectors) {
    AnalogOut out;
    for (uint32_t channel = 0; channel < ChannelVectors::kChannelCount; ++channel) {
        if (vectors.mAnalog[channel]) {
            out[channel] = *vectors.mAnalog[channel];
        }
    }
    return out;
}

// Returns a copy because the record is a temporary that is gone when the function returns.
// std::get throws if the builder made a record of another model.
Vantix16Settings Vantix16Format(const std::vector<uint32_t>& channels) {
    return std::get<Vantix16Settings>(TestSupport::Vantix16SettingsRecord(1e6, channels)->mModelSettings);
}

// Three device types share Vantix8Settings; the type given here decides which word and group sizes
// the record gets.
Vantix8Settings MixedFormat(Tervan::Graph::DeviceType type, const MixedCycle& cycle) {
    return std::get<Vantix8Settings>(TestSupport::MixedSettingsRecord(type, 1e6, 1e6, cycle)->mModelSettings);
}

// 2-byte digital words with 6-byte analog groups, so 4 samples per group.
Vantix8Settings NarrowFormat(const MixedCycle& cycle) {
    return MixedFormat(Tervan::Graph::DeviceType::Vantix8, cycle);
}

// 4-byte digital words with 12-byte analog groups, so 8 samples per group.
Vantix8Settings WideFormat(const MixedCycle& cycle) {
    return MixedFormat(Tervan::Graph::DeviceType::VantixPro16, cycle);
}

Bytes RandomBytes(size_t count, uint32_t seed) {
    std::mt19937 engine(seed);
    // Drawn as int and narrowed below, since the standard does not define this distribution for
    // 8-bit types.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(count);
    for (auto& value : bytes) {
        value = static_cast<uint8_t>(byte(engine));
    }
    return bytes;
}

// ---- Reference model: the layouts written bit by bit, as plainly as possible ----

bool BitOf(const Bytes& bytes, size_t bit) {
    // Numbers the bits through the whole block, lowest bit of each byte first: bit 13 is bit 5 of
    // byte 1.
    return ((bytes[bit / 8] >> (bit % 8)) & 1U) != 0;
}

// Packs one channel's levels, 8 per byte, the earliest in bit 0.
Bytes Pack(const std::vector<bool>& levels) {
    // Rounded up, so 9 levels take 2 bytes and the unused high bits of the last stay 0. No levels
    // give an empty vector.
    Bytes packed((levels.size() + 7) / 8);
    for (size_t i = 0; i < levels.size(); ++i) {
        if (levels[i]) {
            packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | (1U << (i % 8)));
        }
    }
    return packed;
}

// Channel c at time t is bit c of byte t, which is bit 8t + c of the block: channel 3 at time 2 is
// bit 19. All eight keys are set even for an empty block.
DigitalOut ReferenceVantix(const Bytes& in) {
    DigitalOut out;
    for (uint32_t channel = 0; channel < 8; ++channel) {
        std::vector<bool> levels;
        for (size_t time = 0; time < in.size(); ++time) {
            levels.push_back(BitOf(in, 8 * time + channel));
        }
        out[channel] = Pack(levels);
    }
    return out;
}

// Digital bytes of two sample times each (the earlier in bits 0-3), taken from every `stride`-th byte.
DigitalOut ReferenceNibbles(const Bytes& in, size_t stride) {
    DigitalOut out;
    for (uint32_t channel = 0; channel < 4; ++channel) {
        std::vector<bool> levels;
        // A stride of 1 takes every byte; a stride of 2 takes the even bytes and steps over the
        // analog samples between them.
        for (size_t i = 0; i < in.size(); i += stride) {
            // The low nibble goes first because it is the earlier time. For byte 0x31, channel 1
            // gets level 0 and then 1, which packs to 0x02.
            levels.push_back(BitOf(in, 8 * i + channel));
            levels.push_back(BitOf(in, 8 * i + 4 + channel));
        }
        out[channel] = Pack(levels);
    }
    return out;
}

// Turns of one word per listed channel; each channel's words concatenated.
DigitalOut ReferenceWords(const Bytes& in, const std::vector<uint32_t>& channels, size_t wordBytes) {
    DigitalOut out;
    for (const uint32_t channel : channels) {
        // Indexing creates the key, so a listed channel still appears, with no bytes, when the
        // block is empty.
        out[channel];
    }
    // Advances by whole turns. The caller has to pass at least one channel and a block that is a
    // multiple of the channel count times wordBytes, or the copy would run past the end.
    for (size_t offset = 0; offset < in.size();) {
        for (const uint32_t channel : channels) {
            out[channel].insert(out[channel].end(), in.begin() + offset, in.begin() + offset + wordBytes);
            offset += wordBytes;
        }
    }
    return out;
}

// Sample n of a group in bits 12n to 12n + 11 of the group read as one little-endian number; bit 11 the sign.
Samples ReferenceGroup(const uint8_t* group, size_t bytes) {
    Samples samples;
    // 6 bytes are 48 bits and give 4 samples, 12 bytes give 8. Longer runs of packed samples work
    // too, since the fields follow each other without padding.
    for (size_t n = 0; n < bytes * 8 / 12; ++n) {
        int value = 0;
        for (size_t bit = 0; bit < 12; ++bit) {
            // Fields cross byte borders: sample 1 covers bits 12 to 23, so its low 4 bits are the
            // high half of byte 1 and its upper 8 bits are byte 2.
            const size_t position = 12 * n + bit;
            value |= ((group[position / 8] >> (position % 8)) & 1) << bit;
        }
        // A value of 2048 or more has bit 11 set and is negative: 0xFFF becomes -1 and 0x800
        // becomes -2048.
        samples.push_back(static_cast<int16_t>(value >= 2048 ? value - 4096 : value));
    }
    return samples;
}

// Replays the cycles in stream order: all digital turns of a cycle, then all its analog turns,
// with one word or group per enabled channel in rising channel number. The format has to describe
// a cycle that is not empty, or the offset would stand still and the loop would not end; the tests
// skip such formats.
std::pair<DigitalOut, AnalogOut> ReferenceMixed(const Bytes& in, const Vantix8Settings& format) {
    std::vector<uint32_t> digital;
    std::vector<uint32_t> analog;
    for (uint32_t channel = 0; channel < 16; ++channel) {
        // Must stay the rule of StreamLayout::EnabledChannels: a flag other than 1 is off, and its
        // channel takes no bytes from the cycle.
        if (format.mDigitalChannelEnabled[channel] == 1) {
            digital.push_back(channel);
        }
        if (format.mAnalogChannelEnabled[channel] == 1) {
            analog.push_back(channel);
        }
    }
    DigitalOut digitalOut;
    AnalogOut analogOut;
    for (const uint32_t channel : digital) {
        // Keys are made up front because an enabled channel without turns, or one in an empty
        // block, is expected as an empty vector and not as a missing one.
        digitalOut[channel];
    }
    for (const uint32_t channel : analog) {
        analogOut[channel];
    }
    size_t offset = 0;
    while (offset < in.size()) {
        // One offset runs through both sides, as the analog groups start where the digital words
        // of the same cycle end.
        for (uint32_t turn = 0; turn < format.mDigitalWordsPerCycle; ++turn) {
            for (const uint32_t channel : digital) {
                auto& bytes = digitalOut[channel];
                bytes.insert(bytes.end(), in.begin() + offset, in.begin() + offset + format.mDigitalWordBytes);
                offset += format.mDigitalWordBytes;
            }
        }
        for (uint32_t turn = 0; turn < format.mAnalogGroupsPerCycle; ++turn) {
            for (const uint32_t channel : analog) {
                const Samples group = ReferenceGroup(in.data() + offset, format.mAnalogGroupBytes);
                analogOut[channel].insert(analogOut[channel].end(), group.begin(), group.end());
                offset += format.mAnalogGroupBytes;
            }
        }
    }
    return {digitalOut, analogOut};
}

// ---- Bit transpose ----

TEST(BitTransposeTest, SpreadTableMovesBitJToBitEightJ) {
    const auto& table = Tervan::Graph::SpreadTable();
    EXPECT_EQ(table[0x00], 0u);
    EXPECT_EQ(table[0x01], 0x0000000000000001ULL);
    EXPECT_EQ(table[0x02], 0x0000000000000100ULL);
    EXPECT_EQ(table[0x80], 0x0100000000000000ULL);
    // 0xA5 has bits 0, 2, 5 and 7 set, so bytes 0, 2, 5 and 7 of the entry are 1 and the rest 0.
    EXPECT_EQ(table[0xA5], 0x0100010000010001ULL);
    EXPECT_EQ(table[0xFF], 0x0101010101010101ULL);
}

TEST(BitTransposeTest, ByteKOfTheResultHoldsBitKOfEveryInputByte) {
    std::mt19937_64 engine(7);
    for (int i = 0; i < 200; ++i) {
        const uint64_t word = engine();
        const uint64_t transposed = Tervan::Graph::TransposeBits8x8(word);
        for (uint32_t k = 0; k < 8; ++k) {
            for (uint32_t j = 0; j < 8; ++j) {
                // Reads the word as an 8 by 8 matrix with a byte per row: bit k of byte j has to
                // land in bit j of byte k.
                ASSERT_EQ((transposed >> (8 * k + j)) & 1, (word >> (8 * j + k)) & 1) << std::hex << word;
            }
        }
        // Swapping rows and columns twice restores the matrix, so the transpose has to be its own
        // inverse.
        ASSERT_EQ(Tervan::Graph::TransposeBits8x8(transposed), word);
    }
}

// ---- The layouts by example ----

struct ExampleCase {
    // Goes into the trace, so a failure names its case.
    std::string mName;
    // Calls one demultiplexer with its own block and settings; wrapping the call lets
    // demultiplexers with different settings types share one table.
    std::function<void(ChannelVectors&)> mRun;
    // The whole expected map: a channel that the split must not produce is left out, and turning
    // up anyway fails the case.
    DigitalOut mDigital;
    AnalogOut mAnalog;
};

// Cases that use the local blocks and formats capture them by copy, because the lambdas run after
// this function has returned.
std::vector<ExampleCase> ExampleCases() {
    Bytes oneBitPerTime(16);
    for (size_t t = 0; t < oneBitPerTime.size(); ++t) {
        // Byte t has only bit t % 8 set, so channel k is high at times k and k + 8 alone. Each of
        // its two output bytes is therefore 1 << k.
        oneBitPerTime[t] = static_cast<uint8_t>(1U << (t % 8));
    }
    DigitalOut diagonal;
    for (uint32_t k = 0; k < 8; ++k) {
        diagonal[k] = {static_cast<uint8_t>(1U << k), static_cast<uint8_t>(1U << k)};
    }
    const Bytes words{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    auto strayFlags = Vantix16Format({2, 9});
    // Nonzero flags that are not 1. Taken as on, they would spread the 8 bytes over four channels
    // instead of two, and the expected words would no longer match.
    strayFlags.mChannelEnabled[4] = 2;
    strayFlags.mChannelEnabled[5] = 0xFFFFFFFFFFFFFFFFULL;
    auto strayMixed = NarrowFormat({1, 1, {0}, {0}});
    strayMixed.mDigitalChannelEnabled[1] = 3;
    // The low 32 bits of this flag are exactly 1, so a comparison that narrowed it first would
    // wrongly switch channel 2 on.
    strayMixed.mAnalogChannelEnabled[2] = 0x100000001ULL;
    // One whole cycle: the word AA 55, then a group whose four fields are 0xFFF, 0x000, 0x001 and
    // 0x800, which sign-extend to -1, 0, 1 and -2048.
    const Bytes mixedCycle{0xAA, 0x55, 0xFF, 0x0F, 0x00, 0x01, 0x00, 0x80};

    return {
        {"EightChannelsEachGetTheirBitOfEveryByte",
         [=](ChannelVectors& v) { DemultiplexVantix(oneBitPerTime, VantixSettings{}, v); },
         diagonal,
         {}},
        {"EightChannelsOfAnEmptyBlockAreEmpty",
         [](ChannelVectors& v) { DemultiplexVantix({}, VantixSettings{}, v); },
         {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}, {7, {}}},
         {}},
        {"SixteenChannelWordsGoToTheirChannelNumbers",
         [=](ChannelVectors& v) {
             // A turn is 2 channels x 2 bytes. Channel 2 takes bytes 0-1 and 4-5, channel 9 bytes
             // 2-3 and 6-7, and the results are stored under the channel numbers, not under places
             // 0 and 1 in the turn.
             DemultiplexVantix16(words, Vantix16Format({2, 9}), v);
         },
         {{2, {0x11, 0x22, 0x55, 0x66}}, {9, {0x33, 0x44, 0x77, 0x88}}},
         {}},
        {"SixteenChannelFlagsOtherThanOneAreOff",
         [=](ChannelVectors& v) { DemultiplexVantix16(words, strayFlags, v); },
         {{2, {0x11, 0x22, 0x55, 0x66}}, {9, {0x33, 0x44, 0x77, 0x88}}},
         {}},
        {"FourChannelByteHoldsTwoSampleTimes",
         [](ChannelVectors& v) {
             // The low nibble 1 has channel 0 high at the first time, the high nibble 3 has
             // channels 0 and 1 high at the second. Channel 0 gets bits 0 and 1, so 0x03, and
             // channel 1 only bit 1, so 0x02.
             DemultiplexVantix4(Bytes{0x31, 0, 0, 0}, Vantix4Settings{1e6, true}, v);
         },
         {{0, {0x03}}, {1, {0x02}}, {2, {0x00}}, {3, {0x00}}},
         {}},
        {"FourChannelAnalogBytesAreUnsigned",
         [](ChannelVectors& v) {
             // The even bytes 31 00 00 08 are digital; bit 3 of the fourth one is channel 3 at
             // sample time 6, hence 0x40. The odd bytes FF 80 00 7F are analog and widened without
             // a sign, so 0xFF is 255 and not -1.
             DemultiplexVantix4(Bytes{0x31, 0xFF, 0x00, 0x80, 0x00, 0x00, 0x08, 0x7F}, Vantix4Settings{1e6, false}, v);
         },
         {{0, {0x03}}, {1, {0x02}}, {2, {0x00}}, {3, {0x40}}},
         {{0, {255, 128, 0, 127}}}},
        {"MixedCycleCopiesWordsAndSignExtendsSamples",
         [=](ChannelVectors& v) {
             // The 8 bytes are exactly one cycle, a 2-byte word and a 6-byte group.
             DemultiplexVantix8(mixedCycle, NarrowFormat({1, 1, {0}, {0}}), v);
         },
         {{0, {0xAA, 0x55}}},
         {{0, {-1, 0, 1, -2048}}}},
        {"MixedFlagsOtherThanOneAreOff",
         [=](ChannelVectors& v) { DemultiplexVantix8(mixedCycle, strayMixed, v); },
         {{0, {0xAA, 0x55}}},
         {{0, {-1, 0, 1, -2048}}}},
        {"MixedAnalogOnlyWalksEveryGroupTurn",
         [](ChannelVectors& v) {
             // Four groups in two turns: channel 3 takes the first and third, channel 7 the second
             // and fourth. The 3 and the 4 therefore stand at index 4, straight after the first
             // turn's four samples.
             DemultiplexVantix8(Bytes{0xFF, 0x0F, 0x00, 0x01, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, //
                                      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
                                NarrowFormat({0, 2, {}, {3, 7}}), v);
         },
         {},
         {{3, {-1, 0, 1, -2048, 3, 0, 0, 0}}, {7, {2, 0, 0, 0, 4, 0, 0, 0}}}},
        {"WideMixedCycleTakesFourByteWordsAndEightSampleGroups",
         [](ChannelVectors& v) {
             // Two 4-byte words, then one group of 12 bytes. Its second half FF F7 7F 00 08 00
             // holds 0x7FF twice, 0x800 and 0, which reaches both ends of the 12-bit range.
             DemultiplexVantix8(Bytes{1,    2,    3,    4,    5,    6,    7,    8, //
                                      0xFF, 0x0F, 0x00, 0x01, 0x00, 0x80, 0xFF, 0xF7, 0x7F, 0x00, 0x08, 0x00},
                                WideFormat({1, 1, {1, 5}, {6}}), v);
         },
         {{1, {1, 2, 3, 4}}, {5, {5, 6, 7, 8}}},
         {{6, {-1, 0, 1, -2048, 2047, 2047, -2048, 0}}}},
    };
}

TEST(DemultiplexersTest, LayoutsByExample) {
    for (const auto& example : ExampleCases()) {
        SCOPED_TRACE(example.mName);
        ChannelVectors vectors;
        example.mRun(vectors);
        // Expectations, not assertions, so that one wrong layout does not hide the cases after it.
        EXPECT_EQ(DigitalOf(vectors), example.mDigital);
        EXPECT_EQ(AnalogOf(vectors), example.mAnalog);
    }
}

// ---- Refusals: the block is not a whole number of units, or the settings describe no device ----

struct RefusalCase {
    std::string mName;
    std::function<void(ChannelVectors&)> mRun;
    // Compared in full, so a change of wording in a thrown message has to be made here too.
    std::string mMessage;
};

std::vector<RefusalCase> RefusalCases() {
    // Each size is valid for some device; only the pair is wrong. The case passes 14 bytes, one
    // whole cycle of 2 + 12, so the length cannot be the reason for the refusal.
    auto badPair = NarrowFormat({1, 1, {0}, {0}});
    badPair.mAnalogGroupBytes = 12;
    auto oddWord = NarrowFormat({1, 1, {0}, {0}});
    // 3 and 9 keep the 1 to 3 ratio of the valid pairs, so checking the ratio alone would accept
    // them. The 12 bytes passed are again one whole cycle.
    oddWord.mDigitalWordBytes = 3;
    oddWord.mAnalogGroupBytes = 9;
    // 2^30 words x 2 channels x 4 bytes is 2^33 bytes, which is 0 when cut to 32 bits; the size
    // has to be tested before it is narrowed.
    auto huge = WideFormat({0x40000000, 0, {0, 1}, {}});
    const std::string vantix8Pair =
        "Vantix8 settings need digital words of 2 bytes with analog groups of 6, or 4 with 12";
    return {
        {"EightChannelsTwelveBytes", [](ChannelVectors& v) { DemultiplexVantix(Bytes(12), VantixSettings{}, v); },
         "Vantix data length must be a multiple of 8"},
        {"SixteenChannelTurnCutShort",
         [](ChannelVectors& v) {
             // Three channels make a turn of 6 bytes, so 10 bytes leave 4 over.
             DemultiplexVantix16(Bytes(10), Vantix16Format({0, 1, 2}), v);
         },
         "Vantix16 data length must be multiple of 2*num_chanels [bytes]"},
        {"SixteenChannelNoChannel", [](ChannelVectors& v) { DemultiplexVantix16(Bytes(8), Vantix16Format({}), v); },
         "Vantix16 settings enable no channel"},
        {"FourChannelAnalogHalfUnit",
         [](ChannelVectors& v) {
             // With analog on, a unit is 8 bytes, so 4 are refused here although they pass with
             // analog off.
             DemultiplexVantix4(Bytes(4), Vantix4Settings{1e6, false}, v);
         },
         "Vantix4 data size must be a multiple of 2 [bytes]"},
        {"FourChannelDigitalOddBytes",
         [](ChannelVectors& v) {
             // With analog off, 4 bytes make a group, so 6 leave 2 over.
             DemultiplexVantix4(Bytes(6), Vantix4Settings{1e6, true}, v);
         },
         "Vantix4 data size must be a multiple of 2 [bytes]"},
        {"MixedCycleCutShort",
         [](ChannelVectors& v) {
             // A cycle is 2 + 6 = 8 bytes, so 12 end halfway through the second.
             DemultiplexVantix8(Bytes(12), NarrowFormat({1, 1, {0}, {0}}), v);
         },
         "Vantix8 data length must be multiple of the 'full cycle' size"},
        {"MixedWordWithTheOtherGroup", [=](ChannelVectors& v) { DemultiplexVantix8(Bytes(14), badPair, v); },
         vantix8Pair},
        {"MixedWordOfNoDevice", [=](ChannelVectors& v) { DemultiplexVantix8(Bytes(12), oddWord, v); }, vantix8Pair},
        {"MixedEmptyCycle",
         [](ChannelVectors& v) {
             // Turns are set but no channel is enabled, so both sides add up to 0 bytes.
             DemultiplexVantix8(Bytes(8), NarrowFormat({1, 1, {}, {}}), v);
         },
         "Vantix8 settings describe an empty full cycle"},
        {"MixedCycleBeyondABlock", [=](ChannelVectors& v) { DemultiplexVantix8(Bytes(8), huge, v); },
         "Vantix8 full cycle size is too large"},
    };
}

TEST(DemultiplexersTest, RefusalsMakeNoVector) {
    for (const auto& refusal : RefusalCases()) {
        SCOPED_TRACE(refusal.mName);
        // Made anew for each case, so a vector found after the throw can only come from the
        // refused call.
        ChannelVectors vectors;
        try {
            refusal.mRun(vectors);
            // Records the failure and carries on with the next case. An exception of another type
            // is not caught below and fails the test by leaving it.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), refusal.mMessage);
        }
        // Holds the demultiplexers to checking before they create output: a refused block leaves
        // the slots as they were.
        EXPECT_TRUE(DigitalOf(vectors).empty());
        EXPECT_TRUE(AnalogOf(vectors).empty());
    }
}

TEST(DemultiplexersTest, FourChannelHalfUnitIsWholeWithoutAnalog) {
    ChannelVectors vectors;
    // StreamLayout gives a unit of 8 bytes with or without analog, but without it the split also
    // takes 4, which fill one byte of each of the four channels.
    DemultiplexVantix4(Bytes(4), Vantix4Settings{1e6, true}, vectors);
    EXPECT_EQ(DigitalOf(vectors).size(), 4u);
    EXPECT_TRUE(AnalogOf(vectors).empty());
}

// ---- Stream layouts ----

TEST(StreamLayoutTest, UnitAndChannelsOfEachModel) {
    using Tervan::Graph::DeviceType;
    struct Case {
        std::shared_ptr<Tervan::Graph::DisaggregatorSettingsData> mSettings;
        uint16_t mDigital;
        uint16_t mAnalog;
        uint32_t mUnit;
    };
    // The two Vantix4 rows differ only in the analog rate: 0 builds a record with analog off,
    // which clears the mask but keeps the unit at 8. The last row has no digital side, so its unit
    // is a single 12-byte group.
    const std::vector<Case> cases{
        {TestSupport::VantixSettingsRecord(1e6), 0x00FF, 0, 8},
        {TestSupport::Vantix16SettingsRecord(1e6, {0, 3, 15}), 0x8009, 0, 6},
        {TestSupport::Vantix4SettingsRecord(1e6, 0), 0x000F, 0, 8},
        {TestSupport::Vantix4SettingsRecord(1e6, 1e5), 0x000F, 0x0001, 8},
        // 2 x 2 x 5 + 1 x 6 x 4.
        {TestSupport::MixedSettingsRecord(DeviceType::Vantix8, 5e7, 1e7, {5, 4, {0, 1}, {0}}), 0x0003, 0x0001, 44},
        // 1 x 4 x 3 + 2 x 12 x 2.
        {TestSupport::MixedSettingsRecord(DeviceType::VantixPro8, 1e7, 1e6, {3, 2, {7}, {2, 4}}), 0x0080, 0x0014, 60},
        {TestSupport::MixedSettingsRecord(DeviceType::VantixPro16, 0, 1e6, {0, 1, {}, {9}}), 0, 0x0200, 12},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(static_cast<int>(entry.mSettings->mDeviceType));
        const StreamLayout layout = StreamLayout::FromSettings(*entry.mSettings);
        EXPECT_EQ(layout.mDeviceType, entry.mSettings->mDeviceType);
        EXPECT_EQ(layout.mDigitalChannels, entry.mDigital);
        EXPECT_EQ(layout.mAnalogChannels, entry.mAnalog);
        EXPECT_EQ(layout.mUnitBytes, entry.mUnit);
    }
}

TEST(StreamLayoutTest, RefusesUnknownDevicesAndAlternativesOfAnotherModel) {
    Tervan::Graph::DisaggregatorSettingsData unknown;
    // A record with nothing set is refused by its type alone, before its model settings are read.
    EXPECT_THAT([&] { (void)StreamLayout::FromSettings(unknown); },
                testing::ThrowsMessage<std::runtime_error>(testing::StrEq("DeviceType::Unknown is not valid")));

    auto mismatched = TestSupport::Vantix4SettingsRecord(1e6, 0);
    // The type now asks for Vantix8Settings while the variant still holds Vantix4Settings.
    // std::get reports that with an exception that is not a std::runtime_error, so a handler for
    // the refusals alone would miss it.
    mismatched->mDeviceType = Tervan::Graph::DeviceType::VantixPro8;
    EXPECT_THROW((void)StreamLayout::FromSettings(*mismatched), std::bad_variant_access);

    // The Vantix's own alternative carries nothing the layout needs, so it is not checked.
    auto vantix = TestSupport::Vantix4SettingsRecord(1e6, 0);
    vantix->mDeviceType = Tervan::Graph::DeviceType::Vantix;
    EXPECT_EQ(StreamLayout::FromSettings(*vantix).mUnitBytes, 8u);
}

// ---- Random blocks against the reference model ----

TEST(DemultiplexersTest, RandomBlocksMatchTheReferenceModel) {
    // One engine draws both the shapes and the seeds, so adding, removing or moving a draw changes
    // the blocks of all later steps.
    std::mt19937 engine(2024);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const uint32_t seed = engine();
        {
            // A whole number of 8-byte units. The factor can be 0, which brings the empty block
            // into the test.
            const Bytes block = RandomBytes(8 * (engine() % 300), seed);
            ChannelVectors vectors;
            DemultiplexVantix(block, VantixSettings{}, vectors);
            ASSERT_EQ(DigitalOf(vectors), ReferenceVantix(block));
        }
        {
            std::vector<uint32_t> channels;
            for (uint32_t channel = 0; channel < 16; ++channel) {
                if (engine() % 2 == 0) {
                    channels.push_back(channel);
                }
            }
            // Settings without a channel are refused, which is tested elsewhere, so one channel is
            // switched on here.
            if (channels.empty()) {
                channels.push_back(static_cast<uint32_t>(engine() % 16));
            }
            // The turn size times a random count; the offset added to the seed gives this layout
            // bytes of its own.
            const Bytes block = RandomBytes(2 * channels.size() * (engine() % 100), seed + 1);
            ChannelVectors vectors;
            DemultiplexVantix16(block, Vantix16Format(channels), vectors);
            ASSERT_EQ(DigitalOf(vectors), ReferenceWords(block, channels, 2));
        }
        for (const bool analog : {false, true}) {
            // Whole units of the chosen form: 8 bytes with analog, 4 without.
            const Bytes block = RandomBytes((analog ? 8 : 4) * (engine() % 200), seed + 2);
            ChannelVectors vectors;
            DemultiplexVantix4(block, Vantix4Settings{1e6, !analog}, vectors);
            ASSERT_EQ(DigitalOf(vectors), ReferenceNibbles(block, analog ? 2 : 1));
            if (analog) {
                Samples samples;
                for (size_t i = 1; i < block.size(); i += 2) {
                    // Taken from an unsigned byte, so the expected samples lie between 0 and 255.
                    samples.push_back(block[i]);
                }
                ASSERT_EQ(AnalogOf(vectors), (AnalogOut{{0, samples}}));
            } else {
                ASSERT_TRUE(AnalogOf(vectors).empty());
            }
        }
        for (const auto type : {Tervan::Graph::DeviceType::Vantix8, Tervan::Graph::DeviceType::VantixPro16}) {
            // Up to 5 word turns and 4 group turns, either of which may be 0 while its channels
            // are enabled. The braces evaluate the two draws from left to right, which keeps the
            // sequence fixed.
            MixedCycle cycle{static_cast<uint32_t>(engine() % 6), static_cast<uint32_t>(engine() % 5), {}, {}};
            for (uint32_t channel = 0; channel < 16; ++channel) {
                if (engine() % 3 == 0) {
                    cycle.mDigitalChannels.push_back(channel);
                }
                if (engine() % 4 == 0) {
                    cycle.mAnalogChannels.push_back(channel);
                }
            }
            const Vantix8Settings format = MixedFormat(type, cycle);
            const uint64_t cycleBytes = format.GetFullCycleBytes();
            // The demultiplexer refuses an empty cycle, and the reference model would not end on
            // one.
            if (cycleBytes == 0) {
                continue;
            }
            const Bytes block = RandomBytes(cycleBytes * (engine() % 40), seed + 3);
            ChannelVectors vectors;
            DemultiplexVantix8(block, format, vectors);
            const auto [digital, analog] = ReferenceMixed(block, format);
            ASSERT_EQ(DigitalOf(vectors), digital);
            ASSERT_EQ(AnalogOf(vectors), analog);
        }
    }
}

// Blocks the size an instrument sends at speed, whose channel vectors span many pages: each vector holds exactly its
// samples (a record's memory figure counts the capacity) and matches the reference model.
TEST(DemultiplexersTest, TransferSizedBlocksMatchTheReferenceModelWithoutSpareCapacity) {
    // An upper limit, not the exact length: the mixed cases below cut it to whole cycles.
    constexpr size_t kTransferBytes = 1'638'400;
    std::vector<uint32_t> all(16);
    for (uint32_t channel = 0; channel < 16; ++channel) {
        all[channel] = channel;
    }
    struct Case {
        const char* mName;
        Tervan::Graph::DeviceType mType;
        MixedCycle mCycle;
    };
    const Case cases[] = {
        {"Vantix Pro 16 defaults", Tervan::Graph::DeviceType::VantixPro16, {1, 2, all, all}},
        {"Vantix 8, two digital and one analog", Tervan::Graph::DeviceType::Vantix8, {5, 4, {0, 1}, {0}}},
        {"analog only", Tervan::Graph::DeviceType::VantixPro16, {0, 1, {}, {3, 9}}},
    };
    // Generic because the digital and analog slots hold vectors of different element types. Empty
    // slots are passed over.
    const auto expectExact = [](const auto& slots) {
        for (const auto& vector : slots) {
            if (vector) {
                // Fails if a vector is grown step by step or reserved too large, even when its
                // contents are right.
                EXPECT_EQ(vector->capacity(), vector->size());
            }
        }
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        const Vantix8Settings format = MixedFormat(test.mType, test.mCycle);
        const uint64_t cycleBytes = format.GetFullCycleBytes();
        // The first case has cycles of 64 digital and 384 analog bytes, 448 together; 3657 of them
        // fit and make 1,638,336 bytes.
        const Bytes block = RandomBytes(kTransferBytes / cycleBytes * cycleBytes, 77);
        ChannelVectors vectors;
        DemultiplexVantix8(block, format, vectors);
        const auto [digital, analog] = ReferenceMixed(block, format);
        ASSERT_EQ(DigitalOf(vectors), digital);
        ASSERT_EQ(AnalogOf(vectors), analog);
        expectExact(vectors.mDigital);
        expectExact(vectors.mAnalog);
    }
    {
        SCOPED_TRACE("Vantix 4 with its analog channel");
        const Bytes block = RandomBytes(kTransferBytes, 78);
        ChannelVectors vectors;
        DemultiplexVantix4(block, Vantix4Settings{1e6, false}, vectors);
        ASSERT_EQ(DigitalOf(vectors), ReferenceNibbles(block, 2));
        // Asserted first because the lines below dereference the slot.
        ASSERT_TRUE(vectors.mAnalog[0]);
        // Every second byte is one sample, so there are half as many samples as bytes.
        ASSERT_EQ(vectors.mAnalog[0]->size(), block.size() / 2);
        for (size_t i = 0; i < block.size() / 2; ++i) {
            // Compared in place with the odd bytes of the block, without building a second vector
            // of this size.
            ASSERT_EQ((*vectors.mAnalog[0])[i], block[2 * i + 1]) << i;
        }
        expectExact(vectors.mDigital);
        expectExact(vectors.mAnalog);
    }
}

// ---- Every kernel variant against the reference model ----

class KernelVariantsTest : public testing::TestWithParam<const DemuxKernels*> {};

TEST_P(KernelVariantsTest, TransposesEightChannels) {
    const DemuxKernels& kernels = *GetParam();
    // Lengths from 0 upwards take a vector variant through runs too short for a full block and
    // through leftovers after one.
    for (size_t groups = 0; groups <= 40; ++groups) {
        const Bytes in = RandomBytes(8 * groups, static_cast<uint32_t>(groups));
        DigitalOut out;
        uint8_t* targets[8];
        for (uint32_t k = 0; k < 8; ++k) {
            // Kernels write through bare pointers and allocate nothing, so each target has to hold
            // its full output beforehand: one byte per group. For 0 groups the pointers may be
            // null.
            out[k].assign(groups, 0);
            targets[k] = out[k].data();
        }
        kernels.mTranspose8(in.data(), groups, targets);
        ASSERT_EQ(out, ReferenceVantix(in)) << groups << " groups";
    }
}

TEST_P(KernelVariantsTest, SplitsFourChannelNibbles) {
    const DemuxKernels& kernels = *GetParam();
    for (size_t groups = 0; groups <= 40; ++groups) {
        for (const bool analog : {false, true}) {
            const Bytes in = RandomBytes((analog ? 8 : 4) * groups, static_cast<uint32_t>(groups));
            DigitalOut out;
            uint8_t* targets[4];
            for (uint32_t k = 0; k < 4; ++k) {
                // One byte per channel and group in both forms, because the 8-byte analog unit has
                // just 4 digital bytes.
                out[k].assign(groups, 0);
                targets[k] = out[k].data();
            }
            // Filled with -1, which no zero-extended byte can equal, so a sample the kernel failed
            // to write shows up.
            Samples samples(4 * groups, -1);
            if (analog) {
                kernels.mNibbles4Analog(in.data(), groups, targets, samples.data());
                for (size_t i = 0; i < samples.size(); ++i) {
                    ASSERT_EQ(samples[i], in[2 * i + 1]) << groups << " units, sample " << i;
                }
            } else {
                kernels.mNibbles4(in.data(), groups, targets);
            }
            ASSERT_EQ(out, ReferenceNibbles(in, analog ? 2 : 1)) << groups << " groups, analog " << analog;
        }
    }
}

TEST_P(KernelVariantsTest, DeinterleavesEveryChannelCountAndWordSize) {
    const DemuxKernels& kernels = *GetParam();
    for (const uint32_t wordBytes : {2u, 4u}) {
        // In the shared loops, counts 1 to 8 and 16 have an instance of their own, while 9 to 15
        // go through the loop that takes its count at run time. Running through all 16 reaches
        // both.
        for (uint32_t channels = 1; channels <= 16; ++channels) {
            std::vector<uint32_t> list;
            for (uint32_t c = 0; c < channels; ++c) {
                list.push_back(c);
            }
            // Counts on and beside powers of two, where a loop over blocks would hand over to the
            // one for the remaining turns.
            for (const size_t turns : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64}) {
                const Bytes in = RandomBytes(turns * channels * wordBytes, channels * 100 + turns);
                DigitalOut out;
                std::vector<uint8_t*> targets;
                for (uint32_t c = 0; c < channels; ++c) {
                    out[c].assign(turns * wordBytes, 0);
                    // The map's nodes stay where they are when more keys are added, so the
                    // pointers gathered earlier remain valid.
                    targets.push_back(out[c].data());
                }
                kernels.mDeinterleave(in.data(), turns, channels, wordBytes, targets.data());
                ASSERT_EQ(out, ReferenceWords(in, list, wordBytes))
                    << wordBytes << "-byte words, " << channels << " channels, " << turns << " turns";
            }
        }
    }
}

TEST_P(KernelVariantsTest, UnpacksTwelveBitSamples) {
    const DemuxKernels& kernels = *GetParam();
    for (size_t quads = 0; quads <= 40; ++quads) {
        // Exactly the packed bytes, so that a read past them shows under the address sanitizer.
        const Bytes in = RandomBytes(6 * quads, static_cast<uint32_t>(quads));
        Samples out(4 * quads);
        kernels.mUnpack12(in.data(), quads, out.data());
        // The reference reads the block as one long group, which works because the fields run on
        // across the 6-byte borders: 40 quads are 240 bytes and 160 samples.
        const Samples expected = quads == 0 ? Samples{} : ReferenceGroup(in.data(), in.size());
        ASSERT_EQ(out, expected) << quads << " quads";
    }
}

TEST_P(KernelVariantsTest, WalksMixedCycles) {
    const DemuxKernels& kernels = *GetParam();
    uint32_t seed = 0;
    // One type with 2-byte words and one with 4-byte words, which are the two sizes the kernels
    // are built for.
    for (const auto type : {Tervan::Graph::DeviceType::Vantix8, Tervan::Graph::DeviceType::VantixPro8}) {
        // In the shared walk, 1, 2, 4, 8 and 16 channels have their own instance and 3 takes the
        // one with a run-time count. 0 leaves just the analog side, where consecutive cycles join
        // into one run of turns.
        for (const uint32_t digitalCount : {0u, 1u, 2u, 3u, 4u, 8u, 16u}) {
            // A single analog channel has its groups back to back and is unpacked in one call per
            // cycle; 2 and 5 go turn by turn.
            for (const uint32_t analogCount : {0u, 1u, 2u, 5u}) {
                // 0 words with channels enabled is the second way to lose the digital side. The
                // walk has to treat it like 0 channels, but the enabled channels still expect
                // empty vectors.
                for (const uint32_t words : {0u, 1u, 9u}) {
                    for (const uint32_t groups : {0u, 1u, 5u}) {
                        MixedCycle cycle{words, groups, {}, {}};
                        for (uint32_t c = 0; c < digitalCount; ++c) {
                            cycle.mDigitalChannels.push_back(c);
                        }
                        for (uint32_t c = 0; c < analogCount; ++c) {
                            cycle.mAnalogChannels.push_back(c);
                        }
                        const Vantix8Settings format = MixedFormat(type, cycle);
                        const uint64_t cycleBytes = format.GetFullCycleBytes();
                        if (cycleBytes == 0) {
                            continue;
                        }
                        // The shared loops let a cycle's digital step write beyond its own words
                        // if later cycles overwrite the surplus. 17 cycles show whether that
                        // happens; a single cycle has none after it, so its writes must end
                        // exactly.
                        for (const size_t cycles : {1, 17}) {
                            const Bytes in = RandomBytes(cycleBytes * cycles, ++seed);
                            const auto [digital, analog] = ReferenceMixed(in, format);
                            DigitalOut digitalOut;
                            AnalogOut analogOut;
                            std::vector<uint8_t*> digitalTargets;
                            std::vector<int16_t*> analogTargets;
                            for (const auto& [channel, bytes] : digital) {
                                // Sized from the reference result, with no room to spare for a
                                // kernel that writes too much.
                                digitalOut[channel].assign(bytes.size(), 0);
                                // The map yields its channels in rising order, which is the order
                                // of the words in a turn, so target i belongs to the i-th channel
                                // of the cycle.
                                digitalTargets.push_back(digitalOut[channel].data());
                            }
                            for (const auto& [channel, samples] : analog) {
                                analogOut[channel].assign(samples.size(), 0);
                                analogTargets.push_back(analogOut[channel].data());
                            }
                            Tervan::Graph::Detail::MixedCycleWalk walk;
                            // Only the word size is handed over. The walk derives the group from
                            // it as 3 times the word, 6 bytes for 2 and 12 for 4, which is why the
                            // settings accept no other pairs.
                            walk.mWordBytes = format.mDigitalWordBytes;
                            walk.mWordsPerChannel = words;
                            walk.mDigitalChannels = digitalCount;
                            walk.mGroupsPerChannel = groups;
                            walk.mAnalogChannels = analogCount;
                            kernels.mMixedCycles(in.data(), cycles, walk, digitalTargets.data(), analogTargets.data());
                            // Both sides are compared for each shape: a wrong step between the
                            // digital and analog parts would shift the data that follows. The
                            // message gives the shape, so a failure can be repeated alone.
                            ASSERT_EQ(digitalOut, digital)
                                << walk.mWordBytes << "-byte words, D" << digitalCount << " A" << analogCount << " F"
                                << words << " H" << groups << ", " << cycles << " cycles";
                            ASSERT_EQ(analogOut, analog)
                                << walk.mWordBytes << "-byte words, D" << digitalCount << " A" << analogCount << " F"
                                << words << " H" << groups << ", " << cycles << " cycles";
                        }
                    }
                }
            }
        }
    }
}

// The list is asked for at run time, so the suite covers the variants this processor can run and
// omits the others.
INSTANTIATE_TEST_SUITE_P(Supported,
                         KernelVariantsTest,
                         testing::ValuesIn(Tervan::Graph::Detail::GetSupportedDemuxKernels()),
                         [](const testing::TestParamInfo<const DemuxKernels*>& info) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names and wants them unique, so the mName of a new variant has to
                             // follow that.
                             return std::string(info.param->mName);
                         });

} // namespace
