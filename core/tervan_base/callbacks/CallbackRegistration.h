#pragma once

#include <functional>
#include <memory>

namespace Tervan::Graph {

// The handle a callback registration returns: releasing it unregisters the callback. It owns the unregister function,
// which holds only a weak link to its registry and does nothing once the registry is gone. Move-only.
//
// Unregistering waits until every working token handed to the callback has been released, holding the registry's
// mutex meanwhile (see CallbackProviderImplementation): do not release a registration from work that holds one of
// that registry's tokens, or from a callback of the registry that is being invoked.
class CallbackRegistration {
public:
    CallbackRegistration() noexcept = default;
    explicit CallbackRegistration(std::function<void()> unregister);

    CallbackRegistration(CallbackRegistration&& other) noexcept = default;
    // Takes the incoming function first, then unregisters what this handle held.
    CallbackRegistration& operator=(CallbackRegistration&& other);
    // Unregisters.
    ~CallbackRegistration();

    CallbackRegistration(const CallbackRegistration&) = delete;
    CallbackRegistration& operator=(const CallbackRegistration&) = delete;

    // Unregisters now and leaves the handle empty; does nothing on an empty handle.
    void Reset();

private:
    // Runs the function, if any, once it is no longer held.
    static void Run(std::unique_ptr<std::function<void()>> unregister);

    std::unique_ptr<std::function<void()>> mUnregister;
};

} // namespace Tervan::Graph
