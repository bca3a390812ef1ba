#pragma once

#include "tervan_base/DependencyInjectionBase.h"
#include "tervan_base/tasks/TaskExecutor.h"

#include <memory>

namespace Tervan::Graph {

// Provider of the one task executor that every store, pipe dock, kernel executor and graph of the server shares.
class TaskExecutorProvider : public virtual DependencyInjectionBase {
public:
    ~TaskExecutorProvider() override = default;

    virtual std::shared_ptr<Tasks::TaskExecutor> GetTaskExecutor() = 0;
};

} // namespace Tervan::Graph
