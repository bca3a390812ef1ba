/*
 * Makes one kernel executor up front and shares its ownership with whoever asks for it.
 */
#include "graph/engine/execution/DefaultKernelExecutorProvider.h"

#include <utility>

namespace Tervan::Graph {

DefaultKernelExecutorProvider::DefaultKernelExecutorProvider(DependencyInjector injector)
    : mExecutor(std::make_shared<KernelExecutor>(std::move(injector))) {}

DefaultKernelExecutorProvider::~DefaultKernelExecutorProvider() = default;

std::shared_ptr<KernelExecutor> DefaultKernelExecutorProvider::GetKernelExecutor() {
    // The caller's copy keeps the executor alive even after this provider is destroyed.
    return mExecutor;
}

} // namespace Tervan::Graph
