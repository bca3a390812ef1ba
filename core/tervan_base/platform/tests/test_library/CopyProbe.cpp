// A library that looks, while it is being loaded, at the descriptor it is loaded through: the seals and the size of a
// private copy.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

int gSeals = -1;
long long gSize = -1;

// dladdr names the path the loader was given; for a private copy that is its descriptor's path, still open while the
// library's constructors run.
__attribute__((constructor)) void LookAtTheCopy() {
    Dl_info info{};
    constexpr const char* kDescriptors = "/proc/self/fd/";
    if (dladdr(reinterpret_cast<void*>(&LookAtTheCopy), &info) == 0 || info.dli_fname == nullptr ||
        std::strncmp(info.dli_fname, kDescriptors, std::strlen(kDescriptors)) != 0) {
        return;
    }
    const int file = std::atoi(info.dli_fname + std::strlen(kDescriptors));
    gSeals = fcntl(file, F_GET_SEALS);
    struct stat status {};
    if (fstat(file, &status) == 0) {
        gSize = status.st_size;
    }
}

} // namespace

// The seals of the descriptor the library was loaded through, or -1.
extern "C" __attribute__((visibility("default"))) int TervanTestCopySeals() {
    return gSeals;
}

// The size of the file behind that descriptor, or -1.
extern "C" __attribute__((visibility("default"))) long long TervanTestCopySize() {
    return gSize;
}
