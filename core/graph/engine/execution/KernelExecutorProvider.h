#pragma once

#include "graph/engine/execution/KernelExecutor.h"
#include "tervan_base/DependencyInjectionBase.h"

#include <memory>

namespace Tervan::Graph {

// Gives every node of a server the one kernel executor that runs their workers.
class KernelExecutorProvider : public virtual DependencyInjectionBase {
public:
    ~KernelExecutorProvider() override = default;

    virtual std::shared_ptr<KernelExecutor> GetKernelExecutor() = 0;
};

} // namespace Tervan::Graph
