/*
 * Turns a settings record into the shape of its raw stream: the channels carried and the bytes in
 * one repeating unit. FromSettings picks the variant alternative by device type and leaves the
 * sizes that depend on settings to Vantix16TurnBytes and Vantix8CycleBytes, which throw where the
 * size would be 0. EnabledChannels supplies the masks and, through its bit count, the size of a
 * Vantix16 turn.
 */
#include "disaggregator_node/demux/StreamLayout.h"

#include <bit>
#include <limits>
#include <stdexcept>
#include <variant>

namespace Tervan::Graph {

namespace {

constexpr uint64_t kLargestUnit = std::numeric_limits<int32_t>::max();

} // namespace

StreamLayout StreamLayout::FromSettings(const DisaggregatorSettingsData& settings) {
    StreamLayout layout;
    layout.mDeviceType = settings.mDeviceType;
    switch (settings.mDeviceType) {
        case DeviceType::Vantix:
            layout.mDigitalChannels = 0x00FF;
            layout.mUnitBytes = 8;
            return layout;
        case DeviceType::Vantix16: {
            const auto& format = std::get<Vantix16Settings>(settings.mModelSettings);
            layout.mUnitBytes = Vantix16TurnBytes(format);
            layout.mDigitalChannels = EnabledChannels(format.mChannelEnabled);
            return layout;
        }
        case DeviceType::Vantix4: {
            const auto& format = std::get<Vantix4Settings>(settings.mModelSettings);
            layout.mDigitalChannels = 0x000F;
            layout.mAnalogChannels = format.mAnalogDisabled ? 0 : 0x0001;
            // The same for both forms. Without analog, 4 bytes already fill one output byte per
            // channel, so this unit then holds two such groups.
            layout.mUnitBytes = 8;
            return layout;
        }
        case DeviceType::Vantix8:
        case DeviceType::VantixPro8:
        case DeviceType::VantixPro16: {
            const auto& format = std::get<Vantix8Settings>(settings.mModelSettings);
            layout.mUnitBytes = Vantix8CycleBytes(format);
            layout.mDigitalChannels = EnabledChannels(format.mDigitalChannelEnabled);
            layout.mAnalogChannels = EnabledChannels(format.mAnalogChannelEnabled);
            return layout;
        }
        case DeviceType::Unknown:
            break;
    }
    // Unknown, and values outside the enumeration that a record may still carry.
    throw std::runtime_error("DeviceType::Unknown is not valid");
}

StreamLayout::ChannelMask StreamLayout::EnabledChannels(const std::array<uint64_t, 16>& flags) {
    ChannelMask mask = 0;
    for (uint32_t channel = 0; channel < flags.size(); ++channel) {
        // Compared with 1, not tested for nonzero: a flag of 2 leaves its channel off. Ones at 0,
        // 3 and 15 give 0x8009.
        if (flags[channel] == 1) {
            mask = static_cast<ChannelMask>(mask | (1U << channel));
        }
    }
    return mask;
}

uint32_t StreamLayout::Vantix16TurnBytes(const Vantix16Settings& settings) {
    const int channels = std::popcount(EnabledChannels(settings.mChannelEnabled));
    if (channels == 0) {
        throw std::runtime_error("Vantix16 settings enable no channel");
    }
    return 2 * static_cast<uint32_t>(channels);
}

uint32_t StreamLayout::Vantix8CycleBytes(const Vantix8Settings& settings) {
    // The walk takes a word's size from the word and a group's from the group; only these pairs make the walk and
    // the cycle agree.
    const bool narrow = settings.mDigitalWordBytes == 2 && settings.mAnalogGroupBytes == 6;
    const bool wide = settings.mDigitalWordBytes == 4 && settings.mAnalogGroupBytes == 12;
    if (!narrow && !wide) {
        throw std::runtime_error(
            "Vantix8 settings need digital words of 2 bytes with analog groups of 6, or 4 with 12");
    }
    // 16 channels x 4 bytes x (2^32 - 1) words on both sides stays far below 2^64.
    const uint64_t cycle = settings.GetFullCycleBytes();
    // Zero means that neither side has both turns and channels. For comparison, 5 turns of 2-byte
    // words on 2 channels and 4 turns of 6-byte groups on one make 20 + 24 = 44.
    if (cycle == 0) {
        throw std::runtime_error("Vantix8 settings describe an empty full cycle");
    }
    // Has to come before the narrowing below: a cycle of 2^33 bytes would turn into 0 in 32 bits.
    if (cycle > kLargestUnit) {
        throw std::runtime_error("Vantix8 full cycle size is too large");
    }
    return static_cast<uint32_t>(cycle);
}

} // namespace Tervan::Graph
