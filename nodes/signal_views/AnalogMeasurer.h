#pragma once

#include "graph/engine/execution/Kernel.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class AnalogMeasurerInternals;
} // namespace Detail

// Answers each MeasurementRequestData on "in" with one MeasurementData on every "out": the sample value under the
// cursor and, when the signal leaves that value and comes back through it from both sides, the extremes of that
// cycle, the width of its first half, its period, frequency and duty cycle (the part above the cursor value) and the
// 10 %–90 % rise or fall time of its first excursion. Reads the samples from an analog store through the
// AnalogStoreApi handed in by SetApi.
//
// A request that cannot be measured still gets its one result, carrying the id and the request's own cursor time:
// without a store interface, while the store has no usable sampling configuration (none, or a rate that is not a
// positive finite number), for a cursor time that is not finite or maps beyond the sample numbers, for a value
// significance threshold that is not finite or whose integer part lies outside [0, 32767], and when reading the store
// fails.
class AnalogMeasurer : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogMeasurer();
    ~AnalogMeasurer() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // "in" has exactly one pipe, "out" at least one, and a store interface is held.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Handles at most one record; any other record than a MeasurementRequestData throws std::runtime_error
    // "AnalogMeasurer requires data of type Tervan::Graph::MeasurementRequestData" (consumed, nothing sent).
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Takes an AnalogStoreApi, releasing the one held before; the index is ignored. A null interface throws
    // std::runtime_error "Cannot UniquePtrCast nullptr", another class "UniquePtrCast failed"; the interface held
    // before then stays.
    void SetApi(std::unique_ptr<Api> api, size_t index) override;
    // Releases the held interface, if any; a pass still running keeps its own copy until it ends.
    void ClearApi(size_t index) override;
    // MeasurementRequestDataJsonConverter, then MeasurementDataJsonConverter.
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::AnalogMeasurerInternals> mInternals;
};

} // namespace Tervan::Graph
