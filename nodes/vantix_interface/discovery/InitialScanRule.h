#pragma once

#include "vantix_interface/common/IntegerTypes.h"

#include <cstddef>

// When a devices manager's first scans are over: the devices present at start have all been brought up, or given up
// on. Every platform manager and the test manager feed it after each scan.
//
// The first scan completes it when it finds no device or only devices already held. A device that needed firmware is
// found but not held, so the rule waits for a later scan that finds at least one device, all of them held; the 20th
// scan completes it at the latest (a device that never came back after its firmware download).
class InitialScanRule {
public:
    // Called once per scan with the number of supported devices the scan `found` and the number the manager `held`
    // after it; true when the initial scan is complete with this scan. Meant to be asked until it first says true.
    bool IsCompleteAfterScan(size_t found, size_t held) {
        if (mScanCounter == 0) {
            if (found == 0 || found == held) {
                return true;
            }
            mScanCounter = 1;
            return false;
        }
        if (found != 0 && found == held) {
            return true;
        }
        ++mScanCounter;
        return mScanCounter >= kLastScan;
    }

private:
    static constexpr U32 kLastScan = 20;
    U32 mScanCounter = 0;
};
