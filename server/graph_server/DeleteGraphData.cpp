#include "graph_server/DeleteGraphData.h"

#include "graph_server/detail/ServerMessageJson.h"

namespace Tervan {

TERVAN_DEFINE_TYPE_ID(DeleteGraphData, "Tervan::Graph::DeleteGraphData")

DeleteGraphData::DeleteGraphData() : Data(TypeId()) {}

size_t DeleteGraphData::GetMemoryBytes() const {
    return sizeof(DeleteGraphData);
}

DeleteGraphData DeleteGraphData::FromValue(const rapidjson::Value& value) {
    // The message's name on the wire was once DeleteCaptureData; clients know the refusal by that text.
    Detail::CheckMessageHeader(value, TypeId(), "DeleteCaptureData FromValue: incorrect type");
    DeleteGraphData message;
    message.mId = Detail::Uint64Member(value, "/id");
    return message;
}

} // namespace Tervan
