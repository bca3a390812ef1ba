#include "disaggregator_node/demux/Demultiplexers.h"

#include "disaggregator_node/demux/StreamLayout.h"
#include "disaggregator_node/demux/detail/DemuxKernels.h"
#include "tervan_base/platform/MemoryPages.h"

#include <array>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Tervan::Graph {

namespace {

using Detail::GetDemuxKernels;

constexpr uint32_t kChannelCount = ChannelVectors::kChannelCount;

// The channels of a mask in ascending order.
struct ChannelList {
    explicit ChannelList(StreamLayout::ChannelMask mask) {
        for (uint32_t channel = 0; channel < kChannelCount; ++channel) {
            if ((mask >> channel) & 1U) {
                mChannels[mCount++] = channel;
            }
        }
    }

    std::array<uint32_t, kChannelCount> mChannels{};
    uint32_t mCount = 0;
};

// Zero-filled vectors of `length` bytes for the listed digital channels; their data pointers in list order.
std::array<uint8_t*, kChannelCount> MakeDigital(ChannelVectors& vectors, const ChannelList& list, size_t length) {
    std::array<uint8_t*, kChannelCount> targets{};
    for (uint32_t i = 0; i < list.mCount; ++i) {
        auto& slot = vectors.mDigital[list.mChannels[i]];
        slot = std::make_shared<std::vector<uint8_t>>(length);
        targets[i] = slot->data();
    }
    return targets;
}

// The same for analog channels, their pages made resident in one call before the zeros go in. A capture's analog
// samples stay in its stores as they are, so their vectors land on memory the process has not touched before, a page
// fault per page otherwise; the digital vectors are encoded and let go, and their memory comes back for the next ones.
std::array<int16_t*, kChannelCount> MakeAnalog(ChannelVectors& vectors, const ChannelList& list, size_t length) {
    std::array<int16_t*, kChannelCount> targets{};
    for (uint32_t i = 0; i < list.mCount; ++i) {
        auto& slot = vectors.mAnalog[list.mChannels[i]];
        slot = std::make_shared<std::vector<int16_t>>();
        slot->reserve(length);
        PopulatePagesForWrite(slot->data(), length * sizeof(int16_t));
        slot->resize(length);
        targets[i] = slot->data();
    }
    return targets;
}

} // namespace

void DemultiplexVantix(std::span<const uint8_t> block, const VantixSettings& /*settings*/, ChannelVectors& vectors) {
    if (block.size() % 8 != 0) {
        throw std::runtime_error("Vantix data length must be a multiple of 8");
    }
    const size_t groups = block.size() / 8;
    const auto targets = MakeDigital(vectors, ChannelList(0x00FF), groups);
    GetDemuxKernels().mTranspose8(block.data(), groups, targets.data());
}

void DemultiplexVantix16(std::span<const uint8_t> block, const Vantix16Settings& settings, ChannelVectors& vectors) {
    const uint32_t turnBytes = StreamLayout::Vantix16TurnBytes(settings);
    if (block.size() % turnBytes != 0) {
        throw std::runtime_error("Vantix16 data length must be multiple of 2*num_chanels [bytes]");
    }
    const ChannelList list(StreamLayout::EnabledChannels(settings.mChannelEnabled));
    const size_t turns = block.size() / turnBytes;
    const auto targets = MakeDigital(vectors, list, 2 * turns);
    GetDemuxKernels().mDeinterleave(block.data(), turns, list.mCount, 2, targets.data());
}

void DemultiplexVantix4(std::span<const uint8_t> block, const Vantix4Settings& settings, ChannelVectors& vectors) {
    const bool withAnalog = !settings.mAnalogDisabled;
    // A digital byte holds two sample times, so 4 bytes make a byte per channel; with the analog channel only every
    // other byte is digital.
    const size_t unitBytes = withAnalog ? 8 : 4;
    if (block.size() % unitBytes != 0) {
        throw std::runtime_error("Vantix4 data size must be a multiple of 2 [bytes]");
    }
    const size_t units = block.size() / unitBytes;
    const auto targets = MakeDigital(vectors, ChannelList(0x000F), units);
    if (!withAnalog) {
        GetDemuxKernels().mNibbles4(block.data(), units, targets.data());
        return;
    }
    const auto analog = MakeAnalog(vectors, ChannelList(0x0001), block.size() / 2);
    GetDemuxKernels().mNibbles4Analog(block.data(), units, targets.data(), analog[0]);
}

void DemultiplexVantix8(std::span<const uint8_t> block, const Vantix8Settings& settings, ChannelVectors& vectors) {
    const uint32_t cycleBytes = StreamLayout::Vantix8CycleBytes(settings);
    if (block.size() % cycleBytes != 0) {
        throw std::runtime_error("Vantix8 data length must be multiple of the 'full cycle' size");
    }
    const ChannelList digitalList(StreamLayout::EnabledChannels(settings.mDigitalChannelEnabled));
    const ChannelList analogList(StreamLayout::EnabledChannels(settings.mAnalogChannelEnabled));
    const size_t cycles = block.size() / cycleBytes;
    const uint32_t wordBytes = settings.mDigitalWordBytes;
    const uint32_t groupBytes = settings.mAnalogGroupBytes;
    const auto digital = MakeDigital(vectors, digitalList, size_t{wordBytes} * settings.mDigitalWordsPerCycle * cycles);
    const auto analog =
        MakeAnalog(vectors, analogList, size_t{settings.mAnalogGroupsPerCycle} * (2 * groupBytes / 3) * cycles);
    Detail::MixedCycleWalk walk;
    walk.mWordBytes = wordBytes;
    walk.mWordsPerChannel = settings.mDigitalWordsPerCycle;
    walk.mDigitalChannels = digitalList.mCount;
    walk.mGroupsPerChannel = settings.mAnalogGroupsPerCycle;
    walk.mAnalogChannels = analogList.mCount;
    GetDemuxKernels().mMixedCycles(block.data(), cycles, walk, digital.data(), analog.data());
}

} // namespace Tervan::Graph
