#include "disaggregator_node/DisaggregatorNode.h"

#include "disaggregator_node/DisaggregatorState.h"
#include "disaggregator_node/DisaggregatorStateJsonConverter.h"
#include "disaggregator_node/demux/ChannelVectors.h"
#include "disaggregator_node/demux/Demultiplexers.h"
#include "disaggregator_node/demux/StreamLayout.h"
#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/actions/signal/UpdateGraphTime.h"
#include "graph/engine/InternalPipeDock.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/engine/PipeReader.h"
#include "graph/engine/PipeWriter.h"
#include "graph/engine/Port.h"
#include "graph/engine/PortDescription.h"
#include "graph/records/CapturesNamed.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureEndData.h"
#include "graph/records/device/CaptureTransferData.h"
#include "graph/records/device/DisaggregatorSettingsData.h"
#include "sample_data/CaptureStream.h"
#include "tervan_base/ChunkedByteQueue.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/json/ToFromJsonConverter.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DisaggregatorNode, "Tervan::Graph::DisaggregatorNode")

namespace {

constexpr size_t kChannelCount = ChannelVectors::kChannelCount;
const std::string kInput = "in";
const std::string kDigitalOutput = "digital-out";
const std::string kAnalogOutput = "analog-out";

enum class OutputKind : uint32_t { Digital = 0, Analog = 1 };
constexpr std::array<OutputKind, 2> kOutputKinds{OutputKind::Digital, OutputKind::Analog};

const std::string& PortName(OutputKind kind) {
    return kind == OutputKind::Digital ? kDigitalOutput : kAnalogOutput;
}

// The record as a transfer of a capture that has been cut off, or null.
const CaptureTransferData* CutOffTransfer(const std::shared_ptr<const Data>& record) {
    const auto* transfer = dynamic_cast<const CaptureTransferData*>(record.get());
    return transfer != nullptr && transfer->IsCutOff() ? transfer : nullptr;
}

// "transfer n" or "transfers n to m" for the transfers from `first` up to before `next`.
std::string MissedTransfers(uint64_t first, uint64_t next) {
    if (next <= first + 1) {
        return "transfer " + std::to_string(first);
    }
    return "transfers " + std::to_string(first) + " to " + std::to_string(next - 1);
}

// The record as a transfer of a capture the capture interface node numbered, or null.
const CaptureTransferData* NumberedTransfer(const std::shared_ptr<const Data>& record) {
    const auto* transfer = dynamic_cast<const CaptureTransferData*>(record.get());
    return transfer != nullptr && transfer->Cutoff() != nullptr ? transfer : nullptr;
}

template <typename Record>
std::shared_ptr<const Record> RecordAs(const std::shared_ptr<const Data>& record) {
    if (record == nullptr || record->GetTypeId() != Record::TypeId()) {
        return nullptr;
    }
    return std::static_pointer_cast<const Record>(record);
}

size_t CountAttached(const std::unordered_map<std::string, PortDescription>& ports, const std::string& name) {
    const auto port = ports.find(name);
    return port == ports.end() ? 0 : port->second.mAttachedIndexes.size();
}

// A progress update that takes effect only while no settings reset came after the one it counts from. Updates are
// queued and applied later, possibly after a reset that was dispatched synchronously behind them; they then leave the
// state alone. Holds the generation counter, not the node, so it may outlive the node.
class DisaggregatorProgressUpdate final : public ProgressActions::UpdateGraphTime {
public:
    DisaggregatorProgressUpdate(std::shared_ptr<const std::atomic<uint64_t>> currentGeneration, uint64_t generation)
        : mCurrentGeneration(std::move(currentGeneration)), mGeneration(generation) {}

    bool Apply(Redux::State& state) const override {
        if (mCurrentGeneration->load(std::memory_order_acquire) != mGeneration) {
            return true;
        }
        return UpdateGraphTime::Apply(state);
    }

private:
    std::shared_ptr<const std::atomic<uint64_t>> mCurrentGeneration;
    uint64_t mGeneration;
};

} // namespace

namespace Detail {

class DisaggregatorNodeInternals {
public:
    using Dispatcher = Redux::ReduxStore::Dispatcher;

    DisaggregatorNodeInternals() = default;
    // Names on the log what is still queued of a capture on the input: it goes with the node.
    ~DisaggregatorNodeInternals();

    DisaggregatorNodeInternals(const DisaggregatorNodeInternals&) = delete;
    DisaggregatorNodeInternals& operator=(const DisaggregatorNodeInternals&) = delete;

    void Initialize(InternalPipeDock&& dock, DependencyInjector injector, std::function<void(int64_t)> memoryCallback);
    bool IsValid(Dispatcher& dispatcher) const;
    void Start(Dispatcher& dispatcher);
    bool HasResumesDue() const { return mResumesDue.load(std::memory_order_acquire); }
    void Execute(Dispatcher& dispatcher);
    void Shutdown();

private:
    // One output index.
    struct Output {
        PipeWriter mWriter;
        // Listed by the current layout.
        bool mEnabled = false;
        // A pipe was attached at the last start.
        bool mAttached = false;
        // Takes the current stream: it had the stream's configuration. An output whose pipe is removed in the middle
        // of the stream goes on taking it, up to the capture's end: its pipe holds what it takes for a pipe added back,
        // which so loses no sample and takes none at another time.
        bool mInStream = false;
        // Its pipe was removed since the last capture's end: it takes the next stream as if it were attached, held
        // for a pipe added back, up to that capture's end.
        bool mHeld = false;
        // The sampling configuration last sent on this index.
        SamplingConfiguration mSampling;
        // Samples sent since that configuration.
        int64_t mSamplesSent = 0;
        // Attached for the first time by a restart in the middle of a stream: the configuration goes out before
        // anything else, its sample zero moved to where the stream now is.
        bool mConfigurationDue = false;
        // What the output takes while it has no pipe (mInStream or mHeld without mAttached), kept here for a pipe added
        // back, which gets it behind the stream's configuration from where it begins; their bytes.
        std::vector<std::shared_ptr<const Data>> mHeldRecords;
        uint64_t mHeldBytes = 0;
        // Where the held records take the stream up, when its pipe went in the middle of it: the stream's
        // configuration, the samples sent on it by then and its capture.
        struct HeldFrom {
            SamplingConfiguration mSampling;
            int64_t mSamples = 0;
            std::weak_ptr<CaptureCutoff> mCapture;
            uint64_t mNumber = 0;
        };
        std::optional<HeldFrom> mHeldFrom;
        // Attached again: the next pass hands it what it held, behind the stream's configuration where they begin.
        bool mResumeDue = false;
        // Its pipe went and none came back: once its hold is over, it keeps the end of every capture that passes for
        // the pipe added back, marked as missed where it was enabled for the capture.
        bool mWaitsForPipe = false;
        // The readers of the output's pipe the dock had handed out at the last start: a new count while attached
        // at both starts says that another consumer took the pipe's place meanwhile.
        uint64_t mReaders = 0;
        // The capture whose end went out last on this index, and how far its stream ran there: the next stream's
        // opening record says so, for a store whose end of it was lost on the way.
        std::weak_ptr<CaptureCutoff> mEndedCapture;
        uint64_t mEndedNumber = 0;
        std::optional<CaptureExtent> mEndedExtent;
    };

    // What a pass sends once it has let go of the node's data.
    struct Delivery {
        std::vector<std::pair<PipeWriter*, std::shared_ptr<const Data>>> mRecords;
        std::unique_ptr<DisaggregatorProgressUpdate> mReset;
        std::unique_ptr<DisaggregatorProgressUpdate> mAdvance;
        // A block was demultiplexed: mAdvance is due.
        bool mAdvanced = false;
        int64_t mMemoryChange = 0;
        // Transfers dropped unread.
        std::vector<std::shared_ptr<const Data>> mDropped;
    };

    Output& OutputOf(OutputKind kind, size_t channel) { return mOutputs[static_cast<size_t>(kind)][channel]; }

    void Handle(const std::shared_ptr<const Data>& record, Delivery& delivery);
    void HandleSettings(std::shared_ptr<const DisaggregatorSettingsData> settings, Delivery& delivery);
    void HandleEnd(const std::shared_ptr<const Data>& record, Delivery& delivery);
    // Whether a transfer of the capture follows the last one this node took; when not (its input was cut during the
    // capture), the rest of the stream is dropped, said once for the capture.
    bool FollowsLastTransfer(const CaptureTransferData& transfer);
    void HandleRaw(const VectorData<uint8_t>& raw, Delivery& delivery);
    void SendDueConfigurations(Delivery& delivery);
    // Hands the outputs attached again what they held, behind the stream's configuration where it begins.
    void ResumeHeldOutputs(Delivery& delivery);
    // Sends the record on the output's pipe, or keeps it for a pipe added back while the output has none.
    static void Send(Output& output, std::shared_ptr<const Data> record, Delivery& delivery);
    // A record that opens the output's stream of the current capture, `resume` samples into the capture.
    std::shared_ptr<const Data> OpeningRecord(const Output& output,
                                              const SamplingConfiguration& configuration,
                                              int64_t resume = 0) const;
    // The ends of the capture for each output that gets one, each with how far its stream ran.
    std::vector<std::shared_ptr<const Data>> EndRecords(const std::shared_ptr<const Data>& record) const;
    void ProcessBlock(std::span<const uint8_t> bytes, Delivery& delivery);
    static void Demultiplex(const DisaggregatorSettingsData& settings,
                            std::span<const uint8_t> bytes,
                            ChannelVectors& vectors);
    // For a capture before this one whose end never reached this node (it came in the place of the one that took it):
    // where each output's stream of it ended, from the capture's settings and the bytes it sent.
    void NotePreviousCapture(const DisaggregatorSettingsData::PreviousCapture& previous);
    void CompactQueue();
    std::unique_ptr<DisaggregatorProgressUpdate> MakeProgressUpdate(uint64_t generation) const;
    int64_t TakeMemoryChange();
    // Names on the log what the outputs held for pipes that never came back; they go with the node.
    void ReportHeldOutputs();
    // Notes that something of `capture` reached this node; whether something of it did.
    void Meet(const std::shared_ptr<CaptureCutoff>& capture);
    bool Met(const std::shared_ptr<CaptureCutoff>& capture) const;

    InternalPipeDock mDock;
    DependencyInjector mInjector;
    // " node N" when the graph named the node's id, for the lines about the node.
    std::string mNodeText;
    std::function<void(int64_t)> mMemoryCallback;
    // Bumped by every accepted settings record; shared with the queued progress updates.
    std::shared_ptr<std::atomic<uint64_t>> mGeneration = std::make_shared<std::atomic<uint64_t>>(0);

    // Guards every member below (the writers themselves are only pushed to, outside it). Taken by passes and by the
    // start and stop operations, after the node's dispatch lock; a pass never holds it while it pushes, dispatches or
    // reports memory.
    std::mutex mMutex;
    // Held by a pass from before it lets go of mMutex until it has pushed what it made; the start and stop
    // operations take it after mMutex. So what a pass counted as sent on an output reaches the consumer that output
    // had then, before an edit replaces it, and a start places what an output holds behind it.
    std::mutex mDeliveryMutex;
    // The captures whose settings, or whose transfers, reached this node, while they last: the end of any other
    // capture reaches it without anything of the capture.
    std::vector<std::weak_ptr<CaptureCutoff>> mCapturesMet;
    PipeReader mInputReader;
    // Indexed by OutputKind, then channel. The writers' pipes are made with the node and live as long as it.
    std::array<std::array<Output, kChannelCount>, 2> mOutputs;
    bool mSettingsReceived = false;
    // Some output's mConfigurationDue is set.
    bool mConfigurationsDue = false;
    // Some output's mResumeDue is set; read without the lock by ShouldProcess.
    std::atomic<bool> mResumesDue{false};
    std::shared_ptr<const DisaggregatorSettingsData> mSettings;
    // The transfers of the stream's capture are dropped until its end: one of them went missing.
    bool mDroppingStream = false;
    // The sequence number of the next transfer of the stream's capture.
    uint64_t mNextTransfer = 0;
    // The unit of the last accepted layout; 0 before the first.
    uint32_t mUnitBytes = 0;
    ChunkedByteQueue mByteQueue;
    // The bytes queued in mByteQueue, and the last transfer pushed into it.
    uint64_t mQueuedBytes = 0;
    std::shared_ptr<const std::vector<uint8_t>> mLastTransfer;
    // The queued bytes last reported as memory.
    int64_t mReportedBytes = 0;
};

DisaggregatorNodeInternals::~DisaggregatorNodeInternals() {
    try {
        ReportHeldOutputs();
    } catch (...) {
        // Only the line is lost.
    }
    if (!mInputReader.IsValid()) {
        return;
    }
    try {
        // Transfers by capture number, and the ends, in the order of the numbers.
        std::map<uint64_t, size_t> transfers;
        size_t others = 0;
        // Every capture something of which goes: none of them is stored whole.
        CapturesNamed captures;
        if (mSettings != nullptr) {
            captures.Add(mSettings->mCapture.lock());
        }
        while (const auto record = mInputReader.TryPop()) {
            if (const auto* transfer = NumberedTransfer(record)) {
                ++transfers[transfer->Cutoff()->Number()];
                captures.Add(transfer->Cutoff());
            } else if (record->GetTypeId() == CaptureEndData::TypeId()) {
                captures.Add(*record);
            } else {
                ++others;
            }
        }
        std::vector<std::string> parts;
        size_t records = others;
        for (const auto& [number, count] : transfers) {
            parts.push_back(std::to_string(count) + (count == 1 ? " transfer" : " transfers") + " of capture " +
                            std::to_string(number));
            records += count;
        }
        if (others != 0) {
            parts.push_back(std::to_string(others) + (others == 1 ? " other record" : " other records"));
        }
        for (const uint64_t number : captures.Ends()) {
            parts.push_back("the end of capture " + std::to_string(number));
        }
        if (parts.empty()) {
            return;
        }
        std::string text = "DisaggregatorNode" + mNodeText + " was removed with ";
        for (size_t part = 0; part < parts.size(); ++part) {
            text += (part == 0 ? "" : part + 1 == parts.size() ? " and " : ", ") + parts[part];
        }
        const bool one = parts.size() == 1 && records <= 1;
        TERVAN_LOG(text + " still queued on its input: " + (one ? "it is" : "they are") + " not stored");
        captures.MarkEachNotWhole();
    } catch (...) {
        // Only the line is lost.
    }
}

void DisaggregatorNodeInternals::ReportHeldOutputs() {
    for (const OutputKind kind : kOutputKinds) {
        for (size_t channel = 0; channel < kChannelCount; ++channel) {
            Output& output = OutputOf(kind, channel);
            // What reached the output's pipe after its consumer went (the pipe removed in a stopped graph while a pass
            // still ran), then what it held.
            std::vector<std::shared_ptr<const Data>> held = mDock.TakeUnconsumedOutput(PortName(kind), channel);
            held.insert(held.end(), output.mHeldRecords.begin(), output.mHeldRecords.end());
            if (held.empty()) {
                continue;
            }
            int64_t samples = 0;
            CapturesNamed captures;
            captures.Add(output.mHeldFrom ? output.mHeldFrom->mCapture.lock() : nullptr);
            for (const auto& record : held) {
                if (const auto digital = RecordAs<VectorData<uint8_t>>(record)) {
                    samples += digital->mData != nullptr ? static_cast<int64_t>(digital->mData->size()) * 8 : 0;
                } else if (const auto analog = RecordAs<VectorData<int16_t>>(record)) {
                    samples += analog->mData != nullptr ? static_cast<int64_t>(analog->mData->size()) : 0;
                } else {
                    captures.Add(*record);
                }
            }
            std::string of = captures.OfText();
            for (const uint64_t number : captures.Ends()) {
                of += " and the end of capture " + std::to_string(number);
            }
            TERVAN_LOG("DisaggregatorNode" + mNodeText + " was removed holding " + std::to_string(samples) +
                       " samples" + of + " on \"" + PortName(kind) + "\" " + std::to_string(channel) +
                       " for a pipe to be added back: they are not stored");
            captures.MarkEachNotWhole();
        }
    }
}

void DisaggregatorNodeInternals::Initialize(InternalPipeDock&& dock,
                                            DependencyInjector injector,
                                            std::function<void(int64_t)> memoryCallback) {
    mDock = std::move(dock);
    mInjector = std::move(injector);
    mMemoryCallback = std::move(memoryCallback);
    if (const auto id = mInjector.Get<NodeIdProvider>()) {
        mNodeText = " node " + std::to_string(id->GetNodeId());
    }
}

bool DisaggregatorNodeInternals::IsValid(Dispatcher& dispatcher) const {
    const auto state = std::dynamic_pointer_cast<const NodeState>(dispatcher.GetState());
    if (state == nullptr) {
        return false;
    }
    return CountAttached(state->mInputPorts, kInput) == 1 && (CountAttached(state->mOutputPorts, kDigitalOutput) > 0 ||
                                                              CountAttached(state->mOutputPorts, kAnalogOutput) > 0);
}

void DisaggregatorNodeInternals::Start(Dispatcher& dispatcher) {
    const auto state = std::dynamic_pointer_cast<const NodeState>(dispatcher.GetState());
    TERVAN_ASSERT(state != nullptr);
    std::array<std::array<bool, kChannelCount>, 2> attached{};
    for (const OutputKind kind : kOutputKinds) {
        const auto port = state->mOutputPorts.find(PortName(kind));
        if (port == state->mOutputPorts.end()) {
            continue;
        }
        for (const uint64_t index : port->second.mAttachedIndexes) {
            if (index < kChannelCount) {
                attached[static_cast<size_t>(kind)][index] = true;
            }
        }
    }

    std::lock_guard lock(mMutex);
    const std::lock_guard delivered(mDeliveryMutex);
    // The dock keeps feeding the same reader whatever is connected upstream later.
    if (!mInputReader.IsValid()) {
        mInputReader = mDock.GetInputReader(kInput, 0);
    }
    for (const OutputKind kind : kOutputKinds) {
        for (size_t channel = 0; channel < kChannelCount; ++channel) {
            Output& output = OutputOf(kind, channel);
            mDock.ConnectOutput(PipeReader(output.mWriter), PortName(kind), channel);
            const bool attach = attached[static_cast<size_t>(kind)][channel];
            const uint64_t readers = mDock.CountOutputReaders(PortName(kind), channel);
            // Attached at both starts, to another consumer (the node did not run meanwhile): that consumer takes the
            // stream up where it stands, as a pipe added back does.
            const bool replaced = output.mAttached && attach && readers != output.mReaders;
            output.mReaders = readers;
            if (output.mInStream && !output.mHeldFrom && ((output.mAttached && !attach) || replaced)) {
                // What it takes from here on is kept for a pipe added back, which gets the stream from here.
                const auto capture = mSettings ? mSettings->mCapture.lock() : nullptr;
                output.mHeldFrom = Output::HeldFrom{output.mSampling, output.mSamplesSent,
                                                    mSettings ? mSettings->mCapture : std::weak_ptr<CaptureCutoff>(),
                                                    capture != nullptr ? capture->Number() : 0};
            }
            if ((attach && !output.mAttached && (output.mInStream || !output.mHeldRecords.empty())) ||
                (replaced && output.mHeldFrom)) {
                output.mResumeDue = true;
                mResumesDue.store(true, std::memory_order_release);
            }
            output.mWaitsForPipe = !attach && (output.mWaitsForPipe || output.mAttached);
            output.mConfigurationDue =
                output.mConfigurationDue || (attach && !output.mAttached && output.mEnabled && !output.mInStream);
            output.mHeld = output.mHeld || (output.mAttached && !attach);
            mConfigurationsDue = mConfigurationsDue || output.mConfigurationDue;
            output.mAttached = attach;
        }
    }
    // The settings, and the stream they describe, go on across a restart: what is still queued on the input (a
    // capture a graph Stop ended, its end behind it) is the continuation of that stream, not a new one.
    if (HasResumesDue()) {
        // A pass hands it over even if nothing more comes in: the engine asks ShouldProcess again.
        (void)dispatcher.DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
    }
}

void DisaggregatorNodeInternals::Execute(Dispatcher& dispatcher) {
    Delivery delivery;
    std::exception_ptr failure;
    std::unique_lock delivering(mDeliveryMutex, std::defer_lock);
    {
        std::lock_guard lock(mMutex);
        if (!mInputReader.IsValid()) {
            return;
        }
        std::shared_ptr<const Data> record = mInputReader.TryPop();
        // The transfers of a capture that the memory floor ended go without being stored, all that are queued in
        // one pass: storing them would take the memory the floor keeps.
        while (const auto* transfer = CutOffTransfer(record)) {
            transfer->CountDropped();
            // Let go of after the lock: the last transfer of the capture writes a line as it goes.
            delivery.mDropped.push_back(std::move(record));
            record = mInputReader.TryPop();
        }
        try {
            if (record != nullptr) {
                Handle(record, delivery);
            } else {
                ResumeHeldOutputs(delivery);
            }
        } catch (...) {
            // What the record produced before it failed still goes out.
            failure = std::current_exception();
        }
        if (delivery.mAdvanced) {
            // One update for every block of the record, counted from the node's own times.
            delivery.mAdvance = MakeProgressUpdate(mGeneration->load(std::memory_order_relaxed));
        }
        delivery.mMemoryChange = TakeMemoryChange();
        delivering.lock();
    }

    if (delivery.mMemoryChange != 0 && mMemoryCallback) {
        mMemoryCallback(delivery.mMemoryChange);
    }
    for (auto& [writer, record] : delivery.mRecords) {
        writer->Push(std::move(record));
    }
    delivering.unlock();
    if (delivery.mReset) {
        dispatcher.Dispatch(*delivery.mReset);
    }
    if (delivery.mAdvance) {
        // Queued, so that the capture path never waits for the store; nothing waits for it either.
        (void)dispatcher.DispatchAsync(std::move(delivery.mAdvance));
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Keeps what is queued, the input and an incomplete unit alike: they are the rest of a capture (a graph Stop stops the
// capture first, in whatever order the nodes stop), and with them its end, which every store waits for. The next
// start goes on with them under the same settings.
void DisaggregatorNodeInternals::Shutdown() {
    // Waits for a pass that is still running, and for what it sends.
    std::lock_guard lock(mMutex);
    const std::lock_guard delivered(mDeliveryMutex);
}

void DisaggregatorNodeInternals::Handle(const std::shared_ptr<const Data>& record, Delivery& delivery) {
    // What outputs attached again held goes before anything else they take.
    ResumeHeldOutputs(delivery);
    if (auto settings = RecordAs<DisaggregatorSettingsData>(record)) {
        HandleSettings(std::move(settings), delivery);
        return;
    }
    SendDueConfigurations(delivery);
    if (record->GetTypeId() == CaptureEndData::TypeId()) {
        HandleEnd(record, delivery);
        return;
    }
    if (!mSettingsReceived) {
        if (const auto* transfer = NumberedTransfer(record)) {
            // A capture whose settings never reached this node: its samples have no layout and no times. Dropped,
            // said once for the capture, whose owner then shows it as not stored whole.
            Meet(transfer->Cutoff());
            if (transfer->Cutoff()->MarkNotWhole()) {
                TERVAN_LOG("DisaggregatorNode drops the transfers of capture " +
                           std::to_string(transfer->Cutoff()->Number()) + " (" + transfer->Cutoff()->Name() +
                           ") that reach it without the capture's DisaggregatorSettingsData: the capture is not "
                           "stored whole");
            }
            return;
        }
        throw std::runtime_error("DisaggregatorNode requires DisaggregatorSettingsData before any other data");
    }
    const auto raw = RecordAs<VectorData<uint8_t>>(record);
    if (raw == nullptr) {
        throw std::runtime_error("DisaggregatorNode received unexpected data type");
    }
    if (const auto* transfer = NumberedTransfer(record); transfer != nullptr && !FollowsLastTransfer(*transfer)) {
        return;
    }
    HandleRaw(*raw, delivery);
}

// Passed on behind everything made of the capture, on every output in use, enabled by the capture or not, so that
// every store fed from here learns of the capture's end; and on every output that took the stream, whose pipe holds it
// for a pipe added back. The stream ends with it: transfers after it (from a pipe that the capture interface node
// lost and got back during the capture) have no place in it and are dropped as without settings.
void DisaggregatorNodeInternals::HandleEnd(const std::shared_ptr<const Data>& record, Delivery& delivery) {
    const auto& captureEnd = static_cast<const CaptureEndData&>(*record);
    const bool ofStream = mSettingsReceived && mSettings != nullptr && captureEnd.mCapture != nullptr &&
                          mSettings->mCapture.lock() == captureEnd.mCapture;
    if (captureEnd.mCapture != nullptr && !Met(captureEnd.mCapture)) {
        // The end of a capture none of whose transfers reached this node (it ran while the capture interface node's
        // "out" had no pipe to here): the stores behind show the capture, which they do not hold.
        TERVAN_LOG("DisaggregatorNode" + mNodeText + " gets the end of capture " +
                   std::to_string(captureEnd.mCaptureNumber) + " (" + captureEnd.mCapture->Name() +
                   "), none of which reached it: the stores behind it show the capture without any of its samples; "
                   "the capture is not stored whole");
        captureEnd.mCapture->MarkNotWhole();
    }
    std::vector<std::shared_ptr<const Data>> ends = EndRecords(record);
    size_t index = 0;
    for (auto& outputs : mOutputs) {
        for (Output& output : outputs) {
            std::shared_ptr<const Data>& end = ends[index++];
            const auto& ending = static_cast<const CaptureEndData&>(*end);
            output.mEndedCapture = ending.mCapture;
            output.mEndedNumber = ending.mCaptureNumber;
            output.mEndedExtent = ending.mExtent;
            if (output.mAttached || output.mInStream || output.mHeld) {
                Send(output, std::move(end), delivery);
            } else if (output.mWaitsForPipe) {
                // Kept for the pipe added back, which so learns where the capture ended, and whether it missed its
                // stream.
                if (ofStream && output.mEnabled) {
                    auto missed = std::make_shared<CaptureEndData>(ending);
                    missed->mStreamMissed = true;
                    end = std::move(missed);
                }
                Send(output, std::move(end), delivery);
            }
            output.mInStream = false;
            output.mHeld = false;
            output.mConfigurationDue = false;
        }
    }
    mConfigurationsDue = false;
    mSettingsReceived = false;
    mDroppingStream = false;
    mByteQueue.Clear();
    mQueuedBytes = 0;
    mLastTransfer.reset();
}

std::vector<std::shared_ptr<const Data>> DisaggregatorNodeInternals::EndRecords(
    const std::shared_ptr<const Data>& record) const {
    const auto& end = static_cast<const CaptureEndData&>(*record);
    // Measured only for the stream of the capture that ends: the settings' own.
    const bool measured = mSettingsReceived && mSettings != nullptr && end.mCapture != nullptr &&
                          mSettings->mCapture.lock() == end.mCapture;
    std::optional<CaptureExtent> longest;
    if (measured) {
        for (const auto& outputs : mOutputs) {
            for (const Output& output : outputs) {
                if (!output.mEnabled || !(output.mSampling.mSampleRate > 0.0)) {
                    continue;
                }
                const CaptureExtent extent{output.mSampling.mSampleRate, output.mSamplesSent};
                if (!longest || static_cast<double>(extent.mSamples) / extent.mSampleRate >
                                    static_cast<double>(longest->mSamples) / longest->mSampleRate) {
                    longest = extent;
                }
            }
        }
    }
    std::vector<std::shared_ptr<const Data>> ends;
    ends.reserve(2 * kChannelCount);
    for (const auto& outputs : mOutputs) {
        for (const Output& output : outputs) {
            auto copy = std::make_shared<CaptureEndData>(end.mCaptureNumber, end.mCapture);
            copy->mPreviousCapture = output.mEndedCapture;
            copy->mPreviousCaptureNumber = output.mEndedNumber;
            copy->mPreviousExtent = output.mEndedExtent;
            if (measured) {
                copy->mExtent = output.mEnabled && output.mSampling.mSampleRate > 0.0
                                    ? CaptureExtent{output.mSampling.mSampleRate, output.mSamplesSent}
                                    : longest;
            }
            ends.push_back(std::move(copy));
        }
    }
    return ends;
}

void DisaggregatorNodeInternals::Send(Output& output, std::shared_ptr<const Data> record, Delivery& delivery) {
    if (output.mAttached) {
        delivery.mRecords.emplace_back(&output.mWriter, std::move(record));
        return;
    }
    output.mHeldBytes += record->GetMemoryBytes();
    output.mHeldRecords.push_back(std::move(record));
}

void DisaggregatorNodeInternals::ResumeHeldOutputs(Delivery& delivery) {
    if (!mResumesDue.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    for (auto& outputs : mOutputs) {
        for (Output& output : outputs) {
            if (!std::exchange(output.mResumeDue, false) || !output.mAttached) {
                continue;
            }
            if (const auto from = std::exchange(output.mHeldFrom, std::nullopt)) {
                // The pipe may lead to a consumer that never had the stream (a calibration filter replaced, say):
                // it takes it up here. The one that had it finds it going on where it stands.
                const SamplingConfiguration resumed{from->mSampling.mSampleRate,
                                                    from->mSampling.SampleToTime(from->mSamples)};
                auto record = std::make_shared<SamplingConfigurationData>(resumed, 0.0);
                record->mResumeSample = from->mSamples;
                record->mCapture = from->mCapture;
                record->mCaptureNumber = from->mNumber;
                delivery.mRecords.emplace_back(&output.mWriter, std::move(record));
            }
            for (auto& held : output.mHeldRecords) {
                delivery.mRecords.emplace_back(&output.mWriter, std::move(held));
            }
            output.mHeldRecords.clear();
            output.mHeldBytes = 0;
        }
    }
}

void DisaggregatorNodeInternals::Meet(const std::shared_ptr<CaptureCutoff>& capture) {
    if (capture == nullptr || Met(capture)) {
        return;
    }
    // Those gone can send nothing more.
    std::erase_if(mCapturesMet, [](const auto& met) { return met.expired(); });
    mCapturesMet.push_back(capture);
}

bool DisaggregatorNodeInternals::Met(const std::shared_ptr<CaptureCutoff>& capture) const {
    return std::any_of(mCapturesMet.begin(), mCapturesMet.end(),
                       [&](const auto& met) { return met.lock() == capture; });
}

bool DisaggregatorNodeInternals::FollowsLastTransfer(const CaptureTransferData& transfer) {
    const auto capture = mSettings->mCapture.lock();
    if (capture == nullptr) {
        // Settings of no capture: nothing to check the transfers against.
        return true;
    }
    const bool follows = !mDroppingStream && capture == transfer.Cutoff() && transfer.Sequence() == mNextTransfer;
    if (follows) {
        ++mNextTransfer;
        return true;
    }
    Meet(transfer.Cutoff());
    if (!mDroppingStream && transfer.Cutoff()->MarkNotWhole()) {
        TERVAN_LOG(
            "DisaggregatorNode drops the transfers of capture " + std::to_string(transfer.Cutoff()->Number()) + " (" +
            transfer.Cutoff()->Name() + ") from transfer " + std::to_string(transfer.Sequence()) + " on: " +
            (capture != transfer.Cutoff() ? std::string("the capture's DisaggregatorSettingsData never reached it")
                                          : MissedTransfers(mNextTransfer, transfer.Sequence()) +
                                                " never reached it (its input was cut during the capture)") +
            ": the capture is not stored whole");
    }
    mDroppingStream = true;
    return false;
}

void DisaggregatorNodeInternals::HandleSettings(std::shared_ptr<const DisaggregatorSettingsData> settings,
                                                Delivery& delivery) {
    if (mSettingsReceived && mSettings != nullptr) {
        // The stream of another capture is open: its end never came (its capture interface node went with it still
        // on its way). It ends here, so that every store behind learns where it ends before the next one begins.
        const auto open = mSettings->mCapture.lock();
        if (open != nullptr && open != settings->mCapture.lock()) {
            TERVAN_LOG("DisaggregatorNode" + mNodeText + " ends capture " + std::to_string(open->Number()) + " (" +
                       open->Name() + "), whose end never reached it, as the next capture begins: the stores behind " +
                       "it keep what it sent of the capture, which is not stored whole");
            open->MarkNotWhole();
            HandleEnd(std::make_shared<const CaptureEndData>(open->Number(), open), delivery);
        }
    }
    if (settings->mPrevious) {
        NotePreviousCapture(*settings->mPrevious);
    }
    // Kept even when refused below: later transfers are then refused the same way.
    Meet(settings->mCapture.lock());
    mSettings = std::move(settings);
    mSettingsReceived = true;
    const StreamLayout layout = StreamLayout::FromSettings(*mSettings);

    // Bytes queued under the previous settings belong to no unit of these.
    mByteQueue = ChunkedByteQueue(static_cast<int>(layout.mUnitBytes));
    mUnitBytes = layout.mUnitBytes;
    mQueuedBytes = 0;
    mLastTransfer.reset();
    mConfigurationsDue = false;
    mDroppingStream = false;
    mNextTransfer = 0;

    for (const OutputKind kind : kOutputKinds) {
        const bool digital = kind == OutputKind::Digital;
        const StreamLayout::ChannelMask enabled = digital ? layout.mDigitalChannels : layout.mAnalogChannels;
        const auto& configurations =
            digital ? mSettings->mDigitalSamplingConfigurations : mSettings->mAnalogSamplingConfigurations;
        for (size_t channel = 0; channel < kChannelCount; ++channel) {
            Output& output = OutputOf(kind, channel);
            output.mEnabled = ((enabled >> channel) & 1U) != 0;
            output.mConfigurationDue = false;
            output.mInStream = output.mEnabled && (output.mAttached || output.mHeld);
            if (!output.mEnabled) {
                continue;
            }
            output.mSampling = configurations[channel];
            output.mSamplesSent = 0;
            if (output.mInStream) {
                Send(output, OpeningRecord(output, output.mSampling), delivery);
            }
        }
    }
    const uint64_t generation = mGeneration->fetch_add(1, std::memory_order_acq_rel) + 1;
    delivery.mReset = MakeProgressUpdate(generation);
}

void DisaggregatorNodeInternals::NotePreviousCapture(const DisaggregatorSettingsData::PreviousCapture& previous) {
    const bool known = std::all_of(mOutputs.begin(), mOutputs.end(), [&](const auto& outputs) {
        return std::any_of(outputs.begin(), outputs.end(),
                           [&](const Output& output) { return SameCapture(output.mEndedCapture, previous.mCapture); });
    });
    if (known || previous.mSettings == nullptr) {
        return;
    }
    std::array<std::array<std::optional<CaptureExtent>, kChannelCount>, 2> extents;
    std::optional<CaptureExtent> longest;
    try {
        const StreamLayout layout = StreamLayout::FromSettings(*previous.mSettings);
        if (layout.mUnitBytes == 0) {
            return;
        }
        // What one unit holds of each channel, times the whole units the capture sent.
        const std::vector<uint8_t> unit(layout.mUnitBytes, 0);
        ChannelVectors vectors;
        Demultiplex(*previous.mSettings, unit, vectors);
        const auto units = static_cast<int64_t>(previous.mBytes / layout.mUnitBytes);
        for (size_t channel = 0; channel < kChannelCount; ++channel) {
            const struct {
                OutputKind kind;
                int64_t perUnit;
                double rate;
            } streams[] = {{OutputKind::Digital,
                            vectors.mDigital[channel] ? static_cast<int64_t>(vectors.mDigital[channel]->size()) * 8 : 0,
                            previous.mSettings->mDigitalSamplingConfigurations[channel].mSampleRate},
                           {OutputKind::Analog,
                            vectors.mAnalog[channel] ? static_cast<int64_t>(vectors.mAnalog[channel]->size()) : 0,
                            previous.mSettings->mAnalogSamplingConfigurations[channel].mSampleRate}};
            for (const auto& stream : streams) {
                if (stream.perUnit == 0 || !(stream.rate > 0.0)) {
                    continue;
                }
                const CaptureExtent extent{stream.rate, stream.perUnit * units};
                extents[static_cast<size_t>(stream.kind)][channel] = extent;
                if (!longest || static_cast<double>(extent.mSamples) / extent.mSampleRate >
                                    static_cast<double>(longest->mSamples) / longest->mSampleRate) {
                    longest = extent;
                }
            }
        }
    } catch (const std::exception&) {
        // Settings no layout can be made of: nothing is known of where that capture ended.
        return;
    }
    for (const OutputKind kind : kOutputKinds) {
        for (size_t channel = 0; channel < kChannelCount; ++channel) {
            Output& output = OutputOf(kind, channel);
            const auto& extent = extents[static_cast<size_t>(kind)][channel];
            output.mEndedCapture = previous.mCapture;
            output.mEndedNumber = previous.mNumber;
            output.mEndedExtent = extent ? extent : longest;
        }
    }
}

void DisaggregatorNodeInternals::HandleRaw(const VectorData<uint8_t>& raw, Delivery& delivery) {
    if (mUnitBytes == 0) {
        // Only refused settings were received: refuse the transfer for the same reason.
        (void)StreamLayout::FromSettings(*mSettings);
        throw std::logic_error("DisaggregatorNode has no stream layout");
    }
    if (raw.mData == nullptr || raw.mData->empty()) {
        return;
    }
    mByteQueue.Push(raw.mData);
    mQueuedBytes += raw.mData->size();
    mLastTransfer = raw.mData;
    try {
        while (mByteQueue.HasEnoughData()) {
            const ByteBlock block = mByteQueue.Pop();
            mQueuedBytes -= block.GetBytes().size();
            ProcessBlock(block.GetBytes(), delivery);
        }
    } catch (...) {
        CompactQueue();
        throw;
    }
    CompactQueue();
}

void DisaggregatorNodeInternals::SendDueConfigurations(Delivery& delivery) {
    if (!std::exchange(mConfigurationsDue, false)) {
        return;
    }
    for (auto& outputs : mOutputs) {
        for (Output& output : outputs) {
            if (!std::exchange(output.mConfigurationDue, false) || !output.mEnabled || !output.mAttached) {
                continue;
            }
            const SamplingConfiguration from{output.mSampling.mSampleRate,
                                             output.mSampling.SampleToTime(output.mSamplesSent)};
            output.mInStream = true;
            delivery.mRecords.emplace_back(&output.mWriter, OpeningRecord(output, from, output.mSamplesSent));
        }
    }
}

std::shared_ptr<const Data> DisaggregatorNodeInternals::OpeningRecord(const Output& output,
                                                                      const SamplingConfiguration& configuration,
                                                                      int64_t resume) const {
    auto record = std::make_shared<SamplingConfigurationData>(configuration, 0.0);
    record->mCapture = mSettings->mCapture;
    if (const auto capture = mSettings->mCapture.lock()) {
        record->mCaptureNumber = capture->Number();
    }
    record->mResumeSample = resume;
    record->mPreviousCapture = output.mEndedCapture;
    record->mPreviousCaptureNumber = output.mEndedNumber;
    record->mPreviousExtent = output.mEndedExtent;
    return record;
}

void DisaggregatorNodeInternals::ProcessBlock(std::span<const uint8_t> bytes, Delivery& delivery) {
    ChannelVectors vectors;
    Demultiplex(*mSettings, bytes, vectors);
    for (size_t channel = 0; channel < kChannelCount; ++channel) {
        if ((vectors.mDigital[channel] && !OutputOf(OutputKind::Digital, channel).mEnabled) ||
            (vectors.mAnalog[channel] && !OutputOf(OutputKind::Analog, channel).mEnabled)) {
            throw std::out_of_range("DisaggregatorNode has no sampling configuration for a channel");
        }
    }
    for (size_t channel = 0; channel < kChannelCount; ++channel) {
        if (auto& samples = vectors.mDigital[channel]) {
            Output& output = OutputOf(OutputKind::Digital, channel);
            output.mSamplesSent += static_cast<int64_t>(samples->size()) * 8;
            if (output.mInStream) {
                auto record = std::make_shared<VectorData<uint8_t>>();
                record->mData = std::move(samples);
                Send(output, std::move(record), delivery);
            }
        }
        if (auto& samples = vectors.mAnalog[channel]) {
            Output& output = OutputOf(OutputKind::Analog, channel);
            output.mSamplesSent += static_cast<int64_t>(samples->size());
            if (output.mInStream) {
                auto record = std::make_shared<VectorData<int16_t>>();
                record->mData = std::move(samples);
                Send(output, std::move(record), delivery);
            }
        }
    }
    // Sent or not, the samples count as processed.
    delivery.mAdvanced = true;
}

void DisaggregatorNodeInternals::Demultiplex(const DisaggregatorSettingsData& settings,
                                             std::span<const uint8_t> bytes,
                                             ChannelVectors& vectors) {
    const auto& format = settings.mModelSettings;
    switch (settings.mDeviceType) {
        case DeviceType::Vantix:
            DemultiplexVantix(bytes, std::get<VantixSettings>(format), vectors);
            return;
        case DeviceType::Vantix16:
            DemultiplexVantix16(bytes, std::get<Vantix16Settings>(format), vectors);
            return;
        case DeviceType::Vantix4:
            DemultiplexVantix4(bytes, std::get<Vantix4Settings>(format), vectors);
            return;
        case DeviceType::Vantix8:
        case DeviceType::VantixPro8:
        case DeviceType::VantixPro16:
            DemultiplexVantix8(bytes, std::get<Vantix8Settings>(format), vectors);
            return;
        case DeviceType::Unknown:
            break;
    }
    throw std::runtime_error("DeviceType::Unknown is not valid");
}

void DisaggregatorNodeInternals::CompactQueue() {
    // The bytes of an incomplete unit are the tail of the last transfer; copying them lets that transfer go instead
    // of holding all of it until the next one arrives.
    if (mQueuedBytes == 0 || mQueuedBytes >= mUnitBytes || mLastTransfer == nullptr ||
        mQueuedBytes >= mLastTransfer->size()) {
        return;
    }
    const auto tail = mLastTransfer->end() - static_cast<std::ptrdiff_t>(mQueuedBytes);
    auto copy = std::make_shared<const std::vector<uint8_t>>(tail, mLastTransfer->end());
    mByteQueue.Clear();
    mByteQueue.Push(copy);
    mLastTransfer = std::move(copy);
}

std::unique_ptr<DisaggregatorProgressUpdate> DisaggregatorNodeInternals::MakeProgressUpdate(uint64_t generation) const {
    auto update = std::make_unique<DisaggregatorProgressUpdate>(mGeneration, generation);
    for (const OutputKind kind : kOutputKinds) {
        for (size_t channel = 0; channel < kChannelCount; ++channel) {
            const Output& output = mOutputs[static_cast<size_t>(kind)][channel];
            if (output.mEnabled) {
                update->mLatestTimesProcessed.emplace(Port{PortName(kind), channel},
                                                      output.mSampling.SampleToTime(output.mSamplesSent));
            }
        }
    }
    return update;
}

int64_t DisaggregatorNodeInternals::TakeMemoryChange() {
    uint64_t bytes = mQueuedBytes;
    for (const auto& outputs : mOutputs) {
        for (const Output& output : outputs) {
            bytes += output.mHeldBytes;
        }
    }
    const auto held = static_cast<int64_t>(bytes);
    const int64_t change = held - mReportedBytes;
    mReportedBytes = held;
    return change;
}

} // namespace Detail

DisaggregatorNode::DisaggregatorNode()
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::DisaggregatorNodeInternals>()) {}

DisaggregatorNode::~DisaggregatorNode() = default;

std::shared_ptr<NodeState> DisaggregatorNode::GetInitialState() {
    auto state = std::make_shared<DisaggregatorState>();
    state->mName = "unnamed";
    state->mInputPorts.insert_or_assign(
        kInput, PortDescription{
                    1, {VectorData<uint8_t>::TypeId().GetName(), DisaggregatorSettingsData::TypeId().GetName()}, {}});
    state->mOutputPorts.insert_or_assign(
        kDigitalOutput,
        PortDescription{kChannelCount,
                        {VectorData<uint8_t>::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()},
                        {}});
    state->mOutputPorts.insert_or_assign(kAnalogOutput, PortDescription{kChannelCount,
                                                                        {VectorData<int16_t>::TypeId().GetName(),
                                                                         SamplingConfigurationData::TypeId().GetName()},
                                                                        {}});
    return NodeStatePart(std::move(state));
}

void DisaggregatorNode::Initialize(Redux::ReduxStore& /*store*/,
                                   InternalPipeDock&& dock,
                                   DependencyInjector injector,
                                   const Configuration& configuration) {
    mInternals->Initialize(std::move(dock), std::move(injector), configuration.memoryCallback);
}

bool DisaggregatorNode::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    return mInternals->IsValid(dispatcher);
}

bool DisaggregatorNode::ShouldProcess(const std::map<Port, PipeState>& pipeStates) {
    return mInternals->HasResumesDue() || Kernel::ShouldProcess(pipeStates);
}

void DisaggregatorNode::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Start(dispatcher);
}

void DisaggregatorNode::Execute(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Execute(dispatcher);
}

void DisaggregatorNode::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->Shutdown();
}

std::vector<std::unique_ptr<Converter>> DisaggregatorNode::GetConverters() {
    std::vector<std::unique_ptr<Converter>> converters;
    converters.push_back(std::make_unique<DisaggregatorStateJsonConverter>());
    converters.push_back(std::make_unique<ToFromJsonConverter<DisaggregatorSettingsData>>());
    converters.push_back(std::make_unique<ToFromJsonConverter<VectorData<uint8_t>>>());
    return converters;
}

} // namespace Tervan::Graph
