#pragma once

namespace Tervan::Graph {

// The kind of samples an export node reads; the character values name the two kinds wherever a kind is stored.
enum class SignalType : char {
    Digital = 'D',
    Analog = 'A',
};

} // namespace Tervan::Graph
