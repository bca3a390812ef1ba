#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace Tervan::Graph::Detail {

// The bytes one export holds outside its records, passed on to the node's memory figure as they change; whatever is
// still counted goes back when the export's state is destroyed.
class ExportHeldMemory {
public:
    using Callback = std::function<void(int64_t)>;

    explicit ExportHeldMemory(Callback callback) : mCallback(std::move(callback)) {}
    ~ExportHeldMemory() { Set(0); }

    ExportHeldMemory(const ExportHeldMemory&) = delete;
    ExportHeldMemory& operator=(const ExportHeldMemory&) = delete;

    // The figure only informs: a report that fails must not fail an export or its clean-up.
    void Set(uint64_t bytes) noexcept {
        const auto held = static_cast<int64_t>(bytes);
        if (held != mBytes && mCallback) {
            try {
                mCallback(held - mBytes);
            } catch (...) {
            }
        }
        mBytes = held;
    }

private:
    Callback mCallback;
    int64_t mBytes = 0;
};

} // namespace Tervan::Graph::Detail
