#pragma once

#include "sample_data/MinMax.h"
#include "sample_data/SampleData.h"
#include "sample_data/detail/ChunkMinMaxTree.h"
#include "tervan_base/diagnostics/Assert.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph::Detail {

// The chunk table of a data collection: every chunk appended, at a fixed index, with the absolute sample numbers it
// covers. Readers register for a snapshot of the chunks visible at that moment and then read their entries without
// any lock: an entry is written before any registration that covers it, never moves, and is freed only when it lies
// below the first visible chunk and below the first chunk of every registered reader.
//
// Entries live in a four-level page table indexed by the four 16-bit parts of the chunk index (highest first). The
// arrays on the path of the next index always exist before it is used, so appending never moves an entry. For chunks
// that know the extremes of all their samples (analog ones), each leaf also holds a min/max tree over its entries,
// written as they are appended, so that a reader finds the extremes of a run of whole chunks without touching them.
//
// A registration holds the table itself, so entries and chunks of its range stay valid for as long as it exists, even
// after the owning collection is gone; the collection never waits for registrations. The owning collection disarms
// the table as it goes (DisarmCallbacks): from then on no callback runs and lookups through registrations fail.
//
// The added and released callbacks run under the table mutex (and under whatever lock the caller holds); they must
// not call back into the table or its collection.
template <typename T>
class SynchronousDataCollectionInternals : public std::enable_shared_from_this<SynchronousDataCollectionInternals<T>> {
public:
    using Entry = SampleData<T>;
    using Callback = std::function<void(const SampleData<T>&)>;

    // A reader's hold on the table: the chunks [first chunk, end chunk) and samples [first sample, end sample) visible
    // when it was made (both sample numbers 0 when it holds no chunk). Move-only; destroying it unregisters.
    class ReaderRegistration {
    public:
        ReaderRegistration() noexcept = default;
        ReaderRegistration(ReaderRegistration&& other) noexcept { TakeFrom(other); }
        ReaderRegistration& operator=(ReaderRegistration&& other) noexcept {
            if (this != &other) {
                Reset();
                TakeFrom(other);
            }
            return *this;
        }
        ~ReaderRegistration() { Reset(); }
        ReaderRegistration(const ReaderRegistration&) = delete;
        ReaderRegistration& operator=(const ReaderRegistration&) = delete;

        uint64_t GetId() const noexcept { return mId; }
        // The table's count of appends and hides, and its value when this registration was made: while the two are
        // equal, a registration made now would cover the same chunks. Valid while this registration holds the table.
        const std::atomic<uint64_t>& GetChangeCount() const noexcept { return mTable->mChanges; }
        uint64_t GetChangesSeen() const noexcept { return mChangesSeen; }
        uint64_t GetFirstChunkIndex() const noexcept { return mFirstChunk; }
        uint64_t GetEndChunkIndex() const noexcept { return mEndChunk; }
        int64_t GetFirstSample() const noexcept { return mFirstSample; }
        int64_t GetEndSample() const noexcept { return mEndSample; }

        // The entry of a chunk of this registration, read without a lock; valid while the registration exists.
        // Throws std::range_error for an index outside [first chunk, end chunk), std::runtime_error once the
        // collection is gone.
        const Entry& operator[](uint64_t chunkIndex) const {
            if (chunkIndex < mFirstChunk || chunkIndex >= mEndChunk) {
                throw std::range_error("Attempt to call DataCollection::Reader::operator[] with out of bounds index");
            }
            CheckCollection();
            return mTable->EntryAt(chunkIndex);
        }

        // The index of the chunk holding an absolute sample: the last chunk whose first sample is not after it, which
        // steps over chunks without samples. Throws std::range_error for a sample outside [first sample, end
        // sample), std::runtime_error once the collection is gone.
        uint64_t FindChunkIndex(int64_t sample) const {
            if (sample < mFirstSample || sample >= mEndSample) {
                throw std::range_error("Provided SampleNumber is out of range for this Reader");
            }
            CheckCollection();
            return Search(sample, mFirstChunk, mFirstSample);
        }

        // FindChunkIndex for a sample known to lie at or after the first sample of chunk `fromChunk`, searching only
        // from there on (a sample before it is searched for among all the chunks).
        uint64_t FindChunkIndex(int64_t sample, uint64_t fromChunk) const {
            if (sample < mFirstSample || sample >= mEndSample) {
                throw std::range_error("Provided SampleNumber is out of range for this Reader");
            }
            const Entry& from = (*this)[fromChunk];
            if (sample < from.mFirstSample) {
                return Search(sample, mFirstChunk, mFirstSample);
            }
            return sample < from.mEndSample ? fromChunk : Search(sample, fromChunk, from.mFirstSample);
        }

        // The extremes of all the samples of the chunks [first chunk, end chunk), read from the table's min/max tree
        // without touching a chunk: the same pair as merging each chunk's GetMinMax over all its samples. Throws as
        // operator[] for chunks outside this registration.
        MinMax GetTotalMinMax(uint64_t firstChunk, uint64_t endChunk) const
            requires ChunkWithTotalMinMax<T>
        {
            if (firstChunk > endChunk || firstChunk < mFirstChunk || endChunk > mEndChunk) {
                throw std::range_error("Attempt to call DataCollection::Reader::operator[] with out of bounds index");
            }
            CheckCollection();
            MinMax result;
            while (firstChunk < endChunk) {
                const uint64_t leafFirst = firstChunk & ~kPageMask;
                const uint64_t leafEnd = std::min(endChunk, leafFirst + kPageEntries);
                result.Merge(ChunkMinMaxTree::Query(mTable->TreeAt(firstChunk), firstChunk - leafFirst,
                                                    leafEnd - leafFirst));
                firstChunk = leafEnd;
            }
            return result;
        }

    private:
        friend class SynchronousDataCollectionInternals;

        // The chunk holding `sample` among [low, end chunk), where lowSample, the first sample of chunk low, is not
        // after it and the sample lies before the end sample.
        //
        // Chunks usually have similar sizes, so the search alternates a probe interpolated from the sample numbers
        // (which then mostly lands on the chunk at once) with a halving one (which keeps the worst case
        // logarithmic).
        uint64_t Search(int64_t sample, uint64_t low, int64_t lowSample) const {
            // The chunk sought lies in [low, high); lowSample <= sample < highSample bound its samples.
            uint64_t high = mEndChunk;
            int64_t highSample = mEndSample;
            bool interpolate = true;
            while (high - low > 1) {
                uint64_t probe;
                if (interpolate) {
                    const double fraction =
                        static_cast<double>(sample - lowSample) / static_cast<double>(highSample - lowSample);
                    probe = low + static_cast<uint64_t>(fraction * static_cast<double>(high - low));
                    probe = std::clamp(probe, low + 1, high - 1);
                } else {
                    probe = low + (high - low) / 2;
                }
                interpolate = !interpolate;
                const Entry& entry = mTable->EntryAt(probe);
                if (entry.mFirstSample > sample) {
                    high = probe;
                    highSample = entry.mFirstSample;
                } else if (sample < entry.mEndSample) {
                    // The one chunk with samples that holds it.
                    return probe;
                } else {
                    low = probe;
                    lowSample = entry.mFirstSample;
                }
            }
            // The chunks of a snapshot are contiguous, so the chunk found holds the sample; checked all the same, so
            // that no caller ever indexes a chunk with a sample it does not hold.
            const Entry& found = mTable->EntryAt(low);
            if (found.mFirstSample > sample || found.mEndSample <= sample) {
                throw std::range_error("Provided SampleNumber is out of range for this Reader");
            }
            return low;
        }

        void CheckCollection() const {
            if (!mTable || mTable->mCollectionGone.load(std::memory_order_relaxed)) {
                throw std::runtime_error("Attempted to use Reader when its data collection has been destroyed.");
            }
        }

        void TakeFrom(ReaderRegistration& other) noexcept {
            mId = other.mId;
            mChangesSeen = other.mChangesSeen;
            mFirstChunk = std::exchange(other.mFirstChunk, 0);
            mEndChunk = std::exchange(other.mEndChunk, 0);
            mTable = std::move(other.mTable);
            mFirstSample = std::exchange(other.mFirstSample, 0);
            mEndSample = std::exchange(other.mEndSample, 0);
        }

        void Reset() noexcept {
            if (auto table = std::move(mTable)) {
                try {
                    table->UnregisterReader(mId);
                } catch (const std::exception& error) {
                    // Only a released callback can throw here; the registration is gone all the same.
                    TERVAN_LOG(std::string("Unregistering a reader failed: ") + error.what());
                }
            }
            mFirstChunk = mEndChunk = 0;
            mFirstSample = mEndSample = 0;
        }

        uint64_t mId = 0;
        uint64_t mChangesSeen = 0;
        uint64_t mFirstChunk = 0;
        uint64_t mEndChunk = 0;
        std::shared_ptr<SynchronousDataCollectionInternals> mTable;
        int64_t mFirstSample = 0;
        int64_t mEndSample = 0;
    };

    // Allocates the path for chunk index 0. Always create the table with std::make_shared: registrations share it.
    SynchronousDataCollectionInternals(Callback added, Callback released)
        : mAdded(std::move(added)), mReleased(std::move(released)) {
        mRoot = AllocatePointers<Entry***>();
        try {
            mAppendLeaf = EnsurePath(0);
        } catch (...) {
            FreePath(0);
            throw;
        }
    }

    // Frees every chunk still stored, oldest first (calling the released callback unless disarmed), then the arrays.
    ~SynchronousDataCollectionInternals() {
        while (mFirstStored < mChunkCount) {
            try {
                if (mReleased) {
                    mReleased(EntryAt(mFirstStored));
                }
            } catch (const std::exception& error) {
                TERVAN_LOG(std::string("A released callback failed: ") + error.what());
            }
            FreeOldest();
        }
        FreePath(mChunkCount);
    }

    SynchronousDataCollectionInternals(const SynchronousDataCollectionInternals&) = delete;
    SynchronousDataCollectionInternals& operator=(const SynchronousDataCollectionInternals&) = delete;

    // Writes the next entry, then calls `committed` (still under the table mutex; it must not throw) and the added
    // callback. Either nothing changes (the allocation of a missing array failed) or the entry is in before anything
    // can throw; an exception of the added callback leaves the entry in.
    template <typename Committed>
    void Append(std::shared_ptr<const T> chunk, int64_t firstSample, int64_t endSample, Committed&& committed) {
        MinMax total;
        if constexpr (kHasTree) {
            if (chunk) {
                total = chunk->GetTotalMinMax();
            }
        }
        std::lock_guard lock(mMutex);
        if (mAppendLeaf == nullptr) {
            mAppendLeaf = EnsurePath(mChunkCount);
        }
        const uint64_t index = mChunkCount;
        Entry* entry = new (mAppendLeaf + (index & kPageMask)) Entry{std::move(chunk), firstSample, endSample};
        if constexpr (kHasTree) {
            ChunkMinMaxTree::Record(TreeOf(mAppendLeaf), index & kPageMask, total);
        }
        mChunkCount = index + 1;
        mChanges.fetch_add(1, std::memory_order_release);
        if ((index & kPageMask) == kPageMask) {
            // Prepare the next leaf now, so that readers never see a half-built path; a failure is retried by the
            // next append before it changes anything.
            mAppendLeaf = nullptr;
            try {
                mAppendLeaf = EnsurePath(mChunkCount);
            } catch (const std::bad_alloc&) {
            }
        }
        committed();
        if (mAdded) {
            mAdded(*entry);
        }
    }

    void Append(std::shared_ptr<const T> chunk, int64_t firstSample, int64_t endSample) {
        Append(std::move(chunk), firstSample, endSample, [] {});
    }

    // A registration for the chunks visible now; reader ids start at 0 and are never reused.
    ReaderRegistration RegisterReader() {
        ReaderRegistration registration;
        auto self = this->shared_from_this();
        std::lock_guard lock(mMutex);
        registration.mId = mNextReaderId;
        registration.mChangesSeen = mChanges.load(std::memory_order_relaxed);
        registration.mFirstChunk = mFirstVisible;
        registration.mEndChunk = mChunkCount;
        if (mFirstVisible < mChunkCount) {
            registration.mFirstSample = EntryAt(mFirstVisible).mFirstSample;
            registration.mEndSample = EntryAt(mChunkCount - 1).mEndSample;
        }
        mRegistry.emplace(mNextReaderId, mFirstVisible);
        ++mNextReaderId;
        // Only now does the registration unregister when destroyed.
        registration.mTable = std::move(self);
        return registration;
    }

    // Removes a registration, then frees what no one holds any more. Throws std::runtime_error for an unknown id.
    void UnregisterReader(uint64_t id) {
        std::lock_guard lock(mMutex);
        if (mRegistry.erase(id) == 0) {
            throw std::runtime_error("UnregisterReader was called with an unknown id");
        }
        FreeUnheld();
    }

    // Hides every chunk up to and including `lastChunkIndex` from readers registered later, and frees those no
    // reader holds. Throws std::runtime_error when that chunk was never appended. Never lowers the first visible chunk.
    void Release(uint64_t lastChunkIndex) {
        std::lock_guard lock(mMutex);
        if (mChunkCount == 0 || lastChunkIndex >= mChunkCount) {
            throw std::runtime_error("attempted to release data we do not have");
        }
        if (lastChunkIndex + 1 > mFirstVisible) {
            mFirstVisible = lastChunkIndex + 1;
            mChanges.fetch_add(1, std::memory_order_release);
        }
        FreeUnheld();
    }

    // Called by the owning collection as it is destroyed: when this returns no callback is running or will run, and
    // lookups through registrations fail. Chunks held by registrations stay valid until those go.
    void DisarmCallbacks() {
        Callback added;
        Callback released;
        {
            std::lock_guard lock(mMutex);
            added = std::exchange(mAdded, nullptr);
            released = std::exchange(mReleased, nullptr);
            mCollectionGone.store(true, std::memory_order_relaxed);
        }
    }

    // Counts, read under the table mutex, for callers that need a consistent view.
    struct Counts {
        uint64_t mFirstStored;
        uint64_t mFirstVisible;
        uint64_t mChunkCount;
        uint64_t mReaderCount;
    };
    Counts GetCounts() const {
        std::lock_guard lock(mMutex);
        return Counts{mFirstStored, mFirstVisible, mChunkCount, static_cast<uint64_t>(mRegistry.size())};
    }

private:
    static constexpr uint64_t kPageEntries = 65536;
    static constexpr uint64_t kPageMask = kPageEntries - 1;

    static uint64_t Part(uint64_t index, int level) { return (index >> (16 * level)) & kPageMask; }

    // Zeroed, so that a missing array on a path shows as null.
    template <typename Pointer>
    static Pointer* AllocatePointers() {
        void* memory = std::calloc(kPageEntries, sizeof(Pointer));
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<Pointer*>(memory);
    }

    static constexpr bool kHasTree = ChunkWithTotalMinMax<T>;
    static constexpr size_t kLeafBytes = kPageEntries * sizeof(Entry) + (kHasTree ? ChunkMinMaxTree::kBytes : 0);

    // Raw storage: an entry is constructed when it is appended and destroyed when it is freed; the min/max tree
    // follows the entries, its nodes written as they are completed.
    static Entry* AllocateLeaf() { return static_cast<Entry*>(::operator new(kLeafBytes)); }
    static void FreeLeaf(Entry* leaf) { ::operator delete(leaf); }

    static MinMax* TreeOf(Entry* leaf) {
        static_assert(sizeof(Entry) % alignof(MinMax) == 0);
        return reinterpret_cast<MinMax*>(reinterpret_cast<std::byte*>(leaf + kPageEntries));
    }

    Entry& EntryAt(uint64_t index) const {
        return mRoot[Part(index, 3)][Part(index, 2)][Part(index, 1)][Part(index, 0)];
    }

    // The min/max tree of the leaf holding an index.
    const MinMax* TreeAt(uint64_t index) const { return TreeOf(mRoot[Part(index, 3)][Part(index, 2)][Part(index, 1)]); }

    // Allocates whatever is missing on the path of an index and returns its leaf.
    Entry* EnsurePath(uint64_t index) {
        Entry***& level2 = mRoot[Part(index, 3)];
        if (level2 == nullptr) {
            level2 = AllocatePointers<Entry**>();
        }
        Entry**& level1 = level2[Part(index, 2)];
        if (level1 == nullptr) {
            level1 = AllocatePointers<Entry*>();
        }
        Entry*& leaf = level1[Part(index, 1)];
        if (leaf == nullptr) {
            leaf = AllocateLeaf();
        }
        return leaf;
    }

    // Frees the arrays on the path of an index and the root; used once every entry is gone.
    void FreePath(uint64_t index) {
        if (Entry*** level2 = mRoot[Part(index, 3)]) {
            if (Entry** level1 = level2[Part(index, 2)]) {
                if (Entry* leaf = level1[Part(index, 1)]) {
                    FreeLeaf(leaf);
                }
                std::free(level1);
            }
            std::free(level2);
        }
        std::free(mRoot);
        mRoot = nullptr;
    }

    // Destroys the oldest stored entry and frees each array whose last index that was.
    void FreeOldest() {
        const uint64_t index = mFirstStored;
        EntryAt(index).~Entry();
        if (Part(index, 0) == kPageMask) {
            Entry**& level1 = mRoot[Part(index, 3)][Part(index, 2)];
            FreeLeaf(std::exchange(level1[Part(index, 1)], nullptr));
            if (Part(index, 1) == kPageMask) {
                Entry***& level2 = mRoot[Part(index, 3)];
                std::free(std::exchange(level2[Part(index, 2)], nullptr));
                if (Part(index, 2) == kPageMask) {
                    std::free(std::exchange(mRoot[Part(index, 3)], nullptr));
                }
            }
        }
        mFirstStored = index + 1;
    }

    // Frees, oldest first, the chunks below both the first visible chunk and every registered reader's first chunk.
    // Reader ids grow with time and first visible chunks never decrease, so the oldest registration holds the lowest
    // first chunk. Called under the table mutex.
    void FreeUnheld() {
        uint64_t limit = mFirstVisible;
        if (!mRegistry.empty()) {
            limit = std::min(limit, mRegistry.begin()->second);
        }
        while (mFirstStored < limit) {
            try {
                if (mReleased) {
                    mReleased(EntryAt(mFirstStored));
                }
            } catch (...) {
                FreeOldest();
                throw;
            }
            FreeOldest();
        }
    }

    // Guards everything below except the entries a registration reads; the innermost lock, taken after the
    // collection mutex.
    mutable std::mutex mMutex;
    // Reader id -> the first chunk that reader holds.
    std::map<uint64_t, uint64_t> mRegistry;
    uint64_t mNextReaderId = 0;
    // The oldest entry that still holds its chunk.
    uint64_t mFirstStored = 0;
    // The index of the next chunk appended.
    uint64_t mChunkCount = 0;
    // The oldest chunk a reader registered now would see.
    uint64_t mFirstVisible = 0;
    Entry**** mRoot = nullptr;
    // The leaf that holds index mChunkCount; null when its path could not be allocated yet.
    Entry* mAppendLeaf = nullptr;
    Callback mAdded;
    Callback mReleased;
    // Set by DisarmCallbacks; read by registrations without the mutex.
    std::atomic<bool> mCollectionGone{false};
    // One more for every chunk appended and every hide that changes the first visible chunk, written under the mutex
    // once the change is made; read without it by whoever asks whether a registration still shows the latest chunks.
    std::atomic<uint64_t> mChanges{0};
};

} // namespace Tervan::Graph::Detail
