#pragma once

// The level of a simulated digital line, as the analyzer SDK defines it.
#if __has_include("analyzer/channels/BitState.h")
#include "analyzer/channels/BitState.h"
#else
#include <cstdint>
enum class BitState : int32_t { Low = 0, High = 1 };
#endif
