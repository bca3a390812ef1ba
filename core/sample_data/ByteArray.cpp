/*
 * Manages a byte buffer whose release function decides how its memory is freed. Handles share one
 * record, and the record's destructor runs the release. Reading from a stream fills a record,
 * which a handle can then take over; writing goes through the handle.
 */
#include "sample_data/ByteArray.h"

#include "graph/serialization/DeserializationStream.h"
#include "graph/serialization/SerializationStream.h"

#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Digital {

namespace Detail {

ByteArrayInternals::ByteArrayInternals(const uint8_t* data, uint64_t size, ReleaseFunction release)
    : mData(data), mSize(size), mRelease(std::move(release)) {}

ByteArrayInternals::~ByteArrayInternals() {
    Release();
}

void ByteArrayInternals::Release() noexcept {
    // Emptying the member first makes a second call do nothing. The function object lives on in
    // the local until this method returns, so bytes it owns outlast the call below.
    auto release = std::exchange(mRelease, nullptr);
    if (release) {
        release(mData, mSize);
    }
    mData = nullptr;
    mSize = 0;
}

Graph::DeserializationStream& operator>>(Graph::DeserializationStream& stream, ByteArrayInternals& internals) {
    internals.Release();
    // The byte sequence's form, read into storage that is not zeroed first.
    const auto size = stream.Read<uint64_t>();
    if (size > stream.GetRemainingBytes() || size > std::numeric_limits<size_t>::max()) {
        stream.Refuse("a byte count of " + std::to_string(size) + " is more than the bytes left");
    }
    // Shared rather than unique ownership, because std::function accepts only copyable callables.
    // A count of 0 allocates nothing and leaves the data pointer null.
    std::shared_ptr<uint8_t[]> bytes(size == 0 ? nullptr : new uint8_t[size]);
    stream.ReadArray(std::span<uint8_t>(bytes.get(), size));
    // Taken before the move below, which leaves `bytes` null.
    const uint8_t* data = bytes.get();
    // The function object owns the bytes.
    internals.mRelease = [owned = std::move(bytes)](const uint8_t*, uint64_t) {};
    // Set only once the owner is stored: if storing it throws, the record is still empty.
    internals.mData = data;
    internals.mSize = size;
    return stream;
}

} // namespace Detail

ByteArray::ByteArray(const uint8_t* data, uint64_t size, Detail::ByteArrayInternals::ReleaseFunction release)
    : mInternals(std::make_shared<Detail::ByteArrayInternals>(data, size, std::move(release))) {}

ByteArray::ByteArray(std::shared_ptr<Detail::ByteArrayInternals> internals) : mInternals(std::move(internals)) {}

Graph::SerializationStream& operator<<(Graph::SerializationStream& stream, const ByteArray& bytes) {
    stream.WriteByteSequence(bytes.Data(), bytes.Size());
    return stream;
}

} // namespace Tervan::Digital
