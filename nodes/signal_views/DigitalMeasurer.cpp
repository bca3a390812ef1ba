#include "signal_views/DigitalMeasurer.h"

#include "graph/records/measurement/MeasurementData.h"
#include "graph/records/measurement/MeasurementDataJsonConverter.h"
#include "graph/records/measurement/MeasurementRequestData.h"
#include "graph/records/measurement/MeasurementRequestDataJsonConverter.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "signal_views/detail/MeasurementRequestCheck.h"
#include "stores/DigitalStoreApi.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "stores/NodeKindInterface.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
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
// runs from levelStart to nextEdge, the level after it from nextEdge to followingEdge.
std::shared_ptr<MeasurementData> MeasureDigital(int64_t cursorSample,
                                                const SamplingConfiguration& configuration,
                                                const Reader& reader) {
    auto result = std::make_shared<MeasurementData>();
    result->mCursorTime = configuration.SampleToTime(cursorSample);
    if (!reader.GetSampleInterval().Contains(cursorSample)) {
        return result;
    }

    const Iterator cursor = reader.IteratorAt(cursorSample);
    // Started on the cursor sample itself (base one after it), so that an edge arriving at the cursor counts.
    const ReverseIterator previous = Reader::FindPreviousEdge(ReverseIterator(reader.IteratorAt(cursorSample + 1)),
                                                              ReverseIterator(reader.Begin()), EdgeType::Either);
    const Iterator levelStart = previous.base();
    if (levelStart == reader.Begin()) {
        // No earlier edge is stored: the level's beginning is unknown.
        return result;
    }

    const Iterator end = reader.End();
    const Iterator nextEdge = Reader::FindNextEdge(cursor, end, EdgeType::Either);
    if (nextEdge == end) {
        return result;
    }
    const double samplePeriod = 1.0 / configuration.mSampleRate;
    const int64_t levelSamples = nextEdge - levelStart;
    result->mWidth = WidthMeasurement{Exact(static_cast<double>(levelSamples) * samplePeriod),
                                      {levelStart.GetTime(), nextEdge.GetTime()}};

    const Iterator followingEdge = Reader::FindNextEdge(nextEdge, end, EdgeType::Either);
    if (followingEdge == end) {
        return result;
    }
    const int64_t periodSamples = followingEdge - levelStart;
    const int64_t highSamples = *cursor == Digital::BitState::High ? levelSamples : followingEdge - nextEdge;
    const double period = samplePeriod * static_cast<double>(periodSamples);
    result->mPeriod = PeriodMeasurement{Exact(period),
                                        Exact(1.0 / period),
                                        Exact(static_cast<double>(highSamples) / static_cast<double>(periodSamples)),
                                        {levelStart.GetTime(), followingEdge.GetTime()}};
    return result;
}

} // namespace

class DigitalMeasurerInternals {
public:
    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{{{"in", 1, {MeasurementRequestData::TypeId().GetName()}}},
                                                     {{"out", 1000, {MeasurementData::TypeId().GetName()}}},
                                                     std::nullopt,
                                                     DigitalStoreApi::GetTypeName()};
        return description;
    }

    void Execute() {
        const auto item = mFrame.Pop();
        if (item == nullptr) {
            return;
        }
        const auto request = NodeKindFrame::RecordAs<MeasurementRequestData>(item);
        if (request == nullptr) {
            throw std::runtime_error("DigitalMeasurer requires data of type Tervan::Graph::MeasurementRequestData");
        }
        std::shared_ptr<MeasurementData> result = Answer(*request);
        result->mId = request->mId;
        mFrame.Push(std::move(result));
    }

    NodeKindFrame mFrame;
    NodeKindInterface<DigitalStoreApi> mStore;

private:
    // The result of one request, id aside; every request gets one, also when it cannot be measured.
    std::shared_ptr<MeasurementData> Answer(const MeasurementRequestData& request) const {
        // Copied first: ClearApi may release the node's interface while this pass still reads through it.
        const std::shared_ptr<DigitalStoreApi> store = mStore.Get();
        if (store == nullptr) {
            return MakeUnmeasuredResult(request);
        }
        try {
            if (!store->HasSamplingConfiguration()) {
                return MakeUnmeasuredResult(request);
            }
            const Reader reader = store->GetReader();
            const SamplingConfiguration configuration = store->GetSamplingConfiguration();
            if (!HasUsableSampleRate(configuration)) {
                return MakeUnmeasuredResult(request);
            }
            const std::optional<int64_t> cursorSample = NearestSample(request.mCursorTime, configuration);
            if (!cursorSample.has_value()) {
                return MakeUnmeasuredResult(request);
            }
            return MeasureDigital(*cursorSample, configuration, reader);
        } catch (const std::exception&) {
            return MakeUnmeasuredResult(request);
        }
    }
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
    const auto state = NodeKindFrame::GetNodeState(dispatcher);
    return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 &&
           NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1 && mInternals->mStore.Get() != nullptr;
}

void DigitalMeasurer::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->mFrame.Start(dispatcher);
}

void DigitalMeasurer::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->Execute();
}

void DigitalMeasurer::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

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
