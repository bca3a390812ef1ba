#pragma once

#include "graph/engine/Api.h"
#include "graph/engine/execution/Kernel.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Tervan::Graph {

namespace Detail {
class DigitalRendererInternals;
} // namespace Detail

// Answers each RenderRequestData on "in" with one DigitalRenderData on every "out" connection, drawn from the digital
// store whose DigitalStoreApi it holds: each pixel from the first one holding stored data on is always low, always
// high or shows transitions, runs of equal pixels are packed into primitives, and a level change between two pixels
// turns the first pixel of the later run into a one-pixel transition. The pixel that reaches past the stored data
// ends the picture.
//
// Every request gets exactly one result. A result with only the request's id answers a request that cannot be drawn:
// no store interface, no sampling configuration, a width above kMaxRenderWidthPx, a seconds-per-pixel that is not
// finite, pixel edges whose sample numbers lie out of reach, or a store reader that fails.
class DigitalRenderer : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    DigitalRenderer();
    ~DigitalRenderer() override;

    std::shared_ptr<NodeState> GetInitialState() override;
    void Initialize(Redux::ReduxStore& store,
                    InternalPipeDock&& dock,
                    DependencyInjector injector,
                    const Configuration& configuration) override;
    // "in" has exactly one pipe, "out" at least one, and a store interface is held.
    bool IsValid(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Answers at most one request; any other record throws std::runtime_error "DigitalRenderer requires data of type
    // Tervan::Graph::RenderRequest" (the record is consumed, nothing sent).
    void Execute(Redux::ReduxStore::Dispatcher& dispatcher) override;
    void ShutdownExecution(Redux::ReduxStore::Dispatcher& dispatcher) override;
    // Takes a DigitalStoreApi in place of the one held; "Cannot UniquePtrCast nullptr" for none and "UniquePtrCast
    // failed" for another class, keeping the one held. The index is ignored.
    void SetApi(std::unique_ptr<Api> api, size_t index) override;
    void ClearApi(size_t index) override;
    std::vector<std::unique_ptr<Converter>> GetConverters() override;

private:
    std::shared_ptr<Detail::DigitalRendererInternals> mInternals;
};

} // namespace Tervan::Graph
