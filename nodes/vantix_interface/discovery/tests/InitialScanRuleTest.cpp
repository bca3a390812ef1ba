/*
 * Feeds the rule a table of scan results and checks which scan it first calls complete. Each case
 * lists pairs of found and held devices, with 0 expected if no scan completes.
 */
#include "vantix_interface/discovery/InitialScanRule.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct ScanCase {
    std::string mName;
    // (found, held) of each scan.
    std::vector<std::pair<size_t, size_t>> mScans;
    // The scan (counted from 1) that completes the initial scan; 0 for none of them.
    size_t mCompletingScan;
};

// The vector's constructor takes the count first, the reverse of this function's order.
std::vector<std::pair<size_t, size_t>> Repeat(std::pair<size_t, size_t> scan, size_t count) {
    return std::vector<std::pair<size_t, size_t>>(count, scan);
}

TEST(InitialScanRuleTest, CompletesAtTheScanTheRuleNames) {
    // Longer than the limit, so the result shows where the rule stops: the first scan sets its
    // counter to 1, each later one adds 1, and scan 20 reaches 20.
    std::vector<std::pair<size_t, size_t>> neverHeld = Repeat({1, 0}, 25);
    std::vector<std::pair<size_t, size_t>> unpluggedMeanwhile = {{1, 0}, {0, 0}, {0, 0}, {2, 2}};
    const std::vector<ScanCase> cases{
        {"an empty bus completes the first scan", {{0, 0}}, 1},
        {"devices all held at the first scan complete it", {{2, 2}}, 1},
        {"a device that needs firmware waits for the scan that holds it", {{1, 0}, {1, 0}, {1, 1}}, 3},
        {"after the first scan an empty bus does not complete it", unpluggedMeanwhile, 4},
        {"a device that never comes back completes it at the 20th scan", neverHeld, 20},
        {"more found than held keeps waiting", {{2, 1}, {2, 1}, {2, 2}}, 3},
    };
    for (const ScanCase& scanCase : cases) {
        // A new rule for each case, because the counter carries over between scans.
        InitialScanRule rule;
        size_t completing = 0;
        // Stops at the first true, since the rule is not meant to be asked again after that.
        for (size_t scan = 0; scan < scanCase.mScans.size() && completing == 0; ++scan) {
            if (rule.IsCompleteAfterScan(scanCase.mScans[scan].first, scanCase.mScans[scan].second)) {
                completing = scan + 1;
            }
        }
        EXPECT_EQ(completing, scanCase.mCompletingScan) << scanCase.mName;
    }
}

} // namespace
