#pragma once

#include "tervan_base/sync/RankedMutex.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace Tervan {

// What a server's thread is in: the request it handles and the plug-in call it has made, so that a stop that waits
// long for the thread can say what holds it. The thread binds its record for as long as it runs (Binding); the scopes
// below write into the record of the thread they run on, and do nothing on a thread that has none, so code that runs
// on any thread may mark what it does.
class ServerThreadActivity {
public:
    ServerThreadActivity() = default;
    ServerThreadActivity(const ServerThreadActivity&) = delete;
    ServerThreadActivity& operator=(const ServerThreadActivity&) = delete;

    // For its life, the scopes on the calling thread write into `activity`.
    class Binding {
    public:
        explicit Binding(ServerThreadActivity& activity) noexcept;
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        ServerThreadActivity* mPrevious;
    };

    // For its life, `part` is added to what the thread handles: the request ("the request of type ... for session
    // 1"), then a step of it ("action 2 of 3 (Start)"). Scopes of one thread nest.
    class Handling {
    public:
        explicit Handling(std::string_view part);
        ~Handling();
        Handling(const Handling&) = delete;
        Handling& operator=(const Handling&) = delete;

    private:
        ServerThreadActivity* mActivity;
        size_t mBefore = 0; // the length of what was handled before
    };

    // For its life, the thread is in the plug-in call `call` of `subject` (the system's own text naming the analyzer
    // and its place).
    class PluginCall {
    public:
        PluginCall(std::string_view call, std::string_view subject);
        ~PluginCall();
        PluginCall(const PluginCall&) = delete;
        PluginCall& operator=(const PluginCall&) = delete;

    private:
        ServerThreadActivity* mActivity;
        std::string mBefore;
    };

    // "in " what the thread handles, then ", in the plug-in call " and the call when it is in one; "outside any
    // request" when it handles none. Any thread.
    std::string Describe() const;

private:
    // Guards mHandling and mCall. A leaf, taken under any lock the server thread holds.
    mutable RankedMutex mMutex{LockRank::kServerThreadActivity};
    std::string mHandling;
    std::string mCall;
};

} // namespace Tervan
