#pragma once

// A configurable kernel for the node, graph and executor suites.

#include "graph/engine/Api.h"
#include "graph/engine/Data.h"
#include "graph/engine/Port.h"
#include "graph/engine/execution/Kernel.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeState.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/state/NodeExecutionState.h"
#include "graph/state/NodeState.h"
#include "tervan_base/DependencyInjector.h"
#include "tervan_base/TypeId.h"
#include "tervan_base/json/Converter.h"
#include "tervan_base/redux/ReduxStore.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace TestSupport {

// Declares the ports it is given, answers IsValid by a toggle (and, when asked, by whether every input index is
// connected), and runs passes that pop its input pipes, count the records and, when asked, push them on into every
// output pipe. A hook run at the start of each pass lets a test block the pass on a latch or dispatch from it into the
// node. It records the interfaces it is given and taken.
//
// It keeps to the kernel contract: the interfaces it holds are guarded by a lock of its own, never held while it
// dispatches, and held in shared ownership; each pass copies them first and reads every copy after its hook, so a test
// can replace or clear an interface while a pass uses it.
//
// The test sees the kernel through its Control, which outlives the kernel (the node owns the kernel).
class TestKernel final : public Tervan::Graph::Kernel {
public:
    TERVAN_DECLARE_TYPE_ID();

    using Dispatcher = Tervan::Redux::ReduxStore::Dispatcher;

    struct Options {
        // Ports by name with their number of indexes; the kernel reads, or writes, every index.
        std::map<std::string, uint64_t> inputPorts;
        std::map<std::string, uint64_t> outputPorts;
        Tervan::Graph::NodeExecutionState initialState = Tervan::Graph::NodeExecutionState::Stopped;
        // The first answer of IsValid; Control::SetValid changes it.
        bool valid = true;
        // IsValid also needs every index of every input port connected, as the node state records it.
        bool requireConnectedInputs = false;
        // Pushes every popped record into every output pipe.
        bool forward = false;
        // Keeps the popped records for Control::TakeRecords.
        bool keepRecords = false;
        // GetApi hands out an Interface with this value; an empty pointer when unset.
        std::optional<int64_t> apiValue;
        // SuspendExecution keeps the kernel's work going across a restart (and says so), as a capture does; otherwise
        // it shuts the kernel down, as the default does.
        bool keepsWorkAcrossRestart = false;
        // Takes the node's external dispatcher at Initialize, as kernels that dispatch from threads of their own do,
        // for Control::GetDispatcher: the node's store then lives as long as the control.
        bool keepDispatcher = false;
    };

    // The interface this kernel offers and accepts.
    class Interface : public Tervan::Graph::Api {
    public:
        explicit Interface(int64_t value) : mValue(value) {}
        const int64_t mValue;
    };

    // How often each operation ran.
    struct Counts {
        uint64_t initializeCalls = 0;
        uint64_t isValidCalls = 0;
        uint64_t shouldProcessCalls = 0;
        uint64_t startCalls = 0;
        uint64_t shutdownCalls = 0;
        uint64_t suspendCalls = 0;
        uint64_t getApiCalls = 0;
        uint64_t getConvertersCalls = 0;
        uint64_t passes = 0;      // passes begun
        uint64_t passesEnded = 0; // passes that returned
        uint64_t emptyPasses = 0; // passes that returned without popping anything
        uint64_t records = 0;     // records popped
        uint64_t recordBytes = 0; // their memory footprints
        // Passes that began while another pass of this kernel was running: a fault of whoever runs the kernel.
        uint64_t overlappingPasses = 0;
        bool destroyed = false;
    };

    // One SetApi or ClearApi call.
    struct ApiEvent {
        bool set = false; // SetApi, else ClearApi
        size_t index = 0;
        int64_t value = 0; // SetApi: the Interface's value, or -1 for another interface; ClearApi: 0

        friend bool operator==(const ApiEvent&, const ApiEvent&) = default;
    };

    // Shared by the kernel and the test; every operation may be called from any thread.
    class Control {
    public:
        void SetValid(bool valid);
        // Makes ShouldProcess answer `ready` whatever the pipes hold; empty restores the default answer (some input
        // pipe holds data).
        void SetReady(std::optional<bool> ready);
        // The most records one pass pops, over all input pipes together; unlimited at first.
        void SetPopLimit(uint64_t limit);
        // Run at the start of every pass with the node's dispatcher; empty for none. The control holds it, so it must
        // not hold the control's shared pointer (a hook may use a plain pointer: the kernel's passes keep it alive).
        void SetExecuteHook(std::function<void(Dispatcher&)> hook);
        // Reports a change of the memory the kernel holds, through the node's memory callback; does nothing before
        // Initialize.
        void ReportMemory(int64_t delta);
        // The dispatcher taken with Options::keepDispatcher; empty without it, or before Initialize.
        std::shared_ptr<Dispatcher> GetDispatcher() const;

        Counts GetCounts() const;
        // Waits until `done` holds for the counts, and returns them.
        Counts WaitUntil(const std::function<bool(const Counts&)>& done) const;
        std::vector<ApiEvent> GetApiEvents() const;
        // The value of every Interface that a pass read, pass after pass (each pass reads all it holds, in slot order).
        std::vector<int64_t> GetApiValuesSeen() const;
        // The records popped so far with Options::keepRecords, forgetting them.
        std::vector<std::shared_ptr<const Tervan::Graph::Data>> TakeRecords();

    private:
        friend class TestKernel;

        // Applies `change` to the counts and wakes the waiters.
        void Update(const std::function<void(Counts&)>& change);

        // Guards every member below; a leaf lock, never held while calling out.
        mutable std::mutex mMutex;
        mutable std::condition_variable mChanged;
        Counts mCounts;
        bool mValid = true;
        std::optional<bool> mReady;
        uint64_t mPopLimit = UINT64_MAX;
        std::function<void(Dispatcher&)> mHook;
        std::function<void(int64_t)> mMemoryCallback;
        std::shared_ptr<Dispatcher> mDispatcher;
        std::vector<ApiEvent> mApiEvents;
        std::vector<int64_t> mApiValuesSeen;
        std::vector<std::shared_ptr<const Tervan::Graph::Data>> mRecords;
    };

    TestKernel();
    explicit TestKernel(Options options);
    ~TestKernel() override;

    std::shared_ptr<Control> GetControl() const { return mControl; }

    std::shared_ptr<Tervan::Graph::NodeState> GetInitialState() override;
    void Initialize(Tervan::Redux::ReduxStore& store,
                    Tervan::Graph::InternalPipeDock&& dock,
                    Tervan::DependencyInjector injector,
                    const Configuration& configuration) override;
    bool IsValid(Dispatcher& dispatcher) override;
    bool ShouldProcess(const std::map<Tervan::Graph::Port, Tervan::Graph::PipeState>& pipeStates) override;
    void StartExecution(Dispatcher& dispatcher) override;
    void Execute(Dispatcher& dispatcher) override;
    void ShutdownExecution(Dispatcher& dispatcher) override;
    bool SuspendExecution(Dispatcher& dispatcher) override;
    std::unique_ptr<Tervan::Graph::Api> GetApi() override;
    void SetApi(std::unique_ptr<Tervan::Graph::Api> api, size_t index) override;
    void ClearApi(size_t index) override;
    std::vector<std::unique_ptr<Tervan::Converter>> GetConverters() override;

private:
    const Options mOptions;
    const std::shared_ptr<Control> mControl;
    Tervan::Graph::InternalPipeDock mDock;
    // Taken at Initialize and used only by passes afterwards.
    std::vector<Tervan::Graph::PipeReader> mReaders;
    std::vector<Tervan::Graph::PipeWriter> mWriters;
    // Guards mApis. Taken inside the node's dispatch lock by SetApi and ClearApi; a pass never dispatches with it held.
    std::mutex mMutex;
    std::map<size_t, std::shared_ptr<const Tervan::Graph::Api>> mApis;
    std::atomic<int32_t> mPassesRunning{0};
};

} // namespace TestSupport
