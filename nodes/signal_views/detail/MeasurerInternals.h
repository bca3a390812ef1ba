#pragma once

#include "graph/records/measurement/MeasurementData.h"
#include "graph/records/measurement/MeasurementRequestData.h"
#include "signal_views/detail/MeasurementRequestCheck.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "stores/NodeKindInterface.h"
#include "tervan_base/redux/ReduxStore.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph::Detail {

// The work of a measurer node kind over a store interface (AnalogStoreApi or DigitalStoreApi): each pass takes one
// MeasurementRequestData from "in" and sends exactly one MeasurementData, carrying the request's id, on every "out".
// The kind gives its measurement and the text it throws for a record of another type.
template <typename StoreApi>
class MeasurerInternals {
public:
    using Reader = decltype(std::declval<const StoreApi&>().GetReader());
    // Everything but the id for a request whose cursor is `cursorSample`, measured with the reader's snapshot; null
    // when the request cannot be measured. May throw: the request then counts as one that cannot be measured.
    using Measure = std::shared_ptr<MeasurementData> (*)(const MeasurementRequestData& request,
                                                         int64_t cursorSample,
                                                         const SamplingConfiguration& configuration,
                                                         const Reader& reader);

    MeasurerInternals(const char* wrongRecordText, Measure measure)
        : mWrongRecordText(wrongRecordText), mMeasure(measure) {}

    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{{{"in", 1, {MeasurementRequestData::TypeId().GetName()}}},
                                                     {{"out", 1000, {MeasurementData::TypeId().GetName()}}},
                                                     std::nullopt,
                                                     StoreApi::GetTypeName()};
        return description;
    }

    // "in" has exactly one pipe, "out" at least one, and a store interface is held.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) const {
        const auto state = NodeKindFrame::GetNodeState(dispatcher);
        return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 &&
               NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1 && mStore.Get() != nullptr;
    }

    void Execute() {
        const auto item = mFrame.Pop();
        if (item == nullptr) {
            return;
        }
        const auto request = NodeKindFrame::RecordAs<MeasurementRequestData>(item);
        if (request == nullptr) {
            throw std::runtime_error(mWrongRecordText);
        }
        std::shared_ptr<MeasurementData> result = Answer(*request);
        result->mId = request->mId;
        mFrame.Push(std::move(result));
    }

    NodeKindFrame mFrame;
    NodeKindInterface<StoreApi> mStore;

private:
    // The result of one request, id aside; every request gets one, also when it cannot be measured.
    std::shared_ptr<MeasurementData> Answer(const MeasurementRequestData& request) const {
        // Copied first: ClearApi may release the node's interface while this pass still reads through it.
        const std::shared_ptr<StoreApi> store = mStore.Get();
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
            std::shared_ptr<MeasurementData> result = mMeasure(request, *cursorSample, configuration, reader);
            return result != nullptr ? result : MakeUnmeasuredResult(request);
        } catch (const std::exception&) {
            return MakeUnmeasuredResult(request);
        }
    }

    const char* const mWrongRecordText;
    const Measure mMeasure;
};

} // namespace Tervan::Graph::Detail
