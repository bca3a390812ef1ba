#pragma once

#include <cstdint>

namespace AnalyzerEnums {

// Bit order of a serial value; every value other than LsbFirst means most significant bit first.
enum class ShiftOrder : int32_t { MsbFirst = 0, LsbFirst = 1 };

} // namespace AnalyzerEnums
