/*
 * Supplies inert bodies for the kernel interface, so that a derived kind can be created and
 * queried without doing work. The one choice is the RawBytes value fixed at construction, which
 * GetConverters reads to decide what it returns.
 */
#include "graph/engine/execution/MinimalKernel.h"

#include "graph/records/VectorData.h"
#include "graph/state/NodeStateJsonConverter.h"
#include "tervan_base/json/ToFromJsonConverter.h"

#include <cstdint>

namespace Tervan::Graph {

MinimalKernel::MinimalKernel(Tervan::TypeId typeId, RawBytes rawBytes) : Kernel(typeId), mRawBytes(rawBytes) {}

MinimalKernel::~MinimalKernel() = default;

std::shared_ptr<NodeState> MinimalKernel::GetInitialState() {
    return std::make_shared<NodeState>();
}

// Nothing is moved out of the dock, so its contents stay with the caller.
void MinimalKernel::Initialize(Redux::ReduxStore& /*store*/,
                               InternalPipeDock&& /*dock*/,
                               DependencyInjector /*injector*/,
                               const Configuration& /*configuration*/) {}

bool MinimalKernel::IsValid(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    return true;
}

void MinimalKernel::StartExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

void MinimalKernel::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

void MinimalKernel::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

std::vector<std::unique_ptr<Converter>> MinimalKernel::GetConverters() {
    // Built anew on every call, since the caller takes ownership: NotCarried yields one converter,
    // Carried yields two, with the node state's first.
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<NodeStateJsonConverter>());
    if (mRawBytes == RawBytes::Carried) {
        converters.push_back(std::make_unique<ToFromJsonConverter<VectorData<uint8_t>>>());
    }
    return converters;
}

} // namespace Tervan::Graph
