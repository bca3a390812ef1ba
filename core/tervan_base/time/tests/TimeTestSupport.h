#pragma once

// Shared by the time tests: the extremes of the signed 64-bit counts (milliseconds, sample numbers) they drive.

#include <cstdint>
#include <limits>

namespace TimeTest {

inline constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

} // namespace TimeTest
