/*
 * Turns the filter node's state into JSON and back. Reading checks the type id first, then fills
 * the calibration and channel, and last hands the same value to the readers of the two state
 * bases. Writing goes in the same order and adds the type at the end. The setting history takes no
 * part in either direction.
 */
#include "analog_calibration_filter/AnalogCalibrationFilterStateJsonConverter.h"

#include "analog_calibration_filter/AnalogCalibrationFilterState.h"
#include "graph/records/calibration/CalibrationDataJson.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/JsonHelpers.h"

#include <stdexcept>

namespace Tervan::Graph {

namespace {

// {} and [] stand for a member's default value.
bool IsEmptyContainer(const rapidjson::Value& value) {
    return (value.IsObject() && value.MemberCount() == 0) || (value.IsArray() && value.Empty());
}

} // namespace

AnalogCalibrationFilterStateJsonConverter::AnalogCalibrationFilterStateJsonConverter()
    : JsonConverter(AnalogCalibrationFilterState::TypeId()) {}

AnalogCalibrationFilterStateJsonConverter::~AnalogCalibrationFilterStateJsonConverter() = default;

std::unique_ptr<ConvertableObject> AnalogCalibrationFilterStateJsonConverter::FromJson(
    const rapidjson::Value& value, const ConverterRegistry& /*registry*/) {
    if (StringAtPointer(value, "/type") != AnalogCalibrationFilterState::TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
    // The members are filled directly, without NoteSetting, so a state read back starts with an
    // empty history and SettingAt answers with these members for any time.
    auto state = std::make_unique<AnalogCalibrationFilterState>();
    if (const rapidjson::Value* calibration = GetValueByPointer(value, "/calibration");
        calibration != nullptr && !calibration->IsNull()) {
        // The optional must hold a value before it is dereferenced for the reader below; for {} or
        // [] this default calibration is the result.
        state->mCalibration.emplace();
        if (!IsEmptyContainer(*calibration)) {
            CalibrationDataFromJson(*state->mCalibration, *calibration);
        }
    }
    if (const rapidjson::Value* channel = GetValueByPointer(value, "/channel");
        channel != nullptr && !channel->IsNull()) {
        // Int64FromJson writes through a reference into the optional, so a value has to be there
        // first. A channel of 3 replaces the 0, while {} leaves it.
        state->mChannel = 0;
        if (!IsEmptyContainer(*channel)) {
            Int64FromJson(*state->mChannel, channel);
        }
    }
    SynchronousStateFromJson(*state, value);
    NodeStateFromJson(*state, value);
    return state;
}

rapidjson::Document AnalogCalibrationFilterStateJsonConverter::ToJson(const ConvertableObject& object,
                                                                      const ConverterRegistry& /*registry*/) {
    const auto& state = dynamic_cast<const AnalogCalibrationFilterState&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    // Nested values must come from this document's allocator, since the document takes them over
    // and returns them to the caller.
    auto& allocator = document.GetAllocator();
    document.AddMember("calibration",
                       state.mCalibration ? CalibrationDataToJson(*state.mCalibration, allocator) : rapidjson::Value(),
                       allocator);
    // An empty optional becomes a JSON null, which FromJson reads back as empty, so an unset
    // channel stays distinct from channel 0.
    document.AddMember("channel", state.mChannel ? rapidjson::Value(*state.mChannel) : rapidjson::Value(), allocator);
    SynchronousStateToJson(document, state, allocator);
    NodeStateToJson(document, state, allocator);
    JsonSetStringByPointer(document, "/type", AnalogCalibrationFilterState::TypeId().GetName());
    return document;
}

} // namespace Tervan::Graph
