#include "graph/engine/execution/Kernel.h"

#include <algorithm>

namespace Tervan::Graph {

Kernel::Kernel(::Tervan::TypeId typeId) : ConvertableObject(typeId) {}

Kernel::~Kernel() = default;

bool Kernel::ShouldProcess(const std::map<Port, PipeState>& pipeStates) {
    // Byte counts are not consulted: a pipe holding only empty records still has work in it.
    return std::any_of(pipeStates.begin(), pipeStates.end(), [](const auto& entry) { return entry.second.hasData; });
}

bool Kernel::SuspendExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    ShutdownExecution(dispatcher);
    return false;
}

std::unique_ptr<Api> Kernel::GetApi() {
    return nullptr;
}

void Kernel::SetApi(std::unique_ptr<Api> /*api*/, size_t /*index*/) {}

void Kernel::ClearApi(size_t /*index*/) {}

std::vector<std::unique_ptr<Converter>> Kernel::GetConverters() {
    return {};
}

} // namespace Tervan::Graph
