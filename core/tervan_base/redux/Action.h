#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/TypeId.h"

namespace Tervan::Redux {

class State;

// A command dispatched into a store. Every action class is constructed with its own class's TypeId, by which the
// store finds the thunk registered for it.
class Action : public ConvertableObject {
public:
    explicit Action(TypeId typeId);
    ~Action() override = 0;

    Action(const Action&) = default;
    Action& operator=(const Action&) = default;
    Action(Action&&) noexcept = default;
    Action& operator=(Action&&) noexcept = default;

    // Applies the action to `state`, the store's private clone of its current state, and returns true when the
    // action has applied itself (also when that left the state unchanged); the store then runs no reducers for it.
    // The default changes nothing and returns false.
    virtual bool Apply(State& state) const;
};

} // namespace Tervan::Redux
