#include "support/Watchdog.h"
#include "tervan_base/diagnostics/ServerThreadActivity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Tervan::ServerThreadActivity;

// One step of a thread's work: enter a Handling of the text, enter a PluginCall "Call" of the text, or leave the
// innermost scope.
struct Step {
    enum class Kind { Handle, Call, Leave } mKind;
    std::string mText; // the part handled, or the call's subject
};

Step Handle(std::string part) {
    return {Step::Kind::Handle, std::move(part)};
}
Step Call(std::string subject) {
    return {Step::Kind::Call, std::move(subject)};
}
Step Leave() {
    return {Step::Kind::Leave, {}};
}

// Runs `steps` on the calling thread, returning what the record says after each.
std::vector<std::string> RunSteps(const ServerThreadActivity& activity, const std::vector<Step>& steps) {
    using Scope = std::variant<std::unique_ptr<ServerThreadActivity::Handling>,
                               std::unique_ptr<ServerThreadActivity::PluginCall>>;
    std::vector<Scope> scopes;
    std::vector<std::string> said;
    for (const Step& step : steps) {
        switch (step.mKind) {
            case Step::Kind::Handle:
                scopes.emplace_back(std::make_unique<ServerThreadActivity::Handling>(step.mText));
                break;
            case Step::Kind::Call:
                scopes.emplace_back(std::make_unique<ServerThreadActivity::PluginCall>("Call", step.mText));
                break;
            case Step::Kind::Leave:
                scopes.pop_back();
                break;
        }
        said.push_back(activity.Describe());
    }
    while (!scopes.empty()) {
        scopes.pop_back();
    }
    return said;
}

// What the record says follows the scopes as they nest and end, on the thread bound to it.
TEST(ServerThreadActivityTest, SaysWhatTheBoundThreadHandlesAndWhichCallItIsIn) {
    struct Case {
        const char* mName;
        std::vector<Step> mSteps;
        std::vector<std::string> mSaid;
    };
    const Case cases[] = {
        {"a request, then a step of it, then a call",
         {Handle("the request R"), Handle("action 1 of 2 (A)"), Call("P"), Leave(), Leave(),
          Handle("action 2 of 2 (B)"), Leave(), Leave()},
         {"in the request R", "in the request R, action 1 of 2 (A)",
          "in the request R, action 1 of 2 (A), in the plug-in call Call of P", "in the request R, action 1 of 2 (A)",
          "in the request R", "in the request R, action 2 of 2 (B)", "in the request R", "outside any request"}},
        // A call scope within another names the inner call while it lasts, and the outer one again after it.
        {"a call within a call",
         {Handle("the request R"), Call("P"), Call("Q"), Leave(), Leave()},
         {"in the request R", "in the request R, in the plug-in call Call of P",
          "in the request R, in the plug-in call Call of Q", "in the request R, in the plug-in call Call of P",
          "in the request R"}},
        {"a call outside any request",
         {Call("P"), Leave()},
         {"outside any request, in the plug-in call Call of P", "outside any request"}},
        {"nothing", {}, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.mName);
        ServerThreadActivity activity;
        const ServerThreadActivity::Binding binding(activity);
        EXPECT_EQ(RunSteps(activity, test.mSteps), test.mSaid);
        EXPECT_EQ(activity.Describe(), "outside any request");
    }
}

// Scopes on a thread bound to no record, or once its binding has ended, change no record; a binding within another
// gives the outer one back when it ends.
TEST(ServerThreadActivityTest, ScopesReachOnlyTheRecordTheirThreadIsBoundTo) {
    ServerThreadActivity outer;
    ServerThreadActivity inner;
    std::thread([&] {
        const ServerThreadActivity::Handling unbound("the request U");
        EXPECT_EQ(outer.Describe(), "outside any request");
    }).join();
    {
        const ServerThreadActivity::Binding outerBinding(outer);
        const ServerThreadActivity::Handling first("the request O");
        {
            const ServerThreadActivity::Binding innerBinding(inner);
            const ServerThreadActivity::Handling second("the request I");
            EXPECT_EQ(inner.Describe(), "in the request I");
            EXPECT_EQ(outer.Describe(), "in the request O");
        }
        const ServerThreadActivity::PluginCall call("Call", "P");
        EXPECT_EQ(outer.Describe(), "in the request O, in the plug-in call Call of P");
        EXPECT_EQ(inner.Describe(), "outside any request");
    }
    const ServerThreadActivity::Handling afterwards("the request A");
    EXPECT_EQ(outer.Describe(), "outside any request");
}

// Another thread (a stop waiting for the server thread) reads the record while the bound thread changes it: each text
// it reads is one the bound thread's scopes made.
TEST(ServerThreadActivityTest, AnotherThreadReadsWholeTextsWhileTheBoundThreadWorks) {
    TestSupport::Watchdog watchdog(120s);
    ServerThreadActivity activity;
    std::atomic<bool> done{false};
    std::thread server([&] {
        const ServerThreadActivity::Binding binding(activity);
        for (int i = 0; i < 20000; ++i) {
            const ServerThreadActivity::Handling request("the request R");
            const ServerThreadActivity::Handling action("action 1 of 1 (A)");
            const ServerThreadActivity::PluginCall call("Call", "P");
            watchdog.Progress();
        }
        done = true;
    });
    const std::vector<std::string> possible{"outside any request", "in the request R",
                                            "in the request R, action 1 of 1 (A)",
                                            "in the request R, action 1 of 1 (A), in the plug-in call Call of P"};
    while (!done.load()) {
        const std::string said = activity.Describe();
        ASSERT_NE(std::find(possible.begin(), possible.end(), said), possible.end()) << said;
    }
    server.join();
}

} // namespace
