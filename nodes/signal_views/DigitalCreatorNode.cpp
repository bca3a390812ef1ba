/*
 * Turns packed digital bytes into DigitalData chunks that carry their sample rate as an exact
 * fraction. Each pass takes at most one record from the frame: a sampling configuration updates
 * the stored fraction and is forwarded, a byte vector is encoded with that fraction, and a capture
 * end is forwarded as it is. A configuration therefore has to come before the vectors it
 * describes. The kernel methods are thin wrappers; the frame and the current rate live in the
 * internals object.
 */
#include "signal_views/DigitalCreatorNode.h"

#include "graph/records/device/CaptureEndData.h"
#include "graph/records/SamplingConfigurationData.h"
#include "graph/records/VectorData.h"
#include "sample_data/DigitalData.h"
#include "stores/NodeKindDescription.h"
#include "stores/NodeKindFrame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace Tervan::Graph {

namespace {

// The largest power of two a signed 64-bit denominator holds.
constexpr int kMaxDenominatorExponent = 62;

// The rate as the exact fraction numerator / denominator in lowest terms, the denominator a positive power of two.
std::pair<int64_t, int64_t> SampleRateToRatio(double rate) {
    // Has to come before frexp, which leaves the exponent unspecified for infinities and NaN.
    if (!std::isfinite(rate)) {
        throw std::range_error("Number is not finite");
    }
    int exponent = 0;
    const double mantissa = std::frexp(rate, &exponent);
    if (exponent > 64) {
        throw std::range_error("Number too large");
    }
    if (exponent < -64) {
        throw std::range_error("Number too small");
    }
    if (rate == 0.0) {
        return {0, 1};
    }
    // From 2^52 on, neighbouring doubles are at least 1 apart, so there is no fraction left to
    // express.
    if (exponent >= 53) {
        // A whole number; from 2^63 on it no longer fits (and -2^63 is no storable ratio term).
        if (exponent > 63) {
            throw std::range_error("Number too large");
        }
        return {static_cast<int64_t>(rate), 1};
    }
    // rate = n / 2^(53 - e) with |n| the 53-bit mantissa; cancel the common factors of two.
    const auto numerator = static_cast<int64_t>(std::ldexp(mantissa, 53));
    uint64_t magnitude = numerator < 0 ? uint64_t(0) - static_cast<uint64_t>(numerator) : uint64_t(numerator);
    int denominatorExponent = 53 - exponent;
    // The cap keeps the denominator from falling below 1. For 12.5 the exponent is 4, the
    // numerator 25 * 2^48 and the denominator 2^49; 48 twos cancel, leaving 25 / 2. For 8 the
    // numerator is 2^52 and the denominator 2^49; only 49 of the 52 twos may go, leaving 8 / 1.
    const int common = std::min(std::countr_zero(magnitude), denominatorExponent);
    magnitude >>= common;
    denominatorExponent -= common;
    // Tested after cancelling, because only the reduced denominator has to fit: 2^-62 passes as 1
    // / 2^62, while 2^-63 would need 2^63 and throws.
    if (denominatorExponent > kMaxDenominatorExponent) {
        throw std::range_error("Number too small");
    }
    const auto reduced = static_cast<int64_t>(magnitude);
    // The shift worked on the magnitude, so the sign is put back here: -0.75 becomes -3 / 4.
    return {numerator < 0 ? -reduced : reduced, int64_t{1} << denominatorExponent};
}

} // namespace

namespace Detail {

class DigitalCreatorNodeInternals {
public:
    static const NodeKindDescription& Description() {
        static const NodeKindDescription description{
            {{"in", 1, {VectorData<uint8_t>::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
            {{"out", 100, {DigitalData::TypeId().GetName(), SamplingConfigurationData::TypeId().GetName()}}},
        };
        return description;
    }

    void Execute() {
        // Without a pass the method leaves before Pop, so no record is taken from the input.
        const auto pass = mFrame.EnterPass();
        if (!pass) {
            return;
        }
        const auto item = mFrame.Pop();
        if (item == nullptr) {
            return;
        }
        if (const auto vector = NodeKindFrame::RecordAs<VectorData<uint8_t>>(item)) {
            if (!mHasSamplingConfiguration) {
                return;
            }
            // A rate of 0 is accepted and forwarded when its configuration arrives, as 0 / 1; it
            // becomes an error only once there is data to encode.
            if (mRatioNumerator == 0) {
                throw std::runtime_error("Cannot encode digital data at a sample rate of 0");
            }
            const uint8_t* first = nullptr;
            const uint8_t* end = nullptr;
            // A record without a buffer keeps both pointers null and still yields a chunk, an
            // empty one.
            if (vector->mData != nullptr) {
                first = vector->mData->data();
                end = first + vector->mData->size();
            }
            // The second argument counts eight samples to a byte: 3 bytes give 24, an empty vector
            // 0.
            mFrame.Push(std::make_shared<const DigitalData>(first, end, mRatioNumerator, mRatioDenominator),
                        static_cast<int64_t>(end - first) * 8);
        } else if (const auto configuration = NodeKindFrame::RecordAs<SamplingConfigurationData>(item)) {
            // Converted into locals first: if this throws, neither the stored fraction nor the
            // flag has changed and the configuration is not forwarded.
            const auto [numerator, denominator] = SampleRateToRatio(configuration->mSamplingConfiguration.mSampleRate);
            mRatioNumerator = numerator;
            mRatioDenominator = denominator;
            mHasSamplingConfiguration = true;
            mFrame.Push(item);
        } else if (item->GetTypeId() == CaptureEndData::TypeId()) {
            // Behind the chunks of the capture, for the store.
            mFrame.Push(item);
        } else {
            throw std::runtime_error("Data type is unsupported by DigitalCreator");
        }
    }

    NodeKindFrame mFrame;
    // The rate of the current stream, kept across restarts; read and written only by passes.
    bool mHasSamplingConfiguration = false;
    // In lowest terms, with the sign on the numerator. The initial 1 / 1 is never encoded with,
    // since vectors are dropped until the flag above is set; a numerator of 0 stands for a rate of
    // 0.
    int64_t mRatioNumerator = 1;
    int64_t mRatioDenominator = 1;
};

} // namespace Detail

TERVAN_DEFINE_TYPE_ID(DigitalCreatorNode, "Tervan::Graph::DigitalCreatorNode")

DigitalCreatorNode::DigitalCreatorNode()
    : Kernel(TypeId()), mInternals(std::make_shared<Detail::DigitalCreatorNodeInternals>()) {}

DigitalCreatorNode::~DigitalCreatorNode() = default;

std::shared_ptr<NodeState> DigitalCreatorNode::GetInitialState() {
    return Detail::DigitalCreatorNodeInternals::Description().MakeInitialState();
}

void DigitalCreatorNode::Initialize(Redux::ReduxStore& /*store*/,
                                    InternalPipeDock&& dock,
                                    DependencyInjector injector,
                                    const Configuration& /*configuration*/) {
    mInternals->mFrame.Initialize(std::move(dock), std::move(injector));
    mInternals->mFrame.CarryCaptures("DigitalCreatorNode", VectorData<uint8_t>::TypeId());
}

bool DigitalCreatorNode::ShouldProcess(const std::map<Port, PipeState>& pipeStates) {
    // With holds due the answer is true without a look at the pipes, so Execute can run when there
    // is nothing to pop; its null check covers that case.
    return mInternals->mFrame.HasHoldsDue() || Kernel::ShouldProcess(pipeStates);
}

bool DigitalCreatorNode::IsValid(Redux::ReduxStore::Dispatcher& dispatcher) {
    const auto state = NodeKindFrame::GetNodeState(dispatcher);
    return NodeKindFrame::CountAttached(state->mInputPorts, "in") == 1 &&
           NodeKindFrame::CountAttached(state->mOutputPorts, "out") >= 1;
}

void DigitalCreatorNode::StartExecution(Redux::ReduxStore::Dispatcher& dispatcher) {
    mInternals->mFrame.Start(dispatcher);
}

void DigitalCreatorNode::Execute(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->Execute();
}

void DigitalCreatorNode::ShutdownExecution(Redux::ReduxStore::Dispatcher& /*dispatcher*/) {
    mInternals->mFrame.Shutdown();
}

std::vector<std::unique_ptr<Converter>> DigitalCreatorNode::GetConverters() {
    return {};
}

} // namespace Tervan::Graph
