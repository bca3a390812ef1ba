/*
 * Takes the caller's mutex with a single try and keeps it for the object's lifetime, so the mutex
 * must outlive the object.
 */
#include "tervan_base/sync/ExclusiveAccessTester.h"

#include <stdexcept>

namespace Tervan {

ExclusiveAccessTester::ExclusiveAccessTester(std::mutex& mutex) : mMutex(mutex) {
    if (!mMutex.try_lock()) {
        throw std::runtime_error("ExclusiveAccessTester unable to lock mutex");
    }
    mLocked = true;
}

ExclusiveAccessTester::~ExclusiveAccessTester() {
    if (mLocked) {
        mMutex.unlock();
    }
}

} // namespace Tervan
