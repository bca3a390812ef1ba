#include "signal_views/DigitalRenderer.h"

#include "graph/records/BitState.h"
#include "graph/records/render/DigitalPrimitive.h"
#include "graph/records/render/DigitalPrimitiveType.h"
#include "graph/records/render/DigitalRenderData.h"
#include "graph/records/render/DigitalRenderDataJsonConverter.h"
#include "graph/records/render/RenderRequestData.h"
#include "graph/records/render/RenderRequestDataJsonConverter.h"
#include "sample_data/DigitalDataCollectionReader.h"
#include "signal_views/RenderWidthLimit.h"
#include "stores/DigitalStoreApi.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "stores/NodeKindInterface.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/SamplingConfiguration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Tervan::Graph {

namespace Detail {

namespace {

using Reader = DigitalDataCollection::Reader;

// Room reserved up front, so that usual plot widths need no reallocation.
constexpr size_t kPrimitiveReserve = 8096;
constexpr size_t kRebuiltPrimitiveReserve = 4094;
// Added to a time difference before it is scaled, so that a time on a sample's start lands in that sample.
constexpr double kSampleStartTolerance = 1e-15;
// Pixel edges further than this many samples from sample zero are out of reach: no stored sample lies there, and
// the arithmetic on sample numbers stays far from the 64-bit limits.
constexpr double kSampleNumberBound = 4611686018427387904.0; // 2^62

// What a run of samples holds.
enum class Classification { AllLow = 0, AllHigh = 1, Transitions = 2, NoSamples = 3 };

// Samples {first, end} of one pixel, end exclusive; never empty.
struct PixelRange {
    int64_t first = 0;
    int64_t end = 0;
};

// A request whose numbers cannot be drawn from; answered with its id only.
class RefusedRequest : public std::runtime_error {
public:
    RefusedRequest() : std::runtime_error("render request refused") {}
};

// The sample current at time t: the last one starting at or before it.
int64_t SampleAt(const GraphTime& time, const SamplingConfiguration& configuration) {
    const double sample =
        std::floor(((time - configuration.mSampleZeroTime) + kSampleStartTolerance) * configuration.mSampleRate);
    if (!(sample >= -kSampleNumberBound && sample <= kSampleNumberBound)) {
        throw RefusedRequest();
    }
    return static_cast<int64_t>(sample);
}

// From the sample current at the pixel's left edge to the one current at its right edge, exclusive; the sample at the
// left edge alone when the pixel is narrower than a sample.
PixelRange RangeBetween(int64_t left, int64_t right) {
    return right > left ? PixelRange{left, right} : PixelRange{left, left + 1};
}

// Pixel start times are accumulated pixel after pixel, each right edge being the next pixel's left edge.
std::vector<PixelRange> GetPixelSampleRanges(const GraphTime& leftEdgeTime,
                                             uint32_t pixelCount,
                                             const SamplingConfiguration& configuration,
                                             double secondsPerPx) {
    std::vector<PixelRange> ranges;
    ranges.reserve(std::max<size_t>(pixelCount, kPrimitiveReserve));
    GraphTime time = leftEdgeTime;
    int64_t left = SampleAt(time, configuration);
    for (uint32_t pixel = 0; pixel < pixelCount; ++pixel) {
        time += secondsPerPx;
        const int64_t right = SampleAt(time, configuration);
        ranges.push_back(RangeBetween(left, right));
        left = right;
    }
    return ranges;
}

Classification LevelClassification(Digital::BitState level) {
    return level == Digital::BitState_impl::High ? Classification::AllHigh : Classification::AllLow;
}

// The samples from `from` up to, not including, `to`.
Classification ClassifyRange(const Reader::Iterator& from, const Reader::Iterator& to) {
    if (from == to) {
        return Classification::NoSamples;
    }
    if (Reader::FindNextEdge(from, to, DigitalDataCollection::EdgeType::Either) == to) {
        return LevelClassification(*from);
    }
    return Classification::Transitions;
}

// Classifies pixel after pixel, each search for the next transition bounded by the plot's last drawn sample and
// remembered across pixels: a pixel that starts before the transition found last needs no search. Costs one search
// per pixel that starts at or after that transition, and each search stops at the first transition or at the bound,
// so a long constant stretch is crossed once.
class PixelClassifier {
public:
    // `limit`: the end of the last pixel that will be classified.
    PixelClassifier(const Reader& reader, int64_t limit) : mReader(reader), mLimit(reader.IteratorAt(limit)) {}

    // The samples [start, end), with start < end <= the limit.
    Classification Classify(int64_t start, int64_t end) {
        if (!(mSearched && mStart <= start && start < mNextTransition.GetSampleNumber())) {
            // A pixel that starts on the transition found last starts where that search stopped.
            Reader::Iterator from = mSearched && start == mNextTransition.GetSampleNumber() ? std::move(mNextTransition)
                                                                                            : mReader.IteratorAt(start);
            mLevel = *from;
            mStart = start;
            mNextTransition = Reader::FindNextEdge(std::move(from), mLimit, DigitalDataCollection::EdgeType::Either);
            mSearched = true;
        }
        // No transition lies in (mStart, mNextTransition), so none in (start, mNextTransition) either.
        return mNextTransition.GetSampleNumber() < end ? Classification::Transitions : LevelClassification(mLevel);
    }

private:
    const Reader& mReader;
    const Reader::Iterator mLimit;
    bool mSearched = false;
    // The sample the last search started from, its level, and the first transition after it (or the limit).
    int64_t mStart = 0;
    Digital::BitState mLevel = Digital::BitState_impl::Low;
    Reader::Iterator mNextTransition;
};

DigitalPrimitiveType PrimitiveType(Classification classification) {
    switch (classification) {
        case Classification::AllLow:
            return DigitalPrimitiveType::AlwaysLow;
        case Classification::AllHigh:
            return DigitalPrimitiveType::AlwaysHigh;
        default:
            return DigitalPrimitiveType::OneOrMoreTransitions;
    }
}

bool IsConstant(DigitalPrimitiveType type) {
    return type == DigitalPrimitiveType::AlwaysLow || type == DigitalPrimitiveType::AlwaysHigh;
}

// The pixel left of the plot: its level when it holds stored data of one level, Undefined without stored data.
DigitalPrimitiveType ClassifyPixelBeforePlot(const Reader& reader,
                                             const GraphTime& leftEdgeTime,
                                             const SamplingConfiguration& configuration,
                                             double secondsPerPx,
                                             const SampleInterval& stored) {
    GraphTime start = leftEdgeTime;
    start -= secondsPerPx;
    const PixelRange range =
        RangeBetween(SampleAt(start, configuration), SampleAt(start + secondsPerPx, configuration));
    const int64_t first = std::max(range.first, stored.mBegin);
    const int64_t end = std::min(range.end, stored.mEnd);
    if (first >= end) {
        return DigitalPrimitiveType::Undefined;
    }
    return PrimitiveType(ClassifyRange(reader.IteratorAt(first), reader.IteratorAt(end)));
}

void Append(std::vector<DigitalPrimitive>& primitives, DigitalPrimitiveType type, uint32_t widthPx) {
    primitives.push_back(DigitalPrimitive{type, widthPx});
}

// A level change between two pixels becomes a one-pixel transition at the start of the later run; then neighbours of
// one type are merged.
std::vector<DigitalPrimitive> MarkLevelChanges(const std::vector<DigitalPrimitive>& primitives,
                                               DigitalPrimitiveType pixelBeforePlot) {
    std::vector<DigitalPrimitive> marked;
    marked.reserve(std::max(kRebuiltPrimitiveReserve, primitives.size() * 2));
    const auto appendChanged = [&marked](const DigitalPrimitive& primitive) {
        Append(marked, DigitalPrimitiveType::OneOrMoreTransitions, 1);
        if (primitive.mWidthPx > 1) {
            Append(marked, primitive.mType, primitive.mWidthPx - 1);
        }
    };
    const DigitalPrimitive& first = primitives.front();
    if (IsConstant(pixelBeforePlot) && IsConstant(first.mType) && pixelBeforePlot != first.mType) {
        appendChanged(first);
    } else {
        marked.push_back(first);
    }
    for (size_t i = 1; i < primitives.size(); ++i) {
        if (IsConstant(primitives[i - 1].mType) && IsConstant(primitives[i].mType)) {
            appendChanged(primitives[i]);
        } else {
            marked.push_back(primitives[i]);
        }
    }

    size_t merged = 0;
    for (size_t i = 1; i < marked.size(); ++i) {
        if (marked[i].mType == marked[merged].mType) {
            marked[merged].mWidthPx += marked[i].mWidthPx;
        } else {
            marked[++merged] = marked[i];
        }
    }
    marked.resize(merged + 1);
    return marked;
}

std::shared_ptr<DigitalRenderData> NewResult(uint64_t id) {
    auto result = std::make_shared<DigitalRenderData>();
    result->mDigitalPrimitives.reserve(kPrimitiveReserve);
    result->mId = id;
    return result;
}

// The answer to a request with a store interface. Throws what the reader throws, and RefusedRequest for numbers out
// of reach.
std::shared_ptr<DigitalRenderData> Render(const RenderRequestData& request, const DigitalStoreApi& api) {
    auto result = NewResult(request.mId);
    if (!api.HasSamplingConfiguration()) {
        return result;
    }
    // Released when the request is answered, whichever way.
    const Reader reader = api.GetReader();
    const SamplingConfiguration configuration = api.GetSamplingConfiguration();
    const GraphTime& leftEdgeTime = request.mLeftEdgeTime;
    const double secondsPerPx = request.mSecondsPerPx;

    const std::vector<PixelRange> ranges =
        GetPixelSampleRanges(leftEdgeTime, static_cast<uint32_t>(request.mWidthPx), configuration, secondsPerPx);
    const SampleInterval stored = reader.GetSampleInterval();
    const DigitalPrimitiveType pixelBeforePlot =
        ClassifyPixelBeforePlot(reader, leftEdgeTime, configuration, secondsPerPx, stored);

    // Pixels ending at or before the first stored sample are counted, not drawn; the first pixel reaching past the
    // last stored sample ends the picture.
    size_t drawnEnd = 0;
    int64_t limit = stored.mBegin;
    for (; drawnEnd < ranges.size() && ranges[drawnEnd].end <= stored.mEnd; ++drawnEnd) {
        limit = std::max(limit, ranges[drawnEnd].end);
    }

    std::optional<PixelClassifier> classifier;
    auto& primitives = result->mDigitalPrimitives;
    for (size_t pixel = 0; pixel < drawnEnd; ++pixel) {
        const PixelRange& range = ranges[pixel];
        if (range.end <= stored.mBegin) {
            ++result->mStartingPx;
            continue;
        }
        if (!classifier) {
            classifier.emplace(reader, limit);
        }
        const DigitalPrimitiveType type =
            PrimitiveType(classifier->Classify(std::max(range.first, stored.mBegin), range.end));
        if (primitives.empty() || primitives.back().mType != type) {
            Append(primitives, type, 1);
        } else {
            ++primitives.back().mWidthPx;
        }
    }
    if (!primitives.empty()) {
        primitives = MarkLevelChanges(primitives, pixelBeforePlot);
    }
    return result;
}

} // namespace

class DigitalRendererInternals {
public:
    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{
            {{"in", 1, {RenderRequestData::TypeId().GetName()}}},
            {{"out", 1000, {DigitalRenderData::TypeId().GetName()}}},
            std::nullopt,
            DigitalStoreApi::GetTypeName(),
        };
        return description;
    }

    void Execute() {
        const auto item = mFrame.Pop();
        if (item == nullptr) {
            return;
        }
        const auto request = NodeKindFrame::RecordAs<RenderRequestData>(item);
        if (request == nullptr) {
            throw std::runtime_error("DigitalRenderer requires data of type Tervan::Graph::RenderRequest");
        }
        // A copy: SetApi and ClearApi may replace the held interface while this request is answered.
        const std::shared_ptr<DigitalStoreApi> api = mInterface.Get();
        mFrame.Push(RenderDigital(*request, api.get()));
    }

    // The whole answer to one request: exactly one result, whatever the request, the interface or the reader do.
    static std::shared_ptr<const DigitalRenderData> RenderDigital(const RenderRequestData& request,
                                                                  const DigitalStoreApi* api) {
        if (api == nullptr || request.mWidthPx > kMaxRenderWidthPx || !std::isfinite(request.mSecondsPerPx)) {
            return NewResult(request.mId);
        }
        try {
            return Render(request, *api);
        } catch (const std::exception&) {
            return NewResult(request.mId);
        }
    }

    NodeKindFrame mFrame;
    NodeKindInterface<DigitalStoreApi> mInterface;
};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(DigitalRenderer, "Tervan::Graph::DigitalRenderer")

DigitalRenderer::DigitalRenderer()
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::DigitalRendererInternals>()) {}

DigitalRenderer::~DigitalRenderer() = default;

std::shared_ptr<NodeState> DigitalRenderer::GetInitialState() {
    return Detail::DigitalRendererInternals::Description().MakeInitialState();
}

void DigitalRenderer::Initialize(Redux::ReduxStore& /*store*/,
                                 InternalPipeDock&& dock,
                                 DependencyInjector injector,
                                 const Configuration& /*configuration*/) {
    mInternals->mFrame.Initialize(std::move(dock), std::move(injector));
}

bool DigitalRenderer::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    const auto state = NodeKindFrame::GetNodeState(dispatcher);
    return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 &&
           NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1 && mInternals->mInterface.Get() != nullptr;
}

void DigitalRenderer::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->mFrame.Start(dispatcher);
}

void DigitalRenderer::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->Execute();
}

void DigitalRenderer::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

void DigitalRenderer::SetApi(std::unique_ptr<Api> api, size_t /*index*/) {
    mInternals->mInterface.Set(std::move(api));
}

void DigitalRenderer::ClearApi(size_t /*index*/) {
    mInternals->mInterface.Clear();
}

std::vector<std::unique_ptr<Converter>> DigitalRenderer::GetConverters() {
    return MakeConverters<RenderRequestDataJsonConverter, DigitalRenderDataJsonConverter>();
}

} // namespace Tervan::Graph
