/*
 * Passes the type id on to the Converter base.
 */
#include "tervan_base/JsonConverter.h"

namespace Tervan {

JsonConverter::JsonConverter(TypeId typeId) : Converter(typeId) {}

JsonConverter::~JsonConverter() = default;

} // namespace Tervan
