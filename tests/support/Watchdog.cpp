#include "support/Watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace TestSupport {

Watchdog::Watchdog(std::chrono::milliseconds limit, std::string what)
    : mThread([this, limit, what = std::move(what)] {
          std::unique_lock lock(mMutex);
          if (!mChanged.wait_for(lock, limit, [this] { return mDone; })) {
              std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what.c_str(),
                           static_cast<long long>(limit.count()));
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
