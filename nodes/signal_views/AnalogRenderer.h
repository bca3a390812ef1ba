#pragma once

#include "graph/engine/Api.h"
#include "graph/engine/execution/Kernel.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class AnalogRendererInternals;
} // namespace Detail

// Answers each RenderRequestData on "in" with one AnalogRenderData on every "out" connection, drawn from the analog
// store whose AnalogStoreApi it holds. By samples per pixel h: above 10 one vertical min/max line per pixel column;
// from 1 to 10 a polyline through the samples; below 1 a polyline through a natural cubic spline of the samples at
// pixel centres, with the samples themselves attached from 5 pixels per sample on.
//
// Every request gets exactly one result. A result with only the request's id answers a request that cannot be drawn:
// no store interface, no sampling configuration, a span that misses the stored data, a width of 0 or above
// kMaxRenderWidthPx, a seconds-per-pixel that is not positive and finite, a left edge that is not a number, or a
// store reader that refuses the span.
class AnalogRenderer : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    AnalogRenderer();
    ~AnalogRenderer() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // "in" has exactly one pipe, "out" at least one, and a store interface is held.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Answers at most one request; any other record throws std::runtime_error "AnalogRenderer requires data of type
    // Tervan::Graph::RenderRequest" (the record is consumed, nothing sent).
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Takes an AnalogStoreApi in place of the one held; "Cannot UniquePtrCast nullptr" for none and "UniquePtrCast
    // failed" for another class, keeping the one held. The index is ignored.
    void SetApi(std::unique_ptr<Api> api, size_t index) override;
    void ClearApi(size_t index) override;
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::AnalogRendererInternals> mInternals;
};

} // namespace Tervan::Graph
