#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan::Redux {

// An immutable state record of a store. A dispatch never changes the published record: it changes a Clone and
// publishes that. State classes derive from State virtually, so that one record can combine several state bases and
// still hold exactly one State.
class State : public ConvertableObject {
public:
    explicit State(TypeId typeId);
    ~State() override = 0;

    State(const State&) = default;
    State& operator=(const State&) = default;
    State(State&&) noexcept = default;
    State& operator=(State&&) noexcept = default;

    // A new, independent copy of the whole record: the most derived class with all its bases.
    virtual std::shared_ptr<State> Clone() const = 0;
};

} // namespace Tervan::Redux
