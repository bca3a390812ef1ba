/*
 * Holds the TypeId of a converter's class in an internals block that the converter alone owns.
 */
#include "tervan_base/json/Converter.h"

namespace Tervan {

namespace Detail {
struct ConverterInternals {
    TypeId mTypeId;
};
} // namespace Detail

Converter::Converter(TypeId typeId) : mInternals(std::make_unique<Detail::ConverterInternals>(typeId)) {}

// Defined where ConverterInternals is complete, which deleting it through unique_ptr requires.
Converter::~Converter() = default;

TypeId Converter::GetTypeId() const {
    return mInternals->mTypeId;
}

const std::string& Converter::GetTypeName() const {
    return mInternals->mTypeId.GetName();
}

} // namespace Tervan
