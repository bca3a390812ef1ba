#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Tervan {

// Times the steps of one piece of work: a stamp at creation and one at every Mark(). Belongs to one thread.
class SimpleProfiler {
public:
    // Takes the start stamp. With `print`, the destructor writes the report to standard output.
    explicit SimpleProfiler(bool print);
    ~SimpleProfiler();

    SimpleProfiler(const SimpleProfiler&) = delete;
    SimpleProfiler& operator=(const SimpleProfiler&) = delete;

    // Appends a stamp; allocates nothing until the stamps reserved at construction are used up.
    void Mark();

    // The report of system clock stamps in nanoseconds, the first being the start: a header line, then one line per
    // later stamp with the time since the previous stamp and since the start, in milliseconds.
    static std::string FormatReport(const std::vector<int64_t>& stamps);

private:
    std::vector<int64_t> mStamps;
    bool mPrint;
};

} // namespace Tervan
