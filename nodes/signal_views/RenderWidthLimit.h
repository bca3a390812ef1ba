#pragma once

#include <cstdint>

namespace Tervan::Graph {

// The widest plot, in pixels, that the renderers draw. A wider request gets a result with only its id: one request
// must not size gigabytes of pixel buffers.
inline constexpr uint64_t kMaxRenderWidthPx = 65536;

} // namespace Tervan::Graph
