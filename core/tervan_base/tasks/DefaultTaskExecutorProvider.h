#pragma once

#include "tervan_base/tasks/TaskExecutor.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <memory>

namespace Tervan::Graph {

// Makes the executor with one worker per hardware thread when it is constructed, so the workers run from the moment
// the provider exists, and hands out that same executor. Destroying the provider releases its share; the executor
// shuts down when its last holder lets go, which must not be one of its own workers' tasks.
class DefaultTaskExecutorProvider : public TaskExecutorProvider {
public:
    DefaultTaskExecutorProvider();
    ~DefaultTaskExecutorProvider() override;

    DefaultTaskExecutorProvider(const DefaultTaskExecutorProvider&) = delete;
    DefaultTaskExecutorProvider& operator=(const DefaultTaskExecutorProvider&) = delete;

    std::shared_ptr<Tasks::TaskExecutor> GetTaskExecutor() override;

private:
    std::shared_ptr<Tasks::TaskExecutor> mExecutor;
};

} // namespace Tervan::Graph
