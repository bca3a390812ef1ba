/*
 * Lets GetName return a reference even for a null id, which has no string of its own.
 */
#include "tervan_base/TypeId.h"

namespace Tervan {

const std::string& TypeId::GetName() const noexcept {
    static const std::string empty;
    return mName != nullptr ? *mName : empty;
}

} // namespace Tervan
