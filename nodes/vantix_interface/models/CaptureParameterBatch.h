#pragma once

#include "vantix_interface/common/IntegerTypes.h"

#include <utility>
#include <vector>

class DeviceSettings;

// The FPGA register writes that set a two-FPGA board up for the capture `settings` describe, in the order they are
// written: the analog and digital channel masks (registers 8 and 9, 6 and 7; the high bytes on 16-channel boards),
// the analog divider code (10), the digital divider code (11, 12) and, in the professional models' 32-bit word mode,
// the fast-rate mode (26), the analog and digital words per mix cycle (13, 14), the input threshold (18, when the
// selected threshold is one of the options), 0 to register 19 and the FPGA clock periods per stream word (20).
//
// The dividers come from the board's two base clocks; the mix ratio from DeviceCalculateMixRate, as the disaggregator
// takes the stream apart. Settings the board cannot take (a mix ratio past 255 words, a 32-bit-mode divider that is not
// 1, 2, 4 or a multiple of 5, a threshold past the third, a word rate of 0) throw RecoverableException; settings
// without a channel or a rate throw DeviceSettingsException.
std::vector<std::pair<U8, U8>> BuildCaptureParameterBatch(const DeviceSettings& settings,
                                                          U32 channelCount,
                                                          U32 digitalClockHz,
                                                          U32 analogClockHz);
