/*
 * Writes and reads the per-port progress times as an array of flat objects. Each element joins a
 * port's index and name with the members of its time, so the reader takes both parts from the same
 * object. An array is used because the map's key is a whole port, which does not fit into a JSON
 * member name.
 */
#include "graph/state/ProgressStateJson.h"

#include "graph/engine/Port.h"
#include "tervan_base/time/GraphTime.h"
#include "tervan_base/time/TimeJson.h"

#include <rapidjson/pointer.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph {

void ProgressStateToJson(rapidjson::Value& object, const ProgressState& state, JsonAllocator& allocator) {
    rapidjson::Value entries(rapidjson::kArrayType);
    for (const auto& [port, time] : state.mLatestTimesProcessed) {
        rapidjson::Value portObject(rapidjson::kObjectType);
        portObject.AddMember("index", rapidjson::Value(static_cast<uint64_t>(port.index)), allocator);
        portObject.AddMember(
            "name", rapidjson::Value(port.name.data(), static_cast<rapidjson::SizeType>(port.name.size()), allocator),
            allocator);
        // Merges the port members and the time members into one object instead of nesting the
        // time.
        entries.PushBack(MergeValues(portObject, GraphTimeToJson(time, allocator), allocator), allocator);
    }
    rapidjson::Pointer("/latestTimesProcessed").Set(object, entries, allocator);
}

void ProgressStateFromJson(ProgressState& state, const rapidjson::Value& object) {
    const rapidjson::Value* entries = GetValueByPointer(object, "/latestTimesProcessed");
    if (entries == nullptr || !entries->IsArray()) {
        throw std::runtime_error("json value is not an array");
    }
    state.mLatestTimesProcessed.clear();
    for (const rapidjson::Value& entry : entries->GetArray()) {
        uint64_t index = 0;
        Uint64FromJson(index, GetValueByPointer(entry, "/index"));
        std::string name;
        StringFromJson(name, GetValueByPointer(entry, "/name"));
        // The time is read from the element itself, as its members lie beside "index" and "name".
        state.mLatestTimesProcessed.insert_or_assign(Port{std::move(name), static_cast<size_t>(index)},
                                                     GraphTimeFromJson(entry));
    }
}

} // namespace Tervan::Graph
