/*
 * Gives State's pure virtual destructor the body derived destructors must call.
 */
#include "tervan_base/redux/State.h"

namespace Tervan::Redux {

State::State(TypeId typeId) : ConvertableObject(typeId) {}

State::~State() = default;

} // namespace Tervan::Redux
