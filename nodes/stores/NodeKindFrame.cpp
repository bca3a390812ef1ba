#include "stores/NodeKindFrame.h"

#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/records/CapturesNamed.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureEndData.h"
#include "sample_data/CaptureStream.h"
#include "tervan_base/diagnostics/Assert.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Tervan::Graph {

namespace {

constexpr const char* kCarriedInput = "in";

// The samples a record of the carried type holds: packed bits, or one 16-bit sample each.
int64_t SamplesIn(const Data& record) {
    if (const auto* bits = dynamic_cast<const VectorData<uint8_t>*>(&record)) {
        return bits->mData != nullptr ? static_cast<int64_t>(bits->mData->size()) * 8 : 0;
    }
    if (const auto* samples = dynamic_cast<const VectorData<int16_t>*>(&record)) {
        return samples->mData != nullptr ? static_cast<int64_t>(samples->mData->size()) : 0;
    }
    // Another class under the same type id: the kind refuses it.
    return 0;
}

} // namespace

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

void NodeKindFrame::CarryCaptures(std::string kind, ::Tervan::TypeId samples) {
    mCarriedKind = std::move(kind);
    mCarriedSamples = samples;
    mWriters.CarryStreams();
    mInput.SetName(mCarriedKind + NodeIdText());
}

void NodeKindFrame::ReportQueuedCaptures() {
    std::shared_ptr<PipeReader> reader = FindReader(kCarriedInput, 0);
    if (reader == nullptr && mDock.IsValid() && mDock.CountInputSources(kCarriedInput, 0) > 0) {
        // Never started: what reached its input goes with it all the same.
        reader = std::make_shared<PipeReader>(mDock.GetInputReader(kCarriedInput, 0));
    }
    std::vector<std::shared_ptr<const Data>> queued;
    while (reader != nullptr) {
        auto record = reader->TryPop();
        if (record == nullptr) {
            break;
        }
        queued.push_back(std::move(record));
    }
    // Every capture something of which goes. Samples belong to the stream last opened before them; those outside any
    // stream (and those the passes dropped) to the capture the record bounding them names, by StreamInput's rule.
    using Named = std::pair<uint64_t, std::shared_ptr<CaptureCutoff>>;
    CapturesNamed captures;
    std::optional<Named> current;
    if (mInput.IsOpen()) {
        current.emplace(mInput.CaptureNumber(), mInput.Capture().lock());
    }
    bool pending = mInput.HasUncharged();
    std::optional<Named> dropped;
    const auto resolve = [&](uint64_t number, std::shared_ptr<CaptureCutoff> capture) {
        if (!pending) {
            return;
        }
        captures.Add(number, capture);
        if (mInput.HasUncharged() && !dropped) {
            dropped.emplace(number, std::move(capture));
        }
        pending = false;
    };
    for (const auto& record : queued) {
        if (const auto opening = RecordAs<SamplingConfigurationData>(record)) {
            if (opening->mResumeSample > 0 && NamesCapture(opening->mCapture)) {
                resolve(opening->mCaptureNumber, opening->mCapture.lock());
            } else {
                resolve(opening->mPreviousCaptureNumber, opening->mPreviousCapture.lock());
            }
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
    mWriters.ReportHeld(mCarriedKind + NodeIdText());
    if (mInput.HasUncharged()) {
        mInput.Charge(dropped ? dropped->first : 0, dropped ? dropped->second : nullptr);
    }
    if (queued.empty()) {
        return;
    }
    std::string ends;
    for (const uint64_t number : captures.Ends()) {
        ends += ", the end of capture " + std::to_string(number) + " among them";
    }
    TERVAN_LOG(mCarriedKind + NodeIdText() + " was removed with " + std::to_string(queued.size()) +
               (queued.size() == 1 ? " record" : " records") + captures.OfText() + " still queued on its input" + ends +
               ": what " + (queued.size() == 1 ? "it holds" : "they hold") + " is not stored");
    captures.MarkEachNotWhole();
}

std::string NodeKindFrame::NodeIdText() const {
    return Graph::NodeIdText(mInjector);
}

void NodeKindFrame::Start(Dispatcher& dispatcher, const std::string& input, const std::string& output) {
    OpenInput(input, 0);
    if (mCarriedKind.empty()) {
        OpenOutputs(*GetNodeState(dispatcher), output);
        return;
    }
    {
        // A pass that is sending finishes first, to the consumers it began with.
        const auto open = mGate.Open();
        OpenOutputs(*GetNodeState(dispatcher), output);
    }
    if (mWriters.HasHandOverDue()) {
        // A pass hands over what is due to the indexes attached, whether or not input comes.
        (void)dispatcher.DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
    }
}

std::optional<std::unique_lock<std::mutex>> NodeKindFrame::EnterPass() {
    if (mCarriedKind.empty()) {
        return std::unique_lock<std::mutex>();
    }
    auto pass = mGate.EnterPass();
    if (!pass.owns_lock()) {
        return std::nullopt;
    }
    return pass;
}

void NodeKindFrame::Shutdown() {
    if (!mCarriedKind.empty()) {
        mGate.Shut();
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
    mWriters.Open(mDock, name,
                  found != state.mOutputPorts.end() ? found->second.mAttachedIndexes : std::vector<uint64_t>{});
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
        if (record == nullptr && mWriters.HasHandOverDue()) {
            mWriters.HandOver();
        }
        if (record == nullptr || mCarriedKind.empty()) {
            return record;
        }
        if (const auto opening = RecordAs<SamplingConfigurationData>(record)) {
            if (!mInput.Open(*opening)) {
                // The stream goes on where it stands: nothing changes.
                continue;
            }
        } else if (const auto end = RecordAs<CaptureEndData>(record)) {
            const bool open = mInput.IsOpen();
            mInput.End(*end);
            if (open && mInput.IsOpen()) {
                // The end of an earlier capture, kept upstream for a pipe added back: the open stream goes on, and
                // closing it here would drop its next samples.
                continue;
            }
        } else if (record->GetTypeId() == *mCarriedSamples && !mInput.Samples(SamplesIn(*record))) {
            continue;
        }
        return record;
    }
}

void NodeKindFrame::Push(const std::shared_ptr<const Data>& record, int64_t samples) {
    if (mCarriedKind.empty()) {
        mWriters.Push(record);
        return;
    }
    if (record->GetTypeId() == SamplingConfigurationData::TypeId()) {
        mWriters.Begin(record);
    } else if (const auto end = RecordAs<CaptureEndData>(record)) {
        mWriters.End(end);
    } else {
        mWriters.Push(record, samples);
    }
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
