// Runs the digital encoding fuzz entry point as an ordinary test: over the saved corpus, over mutations of it and
// over bounded pseudo-random inputs, so that the sanitizer builds check it on every run. A failed check aborts.

#include "sample_data/RunLength.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The directory comes from a build-time macro, and a missing one makes the iterator throw.
// Directory order is unspecified, so which mutation MutatedCorpusRuns applies to which file can
// differ between machines despite its fixed seed.
std::vector<std::vector<uint8_t>> LoadCorpus() {
    std::vector<std::vector<uint8_t>> corpus;
    for (const auto& entry : std::filesystem::directory_iterator(VELOCORE_FUZZ_CORPUS)) {
        std::ifstream file(entry.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return corpus;
}

void RunInput(const std::vector<uint8_t>& input) {
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

// Applies one to four edits in turn, each to the result of the one before. An earlier edit may
// empty the input, hence the guards against indexing and a modulo by zero; insertion works on an
// empty input as well.
std::vector<uint8_t> Mutate(std::vector<uint8_t> input, std::mt19937_64& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int edit = 0; edit < edits; ++edit) {
        const size_t at = input.empty() ? 0 : random() % input.size();
        switch (random() % 6) {
            case 0:
                if (!input.empty()) {
                    input[at] ^= static_cast<uint8_t>(1U << (random() % 8));
                }
                break;
            case 1:
                if (!input.empty()) {
                    input[at] = static_cast<uint8_t>(random());
                }
                break;
            case 2:
                input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random()));
                break;
            case 3:
                if (!input.empty()) {
                    input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
                }
                break;
            case 4:
                input.resize(at);
                break;
            default:
                // Interesting header and continuation bytes.
                if (!input.empty()) {
                    // These are the two ends of each quarter of the byte range, where bits 6 and 7
                    // change the meaning: 0x3F is a run of 64, 0x40 opens a longer run, and 0x80
                    // is a packed element or a continuation.
                    static const uint8_t kBytes[] = {0x00, 0x3F, 0x40, 0x7F, 0x80, 0xBF, 0xC0, 0xFF};
                    input[at] = kBytes[random() % std::size(kBytes)];
                }
                break;
        }
    }
    return input;
}

// A valid encoding of random runs and packed elements, for a random way in.
std::vector<uint8_t> RandomEncodingInput(std::mt19937_64& random) {
    std::vector<uint8_t> input = {static_cast<uint8_t>(random())};
    const int elements = static_cast<int>(random() % 300);
    for (int i = 0; i < elements; ++i) {
        switch (random() % 4) {
            case 0:
                input.push_back(static_cast<uint8_t>(0x80 | random()));
                break;
            case 1:
                // The random shift spreads lengths over all magnitudes. Several huge runs can push
                // the sample total past 64 bits, which Create refuses. Should the sum wrap to 0,
                // AppendRunLength adds nothing.
                Tervan::Digital::AppendRunLength(input, 1 + (random() >> (random() % 64)));
                break;
            default:
                Tervan::Digital::AppendRunLength(input, 1 + random() % 64);
                break;
        }
    }
    return input;
}

TEST(SampleSequenceFuzzTest, SavedCorpusRuns) {
    const auto corpus = LoadCorpus();
    // Keeps the test from passing on an empty or nearly empty directory.
    ASSERT_GE(corpus.size(), 10u);
    for (const auto& input : corpus) {
        RunInput(input);
    }
}

TEST(SampleSequenceFuzzTest, MutatedCorpusRuns) {
    const auto corpus = LoadCorpus();
    std::mt19937_64 random(101);
    for (const auto& input : corpus) {
        for (int round = 0; round < 200; ++round) {
            RunInput(Mutate(input, random));
        }
    }
}

TEST(SampleSequenceFuzzTest, RandomInputsRun) {
    std::mt19937_64 random(202);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> input;
        if (round % 2 == 0) {
            input.resize(random() % 400);
            for (auto& byte : input) {
                byte = static_cast<uint8_t>(random());
            }
        } else {
            input = RandomEncodingInput(random);
            // Of each four rounds, two use plain random bytes, one a mutated encoding and one an
            // untouched encoding.
            if (round % 4 == 1) {
                input = Mutate(std::move(input), random);
            }
        }
        RunInput(input);
    }
}

} // namespace
