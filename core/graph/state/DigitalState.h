#pragma once

#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan::Graph {

// The state base of a node whose stream is digital. Has no fields; the combined record carries the node kind's own
// type id and overrides Clone for its own class.
class DigitalState : public virtual Redux::State {
public:
    TERVAN_DECLARE_TYPE_ID();

    DigitalState();

    std::shared_ptr<Redux::State> Clone() const override;
    ~DigitalState() override;
};

} // namespace Tervan::Graph
