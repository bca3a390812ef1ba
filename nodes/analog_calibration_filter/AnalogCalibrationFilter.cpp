#include "analog_calibration_filter/AnalogCalibrationFilter.h"

#include "analog_calibration_filter/AnalogCalibrationFilterState.h"
#include "analog_calibration_filter/AnalogCalibrationFilterStateJsonConverter.h"
#include "analog_calibration_filter/CalibrationCheck.h"
#include "analog_calibration_filter/SetCalibrationJsonConverter.h"
#include "analog_calibration_filter/SetChannelJsonConverter.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "graph/records/calibration/Calibration.h"
#include "graph/records/calibration/CalibrationSet.h"
#include "graph/records/device/CaptureEndData.h"
#include "iir_filter/Static2By3By5IirFilter_Simd.h"
#include "sample_data/CaptureStream.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "stores/SamplingConfigurationText.h"
#include "tervan_base/diagnostics/Assert.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Tervan::Graph {

namespace Detail {

class AnalogCalibrationFilterInternals {
public:
    using Dispatcher = Redux::ReduxStore::Dispatcher;
    using Samples = VectorData<int16_t>;

    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{
            {{"in", 1, {Samples::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
            {{"out", 1000, {Samples::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
        };
        return description;
    }

    void Initialize(InternalPipeDock&& dock, DependencyInjector injector) {
        mFrame.Initialize(std::move(dock), std::move(injector));
        // Samples that reach it in the middle of a stream whose configuration it never took are dropped there, with
        // one line for the capture.
        mFrame.CarryCaptures("AnalogCalibrationFilter", Samples::TypeId());
    }

    bool HasHoldsDue() const { return mFrame.HasHoldsDue(); }

    // The stream goes on across a restart: what is still queued on the input (the rest of a capture that a graph
    // Stop ended, and its end) is filtered as it would have been, with the filter's state as it was.
    void StartExecution(Dispatcher& dispatcher) { mFrame.Start(dispatcher); }

    void Execute(Dispatcher& dispatcher) {
        const auto pass = mFrame.EnterPass();
        if (!pass) {
            return;
        }
        const std::shared_ptr<const Data> record = mFrame.Pop();
        if (record == nullptr) {
            return;
        }
        std::shared_ptr<const Data> taken;
        std::shared_ptr<const Data> output;
        std::shared_ptr<const Data> last;
        if (record->GetTypeId() == Samples::TypeId()) {
            taken = TakeCalibrationGivenLate(dispatcher);
            output = FilterSamples(record);
        } else if (record->GetTypeId() == SamplingConfigurationData::TypeId()) {
            // What the filter still holds back of a stream whose capture's end never came goes with it: the store
            // behind learns where that capture ended from the next one's record, and names what it lacks.
            output = Configure(record, dispatcher);
        } else if (record->GetTypeId() == CaptureEndData::TypeId()) {
            // Behind the capture's last filtered samples, for the store.
            output = Flush();
            last = record;
        } else {
            throw std::runtime_error("Data type is unsupported by AnalogCalibrationFilter");
        }
        if (taken != nullptr) {
            mFrame.Push(taken);
        }
        if (output != nullptr) {
            mFrame.Push(output, SamplesOf(*output));
        }
        if (last != nullptr) {
            mFrame.Push(last);
        }
    }

    // Drops nothing: the records queued on the input are the rest of a stream that the next start goes on with.
    void ShutdownExecution() {
        // Waits for a pass that is still running.
        mFrame.Shutdown();
    }

private:
    NodeKindFrame mFrame;

    static constexpr size_t kBlock = 8;
    // The most samples a capture's end adds to its stream: more than any calibration's group delay.
    static constexpr uint64_t kFlushLimit = uint64_t{1} << 24;
    // Filtered samples that are dropped go through this many at a time.
    static constexpr size_t kScratchSamples = 1024;

    template <typename Record>
    static std::shared_ptr<const Record> As(const std::shared_ptr<const Data>& record) {
        auto typed = std::dynamic_pointer_cast<const Record>(record);
        if (typed == nullptr) {
            throw std::runtime_error("Data type is unsupported by AnalogCalibrationFilter");
        }
        return typed;
    }

    // The samples a record the filter sends carries; 0 for another record.
    static int64_t SamplesOf(const Data& record) {
        if (record.GetTypeId() != Samples::TypeId()) {
            return 0;
        }
        const auto& samples = static_cast<const Samples&>(record);
        return samples.mData != nullptr ? static_cast<int64_t>(samples.mData->size()) : 0;
    }

    // Every configuration starts a stream, each capture's as the first of a run: the latest calibration and channel of
    // the state, the set of the stream's rate, a filter from zero state, the transient dropped again. (A record that
    // takes the open stream up where it stands never gets here: the frame keeps the stream going.) A record of a
    // capture this filter refused, at the same rate, stays refused.
    //
    // A configuration that finds no usable set is refused with one line that names the capture, which is then not
    // stored whole; its stream's samples are dropped until the next configuration: none of them goes on under the
    // previous stream's configuration.
    std::shared_ptr<const Data> Configure(const std::shared_ptr<const Data>& record, Dispatcher& dispatcher) {
        const auto received = As<SamplingConfigurationData>(record);
        const double rate = received->mSamplingConfiguration.mSampleRate;
        if (mRefusedStream && SameCapture(mStreamCapture, received->mCapture) && rate == mStreamRate) {
            return nullptr;
        }
        mSamplingConfiguration.reset();
        mRefusedStream = true;
        mFilter.reset();
        mSamplesDropped = 0;
        mCarriedCount = 0;
        mReceivedCount = 0;
        mPassedCount = 0;
        mFlushed = false;
        mStreamRecord = received;
        mStreamCapture = received->mCapture;
        mStreamRate = rate;
        // A refused calibration is not kept.
        mCalibration.reset();
        try {
            return Take(*received, record, dispatcher);
        } catch (const std::exception& refusal) {
            Refuse(*received, refusal.what());
            return nullptr;
        }
    }

    // Takes the stream of `received`: with a calibration, the set of its rate and channel; throws what refuses it.
    std::shared_ptr<const Data> Take(const SamplingConfigurationData& received,
                                     const std::shared_ptr<const Data>& record,
                                     Dispatcher& dispatcher) {
        const double rate = received.mSamplingConfiguration.mSampleRate;
        const auto state = std::dynamic_pointer_cast<const AnalogCalibrationFilterState>(dispatcher.GetState());
        if (state == nullptr) {
            throw std::runtime_error("AnalogCalibrationFilter state is not an AnalogCalibrationFilterState");
        }
        // A capture's stream is filtered with what held when the capture started, however late it reaches the node.
        auto [held, heldChannel] = std::pair(state->mCalibration, state->mChannel);
        if (const auto capture = received.mCapture.lock()) {
            std::tie(held, heldChannel) = state->SettingAt(capture->StartedAt());
        }
        if (!held) {
            mSamplingConfiguration = received.mSamplingConfiguration;
            mRefusedStream = false;
            return record;
        }

        const Calibration& calibration = *held;
        CheckCalibration(calibration);
        const auto sets = calibration.mCalibrationSets.find(rate);
        if (sets == calibration.mCalibrationSets.end()) {
            throw std::runtime_error(
                "The provided sample rate does not match the sample rates in our calibration data");
        }
        const int64_t channel = heldChannel.value_or(0);
        if (channel < 0 || static_cast<uint64_t>(channel) >= sets->second.size()) {
            throw std::runtime_error("The channel is not among the calibration sets of the provided sample rate");
        }
        const CalibrationSet& set = sets->second[static_cast<size_t>(channel)];

        double rows[5][5];
        for (size_t section = 0; section < set.mDf1SosCoefficients.size(); ++section) {
            const SecondOrderSection& coefficients = set.mDf1SosCoefficients[section];
            rows[section][0] = coefficients.mB0;
            rows[section][1] = coefficients.mB1;
            rows[section][2] = coefficients.mB2;
            rows[section][3] = coefficients.mA1;
            rows[section][4] = coefficients.mA2;
        }
        auto filter = std::make_unique<Static2By3By5IirFilter_Simd>(rows);

        // CheckCalibration has made sure the difference fits. The stream's sample zero moves by it, and the record
        // says so: the capture the stream belongs to keeps its own sample zero, which the stores place.
        const int64_t shift = set.mImpulseLength - set.mGroupDelay;
        int64_t delay = 0;
        if (__builtin_add_overflow(received.mDelaySamples, shift, &delay)) {
            throw std::runtime_error("The calibration moves the stream's sample zero too far");
        }
        SamplingConfiguration shifted = received.mSamplingConfiguration;
        shifted.mSampleZeroTime.AddSamples(shift, rate);
        // Everything the record says of the capture goes on as it came; only the stream's sample zero moved.
        auto sent = std::make_shared<SamplingConfigurationData>(received);
        sent->mSamplingConfiguration = shifted;
        sent->mDelaySamples = delay;
        sent->mSampleNumber = 0;

        mCalibration = calibration;
        mChannel = channel;
        mCalibrationSet = set;
        mFilter = std::move(filter);
        mSamplingConfiguration = shifted;
        mRefusedStream = false;
        return sent;
    }

    // A stream taken up with no calibration (by a filter put in during its capture) once the filter is given one: the
    // rest is filtered from here, under a record that takes the stream up here, moved by the set's delay, as a filter
    // put in place there would take it up (its start-up samples lacking in the stores behind). A calibration that has
    // no set for the stream refuses the rest. Null while the stream goes on as it is.
    std::shared_ptr<const Data> TakeCalibrationGivenLate(Dispatcher& dispatcher) {
        if (mCalibration || !mSamplingConfiguration || mStreamRecord == nullptr) {
            return nullptr;
        }
        const auto capture = mStreamRecord->mCapture.lock();
        const auto state = std::dynamic_pointer_cast<const AnalogCalibrationFilterState>(dispatcher.GetState());
        if (capture == nullptr || state == nullptr || !state->SettingAt(capture->StartedAt()).first) {
            return nullptr;
        }
        std::shared_ptr<const SamplingConfigurationData> here =
            mStreamRecord->TakingUp(static_cast<int64_t>(mPassedCount));
        mPassedCount = 0;
        mStreamRecord = here;
        try {
            return Take(*here, here, dispatcher);
        } catch (const std::exception& refusal) {
            mSamplingConfiguration.reset();
            mRefusedStream = true;
            Refuse(*here, refusal.what(), true);
            return nullptr;
        }
    }

    // One line for the stream refused (with `rest`, from the middle of it on), naming its capture, which is marked as
    // not stored whole.
    void Refuse(const SamplingConfigurationData& received, const std::string& why, bool rest = false) {
        const auto capture = received.mCapture.lock();
        const std::string which = capture != nullptr
                                      ? "capture " + std::to_string(capture->Number()) + " (" + capture->Name() + ")"
                                  : received.mCaptureNumber != 0 ? "capture " + std::to_string(received.mCaptureNumber)
                                                                 : std::string("a stream");
        TERVAN_LOG("AnalogCalibrationFilter" + mFrame.NodeIdText() + " refuses " + (rest ? "the rest of " : "") +
                   which + " at " + ShortestNumberText(received.mSamplingConfiguration.mSampleRate) +
                   " samples/s: " + why + ". None of its samples on this channel pass" + (rest ? " from here" : "") +
                   (capture != nullptr ? ": it is not stored whole" : ""));
        if (capture != nullptr) {
            capture->MarkNotWhole();
        }
    }

    std::shared_ptr<const Data> FilterSamples(const std::shared_ptr<const Data>& record) {
        const auto received = As<Samples>(record);
        if (!mSamplingConfiguration) {
            // A refused stream's, which its line named; the frame drops those of a stream never opened.
            return nullptr;
        }
        if (!mCalibration) {
            mPassedCount += received->mData != nullptr ? received->mData->size() : 0;
            return record;
        }

        const std::vector<int16_t>& input = *received->mData;
        if (!input.empty()) {
            mReceivedCount += input.size();
            mLastSample = input.back();
        }
        const size_t carried = mCarriedCount;
        const size_t total = carried + input.size();
        const size_t filtered = total / kBlock * kBlock;

        // The stream to filter is the carried samples followed by the received ones, up to `filtered`; when samples
        // were carried, its first block is put together here, and the rest is read from the record in place.
        std::array<int16_t, kBlock> head{};
        const int16_t* body = input.data();
        size_t bodyCount = filtered;
        if (filtered > 0 && carried > 0) {
            std::copy_n(mCarriedSamples.begin(), carried, head.begin());
            std::copy_n(input.begin(), kBlock - carried, head.begin() + static_cast<ptrdiff_t>(carried));
            body = input.data() + (kBlock - carried);
            bodyCount = filtered - kBlock;
        }
        if (filtered > 0) {
            const size_t remaining = total - filtered;
            std::copy_n(input.end() - static_cast<ptrdiff_t>(remaining), remaining, mCarriedSamples.begin());
            mCarriedCount = remaining;
        } else {
            std::copy(input.begin(), input.end(), mCarriedSamples.begin() + static_cast<ptrdiff_t>(carried));
            mCarriedCount = total;
        }
        if (mFilter->getKind() == SimdFilterKind::None) {
            throw FilterFailed(filtered);
        }

        // mSamplesDropped never passes impulseLength, which CheckCalibration has made sure is not negative.
        const uint64_t leading = static_cast<uint64_t>(mCalibrationSet.mImpulseLength) - mSamplesDropped;
        const size_t dropped = static_cast<size_t>(std::min<uint64_t>(leading, filtered));
        if (leading > 0 && dropped == filtered) {
            // Everything filtered belongs to the transient: the filter still has to see it.
            FilterInto(head.data(), filtered - bodyCount, body, bodyCount, dropped, nullptr, filtered);
            mSamplesDropped += dropped;
            return nullptr;
        }
        std::vector<int16_t> output(filtered - dropped);
        FilterInto(head.data(), filtered - bodyCount, body, bodyCount, dropped, output.data(), filtered);
        mSamplesDropped += dropped;
        return std::make_shared<const Samples>(std::move(output));
    }

    // At the end of a capture, the rest of its stream: the filtered samples for its input up to the last sample
    // received, which the filter gives groupDelay samples later, so that the stream ends where its capture does.
    // The carried samples are filtered, followed by the last sample received, held for as long as the filter still
    // needs input; the filtered samples past that point are not sent. Once per stream; none for a stream that received
    // no sample, or before the set's transient has passed.
    std::shared_ptr<const Data> Flush() {
        if (!mCalibration || !mFilter || mFlushed || mReceivedCount == 0) {
            return nullptr;
        }
        mFlushed = true;
        const uint64_t filtered = mReceivedCount - mCarriedCount;
        // The filtered samples that belong to the capture end at the input's end moved by the group delay (never
        // negative: the calibration check refuses such a set).
        const uint64_t end = mReceivedCount + static_cast<uint64_t>(mCalibrationSet.mGroupDelay);
        const size_t carried = mCarriedCount;
        mCarriedCount = 0;
        if (end <= filtered) {
            return nullptr;
        }
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(end - filtered, kFlushLimit));
        std::vector<int16_t> block((wanted + kBlock - 1) / kBlock * kBlock, mLastSample);
        std::copy_n(mCarriedSamples.begin(), std::min(carried, block.size()), block.begin());
        if (mFilter->getKind() == SimdFilterKind::None) {
            throw FilterFailed(block.size());
        }
        Run(block.data(), block.data(), block.size(), block.size());
        const uint64_t leading = static_cast<uint64_t>(mCalibrationSet.mImpulseLength) - mSamplesDropped;
        const size_t dropped = static_cast<size_t>(std::min<uint64_t>(leading, wanted));
        mSamplesDropped += dropped;
        if (dropped == wanted) {
            return nullptr;
        }
        return std::make_shared<const Samples>(std::vector<int16_t>(block.begin() + static_cast<ptrdiff_t>(dropped),
                                                                    block.begin() + static_cast<ptrdiff_t>(wanted)));
    }

    // Filters the head block (0 or 8 samples) and then the body, writing every output after the first `drop` of
    // them to `output`.
    void FilterInto(const int16_t* head,
                    size_t headCount,
                    const int16_t* body,
                    size_t bodyCount,
                    size_t drop,
                    int16_t* output,
                    size_t filtered) {
        size_t toDrop = drop;
        FilterPiece(head, headCount, toDrop, output, filtered);
        FilterPiece(body, bodyCount, toDrop, output, filtered);
    }

    // Filters `count` samples (a multiple of 8); the first `toDrop` outputs go to a scratch buffer, the rest to
    // `output`, which advances past them.
    void FilterPiece(const int16_t* input, size_t count, size_t& toDrop, int16_t*& output, size_t filtered) {
        const size_t skip = std::min(toDrop, count);
        const size_t wholeBlocks = skip / kBlock * kBlock;
        std::array<int16_t, kScratchSamples> scratch;
        size_t position = 0;
        while (position < wholeBlocks) {
            const size_t length = std::min(wholeBlocks - position, kScratchSamples);
            Run(input + position, scratch.data(), length, filtered);
            position += length;
        }
        if (skip > position) {
            // The block in which the transient ends: only its later outputs are kept.
            Run(input + position, scratch.data(), kBlock, filtered);
            const size_t kept = kBlock - (skip - position);
            std::copy_n(scratch.data() + (skip - position), kept, output);
            output += kept;
            position += kBlock;
        }
        if (position < count) {
            Run(input + position, output, count - position, filtered);
            output += count - position;
        }
        toDrop -= skip;
    }

    void Run(const int16_t* input, int16_t* output, size_t count, size_t filtered) {
        if (!mFilter->runFilter(input, output, count)) {
            throw FilterFailed(filtered);
        }
    }

    static std::runtime_error FilterFailed(size_t count) {
        return std::runtime_error("runFilter failed. the sample data size was " + std::to_string(count));
    }

    // The stream below is used by passes only, under the frame's pass lock (they read the state, which never waits).
    // The configuration of the stream, in the form sent on; none before the first and after a refused one.
    std::optional<SamplingConfiguration> mSamplingConfiguration;
    // The last configuration was refused: the samples that follow are dropped without a line each.
    bool mRefusedStream = false;
    // The record that took the stream up, the samples it passed on unfiltered since (a stream taken with no
    // calibration), and the capture and rate of the stream.
    std::shared_ptr<const SamplingConfigurationData> mStreamRecord;
    uint64_t mPassedCount = 0;
    std::weak_ptr<CaptureCutoff> mStreamCapture;
    double mStreamRate = 0.0;
    // The calibration, channel and set of this stream, taken from the state with its configuration.
    std::optional<Calibration> mCalibration;
    int64_t mChannel = 0;
    CalibrationSet mCalibrationSet;
    // Leading filtered samples dropped so far in this stream; never more than the set's impulseLength.
    uint64_t mSamplesDropped = 0;
    std::unique_ptr<Static2By3By5IirFilter_Simd> mFilter;
    // Received samples held over to the next block: fewer than 8 after every record.
    std::array<int16_t, kBlock> mCarriedSamples{};
    size_t mCarriedCount = 0;
    // Samples received in this stream, and the last of them.
    uint64_t mReceivedCount = 0;
    int16_t mLastSample = 0;
    // The capture's end has flushed this stream.
    bool mFlushed = false;
};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(AnalogCalibrationFilter, "Tervan::Graph::AnalogCalibrationFilter")

AnalogCalibrationFilter::AnalogCalibrationFilter()
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::AnalogCalibrationFilterInternals>()) {}

AnalogCalibrationFilter::~AnalogCalibrationFilter() = default;

std::shared_ptr<NodeState> AnalogCalibrationFilter::GetInitialState() {
    return Detail::AnalogCalibrationFilterInternals::Description().MakeInitialState<AnalogCalibrationFilterState>();
}

void AnalogCalibrationFilter::Initialize(Redux::ReduxStore& /*store*/,
                                         InternalPipeDock&& dock,
                                         DependencyInjector injector,
                                         const Configuration& /*configuration*/) {
    // The node's two actions apply themselves to its state: no thunks, no reducers.
    mInternals->Initialize(std::move(dock), std::move(injector));
}

bool AnalogCalibrationFilter::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    const auto state = NodeKindFrame::GetNodeState(dispatcher);
    return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 &&
           NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1;
}

bool AnalogCalibrationFilter::ShouldProcess(const std::map<Port, PipeState>& pipeStates) {
    return mInternals->HasHoldsDue() || Kernel::ShouldProcess(pipeStates);
}

void AnalogCalibrationFilter::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->StartExecution(dispatcher);
}

void AnalogCalibrationFilter::Execute(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Execute(dispatcher);
}

void AnalogCalibrationFilter::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->ShutdownExecution();
}

std::vector<std::unique_ptr<Converter>> AnalogCalibrationFilter::GetConverters() {
    return MakeConverters<AnalogCalibrationFilterActions::SetCalibrationJsonConverter,
                          AnalogCalibrationFilterActions::SetChannelJsonConverter,
                          AnalogCalibrationFilterStateJsonConverter>();
}

} // namespace Tervan::Graph
