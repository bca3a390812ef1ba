/*
 * Plays the kernel's part towards a node and lets a test steer and watch it from outside through
 * the Control. A test's settings are stored under the control's lock and copied out where the
 * kernel needs them; results go back as counts, and each count change wakes the waiters.
 * Initialize has to come before the first pass, because it fills the readers and writers that
 * Execute walks. Interfaces sit under the kernel's own lock, the rest of the shared state under
 * the control's, and no method here holds both at once.
 */
#include "support/TestKernel.h"

#include <utility>

namespace TestSupport {

using Tervan::Graph::Api;
using Tervan::Graph::Data;
using Tervan::Graph::NodeState;
using Tervan::Graph::PipeReader;
using Tervan::Graph::PipeState;
using Tervan::Graph::PipeWriter;
using Tervan::Graph::Port;
using Tervan::Graph::PortDescription;

TERVAN_DEFINE_TYPE_ID(TestKernel, "TestSupport::TestKernel")

// ---- Control

void TestKernel::Control::SetValid(bool valid) {
    std::lock_guard lock(mMutex);
    mValid = valid;
}

void TestKernel::Control::SetReady(std::optional<bool> ready) {
    std::lock_guard lock(mMutex);
    mReady = ready;
}

// A pass copies the limit when it begins, so a change takes effect with the next pass. With 0 a
// pass pops nothing and counts as empty.
void TestKernel::Control::SetPopLimit(uint64_t limit) {
    std::lock_guard lock(mMutex);
    mPopLimit = limit;
}

void TestKernel::Control::SetExecuteHook(std::function<void(Dispatcher&)> hook) {
    std::lock_guard lock(mMutex);
    mHook = std::move(hook);
}

void TestKernel::Control::ReportMemory(int64_t delta) {
    std::function<void(int64_t)> callback;
    {
        // Copied under the lock and called without it, so the callback may use the control itself.
        std::lock_guard lock(mMutex);
        callback = mMemoryCallback;
    }
    if (callback) {
        callback(delta);
    }
}

std::shared_ptr<TestKernel::Dispatcher> TestKernel::Control::GetDispatcher() const {
    std::lock_guard lock(mMutex);
    return mDispatcher;
}

TestKernel::Counts TestKernel::Control::GetCounts() const {
    std::lock_guard lock(mMutex);
    return mCounts;
}

// Has no time limit of its own. `done` runs with the mutex held, so it must not call back into the
// control. It is tested again after each Update; the other setters wake nobody. The copy returned
// is taken under the same lock, so `done` holds for it.
TestKernel::Counts TestKernel::Control::WaitUntil(const std::function<bool(const Counts&)>& done) const {
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [&] { return done(mCounts); });
    return mCounts;
}

std::vector<TestKernel::ApiEvent> TestKernel::Control::GetApiEvents() const {
    std::lock_guard lock(mMutex);
    return mApiEvents;
}

std::vector<int64_t> TestKernel::Control::GetApiValuesSeen() const {
    std::lock_guard lock(mMutex);
    return mApiValuesSeen;
}

std::vector<std::shared_ptr<const Data>> TestKernel::Control::TakeRecords() {
    std::lock_guard lock(mMutex);
    // Leaves an empty list behind, so the next call returns only what passes have stored since.
    return std::exchange(mRecords, {});
}

void TestKernel::Control::Update(const std::function<void(Counts&)>& change) {
    {
        std::lock_guard lock(mMutex);
        change(mCounts);
    }
    // Notified after the lock is released, so a woken waiter need not block on it again.
    mChanged.notify_all();
}

// ---- TestKernel

TestKernel::TestKernel() : TestKernel(Options()) {}

TestKernel::TestKernel(Options options)
    : Kernel(TypeId()), mOptions(std::move(options)), mControl(std::make_shared<Control>()) {
    mControl->mValid = mOptions.valid;
}

TestKernel::~TestKernel() {
    // Runs before the members are destroyed: a waiter that sees `destroyed` may still be ahead of
    // the release of the pipes and interfaces.
    mControl->Update([](Counts& counts) { counts.destroyed = true; });
}

std::shared_ptr<NodeState> TestKernel::GetInitialState() {
    auto state = std::make_shared<NodeState>();
    state->mName = "test kernel";
    state->mExecutionState = mOptions.initialState;
    for (const auto& [name, length] : mOptions.inputPorts) {
        state->mInputPorts.emplace(name, PortDescription{length, {}, {}});
    }
    for (const auto& [name, length] : mOptions.outputPorts) {
        state->mOutputPorts.emplace(name, PortDescription{length, {}, {}});
    }
    return state;
}

void TestKernel::Initialize(Tervan::Redux::ReduxStore& store,
                            Tervan::Graph::InternalPipeDock&& dock,
                            Tervan::DependencyInjector /*injector*/,
                            const Configuration& configuration) {
    // The dock has to be in place first, as the readers and outputs below are obtained through it.
    mDock = std::move(dock);
    for (const auto& [name, length] : mOptions.inputPorts) {
        for (uint64_t index = 0; index < length; ++index) {
            // Readers line up by port name, then index: {"a", 2} and {"b", 1} give a0, a1, b0.
            // Execute drains them in that order.
            mReaders.push_back(mDock.GetInputReader(name, index));
        }
    }
    for (const auto& [name, length] : mOptions.outputPorts) {
        for (uint64_t index = 0; index < length; ++index) {
            PipeWriter writer;
            // The reading end is made from the writer while this local still holds it; the writer
            // moves into the list afterwards.
            mDock.ConnectOutput(PipeReader(writer), name, index);
            mWriters.push_back(std::move(writer));
        }
    }
    {
        std::lock_guard lock(mControl->mMutex);
        mControl->mMemoryCallback = configuration.memoryCallback;
        if (mOptions.keepDispatcher) {
            mControl->mDispatcher = store.GetDispatcher();
        }
    }
    // Counted last, so a test that waits for this call finds the memory callback and the
    // dispatcher already set.
    mControl->Update([](Counts& counts) { ++counts.initializeCalls; });
}

bool TestKernel::IsValid(Dispatcher& dispatcher) {
    bool valid = false;
    {
        std::lock_guard lock(mControl->mMutex);
        valid = mControl->mValid;
    }
    if (valid && mOptions.requireConnectedInputs) {
        const auto& state = dynamic_cast<const NodeState&>(*dispatcher.GetState());
        for (const auto& [name, port] : state.mInputPorts) {
            // Each port needs as many attached indexes as its length: a port of length 2 with one
            // attached makes the answer false. Without input ports the toggle alone decides.
            valid = valid && port.mAttachedIndexes.size() == port.mLength;
        }
    }
    mControl->Update([](Counts& counts) { ++counts.isValidCalls; });
    return valid;
}

bool TestKernel::ShouldProcess(const std::map<Port, PipeState>& pipeStates) {
    std::optional<bool> ready;
    {
        std::lock_guard lock(mControl->mMutex);
        ready = mControl->mReady;
    }
    mControl->Update([](Counts& counts) { ++counts.shouldProcessCalls; });
    // An override of false is still an answer; only an empty optional falls back to the default
    // rule.
    return ready.has_value() ? *ready : Kernel::ShouldProcess(pipeStates);
}

void TestKernel::StartExecution(Dispatcher& /*dispatcher*/) {
    mControl->Update([](Counts& counts) { ++counts.startCalls; });
}

void TestKernel::ShutdownExecution(Dispatcher& /*dispatcher*/) {
    mControl->Update([](Counts& counts) { ++counts.shutdownCalls; });
}

bool TestKernel::SuspendExecution(Dispatcher& dispatcher) {
    mControl->Update([](Counts& counts) { ++counts.suspendCalls; });
    if (!mOptions.keepsWorkAcrossRestart) {
        return Kernel::SuspendExecution(dispatcher);
    }
    // Returns without calling ShutdownExecution, so shutdownCalls stays as it was.
    return true;
}

void TestKernel::Execute(Dispatcher& dispatcher) {
    // fetch_add returns the value before the increment: 0 for a pass running alone, 1 or more when
    // another is under way. Only the later of two overlapping passes is counted.
    const bool overlapping = mPassesRunning.fetch_add(1) != 0;
    std::function<void(Dispatcher&)> hook;
    uint64_t limit = 0;
    {
        std::lock_guard lock(mControl->mMutex);
        hook = mControl->mHook;
        limit = mControl->mPopLimit;
    }
    // Counted before the hook runs, so a test can wait for `passes` to rise while the hook blocks
    // the pass.
    mControl->Update([overlapping](Counts& counts) {
        ++counts.passes;
        counts.overlappingPasses += overlapping ? 1 : 0;
    });

    // The pass works with its own shares of the interfaces: SetApi and ClearApi may replace them meanwhile.
    std::map<size_t, std::shared_ptr<const Api>> apis;
    {
        std::lock_guard lock(mMutex);
        apis = mApis;
    }
    if (hook) {
        // No lock is held here, so the hook may dispatch into the node and reach SetApi or
        // ClearApi.
        hook(dispatcher);
    }
    std::vector<int64_t> seen;
    for (const auto& [index, api] : apis) {
        // Slots holding a null pointer or another kind of interface are passed over.
        if (const auto* held = dynamic_cast<const Interface*>(api.get())) {
            seen.push_back(held->mValue);
        }
    }

    uint64_t popped = 0;
    uint64_t bytes = 0;
    std::vector<std::shared_ptr<const Data>> kept;
    for (auto& reader : mReaders) {
        // The limit spans all readers: with a limit of 3, two records in the first pipe and five
        // in the second, the pass pops two and one and leaves four.
        while (popped < limit && reader.HasData()) {
            auto record = reader.Pop();
            ++popped;
            bytes += record->GetMemoryBytes();
            if (mOptions.forward) {
                for (auto& writer : mWriters) {
                    writer.Push(record);
                }
            }
            if (mOptions.keepRecords) {
                // Moves the record away, so counting its bytes and forwarding it must come
                // earlier.
                kept.push_back(std::move(record));
            }
        }
    }

    // Lowered before passesEnded rises, so a waiter woken by that count no longer finds this pass
    // marked as running.
    mPassesRunning.fetch_sub(1);
    {
        // Values and records are stored before passesEnded goes up; a test that waited for that
        // count can then fetch them.
        std::lock_guard lock(mControl->mMutex);
        mControl->mApiValuesSeen.insert(mControl->mApiValuesSeen.end(), seen.begin(), seen.end());
        for (auto& record : kept) {
            mControl->mRecords.push_back(std::move(record));
        }
    }
    mControl->Update([popped, bytes](Counts& counts) {
        ++counts.passesEnded;
        counts.emptyPasses += popped == 0 ? 1 : 0;
        counts.records += popped;
        counts.recordBytes += bytes;
    });
}

std::unique_ptr<Api> TestKernel::GetApi() {
    mControl->Update([](Counts& counts) { ++counts.getApiCalls; });
    if (!mOptions.apiValue.has_value()) {
        return nullptr;
    }
    return std::make_unique<Interface>(*mOptions.apiValue);
}

void TestKernel::SetApi(std::unique_ptr<Api> api, size_t index) {
    // Read before ownership moves on. A null pointer also fails the cast and is logged as -1.
    const auto* offered = dynamic_cast<const Interface*>(api.get());
    const int64_t value = offered != nullptr ? offered->mValue : -1;
    std::shared_ptr<const Api> replaced(std::move(api));
    {
        std::lock_guard lock(mMutex);
        // A new index starts with an empty slot, so the swap leaves `replaced` empty. Swapping
        // lets the old interface be destroyed outside the lock.
        mApis[index].swap(replaced);
    }
    // The replaced interface goes here unless a pass still holds it.
    replaced.reset();
    std::lock_guard lock(mControl->mMutex);
    mControl->mApiEvents.push_back(ApiEvent{true, index, value});
}

void TestKernel::ClearApi(size_t index) {
    std::shared_ptr<const Api> released;
    {
        std::lock_guard lock(mMutex);
        // An index without an interface is no error: nothing is released, but the event is still
        // logged.
        if (const auto found = mApis.find(index); found != mApis.end()) {
            released = std::move(found->second);
            mApis.erase(found);
        }
    }
    // The interface goes here unless a pass still holds it.
    released.reset();
    std::lock_guard lock(mControl->mMutex);
    mControl->mApiEvents.push_back(ApiEvent{false, index, 0});
}

std::vector<std::unique_ptr<Tervan::Converter>> TestKernel::GetConverters() {
    mControl->Update([](Counts& counts) { ++counts.getConvertersCalls; });
    return {};
}

} // namespace TestSupport
