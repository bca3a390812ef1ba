/*
 * Keeps the TypeId in a shared internals block, so a copy costs one reference and a move leaves
 * the source with a null pointer.
 */
#include "tervan_base/json/ConvertableObject.h"

#include "tervan_base/diagnostics/Assert.h"

#include <utility>

namespace Tervan {

namespace Detail {
struct ConvertableObjectInternals {
    TypeId mTypeId;
};
} // namespace Detail

ConvertableObject::ConvertableObject(TypeId typeId)
    : mInternals(std::make_shared<Detail::ConvertableObjectInternals>(typeId)) {}

// Pure virtual in the class, yet derived destructors call it, so it needs this body.
ConvertableObject::~ConvertableObject() = default;

ConvertableObject::ConvertableObject(const ConvertableObject& other) = default;
ConvertableObject& ConvertableObject::operator=(const ConvertableObject& other) = default;
ConvertableObject::ConvertableObject(ConvertableObject&& other) noexcept = default;
ConvertableObject& ConvertableObject::operator=(ConvertableObject&& other) noexcept = default;

TypeId ConvertableObject::GetTypeId() const {
    // Fails for an object that has been moved from.
    TERVAN_ASSERT(mInternals != nullptr);
    return mInternals->mTypeId;
}

} // namespace Tervan
