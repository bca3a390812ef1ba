#pragma once

#include "graph/engine/execution/KernelExecutorProvider.h"
#include "tervan_base/DependencyInjector.h"

#include <memory>

namespace Tervan::Graph {

// Creates the kernel executor at construction, on the task pool of the injector's TaskExecutorProvider (so that
// provider must have been added first), and hands out that same executor.
class DefaultKernelExecutorProvider : public KernelExecutorProvider {
public:
    // Throws TervanException "Unable to obtain desired interface" when the injector has no TaskExecutorProvider.
    explicit DefaultKernelExecutorProvider(DependencyInjector injector);
    ~DefaultKernelExecutorProvider() override;

    DefaultKernelExecutorProvider(const DefaultKernelExecutorProvider&) = delete;
    DefaultKernelExecutorProvider& operator=(const DefaultKernelExecutorProvider&) = delete;

    std::shared_ptr<KernelExecutor> GetKernelExecutor() override;

private:
    std::shared_ptr<KernelExecutor> mExecutor;
};

} // namespace Tervan::Graph
