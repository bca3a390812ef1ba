#pragma once

#include <memory>

namespace Tervan::Tasks {

namespace Detail {
struct CancellationTokenInternals;
struct TaskHandleInternals;
} // namespace Detail

// The cancellation flag of one cancellable task, handed to the task's function. Copies share the flag, which
// `TaskHandle::Cancel` sets; a running task polls `IsCancelled` to stop early.
class CancellationToken {
public:
    explicit CancellationToken(std::shared_ptr<Detail::CancellationTokenInternals> internals);

    // Whether the task was cancelled (sequentially consistent).
    bool IsCancelled() const;

private:
    friend struct Detail::TaskHandleInternals;
    void SetCancelled() const;

    std::shared_ptr<Detail::CancellationTokenInternals> mInternals;
};

} // namespace Tervan::Tasks
