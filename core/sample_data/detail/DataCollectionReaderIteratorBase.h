#pragma once

#include <compare>
#include <cstdint>
#include <utility>

namespace Tervan::Graph::Detail {

// The stepping and comparing the analog and the digital reader iterators share: `Iterator` is the iterator class that
// derives from this one, `Position` its DataCollectionReaderPosition, whose steps each iterator's source file
// instantiates.
template <typename Iterator, typename Position>
class DataCollectionReaderIteratorBase {
public:
    // One sample forward; "Out of range" at the end.
    Iterator& operator++() {
        mState.Next();
        return Self();
    }
    // One sample back; "Out of range" at the first sample. From the end it reaches the last sample.
    Iterator& operator--() {
        mState.Previous();
        return Self();
    }
    // Either way; "Out of range" beyond either end.
    Iterator& operator+=(int64_t count) {
        mState.MoveBy(count);
        return Self();
    }

    // Positions of the same reader compare by sample number.
    friend bool operator==(const Iterator& left, const Iterator& right) noexcept {
        return left.GetSampleNumber() == right.GetSampleNumber();
    }
    friend std::strong_ordering operator<=>(const Iterator& left, const Iterator& right) noexcept {
        return left.GetSampleNumber() <=> right.GetSampleNumber();
    }
    // This sample number minus the other's.
    int64_t operator-(const Iterator& other) const noexcept { return GetSampleNumber() - other.GetSampleNumber(); }

    int64_t GetSampleNumber() const noexcept { return mState.mSampleNumber; }

protected:
    DataCollectionReaderIteratorBase() = default;
    explicit DataCollectionReaderIteratorBase(Position position) : mState(std::move(position)) {}

    Position mState;

private:
    Iterator& Self() { return static_cast<Iterator&>(*this); }
};

} // namespace Tervan::Graph::Detail
