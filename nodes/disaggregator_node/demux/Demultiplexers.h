#pragma once

#include "disaggregator_node/demux/ChannelVectors.h"
#include "graph/records/device/Vantix16Settings.h"
#include "graph/records/device/Vantix4Settings.h"
#include "graph/records/device/Vantix8Settings.h"
#include "graph/records/device/VantixSettings.h"

#include <cstdint>
#include <span>

namespace Tervan::Graph {

// The demultiplexers: each splits one block of a model's raw stream into the channels of `vectors`, which must be
// empty. A vector is made for every channel the layout carries, at its final length, and written in place; the block
// is only read. A block that is not a whole number of the layout's units, or settings that describe no device
// (see StreamLayout), throw std::runtime_error before any vector is made.

// The 8-channel model: one byte per sample time of channels 0-7, bit k for channel k. All eight channels get length / 8
// bytes, packed 8 samples per byte. "Vantix data length must be a multiple of 8".
void DemultiplexVantix(std::span<const uint8_t> block, const VantixSettings& settings, ChannelVectors& vectors);

// The 16-channel model: turns of one 2-byte word per enabled channel, in channel order; each enabled channel gets its
// words, bytes unchanged, under its own channel number. "Vantix16 data length must be multiple of 2*num_chanels
// [bytes]".
void DemultiplexVantix16(std::span<const uint8_t> block, const Vantix16Settings& settings, ChannelVectors& vectors);

// The 4-channel model: each digital byte two sample times of channels 0-3 (bits 0-3 the earlier); with the analog
// channel, units of 8 bytes alternate digital bytes with unsigned 8-bit analog samples, which analog channel 0 gets
// zero-extended. Digital channels get 8 samples per byte. "Vantix4 data size must be a multiple of 2 [bytes]" unless
// the length is a multiple of 4 (digital only) or 8 (with analog).
void DemultiplexVantix4(std::span<const uint8_t> block, const Vantix4Settings& settings, ChannelVectors& vectors);

// The mixed cycle of the Vantix8, VantixPro8 and VantixPro16: per cycle, mDigitalWordsPerCycle turns of one word per
// enabled digital channel (copied unchanged), then mAnalogGroupsPerCycle turns of one packed group per enabled analog
// channel (12-bit two's-complement samples, sign-extended). "Vantix8 data length must be multiple of the 'full cycle'
// size".
void DemultiplexVantix8(std::span<const uint8_t> block, const Vantix8Settings& settings, ChannelVectors& vectors);

} // namespace Tervan::Graph
