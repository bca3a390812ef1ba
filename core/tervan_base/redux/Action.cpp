/*
 * Anchors the pure virtual destructor with the body that derived destructors need.
 */
#include "tervan_base/redux/Action.h"

namespace Tervan::Redux {

Action::Action(TypeId typeId) : ConvertableObject(typeId) {}

Action::~Action() = default;

bool Action::Apply(State& /*state*/) const {
    return false;
}

} // namespace Tervan::Redux
