/*
 * Measures the level under a cursor in stored digital data: its width, and the period, frequency
 * and duty cycle it forms with the level after it. The measuring function is handed to the shared
 * measurer internals at construction, and Execute runs a pass there; SetApi and ClearApi set and
 * clear the store interface those internals hold. The result is filled in stages, and the function
 * returns what it has as soon as an edge it needs is not stored.
 */
#include "signal_views/DigitalMeasurer.h"

#include "graph/records/measurement/MeasurementData.h"
#include "graph/records/measurement/MeasurementDataJsonConverter.h"
#include "graph/records/measurement/MeasurementRequestData.h"
#include "graph/records/measurement/MeasurementRequestDataJsonConverter.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "signal_views/detail/MeasurerInternals.h"
#include "stores/DigitalStoreApi.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace Tervan::Graph {

namespace Detail {

namespace {

using Reader = DigitalDataCollection::Reader;
using Iterator = Reader::Iterator;
using ReverseIterator = Reader::ReverseIterator;
using EdgeType = DigitalDataCollection::EdgeType;

ToleranceValue Exact(double value) {
    return {value, 0.0};
}

// Everything but the id, measured with the reader's snapshot around the cursor sample: the level holding the cursor
// runs from levelStart to nextEdge, the level after it from nextEdge to followingEdge. The request's value
// significance threshold is not used.
std::shared_ptr<MeasurementData> MeasureDigital(const MeasurementRequestData& /*request*/,
                                                int64_t cursorSample,
                                                const SamplingConfiguration& configuration,
                                                const Reader& reader) {
    auto result = std::make_shared<MeasurementData>();
    // Set before the first early return, so a result without any measurement still tells the
    // cursor's time.
    result->mCursorTime = configuration.SampleToTime(cursorSample);
    // The iterators below are built only for a cursor inside the stored samples.
    if (!reader.GetSampleInterval().Contains(cursorSample)) {
        return result;
    }

    const Iterator cursor = reader.IteratorAt(cursorSample);
    // Started on the cursor sample itself (base one after it), so that an edge arriving at the cursor counts.
    const ReverseIterator previous = Reader::FindPreviousEdge(ReverseIterator(reader.IteratorAt(cursorSample + 1)),
                                                              ReverseIterator(reader.Begin()), EdgeType::Either);
    // The reverse search stops on the last sample of the level before, and its base is the sample
    // after that, the first of the cursor's level. With levels L L H H L L L H from sample 0 and
    // the cursor on 3, it stops on sample 1 and levelStart is 2.
    const Iterator levelStart = previous.base();
    if (levelStart == reader.Begin()) {
        // No earlier edge is stored: the level's beginning is unknown.
        return result;
    }

    const Iterator end = reader.End();
    const Iterator nextEdge = Reader::FindNextEdge(cursor, end, EdgeType::Either);
    // The level runs on to the end of the stored data, so its width is unknown and only the cursor
    // time is returned.
    if (nextEdge == end) {
        return result;
    }
    const double samplePeriod = 1.0 / configuration.mSampleRate;
    const int64_t levelSamples = nextEdge - levelStart;
    // Stored before the second edge is looked for, so the width survives when the period cannot be
    // measured. In the example nextEdge is 4, giving 2 samples, or 2 ms at 1000 samples per
    // second.
    result->mWidth = WidthMeasurement{Exact(static_cast<double>(levelSamples) * samplePeriod),
                                      {levelStart.GetTime(), nextEdge.GetTime()}};

    const Iterator followingEdge = Reader::FindNextEdge(nextEdge, end, EdgeType::Either);
    if (followingEdge == end) {
        return result;
    }
    const int64_t periodSamples = followingEdge - levelStart;
    // Levels alternate, so exactly one of the two is high: the cursor's own, or else the one after
    // it. In the example followingEdge is 7, so the period is 5 samples, 2 of them high: 5 ms, 200
    // Hz and a duty cycle of 0.4. With the cursor on sample 2 or 3 the result is the same.
    const int64_t highSamples = *cursor == Digital::BitState::High ? levelSamples : followingEdge - nextEdge;
    const double period = samplePeriod * static_cast<double>(periodSamples);
    result->mPeriod = PeriodMeasurement{Exact(period),
                                        Exact(1.0 / period),
                                        Exact(static_cast<double>(highSamples) / static_cast<double>(periodSamples)),
                                        {levelStart.GetTime(), followingEdge.GetTime()}};
    return result;
}

} // namespace

// Adds only the message for a wrong record type and the measuring function; the rest of the work
// is inherited.
class DigitalMeasurerInternals : public MeasurerInternals<DigitalStoreApi> {
public:
    DigitalMeasurerInternals()
        : MeasurerInternals("DigitalMeasurer requires data of type Tervan::Graph::MeasurementRequestData",
                            &MeasureDigital) {}
};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(DigitalMeasurer, "Tervan::Graph::DigitalMeasurer")

DigitalMeasurer::DigitalMeasurer()
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::DigitalMeasurerInternals>()) {}

DigitalMeasurer::~DigitalMeasurer() = default;

std::shared_ptr<NodeState> DigitalMeasurer::GetInitialState() {
    return Detail::DigitalMeasurerInternals::Description().MakeInitialState();
}

void DigitalMeasurer::Initialize(Redux::ReduxStore& /*store*/,
                                 InternalPipeDock&& dock,
                                 DependencyInjector injector,
                                 const Configuration& /*configuration*/) {
    mInternals->mFrame.Initialize(std::move(dock), std::move(injector));
}

bool DigitalMeasurer::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    return mInternals->IsValid(dispatcher);
}

void DigitalMeasurer::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->mFrame.Start(dispatcher);
}

void DigitalMeasurer::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->Execute();
}

// Nothing is released here: the store interface stays held until ClearApi or the next SetApi.
void DigitalMeasurer::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

// Takes over ownership of the interface. The index is ignored, so a later call replaces the
// interface whatever index it names.
void DigitalMeasurer::SetApi(std::unique_ptr<Api> api, size_t /*index*/) {
    mInternals->mStore.Set(std::move(api));
}

void DigitalMeasurer::ClearApi(size_t /*index*/) {
    mInternals->mStore.Clear();
}

std::vector<std::unique_ptr<Converter>> DigitalMeasurer::GetConverters() {
    return MakeConverters<MeasurementRequestDataJsonConverter, MeasurementDataJsonConverter>();
}

} // namespace Tervan::Graph
