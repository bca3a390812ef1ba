// Loaded into velocore_host (LD_PRELOAD) by the tests that bound the end of its process: when the process exits (by
// exit or quick_exit), writes to the file that VELOCORE_END_DONE_FILE names the time the end was done with its output,
// in seconds of CLOCK_MONOTONIC. Registered before the host's main runs, the handler runs after every exit handler of
// the library (the diagnostic writer's end among them), and before a sanitizer's own end (a leak check), which is no
// part of it.
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

void RecordEndDone() {
    const char* path = std::getenv("VELOCORE_END_DONE_FILE");
    timespec now{};
    if (path == nullptr || clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return;
    }
    if (FILE* file = std::fopen(path, "w")) {
        std::fprintf(file, "%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
        std::fclose(file);
    }
}

[[gnu::constructor]] void RegisterEndDone() {
    std::atexit(RecordEndDone);
    std::at_quick_exit(RecordEndDone);
}

} // namespace
