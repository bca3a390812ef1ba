#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/settings/DeviceSettings.h"
#include "vantix_interface/simulation/FakeDataGenerator.h"

#include <vector>

// The simulated capture stream of the two-FPGA models made the slow way, one sample and one word at a time, kept as
// the reference that the buffer-at-a-time generator must match byte for byte and code for code. It is a frozen copy:
// the analog test waves, their scaling to codes, the simulated digital channel and the stream loop are copied here,
// and nothing is shared with the generator under test but the per-thread random source and the descriptor reader.

enum class ReferenceWave { Sine, Square, Triangle, SawTooth };

// The code, 0 to 4095, of a wave between `minimum` and `maximum` at time `t` in seconds.
S32 ReferenceWaveCode(ReferenceWave wave, double minimum, double maximum, double frequency, double t);

// The sample, code less 2048, of a channel that carries one wave from time 0 on, at sample number `sample` of a
// channel sampled at `sampleRate`.
S16 ReferenceWaveSample(
    ReferenceWave wave, double minimum, double maximum, double frequency, U32 sampleRate, U64 sample);

// The first `bufferCount` buffers of `transferSize` bytes of the simulated stream of a capture of `settings` in
// `wordBits`-bit words, with the generators asked as the device asks them: once before the stream, then once per
// buffer handed on. Runs on the calling thread and draws its random flips from that thread's random source.
std::vector<std::vector<U8>> ReferenceFakeStream(const DeviceSettings& settings,
                                                 U32 wordBits,
                                                 U32 transferSize,
                                                 const std::vector<FakeDataGenerator>& generators,
                                                 size_t bufferCount);
