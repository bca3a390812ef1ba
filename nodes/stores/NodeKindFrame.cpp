#include "stores/NodeKindFrame.h"

#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/records/CapturesNamed.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/device/CaptureEndData.h"
#include "tervan_base/diagnostics/Assert.h"

#include <mutex>
#include <optional>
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
    std::vector<std::shared_ptr<const Data>> queued;
    {
        std::lock_guard lock(mMutex);
        for (const auto& [port, reader] : mReaders) {
            while (auto record = reader->TryPop()) {
                queued.push_back(std::move(record));
            }
        }
    }
    // Every capture something of which goes. Samples belong to the stream last opened before them; those of a stream
    // whose opening record never came (and those the passes dropped) to the capture that the next record bounding
    // them names: its end, or the next capture's record, which names the capture before it.
    using Named = std::pair<uint64_t, std::shared_ptr<CaptureCutoff>>;
    CapturesNamed captures;
    const std::shared_ptr<CaptureCutoff> last = mLastCapture.lock();
    std::optional<Named> current;
    if (mStreamOpen) {
        current.emplace(mLastCaptureNumber, last);
    }
    bool pending = mDroppedUnopened;
    std::optional<Named> dropped;
    const auto resolve = [&](uint64_t number, std::shared_ptr<CaptureCutoff> capture) {
        if (!pending) {
            return;
        }
        captures.Add(number, capture);
        if (mDroppedUnopened && !dropped) {
            dropped.emplace(number, std::move(capture));
        }
        pending = false;
    };
    for (const auto& record : queued) {
        if (const auto opening = RecordAs<SamplingConfigurationData>(record)) {
            resolve(opening->mPreviousCaptureNumber, opening->mPreviousCapture.lock());
            current.emplace(opening->mCaptureNumber, opening->mCapture.lock());
            captures.Add(current->first, current->second);
        } else if (const auto end = RecordAs<CaptureEndData>(record)) {
            resolve(end->mCaptureNumber, end->mCapture);
            captures.Add(*record);
            current.reset();
        } else if (current) {
            captures.Add(current->first, current->second);
        } else {
            pending = true;
        }
    }
    ReportHeldOutputs(last);
    if (mDroppedUnopened) {
        ChargeUnopened(dropped ? dropped->first : 0, dropped ? dropped->second : nullptr);
    }
    if (queued.empty()) {
        return;
    }
    TERVAN_LOG(RemovalText(" with ", queued.size(), captures) + " still queued on its input" + EndsAmongThem(captures) +
               ": what " + (queued.size() == 1 ? "it holds" : "they hold") + " is not stored");
    captures.MarkEachNotWhole();
}

void NodeKindFrame::ChargeUnopened(uint64_t number, std::shared_ptr<CaptureCutoff> capture) {
    mDroppedUnopened = false;
    if (number == 0) {
        TERVAN_LOG(mCarriedKind + NodeIdText() +
                   " drops samples that reached it in the middle of a stream whose sampling configuration it never "
                   "took (its input was connected during the stream): they have no place on a store's time line");
        return;
    }
    TERVAN_LOG(mCarriedKind + NodeIdText() + " drops samples of capture " + std::to_string(number) +
               " that reached it in the middle of the capture's stream, whose sampling configuration it never took " +
               "(its input was connected during the capture): they have no place on a store's time line; the " +
               "capture is not stored whole");
    if (capture != nullptr) {
        capture->MarkNotWhole();
    }
}

void NodeKindFrame::ReportHeldOutputs(std::shared_ptr<CaptureCutoff> capture) {
    for (const auto& [port, held] : mWriters.TakeHeld()) {
        CapturesNamed captures;
        for (const auto& record : held) {
            captures.Add(*record);
        }
        if (captures.Empty()) {
            // Samples of the stream that ran when the pipe went, whose records that name it went before.
            captures.Add(capture);
        }
        TERVAN_LOG(RemovalText(" holding ", held.size(), captures) + " on \"" + port.name + "\" " +
                   std::to_string(port.index) + " for a pipe to be added back" + EndsAmongThem(captures) + ": what " +
                   (held.size() == 1 ? "it holds" : "they hold") + " is not stored");
        captures.MarkEachNotWhole();
    }
}

std::string NodeKindFrame::RemovalText(const std::string& how, size_t records, const CapturesNamed& captures) const {
    return mCarriedKind + NodeIdText() + " was removed" + how + std::to_string(records) +
           (records == 1 ? " record" : " records") + captures.OfText();
}

std::string NodeKindFrame::EndsAmongThem(const CapturesNamed& captures) {
    std::string text;
    for (const uint64_t number : captures.Ends()) {
        text += ", the end of capture " + std::to_string(number) + " among them";
    }
    return text;
}

std::string NodeKindFrame::NodeIdText() const {
    const auto id = mInjector.Get<NodeIdProvider>();
    return id ? " node " + std::to_string(id->GetNodeId()) : std::string();
}

void NodeKindFrame::Start(Dispatcher& dispatcher, const std::string& input, const std::string& output) {
    OpenInput(input, 0);
    {
        // A pass that is sending finishes first, to the consumers it began with.
        const std::unique_lock pass = LockPass();
        OpenOutputs(*GetNodeState(dispatcher), output);
    }
    if (mWriters.HasHoldsDue()) {
        // A pass hands over what an index attached again held, whether or not input comes.
        (void)dispatcher.DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
    }
}

std::unique_lock<std::mutex> NodeKindFrame::LockPass() {
    if (mCarriedKind.empty()) {
        return {};
    }
    return std::unique_lock(mPassMutex);
}

void NodeKindFrame::Shutdown() {
    const std::unique_lock pass = LockPass();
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
    const std::vector<Port> waiting = mWriters.Open(
        mDock, name, found != state.mOutputPorts.end() ? found->second.mAttachedIndexes : std::vector<uint64_t>{},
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
            if (mDroppedUnopened) {
                // Those samples belonged to the capture before this one, whose end never came.
                ChargeUnopened(opening->mPreviousCaptureNumber, opening->mPreviousCapture.lock());
            }
            mLastCapture = opening->mCapture;
            mLastCaptureNumber = opening->mCaptureNumber;
            mStreamOpen = true;
        } else if (const auto end = RecordAs<CaptureEndData>(record)) {
            if (mStreamOpen && EndsAnEarlierCapture(*end)) {
                // Kept by an output upstream that held it for a pipe added back, it reaches this input as it is
                // connected there again: closing the later capture's open stream with it would drop that stream's
                // next samples as without a configuration.
                continue;
            }
            if (mDroppedUnopened) {
                ChargeUnopened(end->mCaptureNumber, end->mCapture);
            }
            mStreamOpen = false;
        } else if (!mStreamOpen && mCarriedSamples && record->GetTypeId() == *mCarriedSamples) {
            mDroppedUnopened = true;
            continue;
        }
        return record;
    }
}

bool NodeKindFrame::EndsAnEarlierCapture(const CaptureEndData& end) const {
    const auto open = mLastCapture.lock();
    return open != nullptr && end.mCapture != nullptr && end.mCapture != open && end.mCaptureNumber < open->Number();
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
    } else if (const auto end = RecordAs<CaptureEndData>(record)) {
        // An index without a pipe since before the stream keeps its end, saying that it missed the stream.
        std::shared_ptr<const Data> kept;
        if (mOutputStream != nullptr) {
            auto missed = std::make_shared<CaptureEndData>(*end);
            missed->mStreamMissed = true;
            kept = std::move(missed);
        }
        mOutputStream.reset();
        mWriters.PushEnd(record, kept);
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
