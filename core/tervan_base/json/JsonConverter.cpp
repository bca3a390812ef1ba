/*
 * Passes the TypeId on to Converter and gives the destructor its definition.
 */
#include "tervan_base/json/JsonConverter.h"

namespace Tervan {

JsonConverter::JsonConverter(TypeId typeId) : Converter(typeId) {}

JsonConverter::~JsonConverter() = default;

} // namespace Tervan
