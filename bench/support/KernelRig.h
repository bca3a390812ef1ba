// Driving one kernel on the benchmark thread with what its node would give it.
#pragma once

#include "graph/engine/execution/DefaultKernelExecutorProvider.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/memory/DefaultMemoryManagerProvider.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/state/NodeState.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/redux/ReduxStore.h"
#include "tervan_base/tasks/DefaultTaskExecutorProvider.h"

#include <memory>
#include <utility>

namespace VelocoreBench {

// The providers a graph gives its nodes: task pool, kernel executor and memory manager.
inline Tervan::DependencyInjector MakeGraphInjector() {
    Tervan::DependencyInjector injector;
    injector.Add(std::make_shared<Tervan::Graph::DefaultTaskExecutorProvider>());
    injector.Add(std::make_shared<Tervan::Graph::DefaultKernelExecutorProvider>(injector));
    injector.Add(std::make_shared<Tervan::Graph::DefaultMemoryManagerProvider>());
    return injector;
}

// An injector, a pipe dock and, once Initialize ran, a Redux store over a kernel's state. Declare it before the kernel
// it serves, so that the kernel goes first.
class KernelRig {
public:
    explicit KernelRig(Tervan::DependencyInjector injector) : mInjector(std::move(injector)), mDock(mInjector) {}

    // Makes the store from `state`, its ports attached already, and initialises `kernel` with the store and the dock.
    void Initialize(Tervan::Graph::Kernel& kernel, std::shared_ptr<Tervan::Graph::NodeState> state) {
        mStore = Tervan::Redux::ReduxStore(std::move(state), mInjector);
        mDispatcher = mStore.GetDispatcher();
        kernel.Initialize(mStore, mDock.Share(), mInjector, {});
    }

    Tervan::Graph::InternalPipeDock& Dock() { return mDock; }
    Tervan::Redux::ReduxStore::Dispatcher& Dispatcher() { return *mDispatcher; }

private:
    Tervan::DependencyInjector mInjector;
    Tervan::Graph::InternalPipeDock mDock;
    Tervan::Redux::ReduxStore mStore;
    std::shared_ptr<Tervan::Redux::ReduxStore::Dispatcher> mDispatcher;
};

} // namespace VelocoreBench
