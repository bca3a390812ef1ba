#pragma once

// An in-memory serialization file for the sample data tests: a serialization stream whose chunks are kept, and
// deserialization streams that hand them back and know how many bytes are left, as a file does.

#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/SerializationStream.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace SampleDataTest {

using Tervan::Graph::DeserializationStream;
using Tervan::Graph::SerializationStream;

// How a read past the end fails, in a MemoryFile as in a file.
inline constexpr const char* kReadError = "DeserializationFile::OnFileError: ";

class MemoryFile {
public:
    MemoryFile() = default;
    // A file holding `bytes` as one chunk.
    explicit MemoryFile(std::vector<int8_t> bytes) { mChunks.push_back(std::move(bytes)); }

    SerializationStream Writer() {
        return SerializationStream(
            [this](const SerializationStream&, std::vector<int8_t> chunk) { mChunks.push_back(std::move(chunk)); },
            [](const SerializationStream&) {});
    }

    // Running out of chunks fails as a file does at its end.
    DeserializationStream Reader() const {
        auto next = std::make_shared<size_t>(0);
        return DeserializationStream(
            [this, next](const DeserializationStream&) {
                if (*next == mChunks.size()) {
                    throw std::runtime_error(kReadError);
                }
                return mChunks[(*next)++];
            },
            [](const DeserializationStream&) {},
            [this, next](const DeserializationStream&) {
                uint64_t left = 0;
                for (size_t i = *next; i < mChunks.size(); ++i) {
                    left += sizeof(uint32_t) + mChunks[i].size();
                }
                return left;
            });
    }

    const std::vector<std::vector<int8_t>>& Chunks() const { return mChunks; }

    // All bytes, chunk after chunk.
    std::vector<int8_t> Bytes() const {
        std::vector<int8_t> bytes;
        for (const auto& chunk : mChunks) {
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        }
        return bytes;
    }

private:
    std::vector<std::vector<int8_t>> mChunks;
};

// Reads little-endian values from a byte vector, front to back.
class ByteCursor {
public:
    explicit ByteCursor(const std::vector<int8_t>& bytes) : mBytes(bytes) {}

    template <typename T>
    T Read() {
        if (mPosition + sizeof(T) > mBytes.size()) {
            throw std::out_of_range("ByteCursor: past the end");
        }
        T value;
        std::memcpy(&value, mBytes.data() + mPosition, sizeof value);
        mPosition += sizeof value;
        return value;
    }

    size_t Position() const { return mPosition; }
    bool AtEnd() const { return mPosition == mBytes.size(); }

private:
    const std::vector<int8_t>& mBytes;
    size_t mPosition = 0;
};

// Builds a byte vector of little-endian values.
class ByteWriter {
public:
    template <typename T>
    ByteWriter& Put(T value) {
        static_assert(std::is_arithmetic_v<T>);
        const auto* first = reinterpret_cast<const int8_t*>(&value);
        mBytes.insert(mBytes.end(), first, first + sizeof value);
        return *this;
    }
    ByteWriter& Append(const std::vector<int8_t>& bytes) {
        mBytes.insert(mBytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    const std::vector<int8_t>& Bytes() const { return mBytes; }

private:
    std::vector<int8_t> mBytes;
};

} // namespace SampleDataTest
