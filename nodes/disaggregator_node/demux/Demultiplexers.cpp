#include "disaggregator_node/demux/Demultiplexers.h"

#include "disaggregator_node/demux/StreamLayout.h"
#include "disaggregator_node/demux/detail/DemuxKernels.h"

#include <array>
#include <cstring>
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

std::array<int16_t*, kChannelCount> MakeAnalog(ChannelVectors& vectors, const ChannelList& list, size_t length) {
    std::array<int16_t*, kChannelCount> targets{};
    for (uint32_t i = 0; i < list.mCount; ++i) {
        auto& slot = vectors.mAnalog[list.mChannels[i]];
        slot = std::make_shared<std::vector<int16_t>>(length);
        targets[i] = slot->data();
    }
    return targets;
}

// Four sign-extended samples from six packed bytes (see DemuxKernels::mUnpack12); reads eight bytes where the block
// has them.
inline void UnpackQuad(const uint8_t* in, const uint8_t* end, int16_t* out) {
    uint64_t bits = 0;
    std::memcpy(&bits, in, end - in >= 8 ? 8 : 6);
    const uint64_t lanes = (bits & 0x0000000000000FFFULL) | ((bits << 4) & 0x000000000FFF0000ULL) |
                           ((bits << 8) & 0x00000FFF00000000ULL) | ((bits << 12) & 0x0FFF000000000000ULL);
    const uint64_t samples = lanes | ((lanes & 0x0800080008000800ULL) * 0x1E);
    std::memcpy(out, &samples, sizeof(samples));
}

// The mixed cycle with words of kWordBytes bytes and groups of 3 x kWordBytes bytes (2 x kWordBytes samples).
template <uint32_t kWordBytes>
void WalkCycles(const uint8_t* in,
                const uint8_t* end,
                const Vantix8Settings& settings,
                const ChannelList& digitalList,
                uint8_t* const* digital,
                const ChannelList& analogList,
                int16_t* const* analog) {
    constexpr uint32_t kGroupBytes = 3 * kWordBytes;
    constexpr uint32_t kGroupSamples = 2 * kWordBytes;
    const uint32_t digitalTurns = settings.mDigitalWordsPerCycle;
    const uint32_t analogTurns = settings.mAnalogGroupsPerCycle;
    size_t digitalOffset = 0;
    size_t analogOffset = 0;
    while (in < end) {
        for (uint32_t turn = 0; turn < digitalTurns; ++turn) {
            for (uint32_t i = 0; i < digitalList.mCount; ++i) {
                std::memcpy(digital[i] + digitalOffset, in, kWordBytes);
                in += kWordBytes;
            }
            digitalOffset += kWordBytes;
        }
        for (uint32_t turn = 0; turn < analogTurns; ++turn) {
            for (uint32_t i = 0; i < analogList.mCount; ++i) {
                for (uint32_t quad = 0; quad < kGroupBytes / 6; ++quad) {
                    UnpackQuad(in, end, analog[i] + analogOffset + 4 * quad);
                    in += 6;
                }
            }
            analogOffset += kGroupSamples;
        }
    }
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
    if (cycles == 0) {
        return;
    }

    const auto& kernels = GetDemuxKernels();
    const uint64_t digitalBytes = uint64_t{digitalList.mCount} * wordBytes * settings.mDigitalWordsPerCycle;
    const uint64_t analogBytes = uint64_t{analogList.mCount} * groupBytes * settings.mAnalogGroupsPerCycle;
    // Without one of the two sides, consecutive cycles join into one run of turns.
    if (analogBytes == 0) {
        kernels.mDeinterleave(block.data(), cycles * settings.mDigitalWordsPerCycle, digitalList.mCount, wordBytes,
                              digital.data());
        return;
    }
    if (digitalBytes == 0 && analogList.mCount == 1) {
        kernels.mUnpack12(block.data(), block.size() / 6, analog[0]);
        return;
    }
    const uint8_t* end = block.data() + block.size();
    if (wordBytes == 2) {
        WalkCycles<2>(block.data(), end, settings, digitalList, digital.data(), analogList, analog.data());
    } else {
        WalkCycles<4>(block.data(), end, settings, digitalList, digital.data(), analogList, analog.data());
    }
}

} // namespace Tervan::Graph
