/*
 * Checks that populating a range makes resident only the pages lying wholly inside it, and leaves
 * the contents of memory alone. `FreshMapping` supplies untouched pages and asks the kernel which
 * of them are resident. The test that expects pages to appear first probes for kernel support and
 * is skipped without it; the others run either way.
 */
#include "tervan_base/platform/MemoryPages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using Tervan::PopulatePagesForWrite;

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// A private anonymous mapping of `pages` pages that nothing has touched yet.
class FreshMapping {
public:
    explicit FreshMapping(size_t pages) : mBytes(pages * kPage) {
        mBase =
            static_cast<uint8_t*>(::mmap(nullptr, mBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (mBase == MAP_FAILED) {
            // MAP_FAILED is not null, so it is turned into null here and callers and the
            // destructor have one value to test.
            mBase = nullptr;
        }
    }
    ~FreshMapping() {
        if (mBase != nullptr) {
            ::munmap(mBase, mBytes);
        }
    }
    // A copy would unmap the same pages a second time.
    FreshMapping(const FreshMapping&) = delete;
    FreshMapping& operator=(const FreshMapping&) = delete;

    uint8_t* Base() const { return mBase; }

    // Which pages are resident.
    std::vector<bool> Resident() const {
        std::vector<unsigned char> flags(mBytes / kPage);
        std::vector<bool> resident(flags.size());
        if (::mincore(mBase, mBytes, flags.data()) == 0) {
            for (size_t i = 0; i < flags.size(); ++i) {
                // Only the lowest bit of each byte is defined; the others are reserved.
                resident[i] = (flags[i] & 1U) != 0;
            }
        }
        return resident;
    }

private:
    uint8_t* mBase = nullptr;
    size_t mBytes;
};

// Whether this kernel populates on request (Linux 5.14 and later).
bool KernelPopulates() {
    FreshMapping probe(1);
    // Tried on a real page, because headers that know the flag do not prove that the running
    // kernel does.
    return probe.Base() != nullptr && ::madvise(probe.Base(), kPage, MADV_POPULATE_WRITE) == 0;
}

// Ranges by (first byte, end byte) in pages and bytes from the start of an 8-page mapping, and the pages they make
// resident: only those wholly inside the range.
struct RangeCase {
    const char* mName;
    size_t mBeginPage;
    ptrdiff_t mBeginOffset;
    size_t mEndPage;
    ptrdiff_t mEndOffset;
    std::vector<bool> mResident;
};

TEST(MemoryPagesTest, PopulatesOnlyTheWholePagesInsideTheRange) {
    if (!KernelPopulates()) {
        GTEST_SKIP() << "the kernel does not populate on request";
    }
    // The start rounds up to a page and the end rounds down. From page 1 plus 100 bytes to page 6
    // plus 100 leaves pages 2 to 5; 100 bytes either side of page 3 round to the same boundary and
    // leave none.
    const std::vector<RangeCase> cases = {
        {"aligned", 2, 0, 5, 0, {false, false, true, true, true, false, false, false}},
        {"ends inside pages", 1, 100, 6, 100, {false, false, true, true, true, true, false, false}},
        {"starts and ends one byte off", 1, -1, 7, 1, {false, true, true, true, true, true, true, false}},
        {"under a page across a boundary", 3, -100, 3, 100, std::vector<bool>(8, false)},
        {"one page and a bit", 4, 0, 5, 1, {false, false, false, false, true, false, false, false}},
    };
    for (const RangeCase& test : cases) {
        SCOPED_TRACE(test.mName);
        // A new mapping for each case, as pages made resident by an earlier one would still count.
        FreshMapping mapping(8);
        ASSERT_NE(mapping.Base(), nullptr);
        uint8_t* begin = mapping.Base() + test.mBeginPage * kPage + test.mBeginOffset;
        uint8_t* end = mapping.Base() + test.mEndPage * kPage + test.mEndOffset;
        PopulatePagesForWrite(begin, static_cast<size_t>(end - begin));
        EXPECT_EQ(mapping.Resident(), test.mResident);
    }
}

TEST(MemoryPagesTest, ChangesNoByte) {
    std::vector<uint8_t> buffer(16 * kPage + 300);
    for (size_t i = 0; i < buffer.size(); ++i) {
        // Neighbouring bytes differ (7, 138, 13), so a page replaced by zeros would show.
        buffer[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    const std::vector<uint8_t> before = buffer;
    for (const size_t offset : {size_t{0}, size_t{1}, kPage - 1, size_t{300}}) {
        // The last length reaches exactly to the end of the buffer.
        for (const size_t bytes : {size_t{0}, size_t{1}, kPage, 3 * kPage + 5, buffer.size() - offset}) {
            PopulatePagesForWrite(buffer.data() + offset, bytes);
        }
    }
    EXPECT_EQ(buffer, before);
}

TEST(MemoryPagesTest, NullAndEmptyRangesAreIgnored) {
    PopulatePagesForWrite(nullptr, 0);
    // Passes by returning: there is no memory behind the range to inspect.
    PopulatePagesForWrite(nullptr, 64 * kPage);
    FreshMapping mapping(4);
    ASSERT_NE(mapping.Base(), nullptr);
    PopulatePagesForWrite(mapping.Base(), 0);
    EXPECT_EQ(mapping.Resident(), std::vector<bool>(4, false));
}

} // namespace
