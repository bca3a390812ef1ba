#pragma once

#include <rapidjson/document.h>

namespace Tervan {

// Whether no array or object in `value` lies more than `maxDepth` levels deep (a scalar is at depth 0, the
// outermost container at depth 1). Walks the value without recursion, so it is safe on values of any depth; run it
// before a deep copy, which recurses, of a value that came from outside.
bool IsJsonNestingWithin(const rapidjson::Value& value, int maxDepth);

} // namespace Tervan
