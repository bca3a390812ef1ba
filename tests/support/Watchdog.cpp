/*
 * Runs a thread that sleeps one limit at a time and aborts the program when a whole period brings
 * neither the end of the scope nor a new step.
 */
#include "support/Watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace TestSupport {

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what)
    : mThread([this, limit, what = std::move(what)] {
          std::unique_lock lock(mMutex);
          uint64_t steps = 0;
          while (!mChanged.wait_for(lock, limit, [this] { return mDone; })) {
              const uint64_t now = mSteps.load(std::memory_order_relaxed);
              // With a limit of 60 s and a last step at 5 s, the check at 60 s notes the step and
              // the one at 120 s aborts.
              if (now != steps) {
                  steps = now;
                  continue;
              }
              std::fprintf(stderr, "watchdog: %s did not finish within %lld ms%s\n", what.c_str(),
                           static_cast<long long>(limit.count()), steps == 0 ? "" : " of its last step");
              std::fflush(stderr);
              std::abort();
          }
      }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mMutex);
        mDone = true;
    }
    mChanged.notify_all();
    mThread.join();
}

} // namespace TestSupport
