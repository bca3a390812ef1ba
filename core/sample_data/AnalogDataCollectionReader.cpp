#include "sample_data/AnalogDataCollectionReader.h"

#include "sample_data/detail/AnalogDataCollectionInternals.h"
#include "sample_data/detail/DataCollectionReaderInternals.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

using Reader = AnalogDataCollection::Reader;

template class Detail::DataCollectionReaderBase<AnalogData>;

AnalogDataCollection::Reader AnalogDataCollection::GetReader() const {
    return Reader(Reader::Internals::Register(*mInternals));
}

Reader::Iterator Reader::Begin() const {
    return Iterator(mInternals.get(), mInternals->mRegistration.GetFirstSample());
}

Reader::Iterator Reader::End() const {
    return Iterator(mInternals.get(), mInternals->mRegistration.GetEndSample());
}

Reader::Iterator Reader::IteratorAt(int64_t sample) const {
    return Iterator(mInternals.get(), sample);
}

MinMax Reader::GetMinMax(SampleInterval interval) const {
    if (interval.mBegin >= interval.mEnd) {
        throw std::runtime_error("first sample can not be greater than last sample");
    }
    const auto& registration = mInternals->mRegistration;
    const uint64_t firstChunk = registration.FindChunkIndex(interval.mBegin);
    const uint64_t lastChunk = registration.FindChunkIndex(interval.mEnd - 1);
    const auto& first = registration[firstChunk];
    if (firstChunk == lastChunk) {
        return first.mData->GetMinMax({interval.mBegin - first.mFirstSample, interval.mEnd - first.mFirstSample});
    }
    MinMax result =
        first.mData->GetMinMax({interval.mBegin - first.mFirstSample, first.mEndSample - first.mFirstSample});
    result.Merge(registration.GetTotalMinMax(firstChunk + 1, lastChunk));
    const auto& last = registration[lastChunk];
    result.Merge(last.mData->GetMinMax({0, interval.mEnd - last.mFirstSample}));
    return result;
}

std::vector<MinMax> Reader::GetMinMaxColumns(GraphTime start, uint64_t columnCount, double secondsPerColumn) const {
    const auto& registration = mInternals->mRegistration;
    const auto& configuration = mInternals->mSamplingConfiguration;
    Detail::RequireSampleRate(configuration);
    // Each edge is computed on its own from a 32-bit column number.
    if (columnCount > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("GetMinMaxColumns: too many columns");
    }
    if (columnCount > 0 && !(secondsPerColumn > 0.0 && std::isfinite(secondsPerColumn))) {
        throw std::invalid_argument("GetMinMaxColumns: the column width must be positive");
    }
    const auto edge = [&](uint64_t column) {
        return configuration.TimeToSample(start + static_cast<double>(static_cast<int32_t>(column)) * secondsPerColumn);
    };
    const int64_t endSample = registration.GetEndSample();
    int64_t firstEdge = edge(0);
    uint64_t firstChunk = registration.FindChunkIndex(firstEdge);
    // Every column must end inside the samples; checked before the result is sized.
    if (columnCount > 0 && edge(columnCount) > endSample) {
        throw std::range_error("Attempt to call DataCollection::Reader::operator[] with out of bounds index");
    }

    // Edges are worked out in batches, each with the chunk holding its sample, a batch ahead of the columns being
    // answered, and what the chunk queries read at the batch's edges is prefetched in one tight loop. Over
    // chunks out of the cache each edge costs an address translation miss and a few line misses; issued back to back,
    // those of many columns are in flight together instead of one column's after another's.
    // An edge keeps its chunk's entry, which stays put while the registration lives: a table lookup is a few
    // dependent loads, and each column would otherwise repeat several.
    struct Edge {
        int64_t mSample;
        // The chunk holding the sample and its entry; for an edge at the end sample, those of the edge before.
        uint64_t mChunk;
        const SampleData<AnalogData>* mEntry;
    };
    constexpr uint64_t kBatch = 16;
    // Holds the edges from the column being answered to two batches on.
    constexpr uint64_t kRing = 64;
    static_assert(kRing > 2 * kBatch);
    std::array<Edge, kRing> ahead{};
    const auto at = [&](uint64_t column) -> Edge& { return ahead[column % kRing]; };
    at(0) = {firstEdge, firstChunk, &registration[firstChunk]};
    uint64_t computed = 0;
    const auto computeNext = [&] {
        const Edge& previous = at(computed);
        // Edges never decrease in exact arithmetic; rounding is not allowed to make them.
        const int64_t sample = std::max(edge(computed + 1), previous.mSample);
        if (sample > endSample) {
            throw std::range_error("Attempt to call DataCollection::Reader::operator[] with out of bounds index");
        }
        Edge next{sample, previous.mChunk, previous.mEntry};
        // Mostly the edge lies in the chunk of the one before, which holds every sample from that one to its end.
        const auto& last = *previous.mEntry;
        if (sample < endSample && sample >= last.mEndSample) {
            // Chunks mostly hold as many samples as the one before: the edge is then as many of them on.
            const uint64_t guess = previous.mChunk + static_cast<uint64_t>((sample - last.mFirstSample) /
                                                                           (last.mEndSample - last.mFirstSample));
            const SampleData<AnalogData>* entry =
                guess < registration.GetEndChunkIndex() ? &registration[guess] : nullptr;
            if (entry == nullptr || sample < entry->mFirstSample || sample >= entry->mEndSample) {
                next.mChunk = registration.FindChunkIndex(sample, previous.mChunk);
                entry = &registration[next.mChunk];
            } else {
                next.mChunk = guess;
            }
            next.mEntry = entry;
        }
        ++computed;
        at(computed) = next;
    };
    // What the chunk queries read at an edge: the column on each side ends or starts there, and a column wide
    // enough to cross a block or chunk boundary reads a few lines around it.
    const auto prefetchEdge = [&](uint64_t index) {
        const Edge& edge = at(index);
        if (edge.mSample < endSample) {
            const auto& entry = *edge.mEntry;
            entry.mData->PrefetchMinMaxAround(static_cast<uint64_t>(edge.mSample - entry.mFirstSample));
        }
    };

    // Columns narrower than this read lines next to those of their neighbours, which the caches and the processor's
    // own prefetcher bring in anyway: prefetching them would only cost.
    constexpr double kPrefetchedColumnSamples = 4096;
    const bool prefetch = secondsPerColumn * configuration.mSampleRate >= kPrefetchedColumnSamples;

    std::vector<MinMax> columns(columnCount);
    // A column that ends inside a chunk it entered across a boundary gets the extremes before its end together with
    // those from there to the chunk's end, for the next column when that crosses a boundary too.
    MinMax carried;
    uint64_t carriedFor = columnCount;
    // Edges [0, prefetched) are prefetched.
    uint64_t prefetched = 0;
    for (uint64_t column = 0; column < columnCount; ++column) {
        if (column % kBatch == 0) {
            while (computed < std::min(column + 2 * kBatch, columnCount)) {
                computeNext();
            }
            for (; prefetch && prefetched <= computed; ++prefetched) {
                prefetchEdge(prefetched);
            }
        }
        const Edge begin = at(column);
        const Edge end = at(column + 1);
        const int64_t columnEnd = end.mSample;
        if (begin.mSample >= columnEnd) {
            continue;
        }
        const uint64_t chunkIndex = begin.mChunk;
        const auto* chunk = begin.mEntry;
        MinMax& pair = columns[column];
        if (columnEnd <= chunk->mEndSample) {
            pair = chunk->mData->GetMinMax({begin.mSample - chunk->mFirstSample, columnEnd - chunk->mFirstSample});
            continue;
        }
        pair = carriedFor == column ? carried
                                    : chunk->mData->GetMinMax({begin.mSample - chunk->mFirstSample,
                                                               chunk->mEndSample - chunk->mFirstSample});
        // The chunks the column covers whole cost one tree query, however many they are; then the chunk holding
        // its last sample. That is the chunk holding the next edge, unless the column ends where a chunk starts.
        const bool endsInside = columnEnd < endSample && end.mEntry->mFirstSample < columnEnd;
        const uint64_t lastChunk = endsInside ? end.mChunk : registration.FindChunkIndex(columnEnd - 1, chunkIndex + 1);
        pair.Merge(registration.GetTotalMinMax(chunkIndex + 1, lastChunk));
        chunk = endsInside ? end.mEntry : &registration[lastChunk];
        const int64_t offset = columnEnd - chunk->mFirstSample;
        // The next column starts at this edge, and crosses the chunk's end too.
        if (endsInside && column + 1 < columnCount && chunk->mEndSample < at(column + 2).mSample) {
            const auto [before, after] = chunk->mData->GetMinMaxAround(static_cast<uint64_t>(offset));
            pair.Merge(before);
            carried = after;
            carriedFor = column + 1;
        } else {
            pair.Merge(chunk->mData->GetMinMax({0, offset}));
        }
    }
    return columns;
}

ValueSet Reader::GetValueSet(TimeRange interval, uint64_t padding) const {
    const auto& configuration = mInternals->mSamplingConfiguration;
    Detail::RequireSampleRate(configuration);
    const SampleInterval samples = configuration.TimeRangeToSampleRange(interval);
    if (padding > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        Detail::ThrowOutOfRange();
    }
    const auto widen = static_cast<int64_t>(padding);
    return GetValueSet(
        SampleInterval{Detail::OffsetSample(samples.mBegin, -widen), Detail::OffsetSample(samples.mEnd, widen)});
}

ValueSet Reader::GetValueSet(SampleInterval interval) const {
    if (interval.mBegin >= interval.mEnd) {
        throw std::runtime_error("invalid SampleInterval");
    }
    const auto& registration = mInternals->mRegistration;
    if (interval.mBegin < registration.GetFirstSample() || interval.mEnd > registration.GetEndSample()) {
        Detail::ThrowOutOfRange();
    }
    const auto& configuration = mInternals->mSamplingConfiguration;
    Detail::RequireSampleRate(configuration);

    ValueSet result;
    result.mSampleRate = configuration.mSampleRate;
    result.mFirstSampleTime = configuration.SampleToTime(interval.mBegin);
    result.mValues.resize(static_cast<size_t>(interval.mEnd - interval.mBegin));
    auto* value = result.mValues.data();
    int64_t sample = interval.mBegin;
    uint64_t chunkIndex = registration.FindChunkIndex(sample);
    for (;;) {
        const auto& entry = registration[chunkIndex];
        const int64_t end = std::min(interval.mEnd, entry.mEndSample);
        for (; sample < end; ++sample) {
            *value++ = entry.mData->GetSample(static_cast<uint64_t>(sample - entry.mFirstSample));
        }
        if (sample == interval.mEnd) {
            break;
        }
        ++chunkIndex;
    }
    return result;
}

void Reader::VisitSamples(SampleInterval interval, const std::function<void(std::span<const int16_t>)>& visit) const {
    Detail::VisitChunkPieces(
        mInternals->mRegistration, interval, [&](const SampleData<AnalogData>& entry, int64_t first, int64_t end) {
            visit(entry.mData->GetSamples().subspan(static_cast<size_t>(first - entry.mFirstSample),
                                                    static_cast<size_t>(end - first)));
        });
}

Reader::EdgeSearchResult Reader::FindNextEdge(const Iterator& from, int16_t threshold, EdgeType type, int64_t limit) {
    const auto& state = from.mState;
    if (state.mSampleNumber == state.mEndSample) {
        Detail::ThrowOutOfRange();
    }
    // The last sample a crossing may lie at; a bound beyond the 64-bit range is no bound.
    int64_t limitSample = 0;
    const bool limited = limit != 0 && !__builtin_add_overflow(state.mSampleNumber, limit, &limitSample);
    if (limit < 0 && !limited) {
        Detail::ThrowOutOfRange();
    }

    Iterator position = from;
    int16_t value = *position;
    // Approach: a crossing in one direction first needs a sample on its near side.
    if (type == EdgeType::BelowToAbove && value >= threshold) {
        position = position.FindNextBelow(threshold);
    } else if (type == EdgeType::AboveToBelow && value <= threshold) {
        position = position.FindNextAbove(threshold);
    }
    if (position.mState.mSampleNumber != state.mEndSample) {
        value = *position;
        position = value > threshold ? position.FindNextBelow(threshold) : position.FindNextAbove(threshold);
    }

    const bool found = position.mState.mSampleNumber != state.mEndSample;
    if (limited && limitSample < position.mState.mSampleNumber) {
        return {EdgeSearchStatus::LimitReached, Iterator(state.mReader, limitSample)};
    }
    return {found ? EdgeSearchStatus::EdgeFound : EdgeSearchStatus::EndOfData, std::move(position)};
}

} // namespace Tervan::Graph
