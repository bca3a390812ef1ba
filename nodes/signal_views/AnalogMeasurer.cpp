#include "signal_views/AnalogMeasurer.h"

#include "graph/records/measurement/MeasurementData.h"
#include "graph/records/measurement/MeasurementDataJsonConverter.h"
#include "graph/records/measurement/MeasurementRequestData.h"
#include "graph/records/measurement/MeasurementRequestDataJsonConverter.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "signal_views/detail/MeasurerInternals.h"
#include "stores/AnalogStoreApi.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace Tervan::Graph {

namespace Detail {

namespace {

using Reader = AnalogDataCollection::Reader;
using Iterator = Reader::Iterator;

constexpr int32_t kLowestCode = std::numeric_limits<int16_t>::min();
constexpr int32_t kHighestCode = std::numeric_limits<int16_t>::max();

// The threshold in sample codes, truncated toward zero; none when it is not finite or its integer part lies outside
// [0, 32767] (a negative threshold would let the extremes fall outside their half of the cycle).
std::optional<int16_t> ThresholdCode(double threshold) {
    if (!std::isfinite(threshold) || threshold <= -1.0 || threshold >= kHighestCode + 1.0) {
        return std::nullopt;
    }
    return static_cast<int16_t>(std::trunc(threshold));
}

// Searches for a sample strictly above (below) a level given in 32 bits: a level outside the sample codes is never
// crossed, so the search gives the end.
Iterator FindAbove(const Iterator& from, int32_t level, const Iterator& end) {
    if (level < kLowestCode || level > kHighestCode) {
        return end;
    }
    return from.FindNextAbove(static_cast<int16_t>(level));
}

Iterator FindBelow(const Iterator& from, int32_t level, const Iterator& end) {
    if (level < kLowestCode || level > kHighestCode) {
        return end;
    }
    return from.FindNextBelow(static_cast<int16_t>(level));
}

ToleranceValue Exact(double value) {
    return {value, 0.0};
}

// One request's measurement around the cursor. The cycle: the first excursion beyond cv ± thr, the crossing back
// through cv (edge A), the excursion beyond the opposite level, and the crossing through cv again (edge B).
class AnalogMeasurement {
public:
    AnalogMeasurement(const SamplingConfiguration& configuration, const Reader& reader, int16_t thresholdCode)
        : mSampleRate(configuration.mSampleRate),
          mSampleZeroTime(configuration.mSampleZeroTime),
          mReader(reader),
          mResult(std::make_shared<MeasurementData>()),
          mThresholdCode(thresholdCode),
          mEnd(reader.End()) {}

    std::shared_ptr<MeasurementData> Measure(int64_t cursorSample) {
        if (!mReader.GetSampleInterval().Contains(cursorSample)) {
            return mResult;
        }
        mCursorSample = cursorSample;
        mCursorSampleTime = TimeOf(cursorSample);
        mCursor = mReader.IteratorAt(cursorSample);
        mCursorCode = *mCursor;
        mResult->mCursorTime = mCursorSampleTime;
        mResult->mCursorValue = Exact(mCursorCode);
        if (FindCycle()) {
            FindExtremes();
            FindRiseFallLevels();
            SetResults();
        }
        return mResult;
    }

private:
    enum class Direction { Upward, Downward };

    GraphTime TimeOf(int64_t sample) const {
        return SamplingConfiguration::SampleToTime(sample, mSampleZeroTime, mSampleRate);
    }

    int32_t UpperLevel() const { return int32_t{mCursorCode} + mThresholdCode; }
    int32_t LowerLevel() const { return int32_t{mCursorCode} - mThresholdCode; }

    // Places edge A and edge B; false when the signal does not complete the cycle within the stored samples.
    bool FindCycle() {
        const Iterator up = FindAbove(mCursor, UpperLevel(), mEnd);
        const Iterator down = FindBelow(mCursor, LowerLevel(), mEnd);
        if (up == mEnd && down == mEnd) {
            return false;
        }
        mDirection = up < down ? Direction::Upward : Direction::Downward;
        const bool upward = mDirection == Direction::Upward;

        mPosition = upward ? up : down;
        mEdgeA = upward ? mPosition.FindNextBelow(mCursorCode) : mPosition.FindNextAbove(mCursorCode);
        if (mEdgeA == mEnd) {
            return false;
        }
        mPosition = upward ? FindBelow(mEdgeA, LowerLevel(), mEnd) : FindAbove(mEdgeA, UpperLevel(), mEnd);
        if (mPosition == mEnd) {
            return false;
        }
        mPosition = upward ? mPosition.FindNextAbove(mCursorCode) : mPosition.FindNextBelow(mCursorCode);
        if (mPosition == mEnd) {
            return false;
        }
        mEdgeB = mPosition;
        return true;
    }

    // The extreme of each half and the first sample of that half reaching it. The first half holds a sample beyond
    // cv after the cursor, and edge A lies beyond cv the other way, so each extreme is reached inside its half.
    void FindExtremes() {
        const MinMax first = mReader.GetMinMax({mCursorSample, mEdgeA.GetSampleNumber()});
        const MinMax second = mReader.GetMinMax({mEdgeA.GetSampleNumber(), mEdgeB.GetSampleNumber()});
        if (mDirection == Direction::Upward) {
            mMaxCode = first.mMax;
            mMaxSample = FindAbove(mCursor, int32_t{mMaxCode} - 1, mEnd).GetSampleNumber();
            mMinCode = second.mMin;
            mMinSample = *mEdgeA <= mMinCode ? mEdgeA.GetSampleNumber()
                                             : FindBelow(mEdgeA, int32_t{mMinCode} + 1, mEnd).GetSampleNumber();
        } else {
            mMinCode = first.mMin;
            mMinSample = FindBelow(mCursor, int32_t{mMinCode} + 1, mEnd).GetSampleNumber();
            mMaxCode = second.mMax;
            mMaxSample = *mEdgeA >= mMaxCode ? mEdgeA.GetSampleNumber()
                                             : FindAbove(mEdgeA, int32_t{mMaxCode} - 1, mEnd).GetSampleNumber();
        }
    }

    // The 10 % and 90 % points of the first excursion, each level truncated to a whole code.
    void FindRiseFallLevels() {
        const bool upward = mDirection == Direction::Upward;
        const double cv = mCursorCode;
        const double extreme = upward ? mMaxCode : mMinCode;
        const double tenPercent =
            upward ? std::trunc((extreme - cv) * 0.1 + cv) : std::trunc(cv - (cv - extreme) * 0.1);
        const double ninetyPercent =
            upward ? std::trunc((extreme - cv) * 0.9 + cv) : std::trunc(cv - (cv - extreme) * 0.9);
        // Both lie between cv and the extreme, so they are sample codes.
        const auto tenLevel = static_cast<int32_t>(tenPercent);
        const auto ninetyLevel = static_cast<int32_t>(ninetyPercent);
        if (tenPercent == extreme || ninetyPercent == extreme) {
            return;
        }
        const Iterator ten = upward ? FindAbove(mCursor, tenLevel, mEnd) : FindBelow(mCursor, tenLevel, mEnd);
        if (ten == mEnd) {
            return;
        }
        const Iterator ninety = upward ? FindAbove(ten, ninetyLevel, mEnd) : FindBelow(ten, ninetyLevel, mEnd);
        if (ninety == mEnd) {
            return;
        }
        mTenPercentSample = ten.GetSampleNumber();
        mTenPercentCode = *ten;
        mNinetyPercentSample = ninety.GetSampleNumber();
        mNinetyPercentCode = *ninety;
        mRiseFallValid = true;
    }

    void SetResults() {
        mResult->mMinValue = ValueAtTime{Exact(mMinCode), TimeOf(mMinSample)};
        mResult->mMaxValue = ValueAtTime{Exact(mMaxCode), TimeOf(mMaxSample)};

        const GraphTime edgeATime = TimeOf(mEdgeA.GetSampleNumber());
        const GraphTime edgeBTime = TimeOf(mEdgeB.GetSampleNumber());
        const double width = edgeATime - mCursorSampleTime;
        mResult->mWidth = WidthMeasurement{Exact(width), {mCursorSampleTime, edgeATime}};

        const double period = edgeBTime - mCursorSampleTime;
        // The part of the cycle spent above the cursor value.
        const double dutyCycle = mDirection == Direction::Upward ? width / period : (period - width) / period;
        mResult->mPeriod =
            PeriodMeasurement{Exact(period), Exact(1.0 / period), Exact(dutyCycle), {mCursorSampleTime, edgeBTime}};

        if (mRiseFallValid) {
            const GraphTime tenTime = TimeOf(mTenPercentSample);
            const GraphTime ninetyTime = TimeOf(mNinetyPercentSample);
            mResult->mRiseFallTime = RiseFallTimeMeasurement{
                Exact(ninetyTime - tenTime), Exact(mTenPercentCode), Exact(mNinetyPercentCode), {tenTime, ninetyTime}};
        }
    }

    double mSampleRate = 0.0;
    GraphTime mSampleZeroTime;
    int64_t mCursorSample = 0;
    GraphTime mCursorSampleTime;
    const Reader& mReader;
    std::shared_ptr<MeasurementData> mResult;
    int16_t mCursorCode = 0;
    int16_t mThresholdCode = 0;
    Direction mDirection = Direction::Upward;
    int16_t mMaxCode = 0;
    int64_t mMaxSample = 0;
    int16_t mMinCode = 0;
    int64_t mMinSample = 0;
    bool mRiseFallValid = false;
    int64_t mTenPercentSample = 0;
    int16_t mTenPercentCode = 0;
    int64_t mNinetyPercentSample = 0;
    int16_t mNinetyPercentCode = 0;
    Iterator mEnd;
    Iterator mCursor;
    Iterator mPosition;
    Iterator mEdgeA;
    Iterator mEdgeB;
};

// Everything but the id; null for a value significance threshold that cannot be used.
std::shared_ptr<MeasurementData> MeasureAnalog(const MeasurementRequestData& request,
                                               int64_t cursorSample,
                                               const SamplingConfiguration& configuration,
                                               const Reader& reader) {
    const std::optional<int16_t> threshold = ThresholdCode(request.mValueSignificanceThreshold);
    if (!threshold.has_value()) {
        return nullptr;
    }
    return AnalogMeasurement(configuration, reader, *threshold).Measure(cursorSample);
}

} // namespace

class AnalogMeasurerInternals : public MeasurerInternals<AnalogStoreApi> {
public:
    AnalogMeasurerInternals()
        : MeasurerInternals("AnalogMeasurer requires data of type Tervan::Graph::MeasurementRequestData",
                            &MeasureAnalog) {}
};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(AnalogMeasurer, "Tervan::Graph::AnalogMeasurer")

AnalogMeasurer::AnalogMeasurer() : Kernel(TypeId()), mInternals(std::make_shared<Detail::AnalogMeasurerInternals>()) {}

AnalogMeasurer::~AnalogMeasurer() = default;

std::shared_ptr<NodeState> AnalogMeasurer::GetInitialState() {
    return Detail::AnalogMeasurerInternals::Description().MakeInitialState();
}

void AnalogMeasurer::Initialize(Redux::ReduxStore& /*store*/,
                                InternalPipeDock&& dock,
                                DependencyInjector injector,
                                const Configuration& /*configuration*/) {
    mInternals->mFrame.Initialize(std::move(dock), std::move(injector));
}

bool AnalogMeasurer::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    return mInternals->IsValid(dispatcher);
}

void AnalogMeasurer::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->mFrame.Start(dispatcher);
}

void AnalogMeasurer::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->Execute();
}

void AnalogMeasurer::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

void AnalogMeasurer::SetApi(std::unique_ptr<Api> api, size_t /*index*/) {
    mInternals->mStore.Set(std::move(api));
}

void AnalogMeasurer::ClearApi(size_t /*index*/) {
    mInternals->mStore.Clear();
}

std::vector<std::unique_ptr<Converter>> AnalogMeasurer::GetConverters() {
    return MakeConverters<MeasurementRequestDataJsonConverter, MeasurementDataJsonConverter>();
}

} // namespace Tervan::Graph
