#include "stores/NodeKindFrame.h"

#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/device/CaptureEndData.h"
#include "tervan_base/diagnostics/Assert.h"

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

NodeKindFrame::NodeKindFrame() = default;

NodeKindFrame::~NodeKindFrame() {
    if (!mCarriedKind.empty()) {
        try {
            ReportQueuedCaptures();
        } catch (...) {
            // Only the line is lost.
        }
    }
}

void NodeKindFrame::Initialize(InternalPipeDock&& dock, DependencyInjector injector) {
    mDock = std::move(dock);
    mInjector = std::move(injector);
}

void NodeKindFrame::CarryCaptures(std::string kind,
                                  std::optional<::Tervan::TypeId> samples,
                                  std::function<int64_t(const Data&)> countOutput) {
    mCarriedKind = std::move(kind);
    mCarriedSamples = samples;
    mCountOutput = std::move(countOutput);
}

std::shared_ptr<const Data> NodeKindFrame::Continuation() const {
    if (mOutputStream == nullptr || !mCountOutput) {
        return nullptr;
    }
    SamplingConfiguration from = mOutputStream->mSamplingConfiguration;
    from.mSampleZeroTime.AddSamples(mOutputSamples, from.mSampleRate);
    auto record = std::make_shared<SamplingConfigurationData>(from, mOutputStream->mAuxiliaryValue);
    record->mDelaySamples = mOutputStream->mDelaySamples;
    record->mResumeSample = mOutputStream->mResumeSample + mOutputSamples;
    record->mCapture = mOutputStream->mCapture;
    record->mCaptureNumber = mOutputStream->mCaptureNumber;
    return record;
}

void NodeKindFrame::ReportQueuedCaptures() {
    size_t records = 0;
    std::set<uint64_t> ends;
    // Every capture something of which goes: those the queued records name, and the one of the stream taken last when
    // its samples lead the queue.
    std::map<uint64_t, std::shared_ptr<CaptureCutoff>> captures;
    const std::shared_ptr<CaptureCutoff> last = mLastCapture.lock();
    std::lock_guard lock(mMutex);
    for (const auto& [port, reader] : mReaders) {
        bool named = false;
        while (const auto record = reader->TryPop()) {
            ++records;
            std::shared_ptr<CaptureCutoff> owner;
            if (const auto end = RecordAs<CaptureEndData>(record)) {
                ends.insert(end->mCaptureNumber);
                owner = end->mCapture;
            } else if (const auto opening = RecordAs<SamplingConfigurationData>(record)) {
                owner = opening->mCapture.lock();
                named = named || owner != nullptr;
            } else if (!named && last != nullptr) {
                owner = last;
            }
            if (owner != nullptr) {
                captures.emplace(owner->Number(), std::move(owner));
            }
        }
    }
    ReportHeldOutputs(last);
    if (records == 0) {
        return;
    }
    std::string text = mCarriedKind + NodeIdText() + " was removed with " + std::to_string(records) +
                       (records == 1 ? " record" : " records") + OfCapturesText(captures) +
                       " still queued on its input";
    for (const uint64_t number : ends) {
        text += ", the end of capture " + std::to_string(number) + " among them";
    }
    TERVAN_LOG(text + (records == 1 ? ": what it holds is not stored" : ": what they hold is not stored"));
    for (const auto& [number, owner] : captures) {
        owner->MarkNotWhole();
    }
}

void NodeKindFrame::ReportHeldOutputs(std::shared_ptr<CaptureCutoff> capture) {
    for (const auto& [port, held] : mWriters.TakeHeld()) {
        std::map<uint64_t, std::shared_ptr<CaptureCutoff>> captures;
        std::set<uint64_t> ends;
        for (const auto& record : held) {
            std::shared_ptr<CaptureCutoff> owner;
            if (const auto opening = RecordAs<SamplingConfigurationData>(record)) {
                owner = opening->mCapture.lock();
            } else if (const auto end = RecordAs<CaptureEndData>(record)) {
                ends.insert(end->mCaptureNumber);
                owner = end->mCapture;
            }
            if (owner != nullptr) {
                captures.emplace(owner->Number(), std::move(owner));
            }
        }
        if (captures.empty() && capture != nullptr) {
            // Samples of the stream that ran when the pipe went, whose records that name it went before.
            captures.emplace(capture->Number(), capture);
        }
        std::string text = mCarriedKind + NodeIdText() + " was removed holding " + std::to_string(held.size()) +
                           (held.size() == 1 ? " record" : " records") + OfCapturesText(captures) + " on \"" +
                           port.name + "\" " + std::to_string(port.index) + " for a pipe to be added back";
        for (const uint64_t number : ends) {
            text += ", the end of capture " + std::to_string(number) + " among them";
        }
        TERVAN_LOG(text + ": what " + (held.size() == 1 ? "it holds" : "they hold") + " is not stored");
        for (const auto& [number, owner] : captures) {
            owner->MarkNotWhole();
        }
    }
}

std::string NodeKindFrame::NodeIdText() const {
    const auto id = mInjector.Get<NodeIdProvider>();
    return id ? " node " + std::to_string(id->GetNodeId()) : std::string();
}

void NodeKindFrame::Start(Dispatcher& dispatcher, const std::string& input, const std::string& output) {
    OpenInput(input, 0);
    OpenOutputs(*GetNodeState(dispatcher), output);
    if (mWriters.HasHoldsDue()) {
        // A pass hands over what an index attached again held, whether or not input comes.
        (void)dispatcher.DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
    }
}

void NodeKindFrame::OpenInput(const std::string& name, uint64_t index) {
    const Port port{name, static_cast<size_t>(index)};
    {
        std::lock_guard lock(mMutex);
        if (mReaders.contains(port)) {
            return;
        }
    }
    // Start operations never overlap one another, so nothing opens this port meanwhile.
    auto reader = std::make_shared<PipeReader>(mDock.GetInputReader(name, port.index));
    std::lock_guard lock(mMutex);
    mReaders.emplace(port, std::move(reader));
}

void NodeKindFrame::OpenOutputs(const NodeState& state, const std::string& name) {
    const auto found = state.mOutputPorts.find(name);
    const std::vector<Port> waiting =
        mWriters.Open(mDock, name,
                      found != state.mOutputPorts.end() ? found->second.mAttachedIndexes : std::vector<uint64_t>{},
                      !mCarriedKind.empty());
    for (const Port& port : waiting) {
        TERVAN_LOG(mCarriedKind + NodeIdText() + ": the pipe added at \"" + port.name + "\" " +
                   std::to_string(port.index) + " during a capture carries the next capture on, not the rest of this " +
                   "one, which would reach it without the capture's start");
    }
}

std::shared_ptr<PipeReader> NodeKindFrame::FindReader(const std::string& name, uint64_t index) const {
    std::lock_guard lock(mMutex);
    const auto found = mReaders.find(Port{name, static_cast<size_t>(index)});
    return found != mReaders.end() ? found->second : nullptr;
}

bool NodeKindFrame::HasData(const std::string& name, uint64_t index) const {
    const auto reader = FindReader(name, index);
    return reader != nullptr && reader->HasData();
}

std::shared_ptr<const Data> NodeKindFrame::Pop(const std::string& name, uint64_t index) {
    const auto reader = FindReader(name, index);
    if (reader == nullptr) {
        return nullptr;
    }
    while (true) {
        // One step: a drain at stop may race a pass for the last record.
        auto record = reader->TryPop();
        if (record == nullptr && mWriters.HasHoldsDue()) {
            mWriters.SettleHolds([this] { return Continuation(); });
        }
        if (record == nullptr || mCarriedKind.empty()) {
            return record;
        }
        if (const auto opening = RecordAs<SamplingConfigurationData>(record)) {
            mLastCapture = opening->mCapture;
            mStreamOpen = true;
        } else if (const auto end = RecordAs<CaptureEndData>(record)) {
            if (mStreamOpen && EndsAnEarlierCapture(*end)) {
                // Kept by an output upstream that held it for a pipe added back, it reaches this input as it is
                // connected there again: closing the later capture's open stream with it would drop that stream's
                // next samples as without a configuration.
                continue;
            }
            if (std::exchange(mDroppedUnopened, false) && end->mCapture != nullptr) {
                end->mCapture->MarkNotWhole();
            }
            mStreamOpen = false;
        } else if (!mStreamOpen && mCarriedSamples && record->GetTypeId() == *mCarriedSamples) {
            if (!std::exchange(mDroppedUnopened, true)) {
                TERVAN_LOG(mCarriedKind + NodeIdText() +
                           " drops samples that reach it in the middle of a capture's stream whose sampling "
                           "configuration it never took (its input was connected during the capture): they have no "
                           "place on a store's time line");
            }
            continue;
        }
        return record;
    }
}

bool NodeKindFrame::EndsAnEarlierCapture(const CaptureEndData& end) const {
    const auto open = mLastCapture.lock();
    return open != nullptr && end.mCapture != nullptr && end.mCapture != open &&
           end.mCaptureNumber < open->Number();
}

void NodeKindFrame::Push(const std::shared_ptr<const Data>& record) {
    if (mCarriedKind.empty()) {
        mWriters.Push(record);
        return;
    }
    mWriters.SettleHolds([this] { return Continuation(); });
    if (const auto opening = RecordAs<SamplingConfigurationData>(record)) {
        mWriters.BeginStream();
        mOutputStream = opening;
        mOutputSamples = 0;
    } else if (record->GetTypeId() == CaptureEndData::TypeId()) {
        mOutputStream.reset();
        mWriters.PushEnd(record);
        return;
    } else if (mOutputStream != nullptr && mCountOutput) {
        mOutputSamples += mCountOutput(*record);
    }
    mWriters.Push(record);
}

size_t NodeKindFrame::GetWriterCount() const {
    return mWriters.GetCount();
}

std::shared_ptr<const NodeState> NodeKindFrame::GetNodeState(Dispatcher& dispatcher) {
    auto state = std::dynamic_pointer_cast<const NodeState>(dispatcher.GetState());
    if (state == nullptr) {
        throw std::runtime_error("Node state is not a NodeState");
    }
    return state;
}

size_t NodeKindFrame::CountAttached(const PortMap& ports, const std::string& name) {
    const auto found = ports.find(name);
    return found != ports.end() ? found->second.mAttachedIndexes.size() : 0;
}

} // namespace Tervan::Graph
