#pragma once

#include <cstdint>

// The level of a digital line.
enum class BitState : int32_t { Low = 0, High = 1 };

// High for every state other than high, low for high.
constexpr BitState ToggleBitState(BitState state) noexcept {
    return state == BitState::High ? BitState::Low : BitState::High;
}
