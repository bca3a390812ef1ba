#include "signal_views/DigitalTriggerNode.h"

#include "graph/records/trigger/DigitalTriggerResultData.h"
#include "graph/records/trigger/DigitalTriggerResultDataJsonConverter.h"
#include "graph/records/trigger/DigitalTriggerSettingsData.h"
#include "graph/records/trigger/DigitalTriggerSettingsDataJsonConverter.h"
#include "graph/engine/Port.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/actions/signal/UpdateGraphTime.h"
#include "sample_data/DigitalData.h"
#include "sample_data/DigitalDataCollection.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "signal_views/DigitalTriggerSetSettingsPrivate.h"
#include "signal_views/DigitalTriggerState.h"
#include "signal_views/DigitalTriggerStateJsonConverter.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace Tervan::Graph {

namespace {

using Settings = DigitalTriggerSettingsData;
using Reader = DigitalDataCollection::Reader;

// 2^64: the first sample count that no longer fits the pulse bounds.
constexpr double kSampleCountLimit = 18446744073709551616.0;

// A pulse duration bound in samples; a count beyond 64 bits saturates.
uint64_t SamplesOf(double samples) {
    if (!(samples < kSampleCountLimit)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return samples > 0.0 ? static_cast<uint64_t>(samples) : 0;
}

bool IsUsableRate(double rate) {
    return std::isfinite(rate) && rate > 0.0;
}

// The time of `sample`, counted from the start of the reader's time interval at `rate`.
GraphTime TimeOf(const Reader& reader, double rate, int64_t sample) {
    GraphTime time = reader.GetTimeInterval().mBegin;
    time.AddSamples(sample - reader.GetSampleInterval().mBegin, rate);
    return time;
}

} // namespace

namespace Detail {

// One index of "in" with the data the node keeps of it.
struct DigitalTriggerChannel {
    Port mPort;
    // The collection's configuration, as the search and the progress use it.
    SamplingConfiguration mSamplingConfiguration;
    DigitalDataCollection mCollection{DigitalDataCollection::Configuration{}};
};

// An edge or pulse found on the trigger channel, waiting for the level check on the other channels.
struct DigitalTriggerCandidate {
    // The edge, or the pulse's starting edge.
    int64_t mSampleNumber = 0;
    std::shared_ptr<const DigitalTriggerResultData> mResult;
    // 1 for an edge, the width for a pulse.
    int64_t mLengthInSamples = 1;
};

class DigitalTriggerNodeInternals {
public:
    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{
            {{"in", 16, {DigitalData::TypeId().GetName()}},
             {"settings",
              1,
              {DigitalTriggerSettingsData::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
            {{"out", 100, {DigitalTriggerResultData::TypeId().GetName()}}},
        };
        return description;
    }

    void Start(NodeKindFrame::Dispatcher& dispatcher);
    void Execute(NodeKindFrame::Dispatcher& dispatcher);

    NodeKindFrame mFrame;

private:
    enum class Verdict { Accept, Reject, Wait };
    enum class CheckOutcome { Drained, Waiting, Accepted };

    // The readers one search works with, taken on first use: no chunk arrives while it runs.
    class SearchReaders {
    public:
        explicit SearchReaders(std::map<uint64_t, DigitalTriggerChannel>& channels) : mChannels(channels) {}
        // Null when "in" has no such index.
        const Reader* Find(uint64_t index) {
            if (const auto found = mReaders.find(index); found != mReaders.end()) {
                return &found->second;
            }
            const auto channel = mChannels.find(index);
            if (channel == mChannels.end()) {
                return nullptr;
            }
            return &mReaders.emplace(index, channel->second.mCollection.GetReader()).first->second;
        }

    private:
        std::map<uint64_t, DigitalTriggerChannel>& mChannels;
        std::map<uint64_t, Reader> mReaders;
    };

    bool IsArmed() const { return mSettings != nullptr && mSettings->mEnabled && !mTriggered; }
    double RateOf(uint64_t index) const {
        const auto channel = mChannels.find(index);
        return channel == mChannels.end() ? 0.0 : channel->second.mSamplingConfiguration.mSampleRate;
    }
    DigitalTriggerChannel& ChannelOf(uint64_t index);

    // Takes every settings record waiting; the last one it took on, or null when it took none.
    std::shared_ptr<const DigitalTriggerSettingsData> ProcessSettings();
    bool IsAcceptable(const Settings& settings) const;
    void PrepareSearch();
    bool ProcessData();
    void TakeSamplingConfiguration(DigitalTriggerChannel& channel, const SamplingConfiguration& record);
    void Search(std::vector<std::shared_ptr<const Data>>& results);
    bool SearchEdge(SearchReaders& readers);
    bool SearchPulse(SearchReaders& readers);
    void Enqueue(const Reader& reader, double rate, int64_t sample, int64_t length);
    CheckOutcome CheckCandidates(SearchReaders& readers, std::vector<std::shared_ptr<const Data>>& results);
    Verdict Check(const DigitalTriggerCandidate& candidate, SearchReaders& readers) const;
    void DiscardBehindSearch();
    void DiscardOutsideWindow();
    ProgressActions::UpdateGraphTime MakeProgress() const;

    // Guards every member below. Taken by passes and by Start, after the node's dispatch lock and before the frame's
    // mutex; never held while a pass pushes results or dispatches.
    mutable std::mutex mMutex;
    // The indexes of "in" that passes read, ascending.
    std::vector<uint64_t> mInputIndexes;
    std::shared_ptr<const Settings> mSettings;
    // A copy of the current trigger's required levels; empty while not armed.
    std::optional<Settings::BitStateMap> mRequiredStates;
    std::map<uint64_t, DigitalTriggerChannel> mChannels;
    // Where the next search step on the trigger channel starts.
    int64_t mPosition = 0;
    uint64_t mMinPulseSamples = 0;
    uint64_t mMaxPulseSamples = 0;
    std::deque<DigitalTriggerCandidate> mCandidates;
    // A candidate was accepted since the last settings.
    bool mTriggered = false;
};

void DigitalTriggerNodeInternals::Start(NodeKindFrame::Dispatcher& dispatcher) {
    const auto state = NodeKindFrame::GetNodeState(dispatcher);
    std::vector<uint64_t> indexes;
    if (const auto in = state->mInputPorts.find("in"); in != state->mInputPorts.end()) {
        indexes = in->second.mAttachedIndexes;
    }
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    for (const uint64_t index : indexes) {
        mFrame.OpenInput("in", index);
    }
    mFrame.OpenInput("settings", 0);
    mFrame.OpenOutputs(*state, "out");

    std::lock_guard lock(mMutex);
    mInputIndexes = std::move(indexes);
    // New collections number the samples of every channel from 0 alike again, so nothing found in the old ones is
    // kept. Each goes on with its channel's time line: its sample 0 lies where the old one's samples ended (at its
    // sample zero when it never got one), so what was still on its way at the stop is timed as before. The store that
    // feeds the channel says its time line again ahead of what it sends after its own start.
    std::map<uint64_t, DigitalTriggerChannel> previous = std::exchange(mChannels, {});
    for (const uint64_t index : mInputIndexes) {
        auto& channel = ChannelOf(index);
        if (const auto old = previous.find(index); old != previous.end()) {
            channel.mCollection.ContinueTimeLineOf(old->second.mCollection);
            channel.mSamplingConfiguration = channel.mCollection.GetSamplingConfiguration();
        }
    }
    mPosition = 0;
    mCandidates.clear();
    PrepareSearch();
}

void DigitalTriggerNodeInternals::Execute(NodeKindFrame::Dispatcher& dispatcher) {
    std::vector<std::shared_ptr<const Data>> results;
    std::optional<ProgressActions::UpdateGraphTime> progress;
    std::shared_ptr<const Settings> taken;
    {
        std::lock_guard lock(mMutex);
        taken = ProcessSettings();
        const bool processed = ProcessData();
        Search(results);
        if (processed) {
            progress = MakeProgress();
        }
    }
    // The state shows what the node searches with from the pass that takes it on.
    if (taken) {
        DigitalTriggerActions::SetSettingsPrivate shown;
        shown.mSettings = *taken;
        dispatcher.Dispatch(shown);
    }
    for (const auto& result : results) {
        mFrame.Push(result);
    }
    if (progress) {
        dispatcher.Dispatch(*progress);
    }
}

DigitalTriggerChannel& DigitalTriggerNodeInternals::ChannelOf(uint64_t index) {
    auto [channel, inserted] = mChannels.try_emplace(index);
    if (inserted) {
        channel->second.mPort = Port{"in", static_cast<size_t>(index)};
    }
    return channel->second;
}

std::shared_ptr<const DigitalTriggerSettingsData> DigitalTriggerNodeInternals::ProcessSettings() {
    std::shared_ptr<const Settings> taken;
    while (const auto item = mFrame.Pop("settings", 0)) {
        auto settings = NodeKindFrame::RecordAs<Settings>(item);
        if (settings == nullptr || !IsAcceptable(*settings)) {
            continue;
        }
        mSettings = std::move(settings);
        taken = mSettings;
        mTriggered = false;
        // Candidates found under earlier settings do not belong to these.
        mCandidates.clear();
        PrepareSearch();
    }
    return taken;
}

bool DigitalTriggerNodeInternals::IsAcceptable(const Settings& settings) const {
    if (!settings.IsPulseTrigger()) {
        return true;
    }
    const auto& pulse = std::get<Settings::Pulse>(settings.mTrigger);
    const double begin = pulse.mDurationRange.mBegin;
    const double end = pulse.mDurationRange.mEnd;
    if (!std::isfinite(begin) || !std::isfinite(end) || begin < 0.0 || end < 0.0) {
        return false;
    }
    // Channels hold rate 0 (no configuration yet) or a usable rate.
    const double rate = RateOf(pulse.mPulseChannel);
    return rate == 0.0 || (std::floor(rate * begin) < kSampleCountLimit && std::ceil(rate * end) < kSampleCountLimit);
}

void DigitalTriggerNodeInternals::PrepareSearch() {
    if (!IsArmed()) {
        mRequiredStates.reset();
        return;
    }
    if (!mSettings->IsPulseTrigger()) {
        mRequiredStates = std::get<Settings::Edge>(mSettings->mTrigger).mBitStatesRequiredDuringEdge;
        mMinPulseSamples = 0;
        mMaxPulseSamples = 0;
        return;
    }
    const auto& pulse = std::get<Settings::Pulse>(mSettings->mTrigger);
    mRequiredStates = pulse.mBitStatesRequiredDuringPulse;
    const double rate = RateOf(pulse.mPulseChannel);
    if (rate == 0.0) {
        mMinPulseSamples = 0;
        mMaxPulseSamples = 0;
        return;
    }
    // The settings' bounds fitted the rate they arrived under; a later rate may push them past 64 bits.
    mMinPulseSamples = SamplesOf(std::floor(rate * pulse.mDurationRange.mBegin));
    mMaxPulseSamples = SamplesOf(std::ceil(rate * pulse.mDurationRange.mEnd));
}

bool DigitalTriggerNodeInternals::ProcessData() {
    bool processed = false;
    for (const uint64_t index : mInputIndexes) {
        auto& channel = ChannelOf(index);
        const auto item = mFrame.Pop("in", index);
        if (item == nullptr) {
            continue;
        }
        if (const auto chunk = NodeKindFrame::RecordAs<DigitalData>(item)) {
            if (channel.mSamplingConfiguration.mSampleRate == 0.0) {
                continue;
            }
            channel.mCollection.AddData(std::shared_ptr<const DigitalData>(chunk));
            processed = true;
        } else if (const auto configuration = NodeKindFrame::RecordAs<SamplingConfigurationData>(item)) {
            if (!IsUsableRate(configuration->mSamplingConfiguration.mSampleRate)) {
                continue;
            }
            TakeSamplingConfiguration(channel, configuration->mSamplingConfiguration);
            PrepareSearch();
            processed = true;
        }
    }
    return processed;
}

// A record on "in" is the time line of the store that feeds the channel: the store sends one ahead of what it sends
// after each start and in place of each record it takes, with sample zero at the time it gives the next sample. One
// that continues the channel's time line changes nothing (a second capture at the same rate goes on where the first
// ended, its progress included); any other one (another rate, or a channel connected to another store) re-times the
// channel from its next sample. A store refuses a record of another rate while it holds samples, which a client reads
// and clears; the trigger holds only its search window, which no client can clear, so the channel drops the samples
// it holds instead (they are not on the new time line), and with them the candidates at their sample numbers: no
// result comes from samples the node no longer holds.
void DigitalTriggerNodeInternals::TakeSamplingConfiguration(DigitalTriggerChannel& channel,
                                                            const SamplingConfiguration& record) {
    const auto end = static_cast<int64_t>(channel.mCollection.GetRunningCount());
    if (channel.mCollection.FollowStream(record)) {
        while (!mCandidates.empty() && mCandidates.front().mSampleNumber < end) {
            mCandidates.pop_front();
        }
    }
    channel.mSamplingConfiguration = channel.mCollection.GetSamplingConfiguration();
}

void DigitalTriggerNodeInternals::Search(std::vector<std::shared_ptr<const Data>>& results) {
    if (IsArmed()) {
        {
            SearchReaders readers(mChannels);
            const bool pulse = mSettings->IsPulseTrigger();
            for (;;) {
                const bool progressed = pulse ? SearchPulse(readers) : SearchEdge(readers);
                const CheckOutcome outcome = CheckCandidates(readers, results);
                if (!progressed || outcome != CheckOutcome::Drained) {
                    break;
                }
            }
        }
        DiscardBehindSearch();
    }
    if (!IsArmed()) {
        DiscardOutsideWindow();
    }
}

bool DigitalTriggerNodeInternals::SearchEdge(SearchReaders& readers) {
    const auto& edge = std::get<Settings::Edge>(mSettings->mTrigger);
    const Reader* reader = readers.Find(edge.mEdgeChannel);
    if (reader == nullptr) {
        return false;
    }
    const SampleInterval interval = reader->GetSampleInterval();
    mPosition = std::max(mPosition, interval.mBegin);
    if (mPosition >= interval.mEnd) {
        return false;
    }
    const int64_t start = mPosition;
    const auto type = edge.mEdgeType == Settings::EdgeType::Falling ? DigitalDataCollection::EdgeType::HighToLow
                                                                    : DigitalDataCollection::EdgeType::LowToHigh;
    const auto found = Reader::FindNextEdge(reader->IteratorAt(start), reader->End(), type);
    if (found.GetSampleNumber() == interval.mEnd) {
        // Nothing more in the data: wait on the last sample, which the next edge will be compared with.
        mPosition = interval.mEnd - 1;
        return mPosition > start;
    }
    Enqueue(*reader, RateOf(edge.mEdgeChannel), found.GetSampleNumber(), 1);
    mPosition = found.GetSampleNumber();
    return true;
}

bool DigitalTriggerNodeInternals::SearchPulse(SearchReaders& readers) {
    const auto& pulse = std::get<Settings::Pulse>(mSettings->mTrigger);
    const Reader* reader = readers.Find(pulse.mPulseChannel);
    if (reader == nullptr) {
        return false;
    }
    const SampleInterval interval = reader->GetSampleInterval();
    mPosition = std::max(mPosition, interval.mBegin);
    if (mPosition >= interval.mEnd) {
        return false;
    }
    const int64_t start = mPosition;
    const auto startType = pulse.mPulseType == Settings::PulseType::Positive
                               ? DigitalDataCollection::EdgeType::LowToHigh
                               : DigitalDataCollection::EdgeType::HighToLow;
    const auto end = reader->End();
    const auto rise = Reader::FindNextEdge(reader->IteratorAt(start), end, startType);
    if (rise == end) {
        mPosition = interval.mEnd - 1;
        return mPosition > start;
    }
    const auto fall = Reader::FindNextEdge(rise, end, DigitalDataCollection::EdgeType::Either);
    if (fall == end) {
        // The pulse has not ended yet: wait before its starting edge, so that the next step finds it again.
        mPosition = rise.GetSampleNumber() - 1;
        return mPosition > start;
    }
    const int64_t width = fall - rise;
    if (mMinPulseSamples <= static_cast<uint64_t>(width) && static_cast<uint64_t>(width) < mMaxPulseSamples) {
        Enqueue(*reader, RateOf(pulse.mPulseChannel), rise.GetSampleNumber(), width);
    }
    mPosition = fall.GetSampleNumber();
    return true;
}

void DigitalTriggerNodeInternals::Enqueue(const Reader& reader, double rate, int64_t sample, int64_t length) {
    auto result = std::make_shared<DigitalTriggerResultData>();
    result->mId = mSettings->mId;
    result->mTriggerTime = TimeOf(reader, rate, sample);
    mCandidates.push_back({sample, std::move(result), length});
}

DigitalTriggerNodeInternals::CheckOutcome DigitalTriggerNodeInternals::CheckCandidates(
    SearchReaders& readers, std::vector<std::shared_ptr<const Data>>& results) {
    if (!IsArmed()) {
        return CheckOutcome::Drained;
    }
    while (!mCandidates.empty()) {
        switch (Check(mCandidates.front(), readers)) {
            case Verdict::Wait:
                return CheckOutcome::Waiting;
            case Verdict::Reject:
                mCandidates.pop_front();
                break;
            case Verdict::Accept:
                mTriggered = true;
                results.push_back(mCandidates.front().mResult);
                // One result per arming: whatever was found after it is dropped.
                mCandidates.clear();
                return CheckOutcome::Accepted;
        }
    }
    return CheckOutcome::Drained;
}

DigitalTriggerNodeInternals::Verdict DigitalTriggerNodeInternals::Check(const DigitalTriggerCandidate& candidate,
                                                                        SearchReaders& readers) const {
    if (!mRequiredStates) {
        return Verdict::Accept;
    }
    const int64_t first = candidate.mSampleNumber;
    const int64_t last = first + candidate.mLengthInSamples;
    for (const auto& [index, required] : *mRequiredStates) {
        const Reader* reader = readers.Find(index);
        if (reader == nullptr) {
            continue;
        }
        const SampleInterval interval = reader->GetSampleInterval();
        if (interval.mBegin == interval.mEnd || last > interval.mEnd) {
            return Verdict::Wait;
        }
        if (first < interval.mBegin) {
            return Verdict::Reject;
        }
        const auto at = reader->IteratorAt(first);
        if (static_cast<int32_t>(*at) != static_cast<int32_t>(required)) {
            return Verdict::Reject;
        }
        if (candidate.mLengthInSamples > 1) {
            const auto limit = reader->IteratorAt(last);
            if (Reader::FindNextEdge(at, limit, DigitalDataCollection::EdgeType::Either) != limit) {
                return Verdict::Reject;
            }
        }
    }
    return Verdict::Accept;
}

void DigitalTriggerNodeInternals::DiscardBehindSearch() {
    int64_t needed = mPosition;
    for (const auto& candidate : mCandidates) {
        needed = std::min(needed, candidate.mSampleNumber);
    }
    for (auto& [index, channel] : mChannels) {
        // A channel that lags behind holds nothing that is still needed; its data is discarded only up to its end.
        const auto end = static_cast<int64_t>(channel.mCollection.GetRunningCount());
        const int64_t discardTo = std::min(needed - 1, end - 1);
        if (discardTo >= 0) {
            channel.mCollection.DiscardDataOlderThan(discardTo);
        }
    }
}

void DigitalTriggerNodeInternals::DiscardOutsideWindow() {
    for (auto& [index, channel] : mChannels) {
        const auto end = static_cast<int64_t>(channel.mCollection.GetRunningCount());
        // Only whole chunks go, and never the newest: what arrived in this pass always stays.
        const int64_t discardTo = end - DigitalTriggerNode::kUnarmedWindowSamples - 1;
        if (discardTo >= 0) {
            channel.mCollection.DiscardDataOlderThan(discardTo);
        }
    }
}

// Each configured channel's progress is the time where its received samples end: the sample count goes on across
// records (an equal record changes nothing), so a second capture reports from where the first ended, not from sample
// zero.
ProgressActions::UpdateGraphTime DigitalTriggerNodeInternals::MakeProgress() const {
    ProgressActions::UpdateGraphTime progress;
    for (const auto& [index, channel] : mChannels) {
        if (channel.mSamplingConfiguration.mSampleRate != 0.0) {
            progress.mLatestTimesProcessed[channel.mPort] = channel.mSamplingConfiguration.SampleToTime(
                static_cast<int64_t>(channel.mCollection.GetRunningCount()));
        }
    }
    return progress;
}

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(DigitalTriggerNode, "Tervan::Graph::DigitalTriggerNode")

DigitalTriggerNode::DigitalTriggerNode()
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::DigitalTriggerNodeInternals>()) {}

DigitalTriggerNode::~DigitalTriggerNode() = default;

std::shared_ptr<NodeState> DigitalTriggerNode::GetInitialState() {
    return Detail::DigitalTriggerNodeInternals::Description().MakeInitialState<DigitalTriggerState>();
}

void DigitalTriggerNode::Initialize(Redux::ReduxStore& /*store*/,
                                    InternalPipeDock&& dock,
                                    DependencyInjector injector,
                                    const Configuration& /*configuration*/) {
    mInternals->mFrame.Initialize(std::move(dock), std::move(injector));
}

bool DigitalTriggerNode::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    const auto state = NodeKindFrame::GetNodeState(dispatcher);
    return NodeKindFrame::CountAttached(state->mInputPorts, "in") >= 1 &&
           NodeKindFrame::CountAttached(state->mInputPorts, "settings") == 1 &&
           NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1;
}

void DigitalTriggerNode::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Start(dispatcher);
}

void DigitalTriggerNode::Execute(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->Execute(dispatcher);
}

void DigitalTriggerNode::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

std::vector<std::unique_ptr<Converter>> DigitalTriggerNode::GetConverters() {
    return MakeConverters<DigitalTriggerSettingsDataJsonConverter, DigitalTriggerResultDataJsonConverter,
                          DigitalTriggerStateJsonConverter>();
}

} // namespace Tervan::Graph
