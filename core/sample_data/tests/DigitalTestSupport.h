#pragma once

// Helpers shared by the digital sample tests: random encodings with their plain levels, and in-memory streams.

#include "graph/records/BitState.h"
#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/SerializationStream.h"
#include "sample_data/ByteArray.h"
#include "sample_data/RunLength.h"

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <vector>

namespace DigitalTest {

using Tervan::Digital::BitState;
namespace Levels = Tervan::Digital::BitState_impl;
using Levels::High;
using Levels::Low;

// Bytes of an encoding and the level of every sample they hold.
struct Encoding {
    std::vector<uint8_t> bytes;
    BitState firstLevel = Levels::Low;
    std::vector<BitState> levels;
};

// An owning ByteArray over a copy of `bytes`.
inline Tervan::Digital::ByteArray MakeByteArray(const std::vector<uint8_t>& bytes) {
    auto* copy = new uint8_t[bytes.size() + 1];
    if (!bytes.empty()) {
        std::memcpy(copy, bytes.data(), bytes.size());
    }
    return Tervan::Digital::ByteArray(copy, bytes.size(), [](const uint8_t* data, uint64_t) { delete[] data; });
}

// Appends elements to an encoding, keeping the plain levels in step.
class EncodingBuilder {
public:
    explicit EncodingBuilder(BitState firstLevel) {
        mEncoding.firstLevel = firstLevel;
        mNextRunLevel = firstLevel;
    }
    EncodingBuilder& Run(uint64_t n) {
        Tervan::Digital::AppendRunLength(mEncoding.bytes, n);
        mEncoding.levels.insert(mEncoding.levels.end(), n, mNextRunLevel);
        mNextRunLevel = static_cast<BitState>(mNextRunLevel ^ 1U);
        return *this;
    }
    // Seven samples, the first in bit 6.
    EncodingBuilder& Packed(uint8_t sevenBits) {
        mEncoding.bytes.push_back(static_cast<uint8_t>(0x80 | (sevenBits & 0x7F)));
        for (int bit = 6; bit >= 0; --bit) {
            mEncoding.levels.push_back(static_cast<BitState>((sevenBits >> bit) & 1));
        }
        mNextRunLevel = static_cast<BitState>((sevenBits & 1) ^ 1);
        return *this;
    }
    const Encoding& Get() const { return mEncoding; }

private:
    Encoding mEncoding;
    BitState mNextRunLevel;
};

// A random mix of short runs, long runs and packed elements holding about `samples` samples.
inline Encoding RandomEncoding(std::mt19937_64& random, uint64_t samples, int packedPercent = 20) {
    EncodingBuilder builder(static_cast<BitState>(random() & 1));
    while (builder.Get().levels.size() < samples) {
        const auto choice = static_cast<int>(random() % 100);
        if (choice < packedPercent) {
            builder.Packed(static_cast<uint8_t>(random() & 0x7F));
        } else if (choice < 90) {
            builder.Run(1 + random() % 64);
        } else {
            builder.Run(65 + random() % 3000);
        }
    }
    return builder.Get();
}

// The samples of packed input bits (sample 8k + i is bit i of byte k).
inline std::vector<BitState> UnpackBits(const std::vector<uint8_t>& input) {
    std::vector<BitState> levels;
    for (uint8_t byte : input) {
        for (int bit = 0; bit < 8; ++bit) {
            levels.push_back(static_cast<BitState>((byte >> bit) & 1));
        }
    }
    return levels;
}

// Collects what a SerializationStream writes and reads it back through a DeserializationStream that knows how many
// bytes are left, as a file does.
class MemoryStreams {
public:
    Tervan::Graph::SerializationStream MakeWriter() {
        return Tervan::Graph::SerializationStream(
            [this](const Tervan::Graph::SerializationStream&, std::vector<int8_t> chunk) {
                mChunks.push_back(std::move(chunk));
            },
            nullptr);
    }
    // Adds raw bytes as one chunk.
    void AddChunk(const std::vector<uint8_t>& bytes) { mChunks.emplace_back(bytes.begin(), bytes.end()); }
    Tervan::Graph::DeserializationStream MakeReader() {
        return Tervan::Graph::DeserializationStream(
            [this](const Tervan::Graph::DeserializationStream&) {
                if (mChunks.empty()) {
                    throw std::runtime_error("DeserializationFile::OnFileError: ");
                }
                auto chunk = std::move(mChunks.front());
                mChunks.pop_front();
                return chunk;
            },
            nullptr,
            [this](const Tervan::Graph::DeserializationStream&) {
                uint64_t remaining = 0;
                for (const auto& chunk : mChunks) {
                    remaining += chunk.size();
                }
                return remaining;
            });
    }
    // All bytes written so far, in order.
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> bytes;
        for (const auto& chunk : mChunks) {
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        }
        return bytes;
    }

private:
    std::deque<std::vector<int8_t>> mChunks;
};

// Little-endian building of hand-made stored forms.
class StoredForm {
public:
    StoredForm& U64(uint64_t value) { return Put(&value, sizeof value); }
    StoredForm& U32(uint32_t value) { return Put(&value, sizeof value); }
    StoredForm& Bytes(const std::vector<uint8_t>& bytes) {
        U64(bytes.size());
        mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    StoredForm& Entry(uint64_t firstSample, uint64_t bytePosition, uint32_t level) {
        return U64(firstSample).U64(bytePosition).U32(level);
    }
    const std::vector<uint8_t>& Get() const { return mBytes; }

private:
    StoredForm& Put(const void* value, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(value);
        mBytes.insert(mBytes.end(), bytes, bytes + size);
        return *this;
    }
    std::vector<uint8_t> mBytes;
};

} // namespace DigitalTest
