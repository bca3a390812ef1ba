/*
 * Each call returns another share of the one executor built in the constructor, so a caller's
 * pointer can outlive the provider.
 */
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"

namespace Tervan::Graph {

DefaultTaskExecutorProvider::DefaultTaskExecutorProvider() : mExecutor(std::make_shared<Tasks::TaskExecutor>()) {}

DefaultTaskExecutorProvider::~DefaultTaskExecutorProvider() = default;

std::shared_ptr<Tasks::TaskExecutor> DefaultTaskExecutorProvider::GetTaskExecutor() {
    return mExecutor;
}

} // namespace Tervan::Graph
