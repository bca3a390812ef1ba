#pragma once

#include "graph/records/calibration/SecondOrderSection.h"

#include <array>
#include <type_traits>

namespace Tervan::Graph {

// The coefficients of a cascade of five second-order sections, section 0 first. Laid out as five rows of
// b0, b1, b2, a1, a2, so the filter cascade takes them as its coefficient matrix by a plain copy of 25 doubles.
using Df1SosCoefficients = std::array<SecondOrderSection, 5>;

static_assert(sizeof(Df1SosCoefficients) == 25 * sizeof(double) && std::is_trivially_copyable_v<Df1SosCoefficients>);

} // namespace Tervan::Graph
