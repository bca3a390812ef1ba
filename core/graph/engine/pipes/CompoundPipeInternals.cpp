#include "graph/engine/pipes/detail/CompoundPipeInternals.h"

#include "tervan_base/diagnostics/Assert.h"

#include <exception>
#include <utility>
#include <vector>

namespace Tervan::Graph::Detail {

CompoundPipeInternals::CompoundPipeInternals(std::shared_ptr<PipeByteAccount> account)
    : mOutput(std::move(account)), mCallbacks(std::make_shared<Callbacks>()) {
    // The registry is shared with the callback rather than reached through `this`: the own pipe may outlive the
    // compound pipe in its consumer's reader.
    mOutputRegistration =
        mOutput.RegisterStateCallback([callbacks = mCallbacks](WorkingToken) { callbacks->InvokeCallbacks(); });
}

CompoundPipeInternals::~CompoundPipeInternals() {
    mInputRegistration.Reset();
    mOutputRegistration.Reset();
}

void CompoundPipeInternals::ConnectInput(PipeReader&& reader) {
    TERVAN_ASSERT(reader.IsValid());
    // The previous source is released only after both locks: if this was its last holder, its pipe and callback
    // registries go with it.
    PipeReader previous;
    {
        std::unique_lock compoundLock(mCompoundMutex);
        // Unregistering waits for the previous source's forwarding calls that are running; they need the forwarding
        // mutex, so it must not be held here.
        mInputRegistration.Reset();
        std::unique_lock forwardingLock(mForwardingMutex);
        previous = std::exchange(mInput, std::move(reader));
        // Registered before the drain: a record pushed from now on either is drained here or runs Forward, which
        // waits for the forwarding mutex and so pushes after the drained records.
        mInputRegistration = mInput.RegisterForwarder([this](WorkingToken, std::shared_ptr<const Data>* record) {
            if (record == nullptr) {
                Forward();
            } else {
                TakeOffered(*record);
            }
        });
        std::vector<std::shared_ptr<const Data>> queued;
        while (mInput.HasData()) {
            queued.push_back(mInput.Pop());
        }
        compoundLock.unlock();
        // Every drained record reaches the own pipe even if a callback downstream throws: they are out of the source
        // already, and no later forwarding would bring them.
        std::exception_ptr failure;
        for (auto& record : queued) {
            try {
                mOutput.Push(std::move(record));
            } catch (...) {
                if (failure == nullptr) {
                    failure = std::current_exception();
                }
            }
        }
        if (failure != nullptr) {
            std::rethrow_exception(failure);
        }
    }
}

void CompoundPipeInternals::DisconnectInput() {
    PipeReader previous;
    std::lock_guard compoundLock(mCompoundMutex);
    mInputRegistration.Reset();
    // Also waits for a ConnectInput that is still pushing the records it drained from the source being dropped.
    std::lock_guard forwardingLock(mForwardingMutex);
    previous = std::move(mInput);
}

PipeReader CompoundPipeInternals::GetOutput() const {
    return PipeReader(mOutput);
}

std::vector<std::shared_ptr<const Data>> CompoundPipeInternals::TakeUnread() {
    std::lock_guard compoundLock(mCompoundMutex);
    std::vector<std::shared_ptr<const Data>> records;
    if (mOutput.HasReader()) {
        return records;
    }
    PipeReader reader(mOutput);
    while (auto record = reader.TryPop()) {
        records.push_back(std::move(record));
    }
    return records;
}

PipeState CompoundPipeInternals::GetPipeState() const {
    return PipeState{mOutput.HasData(), mOutput.GetQueuedBytes()};
}

bool CompoundPipeInternals::HasData() const {
    return mOutput.HasData();
}

CallbackRegistration CompoundPipeInternals::RegisterCallback(Callback callback) {
    return mCallbacks->RegisterCallback(std::move(callback));
}

void CompoundPipeInternals::TakeOffered(std::shared_ptr<const Data>& record) {
    // The source was empty when the record was offered, so every older record has at least left it. Left to the queue
    // while the forwarding mutex is held: its holder may still be pushing older records into the own pipe (a connect
    // pushes those it drained from the source).
    std::unique_lock lock(mForwardingMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    mOutput.Push(std::move(record));
}

void CompoundPipeInternals::Forward() {
    std::lock_guard lock(mForwardingMutex);
    for (bool empty = false; !empty;) {
        auto record = mInput.TryPop(&empty);
        if (record == nullptr) {
            break;
        }
        mOutput.Push(std::move(record));
    }
}

} // namespace Tervan::Graph::Detail
