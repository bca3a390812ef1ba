/*
 * Converts the export node's state to and from JSON for both signal kinds. Reading checks the type
 * id first, then fills a fresh state from the exporter's own members, the analog part where the
 * kind has one, and the node part. Writing goes through the same parts in the same order and adds
 * the type id last, so what one direction writes the other accepts.
 */
#include "exporter_node/ExporterStateJsonConverter.h"

#include "exporter_node/ExporterState.h"
#include "graph/state/StateJson.h"
#include "tervan_base/json/JsonHelpers.h"

#include <stdexcept>

namespace Tervan::Graph {

namespace {

bool IsEmptyContainer(const rapidjson::Value& value) {
    return (value.IsObject() && value.ObjectEmpty()) || (value.IsArray() && value.Empty());
}

} // namespace

template <SignalType Signal>
ExporterStateJsonConverter<Signal>::ExporterStateJsonConverter() : JsonConverter(ExporterState<Signal>::TypeId()) {}

template <SignalType Signal>
ExporterStateJsonConverter<Signal>::~ExporterStateJsonConverter() = default;

template <SignalType Signal>
std::unique_ptr<ConvertableObject> ExporterStateJsonConverter<Signal>::FromJson(const rapidjson::Value& value,
                                                                                const ConverterRegistry& /*registry*/) {
    using State = ExporterState<Signal>;
    // Checked before anything else is read, so JSON of the other signal kind is refused here and
    // not half read.
    if (StringAtPointer(value, "/type") != State::TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
    // Held by a unique_ptr, so a reader that throws further down frees the partly filled state.
    auto state = std::make_unique<State>();
    Uint64FromJson(state->mRequestsInQueue, GetValueByPointer(value, "/requestsInQueue"));
    if (value.IsObject() && value.HasMember("requestProgress")) {
        const rapidjson::Value& progress = value["requestProgress"];
        if (progress.IsNull()) {
            state->mRequestProgress.reset();
        } else {
            // The emplaced progress starts at id 0 and 0.0 percent. An empty object or array skips
            // the two reads below and keeps those values, yet the progress counts as set.
            auto& read = state->mRequestProgress.emplace();
            if (!IsEmptyContainer(progress)) {
                Uint64FromJson(read.mId, GetValueByPointer(progress, "/id"));
                DoubleFromJson(read.mPercentComplete, GetValueByPointer(progress, "/percentComplete"));
            }
        }
    }
    if constexpr (Signal == SignalType::Analog) {
        AnalogStateFromJson(*state, value);
    }
    NodeStateFromJson(*state, value);
    return state;
}

template <SignalType Signal>
rapidjson::Document ExporterStateJsonConverter<Signal>::ToJson(const ConvertableObject& object,
                                                               const ConverterRegistry& /*registry*/) {
    using State = ExporterState<Signal>;
    const auto& state = dynamic_cast<const State&>(object);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("requestsInQueue", rapidjson::Value(state.mRequestsInQueue), allocator);
    // Unset progress writes no member at all, which FromJson reads back as unset.
    if (state.mRequestProgress) {
        rapidjson::Value progress(rapidjson::kObjectType);
        progress.AddMember("id", rapidjson::Value(state.mRequestProgress->mId), allocator);
        progress.AddMember("percentComplete", rapidjson::Value(state.mRequestProgress->mPercentComplete), allocator);
        // AddMember moves the value, so progress is null afterwards and must be complete before
        // this call.
        document.AddMember("requestProgress", progress, allocator);
    }
    if constexpr (Signal == SignalType::Analog) {
        AnalogStateToJson(document, state, allocator);
    }
    NodeStateToJson(document, state, allocator);
    JsonSetStringByPointer(document, "/type", State::TypeId().GetName());
    return document;
}

template class ExporterStateJsonConverter<SignalType::Digital>;
template class ExporterStateJsonConverter<SignalType::Analog>;

} // namespace Tervan::Graph
