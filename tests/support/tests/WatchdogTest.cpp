// The tests' watchdog: a scope that stalls ends the program with its name; one that reports its steps may take many
// times the limit in all.
#include "support/Watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using TestSupport::Watchdog;

class WatchdogDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WatchdogDeathTest, AScopeThatStallsEndsTheProgramWithItsName) {
    EXPECT_DEATH(
        {
            const Watchdog watchdog(100ms, "stalled scope");
            std::this_thread::sleep_for(60s);
        },
        "watchdog: stalled scope did not finish within 100 ms\n");
}

TEST_F(WatchdogDeathTest, AScopeWhoseStepsStopEndsTheProgramAsWell) {
    EXPECT_DEATH(
        {
            const Watchdog watchdog(100ms, "stopped steps");
            for (int step = 0; step < 3; ++step) {
                watchdog.Progress();
            }
            std::this_thread::sleep_for(60s);
        },
        "watchdog: stopped steps did not finish within 100 ms of its last step\n");
}

TEST(WatchdogTest, AScopeThatKeepsReportingStepsOutlivesTheLimitManyTimesOver) {
    // Three times the limit in all; each step comes a twentieth of the limit after the last.
    const Watchdog watchdog(1s, "stepping scope");
    for (int step = 0; step < 60; ++step) {
        std::this_thread::sleep_for(50ms);
        watchdog.Progress();
    }
}

TEST(WatchdogTest, AScopeLeftInTimeEndsNothing) {
    { const Watchdog watchdog(60s, "quick scope"); }
    SUCCEED();
}

} // namespace
