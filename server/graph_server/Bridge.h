#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <string>

namespace Tervan {

// A connection from an output port of one session's graph to an input port of another's (or the same) session's
// graph.
struct Bridge {
    int32_t mFromGraphId = 0; // session id of the instance whose output is bridged
    std::string mFromPortName;
    int32_t mFromPortIndex = 0;
    int32_t mToGraphId = 0; // session id of the instance whose input receives
    std::string mToPortName;
    int32_t mToPortIndex = 0;

    // Reads "fromGraphId", "fromPortName", "fromPortIndex", "toGraphId", "toPortName" and "toPortIndex", in this
    // order: `value` must be an object ("json value is not an object"), the ids and indexes 32-bit signed integers
    // ("json value is not an int"), the names strings ("json value is not a string").
    static Bridge FromValue(const rapidjson::Value& value);

    friend bool operator==(const Bridge&, const Bridge&) = default;
};

} // namespace Tervan
