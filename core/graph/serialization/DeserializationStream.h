#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace Tervan::Graph {

// Gets its bytes chunk by chunk from a function and decodes values directly from the current chunk. Used by one
// thread at a time. Every refusal of damaged input is a std::runtime_error "DeserializationFile::OnFileError: ", with
// the check that failed and where nested as its cause (FileErrorCause.h).
class DeserializationStream {
public:
    // Returns the next chunk.
    using ReadChunkFunction = std::function<std::vector<int8_t>(const DeserializationStream&)>;
    // Called once, when the stream closes.
    using CloseFunction = std::function<void(const DeserializationStream&)>;
    // An upper bound on the bytes the source can still deliver after the current chunk.
    using SourceRemainingFunction = std::function<uint64_t(const DeserializationStream&)>;

    // Without `sourceRemaining` the source is taken to be unbounded.
    DeserializationStream(ReadChunkFunction readChunk,
                          CloseFunction close,
                          SourceRemainingFunction sourceRemaining = nullptr);
    // Closes the stream; an error from the close function is logged, not thrown.
    ~DeserializationStream();
    DeserializationStream(const DeserializationStream&) = delete;
    DeserializationStream& operator=(const DeserializationStream&) = delete;
    // Closes this stream first (its errors propagate), then takes over the functions, the chunk and the read
    // position of `other`, which is left empty.
    DeserializationStream& operator=(DeserializationStream&& other);

    // Makes the next chunk current; when the read function throws, the unread bytes of the previous chunk stay
    // readable (the storage of a used-up chunk may have been taken for refilling).
    void ReadChunk();
    // Calls the close function once; a later Close does nothing.
    void Close();

    // An upper bound on the bytes still to be read: the rest of the current chunk plus what the source has left
    // (chunk headers included). Readers check counts from the input against it before they allocate.
    uint64_t GetRemainingBytes() const;

    // The offset in the source of the next byte to be read: chunks are taken to follow one another unless the read
    // function sets where the chunk it returns starts (a file, whose chunks have length prefixes).
    uint64_t GetReadOffset() const;

    // Refuses damaged input: throws std::runtime_error "DeserializationFile::OnFileError: " with "<check>, read up
    // to byte <GetReadOffset()>" nested.
    [[noreturn]] void Refuse(const std::string& check) const;

    // Reads a fixed-size little-endian value from the first chunk that is not used up. A value that would reach past
    // the end of that chunk is refused: the writer never splits one.
    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) T Read() {
        static_assert(std::endian::native == std::endian::little, "the stored form is little-endian");
        while (mReadPosition == mReadEnd) {
            ReadChunk();
        }
        if (static_cast<size_t>(mReadEnd - mReadPosition) < sizeof(T)) {
            RefuseValueAcrossChunks(sizeof(T));
        }
        T value;
        std::memcpy(&value, mReadPosition, sizeof value);
        mReadPosition += sizeof value;
        return value;
    }

    // Fills `values` as a Read per value would, refusing the same input (a value reaching past the end of its chunk),
    // without the per-value overhead. The caller checks the count against GetRemainingBytes before it allocates.
    template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) void ReadArray(std::span<T> values) {
        static_assert(std::endian::native == std::endian::little, "the stored form is little-endian");
        ReadValues(values.data(), values.size(), sizeof(T));
    }

    // Reads a 64-bit byte count, checks it against GetRemainingBytes, and then the bytes, across chunks as needed.
    // `bytes` is resized to the count (its capacity is reused).
    void ReadByteSequence(std::vector<uint8_t>& bytes);
    void ReadByteSequence(std::vector<int8_t>& bytes);

protected:
    // Throws the runtime error every refusal of damaged or missing input uses, with `cause` nested.
    [[noreturn]] static void OnDataError(const std::string& cause);

    // The current chunk's storage when all of it has been read, for the read function to refill without allocating
    // again; the stream then has no current chunk. Empty otherwise.
    std::vector<int8_t> TakeUsedChunk();

    ReadChunkFunction mReadChunk;
    CloseFunction mClose;
    SourceRemainingFunction mSourceRemaining;
    // Where in the source the chunk the read function returns starts; a read function that knows sets it before it
    // returns. ReadChunk moves it past that chunk.
    uint64_t mNextChunkOffset = 0;

private:
    // A value of `width` bytes that the rest of the current chunk does not hold.
    [[noreturn]] void RefuseValueAcrossChunks(size_t width) const;

    void ReadBytes(void* destination, uint64_t count);
    // `count` values of `width` bytes each, none of them across a chunk end.
    void ReadValues(void* destination, size_t count, size_t width);

    // The current chunk; mReadPosition is the next unread byte of it, mReadEnd its end.
    std::vector<int8_t> mBuffer;
    const int8_t* mReadPosition = nullptr;
    const int8_t* mReadEnd = nullptr;
    // Where in the source the current chunk starts (the end of the last one once it is used up and taken).
    uint64_t mChunkOffset = 0;
};

} // namespace Tervan::Graph
