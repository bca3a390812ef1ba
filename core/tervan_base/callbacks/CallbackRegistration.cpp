/*
 * Keeps the unregister function behind a unique_ptr, so moving a handle surely empties it and the
 * function runs at most once. Assignment, Reset and the destructor each move it out and hand it to
 * Run.
 */
#include "tervan_base/callbacks/CallbackRegistration.h"

#include <utility>

namespace Tervan::Graph {

CallbackRegistration::CallbackRegistration(std::function<void()> unregister)
    : mUnregister(std::make_unique<std::function<void()>>(std::move(unregister))) {}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) {
    if (this != &other) {
        // The new function is in place before the old one runs, so it stays held even if the old
        // one throws.
        auto previous = std::exchange(mUnregister, std::move(other.mUnregister));
        Run(std::move(previous));
    }
    return *this;
}

CallbackRegistration::~CallbackRegistration() {
    Run(std::move(mUnregister));
}

void CallbackRegistration::Reset() {
    Run(std::move(mUnregister));
}

void CallbackRegistration::Run(std::unique_ptr<std::function<void()>> unregister) {
    if (unregister && *unregister) {
        (*unregister)();
    }
}

} // namespace Tervan::Graph
