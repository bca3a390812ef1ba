#include "graph/records/device/CaptureCutoff.h"
#include "graph/records/device/CaptureTransferData.h"
#include "support/LockedStdoutCapture.h"
#include "support/Watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tervan::Graph::CaptureCutoff;
using Tervan::Graph::CaptureTransferData;
using ::testing::ElementsAre;
using ::testing::StartsWith;

const std::string kCapture = "Capture of device 5";

std::shared_ptr<const CaptureTransferData> Transfer(size_t bytes, std::shared_ptr<CaptureCutoff> cutoff) {
    return std::make_shared<const CaptureTransferData>(std::vector<uint8_t>(bytes), std::move(cutoff));
}

// A capture that was never cut, or whose cut dropped nothing, ends without a line; a transfer of no capture is never
// cut off.
TEST(CaptureCutoffTest, OnlyACutThatDroppedSomethingIsSaid) {
    TestSupport::LockedStdoutCapture capture;
    {
        auto cutoff = std::make_shared<CaptureCutoff>(kCapture);
        const auto transfer = Transfer(4, cutoff);
        EXPECT_FALSE(transfer->IsCutOff());
        cutoff->Cut();
        EXPECT_TRUE(transfer->IsCutOff());
    }
    EXPECT_FALSE(Transfer(4, nullptr)->IsCutOff());
    EXPECT_THAT(capture.LinesStartingWith(kCapture), ElementsAre());
}

// The line counts the transfers dropped, their bytes, and those bytes in whole MiB.
TEST(CaptureCutoffTest, TheLineCountsTheTransfersAndBytesDropped) {
    const struct {
        int mTransfers;
        uint64_t mBytesEach;
        std::string mCounts;
    } cases[] = {
        {1, (uint64_t{1} << 20) - 1, "1 transfer, 1048575 bytes (0 MiB)"},
        {1, uint64_t{1} << 20, "1 transfer, 1048576 bytes (1 MiB)"},
        {16, 11681792, "16 transfers, 186908672 bytes (178 MiB)"},
    };
    for (const auto& [transfers, bytesEach, counts] : cases) {
        TestSupport::LockedStdoutCapture capture;
        {
            auto cutoff = std::make_shared<CaptureCutoff>(kCapture);
            cutoff->Cut();
            for (int i = 0; i < transfers; ++i) {
                cutoff->CountDropped(bytesEach);
            }
        }
        EXPECT_THAT(capture.LinesStartingWith(kCapture),
                    ElementsAre(StartsWith(kCapture + ": " + counts +
                                           ", still queued when the capture memory floor ended the capture were "
                                           "dropped, not stored [ ")));
    }
}

// Transfers are dropped on several threads while the cut comes from another, and each thread lets go of its last
// transfer at its own time: one line comes, with every drop counted, once the last owner is gone.
TEST(CaptureCutoffStressTest, DropsOnManyThreadsAddUpToOneLine) {
    TestSupport::Watchdog watchdog;
    TestSupport::LockedStdoutCapture capture;
    constexpr int kThreads = 4;
    constexpr int kTransfers = 20000;
    auto cutoff = std::make_shared<CaptureCutoff>(kCapture);
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        std::vector<std::shared_ptr<const CaptureTransferData>> transfers;
        for (int index = 0; index < kTransfers; ++index) {
            transfers.push_back(Transfer(3, cutoff));
        }
        threads.emplace_back([&start, transfers = std::move(transfers)]() mutable {
            start.arrive_and_wait();
            // Spins until the cut is seen: the transfers before it are taken, the rest dropped.
            while (!transfers.front()->IsCutOff()) {
            }
            for (auto& transfer : transfers) {
                transfer->CountDropped();
                transfer.reset();
            }
        });
    }
    start.arrive_and_wait();
    cutoff->Cut();
    cutoff.reset();
    for (auto& thread : threads) {
        thread.join();
    }
    const std::string line = kCapture + ": 80000 transfers, 240000 bytes (0 MiB), still queued when the capture "
                                        "memory floor ended the capture were dropped, not stored [ ";
    EXPECT_THAT(capture.LinesStartingWith(kCapture), ElementsAre(StartsWith(line)));
}

} // namespace
