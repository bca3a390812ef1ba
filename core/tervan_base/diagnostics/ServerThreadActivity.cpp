/*
 * A thread-local pointer names the record bound to the current thread. Each scope copies that
 * pointer when it is made and undoes its change in the same record when it ends. Undoing puts back
 * the earlier state, so scopes must end in the reverse order of their making.
 */
#include "tervan_base/diagnostics/ServerThreadActivity.h"

#include <mutex>
#include <utility>

namespace Tervan {

namespace {

thread_local ServerThreadActivity* tActivity = nullptr;

} // namespace

ServerThreadActivity::Binding::Binding(ServerThreadActivity& activity) noexcept : mPrevious(tActivity) {
    tActivity = &activity;
}

ServerThreadActivity::Binding::~Binding() {
    tActivity = mPrevious;
}

ServerThreadActivity::Handling::Handling(std::string_view part) : mActivity(tActivity) {
    if (mActivity == nullptr) {
        return;
    }
    std::lock_guard lock(mActivity->mMutex);
    mBefore = mActivity->mHandling.size();
    if (mBefore != 0) {
        mActivity->mHandling += ", ";
    }
    mActivity->mHandling += part;
}

ServerThreadActivity::Handling::~Handling() {
    if (mActivity != nullptr) {
        std::lock_guard lock(mActivity->mMutex);
        // Cuts this part off together with its separator: with "A" handled before, adding "B"
        // gives "A, B" and mBefore is 1, so "A" is left.
        mActivity->mHandling.resize(mBefore);
    }
}

ServerThreadActivity::PluginCall::PluginCall(std::string_view call, std::string_view subject) : mActivity(tActivity) {
    if (mActivity == nullptr) {
        return;
    }
    // Joined before the lock is taken, so that a thread in Describe does not wait for these
    // allocations.
    std::string text(call);
    text += " of ";
    text += subject;
    std::lock_guard lock(mActivity->mMutex);
    mBefore = std::exchange(mActivity->mCall, std::move(text));
}

ServerThreadActivity::PluginCall::~PluginCall() {
    if (mActivity != nullptr) {
        std::lock_guard lock(mActivity->mMutex);
        mActivity->mCall = std::move(mBefore);
    }
}

std::string ServerThreadActivity::Describe() const {
    std::lock_guard lock(mMutex);
    std::string text = mHandling.empty() ? "outside any request" : "in " + mHandling;
    if (!mCall.empty()) {
        text += ", in the plug-in call " + mCall;
    }
    return text;
}

} // namespace Tervan
