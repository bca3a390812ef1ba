/*
 * Pins down the Kernel base class: what it forbids at compile time, and what its operations do
 * when a kind does not override them. A minimal kernel overrides just the pure operations, so
 * calls to the others reach the base versions. The tests then ask it for its type id, for its
 * decision on input pipe states and for its handling of interfaces and converters. The last test
 * covers the memory callback in the configuration and needs no kernel.
 */
#include "graph/engine/Api.h"
#include "graph/engine/Port.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/PipeState.h"
#include "graph/state/NodeState.h"
#include "tervan_base/TypeId.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Tervan::Graph::Api;
using Tervan::Graph::Kernel;
using Tervan::Graph::NodeState;
using Tervan::Graph::PipeState;
using Tervan::Graph::Port;
using Tervan::Redux::ReduxStore;

// A kernel can be made only through a concrete kind.
static_assert(std::is_abstract_v<Kernel>);
// Neither copying nor moving is possible, so a kernel keeps one address and is passed on by
// pointer or reference.
static_assert(!std::is_copy_constructible_v<Kernel> && !std::is_move_constructible_v<Kernel>);

// Implements only what every kernel must, so every other operation is the default.
class DefaultsKernel : public Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    // The base receives the id at construction, which is how GetTypeId can answer through a plain
    // Kernel.
    DefaultsKernel() : Kernel(TypeId()) {}

    std::shared_ptr<NodeState> GetInitialState() override { return std::make_shared<NodeState>(); }
    void Initialize(ReduxStore&,
                    Tervan::Graph::InternalPipeDock&&,
                    Tervan::DependencyInjector,
                    const Configuration&) override {}
    bool IsValid(ReduxStore::Dispatcher&) override { return true; }
    void StartExecution(ReduxStore::Dispatcher&) override {}
    void Execute(ReduxStore::Dispatcher&) override {}
    void ShutdownExecution(ReduxStore::Dispatcher&) override {}
};

TERVAN_DEFINE_TYPE_ID(DefaultsKernel, "Tervan::Graph::Tests::DefaultsKernel")

// Reports its own destruction, to show who releases an interface.
class TrackedApi : public Api {
public:
    // Keeps a reference, so the flag must outlive the interface that writes to it on destruction.
    explicit TrackedApi(bool& destroyed) : mDestroyed(destroyed) {}
    ~TrackedApi() override { mDestroyed = true; }

private:
    bool& mDestroyed;
};

TEST(KernelTest, CarriesTheTypeIdOfItsKind) {
    DefaultsKernel kernel;
    EXPECT_EQ(kernel.GetTypeId(), DefaultsKernel::TypeId());
    EXPECT_EQ(kernel.GetTypeId().GetName(), "Tervan::Graph::Tests::DefaultsKernel");
}

TEST(KernelTest, DefaultShouldProcessAsksWhetherAnyInputPipeHoldsData) {
    struct Case {
        const char* description;
        std::map<Port, PipeState> pipeStates;
        bool expected;
    };
    const std::vector<Case> cases{
        {"no inputs", {}, false},
        {"every pipe empty",
         {{{"in", 0}, {false, 0}}, {{"in", 1}, {false, 0}}, {{"digital-in", 0}, {false, 0}}},
         false},
        // Only hasData counts; a byte count on an empty pipe is ignored.
        {"bytes without data", {{{"in", 0}, {false, 4096}}}, false},
        {"first of many holds data", {{{"a", 0}, {true, 8}}, {{"b", 0}, {false, 0}}, {{"c", 1}, {false, 0}}}, true},
        {"one in the middle holds data", {{{"a", 0}, {false, 0}}, {{"b", 0}, {true, 8}}, {{"c", 1}, {false, 0}}}, true},
        {"last of many holds data", {{{"a", 0}, {false, 0}}, {{"b", 0}, {false, 0}}, {{"c", 1}, {true, 8}}}, true},
        // Records whose footprint is 0 are still work.
        {"data of zero bytes", {{{"in", 0}, {true, 0}}}, true},
    };
    // One kernel serves all cases, so an answer that depended on an earlier call would show up as
    // a wrong result in a later row.
    DefaultsKernel kernel;
    for (const auto& c : cases) {
        EXPECT_EQ(kernel.ShouldProcess(c.pipeStates), c.expected) << c.description;
    }
}

TEST(KernelTest, DefaultsOfferNoApiReleaseAGivenOneAndOfferNoConverters) {
    DefaultsKernel kernel;
    EXPECT_EQ(kernel.GetApi(), nullptr);

    bool destroyed = false;
    // Ownership passes with the unique_ptr. The default stores nothing, so the interface is
    // already gone when the call's statement ends, and the flag can be read on the next line.
    kernel.SetApi(std::make_unique<TrackedApi>(destroyed), 3);
    EXPECT_TRUE(destroyed) << "a kernel that keeps the default must not leak the interface it was given";

    kernel.ClearApi(3);
    kernel.ClearApi(0); // a slot that was never set
    EXPECT_TRUE(kernel.GetConverters().empty());
}

TEST(KernelTest, MemoryCallbackCarriesSigned64BitDeltas) {
    std::vector<int64_t> received;
    Kernel::Configuration configuration{[&received](int64_t delta) { received.push_back(delta); }};
    // The first two values, 21474836480 and -3298534883328, have 32 zero low bits, so a callback
    // type narrowed to 32 bits would deliver 0 for both. The -1 shows that the sign survives.
    const std::vector<int64_t> deltas{int64_t{5} << 32, -(int64_t{3} << 40), -1, 0};
    for (const auto delta : deltas) {
        configuration.memoryCallback(delta);
    }
    EXPECT_EQ(received, deltas);
}

} // namespace
