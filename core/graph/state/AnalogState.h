#pragma once

#include "graph/state/ValueConfiguration.h"
#include "tervan_base/redux/State.h"
#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan::Graph {

// The state base of a node that carries analog values. Only ever a base of a node kind's own state class, whose type
// id the record carries.
class AnalogState : public virtual Redux::State {
public:
    TERVAN_DECLARE_TYPE_ID();

    AnalogState();

    std::shared_ptr<Redux::State> Clone() const override;
    ~AnalogState() override;

    ValueConfiguration mValueConfiguration;
};

} // namespace Tervan::Graph
