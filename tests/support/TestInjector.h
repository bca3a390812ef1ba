#pragma once

// The providers a node needs, for the node and graph suites.

#include "tervan_base/DependencyInjector.h"
#include "tervan_base/tasks/TaskExecutor.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace TestSupport {

// An injector holding, in this order, a task executor provider with a pool of the chosen size, a kernel executor
// provider on that pool, a memory manager provider, and the extra providers a test adds (a clock, for instance). A
// one-worker pool makes the order of pool work deterministic (see TaskExecutorTestSupport::Drain). Release every node
// built from it before the TestInjector, on a thread that is not a worker of the pool.
class TestInjector {
public:
    using Providers = std::vector<std::shared_ptr<Tervan::DependencyInjectionBase>>;

    explicit TestInjector(size_t threads, const Providers& extraProviders = {});
    ~TestInjector();

    TestInjector(const TestInjector&) = delete;
    TestInjector& operator=(const TestInjector&) = delete;

    const Tervan::DependencyInjector& Get() const { return mInjector; }
    Tervan::Tasks::TaskExecutor& GetPool() const { return *mPool; }

private:
    std::shared_ptr<Tervan::Tasks::TaskExecutor> mPool;
    Tervan::DependencyInjector mInjector;
};

} // namespace TestSupport
