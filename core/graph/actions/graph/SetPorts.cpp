/*
 * Reads and writes SetPorts as two maps of port descriptions by name. Whether the ports make sense
 * is not judged here but in SetPortsReducer.
 */
#include "graph/actions/graph/SetPorts.h"

#include "graph/state/StateJson.h"
#include "graph/actions/graph/detail/GraphActionJson.h"

namespace Tervan::Graph::GraphActions {

TERVAN_DEFINE_TYPE_ID(SetPorts, "Tervan::Graph::GraphActions::SetPorts")

SetPorts::SetPorts() : Redux::Action(TypeId()) {}

void SetPorts::FromValue(const rapidjson::Value& object) {
    Detail::CheckTypeMember(object, TypeId());
    // The input map is read first, so when both maps are malformed the error reported is the one
    // for the inputs.
    PortMapFromJson(mInputPorts, Detail::ValueAtPointerOrNull(object, "/inputPorts"));
    PortMapFromJson(mOutputPorts, Detail::ValueAtPointerOrNull(object, "/outputPorts"));
}

rapidjson::Value SetPorts::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value object = Detail::ObjectWithTypeMember(TypeId(), allocator);
    object.AddMember("inputPorts", PortMapToJson(mInputPorts, allocator), allocator);
    object.AddMember("outputPorts", PortMapToJson(mOutputPorts, allocator), allocator);
    return object;
}

} // namespace Tervan::Graph::GraphActions
