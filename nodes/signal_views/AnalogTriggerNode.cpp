#include "signal_views/AnalogTriggerNode.h"

#include "graph/records/trigger/AnalogTriggerResultData.h"
#include "graph/records/trigger/AnalogTriggerResultDataJsonConverter.h"
#include "graph/records/trigger/AnalogTriggerSettingsData.h"
#include "graph/records/trigger/AnalogTriggerSettingsDataJsonConverter.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/actions/signal/SetSamplingConfigurationPrivate.h"
#include "graph/actions/signal/UpdateGraphTime.h"
#include "sample_data/AnalogData.h"
#include "sample_data/AnalogDataCollection.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "signal_views/AnalogTriggerState.h"
#include "signal_views/AnalogTriggerStateJsonConverter.h"
#include "signal_views/SetSettingsPrivate.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph {

namespace Detail {

enum class AnalogTriggerSearchState { Searching = 0, Holdoff = 1 };

class AnalogTriggerNodeInternals {
public:
    using Dispatcher = Redux::ReduxStore::Dispatcher;
    using TriggerType = AnalogTriggerSettingsData::TriggerType;

    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{
            {
                {"settings-in", 1, {AnalogTriggerSettingsData::TypeId().GetName()}},
                {"data-in", 1, {AnalogData::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}},
            },
            {{"results-out", 1000, {AnalogTriggerResultData::TypeId().GetName()}}},
        };
        return description;
    }

    void Start(Dispatcher& dispatcher) {
        mFrame.OpenInput("data-in");
        mFrame.OpenInput("settings-in");
        mFrame.OpenOutputs(*NodeKindFrame::GetNodeState(dispatcher), "results-out");
    }

    void Execute(Dispatcher& dispatcher) {
        const bool dataArrived = mFrame.HasData("data-in");
        while (const auto item = mFrame.Pop("data-in")) {
            ProcessDataItem(item, dispatcher);
        }
        while (const auto item = mFrame.Pop("settings-in")) {
            ApplySettings(item, dispatcher);
        }
        if (mHasSamplingConfiguration && mHasSettings && mHasStartPosition) {
            RunSearch();
        } else {
            BoundUnarmedData();
        }
        if (dataArrived && mSampleRate > 0.0) {
            auto progress = std::make_unique<ProgressActions::UpdateGraphTime>();
            progress->mLatestTimesProcessed.emplace(Port{"data-in", 0}, TimeOf(mSamplesSinceConfiguration));
            // Queued, so the pass never waits for the store; nobody waits for it.
            static_cast<void>(dispatcher.DispatchAsync(std::move(progress)));
        }
    }

    NodeKindFrame mFrame;

private:
    // What a search in Searching has seen of the threshold since it started: nothing yet (the sample at its position
    // decides), or the near side, so that it now waits for a sample strictly above or strictly below.
    enum class Approach { Fresh, WantAbove, WantBelow };

    // The applied settings and the search position, as a pass works on them.
    struct Snapshot {
        uint64_t mId = 0;
        bool mEnabled = false;
        int64_t mPosition = 0;
        AnalogTriggerSearchState mState = AnalogTriggerSearchState::Searching;
        Approach mApproach = Approach::Fresh;
        int64_t mSearchOrigin = 0;
        int64_t mTimeoutSamples = 0;
        int64_t mHoldoffSamples = 0;
        int16_t mThreshold = 0;
        TriggerType mTriggerType = TriggerType::BelowToAbove;
        bool mAutoMode = false;
    };

    // One search from a position up to a bound: where it found a crossing, and what it has seen.
    struct SearchStep {
        std::optional<int64_t> mFound;
        Approach mApproach = Approach::Fresh;
    };

    // trunc(seconds * rate) as a sample count; nullopt when it is not a finite number below 2^63.
    static std::optional<int64_t> SecondsToSamples(double seconds, double rate) {
        const double samples = std::trunc(seconds * rate);
        if (!std::isfinite(samples) || samples >= 0x1p63 || samples < -0x1p63) {
            return std::nullopt;
        }
        return static_cast<int64_t>(samples);
    }

    static bool IsDuration(double seconds) { return std::isfinite(seconds) && seconds >= 0.0; }

    GraphTime TimeOf(int64_t sample) const {
        return SamplingConfiguration::SampleToTime(sample, mSampleZeroTime, mSampleRate);
    }

    // The time of a sample of the collection on the time line of the stream that holds it.
    GraphTime ResultTimeOf(int64_t sample) const {
        auto line = mLines.begin();
        while (std::next(line) != mLines.end() && std::next(line)->mFirstSample <= sample) {
            ++line;
        }
        return line == mLines.end() ? TimeOf(sample) : line->mLine.SampleToTime(sample);
    }

    void ProcessDataItem(const std::shared_ptr<const Data>& item, Dispatcher& dispatcher) {
        if (item->GetTypeId() == AnalogData::TypeId()) {
            if (!mHasSamplingConfiguration) {
                throw std::runtime_error("AnalogData reqires preceeding SamplingConfigurationData");
            }
            auto chunk = std::dynamic_pointer_cast<const AnalogData>(item);
            if (chunk == nullptr) {
                throw std::runtime_error("Failed to dynamic_pointer_cast AnalogData");
            }
            mSamplesSinceConfiguration += static_cast<int64_t>(chunk->GetSampleCount());
            mCollection.AddData(std::move(chunk));
            if (!mHasStartPosition) {
                const int64_t first = mCollection.GetReader().GetSampleInterval().mBegin;
                {
                    std::lock_guard lock(mMutex);
                    mPosition = first;
                    mSearchOrigin = first;
                    mApproach = Approach::Fresh;
                }
                mHasStartPosition = true;
            }
        } else if (const auto record = NodeKindFrame::RecordAs<SamplingConfigurationData>(item)) {
            TakeSamplingConfiguration(*record, dispatcher);
        } else {
            throw std::runtime_error("Data type is unsupported by AnalogTriggerNode");
        }
    }

    // A record says where the samples after it lie: the analog store that feeds the node sends one ahead of what it
    // sends after each start and in place of each record it takes, with sample zero at the time it gives its next
    // sample. One that continues the stream (the same rate, sample zero at the time of the next sample) changes
    // nothing, so that a crossing may span it; any other one starts a new stream, whose samples are timed on its own
    // time line. The state shows the sender's own configuration: the record's sample zero moved back by the number the
    // sender gives that sample (a store's sample count), so that it shows the store's sample zero however late the
    // trigger began to read it.
    void TakeSamplingConfiguration(const SamplingConfigurationData& record, Dispatcher& dispatcher) {
        const SamplingConfiguration& configuration = record.mSamplingConfiguration;
        const double rate = configuration.mSampleRate;
        if (!std::isfinite(rate) || rate <= 0.0) {
            throw std::runtime_error("SamplingConfigurationData sampleRate must be a finite positive number");
        }
        if (mHasSamplingConfiguration && rate == mSampleRate &&
            std::fabs(configuration.mSampleZeroTime - TimeOf(mSamplesSinceConfiguration)) * rate < 0.5) {
            return;
        }
        // The counts of the settings in the state, at the new rate; both are checked before anything changes.
        const auto state = std::dynamic_pointer_cast<const AnalogTriggerState>(dispatcher.GetState());
        if (state == nullptr) {
            throw std::runtime_error("AnalogTriggerNode state is not an AnalogTriggerState");
        }
        const auto holdoff = SecondsToSamples(state->mAnalogTriggerSettings.mHoldoffSeconds, rate);
        const auto timeout = SecondsToSamples(rate, state->mAnalogTriggerSettings.mTimeoutSeconds);
        if (!holdoff || !timeout) {
            throw std::runtime_error(
                "SamplingConfigurationData sampleRate makes the trigger's holdoff or timeout too many samples");
        }

        mSampleRate = rate;
        mSampleZeroTime = configuration.mSampleZeroTime;
        SynchronousActions::SetSamplingConfigurationPrivate action;
        action.mSamplingConfiguration = configuration;
        action.mSamplingConfiguration.mSampleZeroTime.AddSamples(-record.mSampleNumber, rate);
        dispatcher.Dispatch(action);
        mCollection.SetSamplingConfiguration(configuration);
        {
            std::lock_guard lock(mMutex);
            mHoldoffSamples = *holdoff;
            mTimeoutSamples = *timeout;
        }
        const auto start = static_cast<int64_t>(mCollection.GetRunningCount());
        SamplingConfiguration line = configuration;
        line.mSampleZeroTime.AddSamples(-start, rate);
        if (mHasStartPosition) {
            // The samples from here on belong to a new stream, which no crossing may reach back from.
            if (mStreamStarts.empty() || mStreamStarts.back() != start) {
                mStreamStarts.push_back(start);
            }
        }
        if (!mLines.empty() && mLines.back().mFirstSample == start) {
            mLines.back().mLine = line;
        } else {
            mLines.push_back({start, line});
        }
        mHasSamplingConfiguration = true;
        mSamplesSinceConfiguration = 0;
    }

    void ApplySettings(const std::shared_ptr<const Data>& item, Dispatcher& dispatcher) {
        const auto settings = NodeKindFrame::RecordAs<AnalogTriggerSettingsData>(item);
        if (settings == nullptr) {
            throw std::runtime_error("Only AnalogTriggerSettingsData are allowed on data-in");
        }
        if (!IsDuration(settings->mHoldoffSeconds)) {
            throw std::runtime_error("AnalogTriggerSettingsData holdoffSeconds must be a finite number, not negative");
        }
        if (!IsDuration(settings->mTimeoutSeconds)) {
            throw std::runtime_error("AnalogTriggerSettingsData timeoutSeconds must be a finite number, not negative");
        }
        const auto holdoff = SecondsToSamples(settings->mHoldoffSeconds, mSampleRate);
        const auto timeout = SecondsToSamples(mSampleRate, settings->mTimeoutSeconds);
        if (!holdoff || !timeout) {
            throw std::runtime_error(
                "AnalogTriggerSettingsData holdoffSeconds or timeoutSeconds are too many samples at the sample rate");
        }

        AnalogTriggerActions::SetSettingsPrivate action;
        action.mSettings = *settings;
        dispatcher.Dispatch(action);
        {
            std::lock_guard lock(mMutex);
            mState = AnalogTriggerSearchState::Searching;
            mSettingsChanged = true;
            mId = settings->mId;
            mHoldoffSamples = *holdoff;
            mTimeoutSamples = *timeout;
            mThreshold = settings->mThreshold;
            mAutoMode = settings->mAutoMode;
            mTriggerType = settings->mTriggerType;
            mEnabled = settings->mEnabled;
            // The new search starts at the current position, not at the start of the data.
            mApproach = Approach::Fresh;
            mSearchOrigin = mPosition;
        }
        mHasSettings = true;
    }

    Snapshot TakeSnapshot() {
        std::lock_guard lock(mMutex);
        mSettingsChanged = false;
        return {
            .mId = mId,
            .mEnabled = mEnabled,
            .mPosition = mPosition,
            .mState = mState,
            .mApproach = mApproach,
            .mSearchOrigin = mSearchOrigin,
            .mTimeoutSamples = mTimeoutSamples,
            .mHoldoffSamples = mHoldoffSamples,
            .mThreshold = mThreshold,
            .mTriggerType = mTriggerType,
            .mAutoMode = mAutoMode,
        };
    }

    // Keeps where a pass ended; its search state only while no newer settings restarted the search.
    void StorePosition(int64_t position, AnalogTriggerSearchState state, Approach approach, int64_t origin) {
        std::lock_guard lock(mMutex);
        mPosition = position;
        if (mSettingsChanged) {
            mApproach = Approach::Fresh;
            mSearchOrigin = position;
            return;
        }
        mState = state;
        mApproach = approach;
        mSearchOrigin = origin;
    }

    // Forgets the stream starts that a search starting afresh at `position` has passed.
    void DropStreamStartsUpTo(int64_t position) {
        while (!mStreamStarts.empty() && mStreamStarts.front() <= position) {
            mStreamStarts.pop_front();
        }
        while (mLines.size() > 1 && mLines[1].mFirstSample <= position) {
            mLines.pop_front();
        }
    }

    void SendResult(uint64_t id, int64_t sample, bool timedOut) {
        auto result = std::make_shared<AnalogTriggerResultData>();
        result->mId = id;
        result->mTriggerTime = ResultTimeOf(sample);
        result->mTimedOut = timedOut;
        mFrame.Push(result);
    }

    // Looks for the first crossing after `position` and before `bound`. A fresh search first takes its direction from
    // the sample at `position` and, for one direction, waits there for a sample on the near side.
    static SearchStep Search(const AnalogDataCollection::Reader& reader,
                             int64_t position,
                             Approach approach,
                             int16_t threshold,
                             TriggerType type,
                             int64_t bound) {
        auto it = reader.IteratorAt(position);
        if (approach == Approach::Fresh) {
            const int16_t value = *it;
            if (type == TriggerType::BelowToAbove) {
                if (value >= threshold) {
                    it = it.FindNextBelow(threshold);
                    if (it.GetSampleNumber() >= bound) {
                        return {std::nullopt, Approach::Fresh};
                    }
                }
                approach = Approach::WantAbove;
            } else if (type == TriggerType::AboveToBelow) {
                if (value <= threshold) {
                    it = it.FindNextAbove(threshold);
                    if (it.GetSampleNumber() >= bound) {
                        return {std::nullopt, Approach::Fresh};
                    }
                }
                approach = Approach::WantBelow;
            } else {
                approach = value > threshold ? Approach::WantBelow : Approach::WantAbove;
            }
        }
        it = approach == Approach::WantAbove ? it.FindNextAbove(threshold) : it.FindNextBelow(threshold);
        if (it.GetSampleNumber() >= bound) {
            return {std::nullopt, approach};
        }
        return {it.GetSampleNumber(), approach};
    }

    void RunSearch() {
        const auto reader = mCollection.GetReader();
        const auto [first, end] = reader.GetSampleInterval();
        const Snapshot snapshot = TakeSnapshot();
        if (first == end) {
            return;
        }
        if (!snapshot.mEnabled) {
            mCollection.DiscardDataOlderThan(end - 1);
            StorePosition(end, snapshot.mState, Approach::Fresh, end);
            DropStreamStartsUpTo(end);
            return;
        }

        int64_t position = snapshot.mPosition;
        AnalogTriggerSearchState state = snapshot.mState;
        Approach approach = snapshot.mApproach;
        int64_t origin = snapshot.mSearchOrigin;
        const int64_t timeout = snapshot.mAutoMode ? snapshot.mTimeoutSamples : 0;
        while (true) {
            if (state == AnalogTriggerSearchState::Holdoff) {
                int64_t resume = 0;
                if (__builtin_add_overflow(position, snapshot.mHoldoffSamples, &resume) || resume >= end) {
                    // The hold-off reaches past the data; the next pass resumes it.
                    mCollection.DiscardDataOlderThan(position - 1);
                    StorePosition(position, AnalogTriggerSearchState::Holdoff, Approach::Fresh, position);
                    return;
                }
                position = resume;
                state = AnalogTriggerSearchState::Searching;
                approach = Approach::Fresh;
                origin = position;
                DropStreamStartsUpTo(position);
                continue;
            }
            if (position >= end) {
                // Re-enabled after a disabled pass took all data: wait for more.
                StorePosition(position, state, approach, origin);
                return;
            }

            // The timeout's last sample; a bound beyond the 64-bit range is none. A timeout that a new sample rate
            // shortened behind the position is due at the position.
            std::optional<int64_t> limit;
            if (int64_t last = 0; timeout > 0 && !__builtin_add_overflow(origin, timeout, &last)) {
                limit = std::max(last, position);
            }
            const int64_t streamEnd = mStreamStarts.empty() ? end : std::min(end, mStreamStarts.front());
            const SearchStep step =
                Search(reader, position, approach, snapshot.mThreshold, snapshot.mTriggerType, streamEnd);
            approach = step.mApproach;
            if (step.mFound && (!limit || *step.mFound <= *limit)) {
                SendResult(snapshot.mId, *step.mFound, false);
                position = *step.mFound;
                state = AnalogTriggerSearchState::Holdoff;
                continue;
            }
            if (limit && *limit < streamEnd) {
                SendResult(snapshot.mId, *limit, true);
                position = *limit;
                approach = Approach::Fresh;
                origin = position;
                DropStreamStartsUpTo(position);
                continue;
            }
            if (streamEnd < end) {
                // The stream ended without a crossing; the next one is searched afresh, its timeout running on.
                position = streamEnd;
                approach = Approach::Fresh;
                DropStreamStartsUpTo(position);
                continue;
            }
            // No crossing up to the end of the data: the last sample starts the next pass, which carries on with what
            // this one has seen.
            mCollection.DiscardDataOlderThan(end - 2);
            StorePosition(end - 1, AnalogTriggerSearchState::Searching, approach, origin);
            return;
        }
    }

    // Without settings nothing is searched yet: keep only a window of the most recent data, and start the search at
    // its oldest sample.
    void BoundUnarmedData() {
        if (!mHasStartPosition) {
            return;
        }
        const auto [first, end] = mCollection.GetReader().GetSampleInterval();
        if (end - first <= AnalogTriggerNode::kUnarmedWindowSamples) {
            return;
        }
        mCollection.DiscardDataOlderThan(end - AnalogTriggerNode::kUnarmedWindowSamples - 1);
        const int64_t kept = mCollection.GetReader().GetSampleInterval().mBegin;
        {
            std::lock_guard lock(mMutex);
            if (mPosition < kept) {
                mPosition = kept;
                mApproach = Approach::Fresh;
                mSearchOrigin = kept;
            }
        }
        DropStreamStartsUpTo(kept);
    }

    // The stream's sampling configuration, zero until the first SamplingConfigurationData.
    double mSampleRate = 0.0;
    GraphTime mSampleZeroTime;
    bool mHasSamplingConfiguration = false;
    bool mHasSettings = false;
    bool mHasStartPosition = false;
    AnalogDataCollection mCollection{AnalogDataCollection::Configuration{}};
    // Samples received since the last sampling configuration.
    int64_t mSamplesSinceConfiguration = 0;
    // First sample numbers of the streams after the first one that the search has not reached yet, oldest first.
    std::deque<int64_t> mStreamStarts;
    // A stream's time line: the sample number of the collection it starts at, and the configuration that times the
    // collection's sample numbers from there on.
    struct StreamLine {
        int64_t mFirstSample = 0;
        SamplingConfiguration mLine;
    };
    // The time lines of the stream the search is in and of those after it, oldest first.
    std::deque<StreamLine> mLines;

    // Guards the applied settings, mSettingsChanged and the search position (mPosition, mState, mApproach,
    // mSearchOrigin). A leaf lock: never held while the collection is called, an action dispatched or a result sent.
    std::mutex mMutex;
    uint64_t mId = 0;
    int64_t mTimeoutSamples = 0;
    int64_t mHoldoffSamples = 0;
    int16_t mThreshold = 0;
    TriggerType mTriggerType = TriggerType::BelowToAbove;
    bool mAutoMode = false;
    bool mEnabled = true;
    bool mSettingsChanged = false;
    int64_t mPosition = 0;
    AnalogTriggerSearchState mState = AnalogTriggerSearchState::Searching;
    Approach mApproach = Approach::Fresh;
    // Where the current search started: its timeout counts from here.
    int64_t mSearchOrigin = 0;
};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(AnalogTriggerNode, "Tervan::Graph::AnalogTriggerNode")

AnalogTriggerNode::AnalogTriggerNode()
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::AnalogTriggerNodeInternals>()) {}

AnalogTriggerNode::~AnalogTriggerNode() = default;

std::shared_ptr<NodeState> AnalogTriggerNode::GetInitialState() {
    return Detail::AnalogTriggerNodeInternals::Description().MakeInitialState<AnalogTriggerState>();
}

void AnalogTriggerNode::Initialize(Redux::ReduxStore& /*store*/,
                                   InternalPipeDock&& dock,
                                   DependencyInjector injector,
                                   const Configuration& /*configuration*/) {
    mInternals->mFrame.Initialize(std::move(dock), std::move(injector));
}

bool AnalogTriggerNode::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    const auto state = NodeKindFrame::GetNodeState(dispatcher);
    return NodeKindFrame::CountAttached(state->mInputPorts, "settings-in") == 1 &&
           NodeKindFrame::CountAttached(state->mInputPorts, "data-in") == 1 &&
           NodeKindFrame::CountAttached(state->mOutputPorts, "results-out") >= 1;
}

void AnalogTriggerNode::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Start(dispatcher);
}

void AnalogTriggerNode::Execute(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Execute(dispatcher);
}

void AnalogTriggerNode::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

std::vector<std::unique_ptr<Converter>> AnalogTriggerNode::GetConverters() {
    return MakeConverters<AnalogTriggerSettingsDataJsonConverter, AnalogTriggerResultDataJsonConverter,
                          AnalogTriggerStateJsonConverter>();
}

} // namespace Tervan::Graph
