/*
 * Builds a node around a test kernel and keeps the kernel's control beside it, so a test can
 * dispatch to the node and still read the kernel's counts once the node owns the kernel.
 */
#pragma once

#include "graph/actions/node/StartExecution.h"
#include "graph/actions/node/StopExecution.h"
#include "graph/engine/Node.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/state/NodeState.h"
#include "support/TestKernel.h"
#include "tervan_base/DependencyInjector.h"

#include <memory>
#include <utility>

namespace TestSupport {

// A node running a test kernel, with the kernel's control.
struct TestNode {
    TestNode(const Tervan::DependencyInjector& injector, TestKernel::Options options) {
        auto kernel = std::make_unique<TestKernel>(std::move(options));
        // Fetched before the kernel is moved into the node, since the local pointer is null
        // afterwards.
        control = kernel->GetControl();
        node = std::make_unique<Tervan::Graph::Node>(injector, std::move(kernel));
    }

    Tervan::Graph::NodeExecutionState ExecutionState() const { return node->GetState()->mExecutionState; }
    TestKernel::Counts Counts() const { return control->GetCounts(); }
    void Start() { node->Dispatch(Tervan::Graph::NodeActions::StartExecution()); }
    void Stop() { node->Dispatch(Tervan::Graph::NodeActions::StopExecution()); }

    // Declared ahead of the node and so destroyed after it: the kernel can still record its end
    // while this share exists.
    std::shared_ptr<TestKernel::Control> control;
    std::unique_ptr<Tervan::Graph::Node> node;
};

// A kernel with one input port, "in", that keeps the records it pops.
inline TestKernel::Options OneInput() {
    TestKernel::Options options;
    options.inputPorts = {{"in", 1}};
    options.keepRecords = true;
    return options;
}

} // namespace TestSupport
