// The one deadline of a graph's teardown: the earliest set stays, a wait takes the earlier of its own grace and it,
// and the first setting tells every registered node at once, on the setting thread.
#include "graph/engine/TeardownDeadlineProvider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Tervan::Graph::TeardownDeadlineProvider;
using Clock = TeardownDeadlineProvider::Clock;
using namespace std::chrono_literals;

TEST(TeardownDeadlineProviderTest, TheEarliestDeadlineStaysAndBoundsEveryWait) {
    TeardownDeadlineProvider provider;
    EXPECT_FALSE(provider.Get().has_value());
    const auto before = Clock::now();
    EXPECT_GE(provider.Within(1s), before + 1s);

    const auto deadline = Clock::now() + 200ms;
    provider.Set(deadline);
    provider.Set(deadline + 1s);
    EXPECT_EQ(provider.Get(), deadline);
    EXPECT_EQ(provider.Within(1s), deadline);
    // A grace shorter than what is left of the deadline's is kept.
    EXPECT_LT(provider.Within(1ms), deadline);
    provider.Set(deadline - 100ms);
    EXPECT_EQ(provider.Get(), deadline - 100ms);
}

TEST(TeardownDeadlineProviderTest, TheFirstSettingTellsTheRegisteredOnTheSettingThread) {
    TeardownDeadlineProvider provider;
    std::vector<std::thread::id> told;
    auto first = provider.WhenSet([&told] { told.push_back(std::this_thread::get_id()); });
    auto released = provider.WhenSet([&told] { told.push_back(std::thread::id()); });
    released.Reset();
    provider.Set(Clock::now() + 1s);
    provider.Set(Clock::now());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], std::this_thread::get_id());
}

} // namespace
