/*
 * Carries a capture number into the store's state, where Apply overwrites the one shown without
 * comparing them, so whoever queues it must keep the number from going back.
 */
#include "stores/SetStoredCaptureNumberPrivate.h"

#include "graph/state/StoreState.h"

namespace Tervan::Graph::StoreActions {

TERVAN_DEFINE_TYPE_ID(SetStoredCaptureNumberPrivate, "Tervan::Graph::StoreActions::SetStoredCaptureNumberPrivate")

SetStoredCaptureNumberPrivate::SetStoredCaptureNumberPrivate(uint64_t captureNumber)
    : Redux::Action(TypeId()), mCaptureNumber(captureNumber) {}

bool SetStoredCaptureNumberPrivate::Apply(Redux::State& state) const {
    dynamic_cast<StoreState&>(state).mStoredCaptureNumber = mCaptureNumber;
    return true;
}

} // namespace Tervan::Graph::StoreActions
