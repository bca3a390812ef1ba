/*
 * Sets up an injector around one task pool of the requested size, which the test object and the
 * injector's pool provider share.
 */
#include "support/TestInjector.h"

#include "graph/engine/execution/DefaultKernelExecutorProvider.h"
#include "graph/engine/memory/DefaultMemoryManagerProvider.h"
#include "tervan_base/tasks/TaskExecutorProvider.h"

#include <utility>

namespace TestSupport {

namespace {

// Hands out the pool the test chose.
class FixedTaskExecutorProvider : public Tervan::Graph::TaskExecutorProvider {
public:
    explicit FixedTaskExecutorProvider(std::shared_ptr<Tervan::Tasks::TaskExecutor> pool) : mPool(std::move(pool)) {}
    // Each call returns the same pool, and the shared pointer keeps it alive until its last holder
    // lets go.
    std::shared_ptr<Tervan::Tasks::TaskExecutor> GetTaskExecutor() override { return mPool; }

private:
    std::shared_ptr<Tervan::Tasks::TaskExecutor> mPool;
};

} // namespace

TestInjector::TestInjector(size_t threads, const Providers& extraProviders)
    : mPool(std::make_shared<Tervan::Tasks::TaskExecutor>(threads)) {
    mInjector.Add(std::make_shared<FixedTaskExecutorProvider>(mPool));
    mInjector.Add(std::make_shared<Tervan::Graph::DefaultKernelExecutorProvider>(mInjector));
    mInjector.Add(std::make_shared<Tervan::Graph::DefaultMemoryManagerProvider>());
    // Extra providers go in after the three defaults, in the caller's order; an empty list leaves
    // just the defaults.
    for (const auto& provider : extraProviders) {
        mInjector.Add(provider);
    }
}

TestInjector::~TestInjector() = default;

} // namespace TestSupport
