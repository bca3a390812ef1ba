#pragma once

#include "graph/records/render/DigitalPrimitive.h"
#include "graph/records/render/DigitalRenderData.h"
#include "tervan_base/json/JsonHelpers.h"

#include <rapidjson/document.h>

// JSON forms of a digital render result and of one of its primitives, members by name:
//     {"id", "type", "startingPx", "digitalPrimitives": [{"widthPx", "type"}, ...]}
// The record's "type" is its type id, a primitive's "type" the name of its DigitalPrimitiveType. Writers return a new
// value built with `allocator`; a primitive type that is not an enumerator throws std::runtime_error
// "No such string".
//
// Readers never look at the record's "type". Absent numbers read as 0; a present number of another kind throws the
// primitive readers' messages ("json value is not an uint64_t", "... not an int", "... not a uint32_t"). A record or
// primitive that is not an object throws RapidjsonException "json schema invalid"; "digitalPrimitives" absent or not
// an array "json value is not an array"; a primitive "type" absent or not one of the four names (compared whole and
// case-sensitively) "No such value", present but not a string "json value is not a string". A failed read leaves
// the record partly filled.

namespace Tervan::Graph {

rapidjson::Value DigitalPrimitiveToJson(const DigitalPrimitive& primitive, JsonAllocator& allocator);
void DigitalPrimitiveFromJson(DigitalPrimitive& out, const rapidjson::Value& value);

rapidjson::Value DigitalRenderDataToJson(const DigitalRenderData& record, JsonAllocator& allocator);
// Replaces the record's primitives by those of the JSON array.
void DigitalRenderDataFromJson(DigitalRenderData& record, const rapidjson::Value& value);

} // namespace Tervan::Graph
