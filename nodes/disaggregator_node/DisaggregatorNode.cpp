#include "disaggregator_node/DisaggregatorNode.h"

#include "disaggregator_node/DisaggregatorState.h"
#include "disaggregator_node/DisaggregatorStateJsonConverter.h"
#include "disaggregator_node/demux/ChannelVectors.h"
#include "disaggregator_node/demux/Demultiplexers.h"
#include "disaggregator_node/demux/StreamExtent.h"
#include "disaggregator_node/demux/StreamLayout.h"
#include "graph/actions/node/CheckIfShouldProcess.h"
#include "graph/actions/signal/UpdateGraphTime.h"
#include "graph/engine/NodeIdProvider.h"
#include "graph/engine/Port.h"
#include "graph/engine/PortDescription.h"
#include "graph/engine/execution/PassGate.h"
#include "graph/engine/pipes/InternalPipeDock.h"
#include "graph/engine/pipes/PipeReader.h"
#include "graph/engine/pipes/PipeWriter.h"
#include "graph/engine/pipes/StreamOutput.h"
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

// How far each output's stream of a capture ran, from the capture's own settings and its length on the capture line:
// for a capture none of whose data reached the node, which it knows only by its end.
class UnitExtents {
public:
    // None when the end's capture carries no settings a layout is made of, or the end no length.
    static std::optional<UnitExtents> OfMissedCapture(const CaptureEndData& end) {
        const auto settings = end.mCapture != nullptr ? end.mCapture->Settings() : nullptr;
        if (settings == nullptr || !end.mCaptureLength || end.mCaptureLength->mSamples < 0) {
            return std::nullopt;
        }
        try {
            UnitExtents extents;
            extents.mUnit = UnitSamples::Of(*settings);
            // The length is the longest stream in whole units: the units, and so every stream, follow from it.
            const std::optional<CaptureExtent> one = extents.mUnit.Longest(1);
            if (!one || one->mSamples <= 0 || one->mSampleRate != end.mCaptureLength->mSampleRate) {
                return std::nullopt;
            }
            extents.mUnits = end.mCaptureLength->mSamples / one->mSamples;
            return extents;
        } catch (const std::exception&) {
            // Settings no layout is made of: none of the capture's samples reach a store.
            return std::nullopt;
        }
    }

    // The extent of output `channel` of `kind`; none for one the capture did not enable.
    std::optional<CaptureExtent> Of(OutputKind kind, size_t channel) const {
        const UnitSamples::Output& output = (kind == OutputKind::Digital ? mUnit.mDigital : mUnit.mAnalog).at(channel);
        if (output.mSamples == 0 || !(output.mRate > 0.0)) {
            return std::nullopt;
        }
        return CaptureExtent{output.mRate, output.mSamples * mUnits};
    }

private:
    UnitSamples mUnit;
    int64_t mUnits = 0;
};

} // namespace

namespace Detail {

class DisaggregatorNodeInternals {
public:
    using Dispatcher = Redux::ReduxStore::Dispatcher;

    DisaggregatorNodeInternals() = default;
    // Names on the log what is still queued of a capture on the input, and what the outputs held: it goes with the
    // node.
    ~DisaggregatorNodeInternals();

    DisaggregatorNodeInternals(const DisaggregatorNodeInternals&) = delete;
    DisaggregatorNodeInternals& operator=(const DisaggregatorNodeInternals&) = delete;

    void Initialize(InternalPipeDock&& dock, DependencyInjector injector, std::function<void(int64_t)> memoryCallback);
    bool IsValid(Dispatcher& dispatcher) const;
    void Start(Dispatcher& dispatcher);
    bool HasHandOverDue() const {
        for (const auto& outputs : mOutputs) {
            for (const Output& output : outputs) {
                if (output.mStream.HasHandOverDue()) {
                    return true;
                }
            }
        }
        return false;
    }
    void Execute(Dispatcher& dispatcher);
    void Shutdown();

private:
    // One output index: its stream, handed over to its pipe by the rules of StreamOutput.
    struct Output {
        StreamOutput mStream{&StreamOutput::TakeUpSamples};
        // Listed by the current layout.
        bool mEnabled = false;
        // The sampling configuration of the stream of the current capture on this index, and the samples of the
        // capture sent on it since its sample zero (taken up in its middle, those before counted too).
        SamplingConfiguration mSampling;
        int64_t mSamplesSent = 0;
        // The capture whose end went out last on this index: the next stream's opening record names it, for samples
        // dropped ahead of that record.
        std::weak_ptr<CaptureCutoff> mEndedCapture;
        uint64_t mEndedNumber = 0;
    };

    // What a pass leaves to do once it has let go of the gate.
    struct Delivery {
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
    void HandleEnd(const std::shared_ptr<const Data>& record);
    // Whether a transfer of the capture follows the last one this node took; when not (its input was cut during the
    // capture), the rest of the stream is dropped, said once for the capture.
    bool FollowsLastTransfer(const CaptureTransferData& transfer);
    void HandleRaw(const VectorData<uint8_t>& raw, Delivery& delivery);
    // Gives each output index what is due to it (StreamOutput::HandOver).
    void HandOver();
    // A record that opens the output's stream of the current capture, `resume` samples into the capture.
    std::shared_ptr<const Data> OpeningRecord(const Output& output, int64_t resume) const;
    void ProcessBlock(std::span<const uint8_t> bytes, Delivery& delivery);
    void CompactQueue();
    std::unique_ptr<DisaggregatorProgressUpdate> MakeProgressUpdate(uint64_t generation) const;
    int64_t TakeMemoryChange();
    // Notes that something of `capture` reached this node; whether something of it did.
    void Meet(const std::shared_ptr<CaptureCutoff>& capture);
    bool Met(const std::shared_ptr<CaptureCutoff>& capture) const;
    // What the input still holds when the node goes, named on the log.
    void ReportQueued();

    InternalPipeDock mDock;
    DependencyInjector mInjector;
    // " node N" when the graph named the node's id, for the lines about the node.
    std::string mNodeText;
    std::function<void(int64_t)> mMemoryCallback;
    // Bumped by every accepted settings record; shared with the queued progress updates.
    std::shared_ptr<std::atomic<uint64_t>> mGeneration = std::make_shared<std::atomic<uint64_t>>(0);

    // Entered by each pass from its pop to its last push, and by the start and stop operations (after the node's
    // dispatch lock), which so wait for a pass that runs: what a pass sent reaches the consumers its outputs had when
    // it began, ahead of anything a start hands the consumers put in their place. Guards every member below.
    PassGate mGate;
    // The captures whose settings, or whose transfers, reached this node, while they last: the end of any other
    // capture reaches it without anything of the capture.
    std::vector<std::weak_ptr<CaptureCutoff>> mCapturesMet;
    PipeReader mInputReader;
    // Indexed by OutputKind, then channel. The writers' pipes are made with the node and live as long as it.
    std::array<std::array<Output, kChannelCount>, 2> mOutputs;
    bool mSettingsReceived = false;
    std::shared_ptr<const DisaggregatorSettingsData> mSettings;
    // The transfers of the stream's capture are dropped until its end: one of them went missing.
    bool mDroppingStream = false;
    // The sequence number of the next transfer of the stream's capture; not known yet for a stream taken up in its
    // middle, which follows the first transfer that comes.
    uint64_t mNextTransfer = 0;
    bool mNextTransferKnown = true;
    // The bytes of the capture's raw stream taken so far (for a stream taken up in its middle, from where it was taken
    // up), and those still to skip to reach a whole unit.
    uint64_t mBytesTaken = 0;
    uint64_t mSkipBytes = 0;
    // What a unit holds of each output, for a stream taken up in its middle.
    std::optional<UnitSamples> mTakenUpUnit;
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
        for (const OutputKind kind : kOutputKinds) {
            for (size_t channel = 0; channel < kChannelCount; ++channel) {
                OutputOf(kind, channel).mStream.ReportHeld("DisaggregatorNode" + mNodeText);
            }
        }
    } catch (...) {
        // Only the line is lost.
    }
    try {
        ReportQueued();
    } catch (...) {
        // Only the line is lost.
    }
}

void DisaggregatorNodeInternals::ReportQueued() {
    if (!mInputReader.IsValid()) {
        if (!mDock.IsValid() || mDock.CountInputSources(kInput, 0) == 0) {
            return;
        }
        // Never started: what reached its input goes with it all the same.
        mInputReader = mDock.GetInputReader(kInput, 0);
    }
    // Transfers by capture number, and the ends, in the order of the numbers.
    std::map<uint64_t, size_t> transfers;
    size_t others = 0;
    // Every capture something of which goes: none of them is stored whole.
    CapturesNamed captures;
    if (mSettingsReceived && mSettings != nullptr) {
        captures.Add(mSettings->mCapture.lock());
    }
    while (const auto record = mInputReader.TryPop()) {
        if (const auto* transfer = NumberedTransfer(record)) {
            ++transfers[transfer->Cutoff()->Number()];
            captures.Add(transfer->Cutoff());
        } else if (record->GetTypeId() == CaptureEndData::TypeId() ||
                   record->GetTypeId() == DisaggregatorSettingsData::TypeId()) {
            captures.Add(*record);
            others += record->GetTypeId() == DisaggregatorSettingsData::TypeId() ? 1 : 0;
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
}

void DisaggregatorNodeInternals::Initialize(InternalPipeDock&& dock,
                                            DependencyInjector injector,
                                            std::function<void(int64_t)> memoryCallback) {
    mDock = std::move(dock);
    mInjector = std::move(injector);
    mMemoryCallback = std::move(memoryCallback);
    mNodeText = NodeIdText(mInjector);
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
    {
        const auto open = mGate.Open();
        // The dock keeps feeding the same reader whatever is connected upstream later.
        if (!mInputReader.IsValid()) {
            mInputReader = mDock.GetInputReader(kInput, 0);
        }
        for (const OutputKind kind : kOutputKinds) {
            for (size_t channel = 0; channel < kChannelCount; ++channel) {
                const bool attach = attached[static_cast<size_t>(kind)][channel];
                OutputOf(kind, channel)
                    .mStream.Open(mDock, PortName(kind),
                                  attach ? std::vector<uint64_t>{channel} : std::vector<uint64_t>{});
            }
        }
    }
    // The settings, and the stream they describe, go on across a restart: what is still queued on the input (a
    // capture a graph Stop ended, its end behind it) is the continuation of that stream, not a new one.
    if (HasHandOverDue()) {
        // A pass hands over what is due even if nothing more comes in: the engine asks ShouldProcess again.
        (void)dispatcher.DispatchAsync(std::make_unique<NodeActions::CheckIfShouldProcess>());
    }
}

void DisaggregatorNodeInternals::Execute(Dispatcher& dispatcher) {
    Delivery delivery;
    std::exception_ptr failure;
    {
        const auto pass = mGate.EnterPass();
        if (!pass.owns_lock() || !mInputReader.IsValid()) {
            return;
        }
        std::shared_ptr<const Data> record = mInputReader.TryPop();
        // The transfers of a capture that the memory floor ended go without being stored, all that are queued in
        // one pass: storing them would take the memory the floor keeps.
        while (const auto* transfer = CutOffTransfer(record)) {
            transfer->CountDropped();
            // Let go of after the gate: the last transfer of the capture writes a line as it goes.
            delivery.mDropped.push_back(std::move(record));
            record = mInputReader.TryPop();
        }
        try {
            HandOver();
            if (record != nullptr) {
                Handle(record, delivery);
            }
        } catch (...) {
            // What the record produced before it failed still went out.
            failure = std::current_exception();
        }
        if (delivery.mAdvanced) {
            // One update for every block of the record, counted from the node's own times.
            delivery.mAdvance = MakeProgressUpdate(mGeneration->load(std::memory_order_relaxed));
        }
        delivery.mMemoryChange = TakeMemoryChange();
    }
    if (delivery.mMemoryChange != 0 && mMemoryCallback) {
        mMemoryCallback(delivery.mMemoryChange);
    }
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
    // Waits for a pass that is still running; a pass that begins later does nothing.
    mGate.Shut();
}

void DisaggregatorNodeInternals::HandOver() {
    for (auto& outputs : mOutputs) {
        for (Output& output : outputs) {
            if (output.mStream.HasHandOverDue()) {
                output.mStream.HandOver();
            }
        }
    }
}

void DisaggregatorNodeInternals::Handle(const std::shared_ptr<const Data>& record, Delivery& delivery) {
    if (auto settings = RecordAs<DisaggregatorSettingsData>(record)) {
        HandleSettings(std::move(settings), delivery);
        return;
    }
    if (record->GetTypeId() == CaptureEndData::TypeId()) {
        HandleEnd(record);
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
// every store fed from here learns of the capture's end (each output's end says how far its own stream ran). The
// stream ends with it: transfers after it (from a pipe that the capture interface node lost and got back during the
// capture) have no place in it and are dropped as without settings.
void DisaggregatorNodeInternals::HandleEnd(const std::shared_ptr<const Data>& record) {
    const auto& captureEnd = static_cast<const CaptureEndData&>(*record);
    // Measured only for the stream of the capture that ends: the settings' own.
    const bool measured = mSettingsReceived && mSettings != nullptr && captureEnd.mCapture != nullptr &&
                          mSettings->mCapture.lock() == captureEnd.mCapture;
    // The end of a capture none of whose transfers reached this node (it ran while the capture interface node's "out"
    // had no pipe to here): each output the capture's own settings enable ends as a stream that went out without its
    // consumer, as long as the capture, so that the stores behind it fill the capture and name it; no stream opens.
    std::optional<UnitExtents> missed;
    if (captureEnd.mCapture != nullptr && !Met(captureEnd.mCapture)) {
        TERVAN_LOG("DisaggregatorNode" + mNodeText + " gets the end of capture " +
                   std::to_string(captureEnd.mCaptureNumber) + " (" + captureEnd.mCapture->Name() +
                   "), none of which reached it: the stores of the channels it enabled lack all of it; the capture is "
                   "not stored whole");
        captureEnd.mCapture->MarkNotWhole();
        missed = UnitExtents::OfMissedCapture(captureEnd);
    }
    for (auto& outputs : mOutputs) {
        for (Output& output : outputs) {
            auto end = std::make_shared<CaptureEndData>(captureEnd.mCaptureNumber, captureEnd.mCapture);
            end->mCaptureStart = captureEnd.mCaptureStart;
            end->mCaptureLength = captureEnd.mCaptureLength;
            if (missed) {
                const auto kind = &outputs == &mOutputs[0] ? OutputKind::Digital : OutputKind::Analog;
                end->mExtent = missed->Of(kind, static_cast<size_t>(&output - outputs.data()));
                end->mStreamMissed = end->mExtent.has_value();
            } else if (measured && output.mEnabled && output.mSampling.mSampleRate > 0.0) {
                end->mExtent = CaptureExtent{output.mSampling.mSampleRate, output.mSamplesSent};
                if (mTakenUpUnit) {
                    // A stream taken up in the middle of a unit that no whole unit followed ends where the capture's
                    // whole units do.
                    const auto& unit = (&outputs == &mOutputs[0] ? mTakenUpUnit->mDigital : mTakenUpUnit->mAnalog);
                    const auto channel = static_cast<size_t>(&output - outputs.data());
                    end->mExtent->mSamples =
                        std::min<int64_t>(end->mExtent->mSamples,
                                          static_cast<int64_t>(mBytesTaken / mUnitBytes) * unit[channel].mSamples);
                }
            }
            output.mEndedCapture = captureEnd.mCapture;
            output.mEndedNumber = captureEnd.mCaptureNumber;
            output.mStream.End(end);
        }
    }
    mSettingsReceived = false;
    mDroppingStream = false;
    mByteQueue.Clear();
    mQueuedBytes = 0;
    mLastTransfer.reset();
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
    if (!mDroppingStream && capture == transfer.Cutoff() && !mNextTransferKnown) {
        // The first transfer of a stream taken up in its middle.
        mNextTransfer = transfer.Sequence();
        mNextTransferKnown = true;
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
    const auto next = settings->mCapture.lock();
    if (mSettingsReceived && mSettings != nullptr) {
        const auto open = mSettings->mCapture.lock();
        if (open != nullptr && open == next && settings->mResumeBytes == mBytesTaken && !mDroppingStream) {
            // The rest of the capture's stream, handed on where it stands (a pipe added back upstream): it goes on.
            return;
        }
        if (open != nullptr && open != next) {
            // The stream of another capture is open: its end never came (its capture interface node went with it
            // still on its way). It ends here, so that every store behind learns where it ends before the next one
            // begins.
            TERVAN_LOG("DisaggregatorNode" + mNodeText + " ends capture " + std::to_string(open->Number()) + " (" +
                       open->Name() + "), whose end never reached it, as the next capture begins: the stores behind " +
                       "it keep what it sent of the capture, which is not stored whole");
            open->MarkNotWhole();
            auto end = std::make_shared<CaptureEndData>(open->Number(), open);
            end->mCaptureStart = mSettings->mCaptureStart;
            HandleEnd(end);
        }
    }
    // Kept even when refused below: later transfers are then refused the same way.
    Meet(next);
    mSettings = std::move(settings);
    mSettingsReceived = true;
    const StreamLayout layout = StreamLayout::FromSettings(*mSettings);

    // Bytes queued under the previous settings belong to no unit of these.
    mByteQueue = ChunkedByteQueue(static_cast<int>(layout.mUnitBytes));
    mUnitBytes = layout.mUnitBytes;
    mQueuedBytes = 0;
    mLastTransfer.reset();
    mDroppingStream = false;
    // A stream taken up in its middle begins at the next whole unit, after the units sent before.
    const uint64_t resume = mSettings->mResumeBytes;
    const uint64_t unitsBefore = (resume + mUnitBytes - 1) / mUnitBytes;
    mSkipBytes = unitsBefore * mUnitBytes - resume;
    mBytesTaken = resume;
    mNextTransfer = 0;
    mNextTransferKnown = resume == 0;
    // Only a stream taken up in its middle needs what a unit holds of each output (a record whose settings cannot
    // split a unit is refused by the transfers, as ever).
    const std::optional<UnitSamples> unit =
        unitsBefore > 0 ? std::optional<UnitSamples>(UnitSamples::Of(*mSettings)) : std::nullopt;
    mTakenUpUnit = unit;

    for (const OutputKind kind : kOutputKinds) {
        const bool digital = kind == OutputKind::Digital;
        const StreamLayout::ChannelMask enabled = digital ? layout.mDigitalChannels : layout.mAnalogChannels;
        const auto& configurations =
            digital ? mSettings->mDigitalSamplingConfigurations : mSettings->mAnalogSamplingConfigurations;
        for (size_t channel = 0; channel < kChannelCount; ++channel) {
            Output& output = OutputOf(kind, channel);
            output.mEnabled = ((enabled >> channel) & 1U) != 0;
            if (!output.mEnabled) {
                continue;
            }
            output.mSampling = configurations[channel];
            output.mSamplesSent =
                unit ? static_cast<int64_t>(unitsBefore) * (digital ? unit->mDigital : unit->mAnalog)[channel].mSamples
                     : 0;
            output.mStream.Begin(OpeningRecord(output, output.mSamplesSent));
        }
    }
    const uint64_t generation = mGeneration->fetch_add(1, std::memory_order_acq_rel) + 1;
    delivery.mReset = MakeProgressUpdate(generation);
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
    mBytesTaken += raw.mData->size();
    std::shared_ptr<const std::vector<uint8_t>> bytes = raw.mData;
    if (mSkipBytes > 0) {
        // The part of a unit begun before the stream was taken up.
        const uint64_t skipped = std::min<uint64_t>(mSkipBytes, bytes->size());
        mSkipBytes -= skipped;
        if (skipped == bytes->size()) {
            return;
        }
        bytes = std::make_shared<const std::vector<uint8_t>>(bytes->begin() + static_cast<std::ptrdiff_t>(skipped),
                                                             bytes->end());
    }
    mByteQueue.Push(bytes);
    mQueuedBytes += bytes->size();
    mLastTransfer = bytes;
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

std::shared_ptr<const Data> DisaggregatorNodeInternals::OpeningRecord(const Output& output, int64_t resume) const {
    const SamplingConfiguration from{output.mSampling.mSampleRate, output.mSampling.SampleToTime(resume)};
    auto record = std::make_shared<SamplingConfigurationData>(from, 0.0);
    record->mCapture = mSettings->mCapture;
    if (const auto capture = mSettings->mCapture.lock()) {
        record->mCaptureNumber = capture->Number();
    }
    record->mResumeSample = resume;
    record->mPreviousCapture = output.mEndedCapture;
    record->mPreviousCaptureNumber = output.mEndedNumber;
    record->mCaptureStart = mSettings->mCaptureStart;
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
            const auto count = static_cast<int64_t>(samples->size()) * 8;
            output.mSamplesSent += count;
            auto record = std::make_shared<VectorData<uint8_t>>();
            record->mData = std::move(samples);
            output.mStream.Push(std::move(record), count);
        }
        if (auto& samples = vectors.mAnalog[channel]) {
            Output& output = OutputOf(OutputKind::Analog, channel);
            const auto count = static_cast<int64_t>(samples->size());
            output.mSamplesSent += count;
            auto record = std::make_shared<VectorData<int16_t>>();
            record->mData = std::move(samples);
            output.mStream.Push(std::move(record), count);
        }
    }
    // Sent or not, the samples count as processed.
    delivery.mAdvanced = true;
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
    // What the outputs hold for pipes added back lies in the dock's pipes, which count by themselves.
    const auto held = static_cast<int64_t>(mQueuedBytes);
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
    return mInternals->HasHandOverDue() || Kernel::ShouldProcess(pipeStates);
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
