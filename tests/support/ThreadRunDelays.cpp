#include "support/ThreadRunDelays.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace TestSupport {

namespace {

// The run-queue delay of every thread of `pid` now, in ns, into `delays`; false once the process is gone.
bool ReadDelays(pid_t pid, std::map<pid_t, int64_t>& delays) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return false;
    }
    while (const dirent* entry = readdir(directory)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (tid <= 0) {
            continue;
        }
        // Time on a core, then time waiting for one, then time slices, in ns. Read without a stream: the sampling
        // shares the busy cores with what it measures.
        const int stat = open((tasks + "/" + entry->d_name + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        if (stat < 0) {
            continue;
        }
        char text[96];
        const ssize_t length = read(stat, text, sizeof text - 1);
        close(stat);
        int64_t onCore = 0;
        int64_t waiting = 0;
        if (length > 0) {
            text[length] = '\0';
            if (std::sscanf(text, "%" SCNd64 " %" SCNd64, &onCore, &waiting) == 2) {
                delays[tid] = std::max(delays[tid], waiting);
            }
        }
    }
    closedir(directory);
    return true;
}

} // namespace

ThreadRunDelays::ThreadRunDelays(pid_t pid, std::chrono::milliseconds period) {
    std::map<pid_t, int64_t> first;
    const Clock::time_point began = Clock::now();
    if (ReadDelays(pid, first)) {
        mSamples.push_back({began, Clock::now(), std::move(first)});
        mThread = std::thread([this, pid, period] { Run(pid, period); });
    }
}

ThreadRunDelays::~ThreadRunDelays() {
    {
        std::lock_guard lock(mMutex);
        mStop = true;
    }
    mStopping.notify_all();
    if (mThread.joinable()) {
        mThread.join();
    }
}

void ThreadRunDelays::Run(pid_t pid, std::chrono::milliseconds period) {
    std::unique_lock lock(mMutex);
    std::map<pid_t, int64_t> delays = mSamples.back().mDelays;
    while (!mStopping.wait_for(lock, period, [&] { return mStop; })) {
        lock.unlock();
        const Clock::time_point began = Clock::now();
        const bool read = ReadDelays(pid, delays);
        const Clock::time_point done = Clock::now();
        lock.lock();
        if (!read) {
            return;
        }
        mSamples.push_back({began, done, delays});
    }
}

std::chrono::nanoseconds ThreadRunDelays::Between(Clock::time_point from,
                                                  Clock::time_point to,
                                                  const std::set<pid_t>& except) const {
    std::lock_guard lock(mMutex);
    if (mSamples.empty()) {
        return {};
    }
    // The samples are in time order: the last one read whole by `from`, or else the first; the first one begun at or
    // after `to`, or else the last.
    auto begin = std::upper_bound(mSamples.begin(), mSamples.end(), from,
                                  [](Clock::time_point time, const Sample& sample) { return time < sample.mTime; });
    begin = begin == mSamples.begin() ? begin : std::prev(begin);
    auto end = std::lower_bound(mSamples.begin(), mSamples.end(), to,
                                [](const Sample& sample, Clock::time_point time) { return sample.mBegan < time; });
    end = end == mSamples.end() ? std::prev(end) : end;
    int64_t waited = 0;
    for (const auto& [tid, delay] : end->mDelays) {
        if (except.contains(tid)) {
            continue;
        }
        const auto before = begin->mDelays.find(tid);
        waited += delay - (before == begin->mDelays.end() ? 0 : before->second);
    }
    return std::chrono::nanoseconds(std::max<int64_t>(waited, 0));
}

} // namespace TestSupport
