/*
 * Gives the settings record its fixed size, a JSON form that holds no settings, and copies that
 * enter a capture's stream at a later byte.
 */
#include "graph/records/device/DisaggregatorSettingsData.h"

#include <stdexcept>
#include <string>

namespace Tervan::Graph {

TERVAN_DEFINE_TYPE_ID(DisaggregatorSettingsData, "Tervan::Graph::DisaggregatorSettingsData")

DisaggregatorSettingsData::DisaggregatorSettingsData() : Data(TypeId()) {}

size_t DisaggregatorSettingsData::GetMemoryBytes() const {
    return sizeof(DisaggregatorSettingsData);
}

rapidjson::Value DisaggregatorSettingsData::ToValue(JsonAllocator& allocator) const {
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("type", rapidjson::Value(GetTypeId().GetName(), allocator), allocator);
    value.AddMember("id", 0, allocator);
    return value;
}

void DisaggregatorSettingsData::FromValue(const rapidjson::Value& value) {
    std::string type;
    // A missing or non-string type already throws here, so the comparison below sees only real
    // strings.
    StringFromJson(type, GetValueByPointer(value, "/type"));
    if (type != TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
}

std::shared_ptr<DisaggregatorSettingsData> DisaggregatorSettingsData::TakingUp(int64_t bytes) const {
    auto record = std::make_shared<DisaggregatorSettingsData>(*this);
    // Offsets add up: a record that resumes at 50 and is taken up 100 further gives 150, while the
    // original keeps 50.
    record->mResumeBytes += static_cast<uint64_t>(bytes);
    return record;
}

} // namespace Tervan::Graph
