#pragma once

#include <cstdint>

namespace Tervan::Tasks {

// Outcome of waiting for a cancellable task.
enum class TaskStatus : int32_t {
    Pending = 0,   // only from a wait that timed out
    Cancelled = 1, // cancelled before it started; its function never ran
    Completed = 2, // its function ran and returned (or threw)
};

} // namespace Tervan::Tasks
