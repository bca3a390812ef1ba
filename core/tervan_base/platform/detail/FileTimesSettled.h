#pragma once

// Linux only: when the private copy of a library may stand for its file (see DynamicLibrary).

#include <sys/stat.h>

#include <ctime>

namespace Tervan::Detail {

// Whether every write from the coarse real-time clock's reading `clock` on gives the file that `status` describes
// other modification and status-change times: both lie before that reading, and by a whole second where both are
// whole seconds (a file system that keeps no fraction). File times come from that clock's tick, so a write within the
// tick (or second) of the last one may leave them as they were.
bool FileTimesSettled(const struct stat& status, timespec clock);

} // namespace Tervan::Detail
