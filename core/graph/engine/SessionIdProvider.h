#pragma once

#include "tervan_base/DependencyInjectionBase.h"

#include <cstdint>

namespace Tervan::Graph {

// The client's session a graph serves, for the lines its nodes' kernels log. The graph server puts one first in the
// injector of each session's graph, from which every node of that graph gets it.
class SessionIdProvider : public virtual DependencyInjectionBase {
public:
    explicit SessionIdProvider(int32_t sessionId) : mSessionId(sessionId) {}
    ~SessionIdProvider() override = default;

    int32_t GetSessionId() const { return mSessionId; }

private:
    const int32_t mSessionId;
};

} // namespace Tervan::Graph
