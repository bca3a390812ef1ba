#pragma once

#include "tervan_base/platform/detail/FileTimesSettled.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

namespace TestSupport {

// Waits until the clock that file times come from has ticked past the file's modification and status-change times (by
// a second where both are whole seconds, as on a file system that keeps no fraction), so that any later write gives
// the file other times: a loader that keeps copies of unchanged files takes the file's state as lasting only then.
// False when the file cannot be read or the clock has not ticked within seconds.
inline bool WaitUntilFileTimesSettle(const std::filesystem::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat status {};
        timespec now{};
        if (::stat(file.c_str(), &status) != 0 || ::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) {
            return false;
        }
        if (Tervan::Detail::FileTimesSettled(status, now)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

} // namespace TestSupport
