#include "signal_views/AnalogRenderer.h"

#include "graph/records/render/AnalogRenderData.h"
#include "graph/records/render/AnalogRenderDataJsonConverter.h"
#include "graph/records/render/RenderRequestData.h"
#include "graph/records/render/RenderRequestDataJsonConverter.h"
#include "sample_data/AnalogDataCollectionReader.h"
#include "signal_views/RenderWidthLimit.h"
#include "stores/AnalogStoreApi.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"
#include "stores/NodeKindInterface.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/TimeRange.h"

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

// Ten sample periods of context on each side of the plot, so that strips run on past its edges.
constexpr double kPaddingSamples = 10.0;
// Below this remainder the data's first sample counts as lying on a pixel boundary.
constexpr double kPixelBoundaryTolerance = 2.220446049250313e-16;
// Above this many samples per pixel each column is drawn as a min/max line.
constexpr double kMinMaxSamplesPerPixel = 10.0;
// At this many samples per pixel or fewer (5 pixels per sample) the spline result carries the samples.
constexpr double kValueSetSamplesPerPixel = 0.2;
constexpr double kOneThird = 0.3333333333333333;
constexpr double kTwoThirds = 0.6666666666666666;

enum class AnalogRenderMode { SplineStrip = 0, SampleStrip = 1, MinMaxLines = 2 };

// The plan of one request.
struct AnalogRenderWindow {
    GraphTime requestBegin;
    GraphTime requestEnd;
    // The plot clipped to the stored data.
    GraphTime visibleBegin;
    GraphTime visibleEnd;
    // The plot widened by ten sample periods each side, clipped to the stored data; zero where unused.
    GraphTime paddedBegin;
    GraphTime paddedEnd;
    uint64_t pixelCount = 0;
    uint64_t firstPixel = 0;
};

// A request whose numbers cannot be drawn from; answered with its id only.
class RefusedRequest : public std::runtime_error {
public:
    RefusedRequest() : std::runtime_error("render request refused") {}
};

// A pixel count or index from a quotient of times: truncated toward zero, so (-1, 0] gives 0. Anything outside the
// plot's reach (or not a number) is refused before it becomes an integer.
uint64_t PixelsFromQuotient(double quotient, uint64_t widthPx) {
    if (!(quotient > -1.0 && quotient < static_cast<double>(widthPx) + 2.0)) {
        throw RefusedRequest();
    }
    return quotient > 0.0 ? static_cast<uint64_t>(quotient) : 0;
}

AnalogRenderWindow ComputeRenderWindow(const GraphTime& leftEdgeTime,
                                       const TimeRange& dataInterval,
                                       uint64_t widthPx,
                                       double sampleRate,
                                       AnalogRenderMode mode,
                                       double secondsPerPx) {
    AnalogRenderWindow window;
    window.requestBegin = leftEdgeTime;
    window.requestEnd = leftEdgeTime + static_cast<double>(widthPx) * secondsPerPx;
    window.visibleBegin = window.requestBegin < dataInterval.mBegin ? dataInterval.mBegin : window.requestBegin;
    const bool plotEndsInData = !(dataInterval.mEnd < window.requestEnd);
    window.visibleEnd = plotEndsInData ? window.requestEnd : dataInterval.mEnd;
    if (window.visibleBegin >= window.visibleEnd) {
        window.firstPixel = widthPx;
        return window;
    }

    const double padding = kPaddingSamples / sampleRate;
    GraphTime paddedBegin = window.requestBegin;
    paddedBegin -= padding;
    const GraphTime paddedEnd = window.requestEnd + padding;
    window.paddedBegin = paddedBegin < dataInterval.mBegin ? dataInterval.mBegin : paddedBegin;
    window.paddedEnd = dataInterval.mEnd < paddedEnd ? dataInterval.mEnd : paddedEnd;

    switch (mode) {
        case AnalogRenderMode::SampleStrip:
            break;
        case AnalogRenderMode::MinMaxLines:
            // Columns start on whole pixels: a partly covered first pixel is skipped.
            if (window.visibleBegin != window.requestBegin) {
                const double remainder = std::fmod(window.visibleBegin - window.requestBegin, secondsPerPx);
                if (remainder >= kPixelBoundaryTolerance) {
                    window.visibleBegin += secondsPerPx - remainder;
                }
            }
            window.pixelCount = PixelsFromQuotient((window.visibleEnd - window.visibleBegin) / secondsPerPx, widthPx);
            window.firstPixel = PixelsFromQuotient((window.visibleBegin - window.requestBegin) / secondsPerPx, widthPx);
            window.paddedBegin = GraphTime();
            window.paddedEnd = GraphTime();
            break;
        case AnalogRenderMode::SplineStrip: {
            // From the pixel that holds the data's start to the one that holds its end, wherever in their pixels the
            // two lie. A plot that ends inside the data ends at its own last pixel, whatever the time arithmetic gives.
            window.firstPixel = PixelsFromQuotient((window.visibleBegin - window.requestBegin) / secondsPerPx, widthPx);
            const double end = plotEndsInData ? static_cast<double>(widthPx)
                                              : (window.visibleEnd - window.requestBegin) / secondsPerPx;
            const uint64_t lastPixel = std::max(PixelsFromQuotient(std::ceil(end) - 1.0, widthPx), window.firstPixel);
            window.pixelCount = lastPixel - window.firstPixel + 1;
            break;
        }
    }
    return window;
}

void RenderMinMaxLines(const AnalogRenderWindow& window,
                       const AnalogDataCollection::Reader& reader,
                       double secondsPerPx,
                       AnalogRenderData& result) {
    // No column to draw (the first whole pixel lies past the data): nothing to ask the reader for.
    if (window.pixelCount == 0) {
        return;
    }
    const std::vector<MinMax> columns = reader.GetMinMaxColumns(window.visibleBegin, window.pixelCount, secondsPerPx);
    result.mLines.reserve(columns.size());
    for (uint64_t k = 0; k < columns.size(); ++k) {
        // Each line stands at the left edge of its pixel.
        const auto x = static_cast<float>(window.firstPixel + k);
        result.mLines.push_back(
            Line{Point{x, static_cast<float>(columns[k].mMin)}, Point{x, static_cast<float>(columns[k].mMax)}});
    }
}

ValueSet PaddedValueSet(const AnalogRenderWindow& window, const AnalogDataCollection::Reader& reader) {
    return reader.GetValueSet(TimeRange{window.paddedBegin, window.paddedEnd}, 0);
}

void RenderSampleStrip(const RenderRequestData& request,
                       const AnalogRenderWindow& window,
                       const AnalogDataCollection::Reader& reader,
                       AnalogRenderData& result) {
    const ValueSet valueSet = PaddedValueSet(window, reader);
    if (valueSet.mValues.size() <= 2) {
        return;
    }
    const double secondsPerPx = request.mSecondsPerPx;
    const double x0 = (valueSet.mFirstSampleTime - request.mLeftEdgeTime) / secondsPerPx;
    const double dx = (1.0 / valueSet.mSampleRate) / secondsPerPx;
    result.mLineStrip.resize(valueSet.mValues.size());
    for (size_t i = 0; i < valueSet.mValues.size(); ++i) {
        result.mLineStrip[i] =
            Point{static_cast<float>(x0 + static_cast<double>(i) * dx), static_cast<float>(valueSet.mValues[i])};
    }
}

// A natural cubic spline through knots (t_j, y_j) with increasing t: f(t) = ((a_i d + b_i) d + c_i) d + y_i with
// d = t - t_i on [t_i, t_i+1], continued outside the knots as the straight line of its end slope.
class NaturalCubicSpline {
public:
    NaturalCubicSpline(std::vector<double> t, std::vector<double> y) : mT(std::move(t)), mY(std::move(y)) {
        const size_t n = mT.size();
        mA.assign(n, 0.0);
        mB.assign(n, 0.0);
        mC.assign(n, 0.0);
        SolveSecondOrderTerms();
        for (size_t i = 0; i + 1 < n; ++i) {
            const double h = mT[i + 1] - mT[i];
            mA[i] = (mB[i + 1] - mB[i]) * kOneThird / h;
            mC[i] = (mY[i + 1] - mY[i]) / h - (2.0 * mB[i] + mB[i + 1]) * kOneThird * h;
        }
        // The slope at the last knot.
        const double g = mT[n - 1] - mT[n - 2];
        mA[n - 1] = 0.0;
        mC[n - 1] = 3.0 * mA[n - 2] * g * g + 2.0 * mB[n - 2] * g + mC[n - 2];
    }

    // Evaluates at increasing t only: the interval found last is where the next search starts.
    double operator()(double t) {
        const size_t n = mT.size();
        // The first knot not less than t; the interval is the one before it.
        while (mNext < n && mT[mNext] < t) {
            ++mNext;
        }
        const size_t i = mNext > 0 ? mNext - 1 : 0;
        const double d = t - mT[i];
        if (t < mT[0]) {
            return (mB[0] * d + mC[0]) * d + mY[0];
        }
        if (t > mT[n - 1]) {
            return (mB[n - 1] * d + mC[n - 1]) * d + mY[n - 1];
        }
        return ((mA[i] * d + mB[i]) * d + mC[i]) * d + mY[i];
    }

private:
    // The b_i from the tridiagonal system of the natural end conditions (b_0 = b_n-1 = 0), by LU decomposition
    // without pivoting after scaling each row by the reciprocal of its diagonal.
    void SolveSecondOrderTerms() {
        const size_t n = mT.size();
        std::vector<double> lower(n, 0.0);
        std::vector<double> diagonal(n, 0.0);
        std::vector<double> upper(n, 0.0);
        std::vector<double> right(n, 0.0);
        diagonal[0] = 2.0;
        diagonal[n - 1] = 2.0;
        for (size_t i = 1; i + 1 < n; ++i) {
            lower[i] = (mT[i] - mT[i - 1]) * kOneThird;
            diagonal[i] = (mT[i + 1] - mT[i - 1]) * kTwoThirds;
            upper[i] = (mT[i + 1] - mT[i]) * kOneThird;
            right[i] = (mY[i + 1] - mY[i]) / (mT[i + 1] - mT[i]) - (mY[i] - mY[i - 1]) / (mT[i] - mT[i - 1]);
        }
        for (size_t i = 0; i < n; ++i) {
            const double reciprocal = 1.0 / diagonal[i];
            lower[i] *= reciprocal;
            upper[i] *= reciprocal;
            right[i] *= reciprocal;
            diagonal[i] = 1.0;
        }
        // Forward elimination, the multipliers kept in `lower`.
        for (size_t i = 1; i < n; ++i) {
            lower[i] /= diagonal[i - 1];
            diagonal[i] -= lower[i] * upper[i - 1];
        }
        for (size_t i = 1; i < n; ++i) {
            right[i] -= lower[i] * right[i - 1];
        }
        // Back substitution.
        mB[n - 1] = right[n - 1] / diagonal[n - 1];
        for (size_t i = n - 1; i-- > 0;) {
            mB[i] = (right[i] - upper[i] * mB[i + 1]) / diagonal[i];
        }
    }

    std::vector<double> mT;
    std::vector<double> mY;
    std::vector<double> mA;
    std::vector<double> mB;
    std::vector<double> mC;
    size_t mNext = 0;
};

void RenderSplineStrip(const RenderRequestData& request,
                       const AnalogRenderWindow& window,
                       const AnalogDataCollection::Reader& reader,
                       double samplesPerPx,
                       AnalogRenderData& result) {
    ValueSet valueSet = PaddedValueSet(window, reader);
    const size_t n = valueSet.mValues.size();
    if (n <= 2) {
        return;
    }
    const double firstKnot = valueSet.mFirstSampleTime - request.mLeftEdgeTime;
    const double period = 1.0 / valueSet.mSampleRate;
    std::vector<double> t(n);
    std::vector<double> y(n);
    for (size_t j = 0; j < n; ++j) {
        t[j] = firstKnot + static_cast<double>(j) * period;
        y[j] = valueSet.mValues[j];
    }
    NaturalCubicSpline spline(std::move(t), std::move(y));

    // From the centre of the pixel before the first visible one to the centre of the pixel after the last.
    const uint64_t points = window.pixelCount + 2;
    result.mLineStrip.resize(points);
    for (uint64_t i = 0; i < points; ++i) {
        const double u = ((static_cast<double>(i) - 1.0) + 0.5) + static_cast<double>(window.firstPixel);
        result.mLineStrip[i] = Point{static_cast<float>(u), static_cast<float>(spline(request.mSecondsPerPx * u))};
    }
    if (samplesPerPx <= kValueSetSamplesPerPixel) {
        result.mValueSet = std::move(valueSet);
    }
}

std::shared_ptr<AnalogRenderData> IdOnlyResult(uint64_t id) {
    auto result = std::make_shared<AnalogRenderData>();
    result->mId = id;
    return result;
}

// Whether the request's own numbers can be drawn from at all; the store's numbers are checked while rendering.
bool IsDrawable(const RenderRequestData& request) {
    return request.mWidthPx > 0 && request.mWidthPx <= kMaxRenderWidthPx && request.mSecondsPerPx > 0.0 &&
           std::isfinite(request.mSecondsPerPx) && std::isfinite(request.mLeftEdgeTime.ToParts().second);
}

// The answer to a drawable request. Throws what the reader throws, and RefusedRequest for numbers out of reach.
std::shared_ptr<AnalogRenderData> Render(const RenderRequestData& request, const AnalogStoreApi& api) {
    auto result = IdOnlyResult(request.mId);
    if (!api.HasSamplingConfiguration()) {
        return result;
    }
    // Released when the request is answered, whichever way.
    const AnalogDataCollection::Reader reader = api.GetReader();
    const TimeRange dataInterval = reader.GetTimeInterval();
    const double sampleRate = api.GetSamplingConfiguration().mSampleRate;
    if (!(sampleRate > 0.0 && std::isfinite(sampleRate))) {
        throw RefusedRequest();
    }

    const double samplesPerPx = sampleRate * request.mSecondsPerPx;
    AnalogRenderMode mode = AnalogRenderMode::SplineStrip;
    if (samplesPerPx > kMinMaxSamplesPerPixel) {
        mode = AnalogRenderMode::MinMaxLines;
    } else if (samplesPerPx >= 1.0) {
        mode = AnalogRenderMode::SampleStrip;
    }

    const AnalogRenderWindow window = ComputeRenderWindow(request.mLeftEdgeTime, dataInterval, request.mWidthPx,
                                                          sampleRate, mode, request.mSecondsPerPx);
    if (window.visibleBegin >= window.visibleEnd) {
        return result;
    }
    switch (mode) {
        case AnalogRenderMode::MinMaxLines:
            RenderMinMaxLines(window, reader, request.mSecondsPerPx, *result);
            break;
        case AnalogRenderMode::SampleStrip:
            RenderSampleStrip(request, window, reader, *result);
            break;
        case AnalogRenderMode::SplineStrip:
            RenderSplineStrip(request, window, reader, samplesPerPx, *result);
            break;
    }
    return result;
}

} // namespace

class AnalogRendererInternals {
public:
    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{
            {{"in", 1, {RenderRequestData::TypeId().GetName()}}},
            {{"out", 1000, {AnalogRenderData::TypeId().GetName()}}},
            std::nullopt,
            AnalogStoreApi::GetTypeName(),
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
            throw std::runtime_error("AnalogRenderer requires data of type Tervan::Graph::RenderRequest");
        }
        // A copy: SetApi and ClearApi may replace the held interface while this request is answered.
        const std::shared_ptr<AnalogStoreApi> api = mInterface.Get();
        mFrame.Push(RenderAnalog(*request, api.get()));
    }

    // The whole answer to one request: exactly one result, whatever the request, the interface or the reader do.
    static std::shared_ptr<const AnalogRenderData> RenderAnalog(const RenderRequestData& request,
                                                                const AnalogStoreApi* api) {
        if (api == nullptr || !IsDrawable(request)) {
            return IdOnlyResult(request.mId);
        }
        try {
            return Render(request, *api);
        } catch (const std::exception&) {
            return IdOnlyResult(request.mId);
        }
    }

    NodeKindFrame mFrame;
    NodeKindInterface<AnalogStoreApi> mInterface;
};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(AnalogRenderer, "Tervan::Graph::AnalogRenderer")

AnalogRenderer::AnalogRenderer() : Kernel(TypeId()), mInternals(std::make_shared<Detail::AnalogRendererInternals>()) {}

AnalogRenderer::~AnalogRenderer() = default;

std::shared_ptr<NodeState> AnalogRenderer::GetInitialState() {
    return Detail::AnalogRendererInternals::Description().MakeInitialState();
}

void AnalogRenderer::Initialize(Redux::ReduxStore& /*store*/,
                                InternalPipeDock&& dock,
                                DependencyInjector injector,
                                const Configuration& /*configuration*/) {
    mInternals->mFrame.Initialize(std::move(dock), std::move(injector));
}

bool AnalogRenderer::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    const auto state = NodeKindFrame::GetNodeState(dispatcher);
    return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 &&
           NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1 && mInternals->mInterface.Get() != nullptr;
}

void AnalogRenderer::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->mFrame.Start(dispatcher);
}

void AnalogRenderer::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->Execute();
}

void AnalogRenderer::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {}

void AnalogRenderer::SetApi(std::unique_ptr<Api> api, size_t /*index*/) {
    mInternals->mInterface.Set(std::move(api));
}

void AnalogRenderer::ClearApi(size_t /*index*/) {
    mInternals->mInterface.Clear();
}

std::vector<std::unique_ptr<Converter>> AnalogRenderer::GetConverters() {
    return MakeConverters<RenderRequestDataJsonConverter, AnalogRenderDataJsonConverter>();
}

} // namespace Tervan::Graph
