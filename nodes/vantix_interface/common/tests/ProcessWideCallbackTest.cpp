#include "support/Watchdog.h"
#include "vantix_interface/common/ProcessWideCallback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Device threads call the slot while the devices manager replaces it: every call reaches one whole function, and a
// function that a reader still runs stays alive until that call returns.
TEST(ProcessWideCallbackTest, ReadersCallWholeFunctionsWhileTheSlotIsReplaced) {
    TestSupport::Watchdog watchdog;
    ProcessWideCallback<int(int)> slot;
    constexpr int kReaders = 3;
    constexpr int kRounds = 2000;
    std::barrier start(kReaders + 1);
    std::atomic<int> calls{0};

    std::vector<std::thread> readers;
    for (int reader = 0; reader < kReaders; ++reader) {
        readers.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                if (const auto function = slot.Get()) {
                    const int result = function(round);
                    EXPECT_TRUE(result == round + 1 || result == round + 2) << result;
                    calls.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
        // Each function owns its captures; the slot must not release them while a reader runs the function.
        auto offset = std::make_shared<int>(1 + round % 2);
        slot.Set([offset](int value) { return value + *offset; });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    slot.Set(nullptr);
    EXPECT_FALSE(slot.Get());
}

} // namespace
