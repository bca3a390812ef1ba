/*
 * Turns the analog renderer's answer into JSON and back. Lines and line-strip points travel as
 * base64 of their raw memory, while the samples travel as a plain array of numbers beside their
 * rate and first time. The layout of Line and Point is thus part of the format: changing a
 * member's type or order changes what both sides must agree on.
 */
#include "graph/records/render/AnalogRenderDataJsonConverter.h"

#include "graph/records/render/AnalogRenderData.h"
#include "graph/records/detail/RecordMemberJson.h"
#include "tervan_base/time/TimeJson.h"

#include <bit>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

namespace Tervan::Graph {

namespace {

// The buffers travel as the vectors' own bytes, which are the little-endian form only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "render buffers are copied as little-endian bytes");

// Gives a view and not a copy, so it is valid only while the vector lives and is not resized.
// Three lines of 16 bytes give 48 bytes.
template <typename Element>
std::span<const uint8_t> BytesOf(const std::vector<Element>& elements) {
    return {reinterpret_cast<const uint8_t*>(elements.data()), elements.size() * sizeof(Element)};
}

// The byte count must be a multiple of the element size, which the caller checks first: the
// element count is rounded down, but all the bytes are copied. The elements must be trivially
// copyable.
template <typename Element>
void CopyBytesInto(std::vector<Element>& elements, const std::vector<uint8_t>& bytes) {
    elements.resize(bytes.size() / sizeof(Element));
    // An empty vector may return a null pointer, which memcpy does not allow even for a length of
    // 0.
    if (!bytes.empty()) {
        std::memcpy(elements.data(), bytes.data(), bytes.size());
    }
}

} // namespace

AnalogRenderDataJsonConverter::AnalogRenderDataJsonConverter() : JsonConverter(AnalogRenderData::TypeId()) {}

AnalogRenderDataJsonConverter::~AnalogRenderDataJsonConverter() = default;

std::unique_ptr<ConvertableObject> AnalogRenderDataJsonConverter::FromJson(const rapidjson::Value& value,
                                                                           const ConverterRegistry& /*registry*/) {
    const rapidjson::Value& object = Detail::RequireObject(value);
    auto result = std::make_unique<AnalogRenderData>();
    result->mId = Detail::Uint64MemberOrZero(object, "id");

    const std::vector<uint8_t> lineBytes = Base64BytesFromJson(object, "/lines");
    const std::vector<uint8_t> lineStripBytes = Base64BytesFromJson(object, "/lineStrip");
    // With 16-byte lines, 48 bytes make 3 lines, while 40 leave a remainder of 8 and are refused.
    // An empty buffer passes and gives an empty vector.
    if (lineBytes.size() % sizeof(Line) != 0 || lineStripBytes.size() % sizeof(Point) != 0) {
        throw std::runtime_error("line and/or line-strip data from JSON are badly formed");
    }
    CopyBytesInto(result->mLines, lineBytes);
    CopyBytesInto(result->mLineStrip, lineStripBytes);

    ValueSet& valueSet = result->mValueSet;
    // Looked up here but checked only after the rate and the time, so a fault in either of those
    // is reported first.
    const rapidjson::Value* values = GetValueByPointer(object, "/valueSet/values");
    DoubleFromJson(valueSet.mSampleRate, GetValueByPointer(object, "/valueSet/sampleRate"));
    valueSet.mFirstSampleTime = GraphTimeFromJsonAt(object, "/valueSet/firstSampleTime");
    const rapidjson::Value& array = Detail::RequireArray(values);
    valueSet.mValues.resize(array.Size());
    for (rapidjson::SizeType index = 0; index < array.Size(); ++index) {
        Int16FromJson(valueSet.mValues[index], &array[index]);
    }
    return result;
}

rapidjson::Document AnalogRenderDataJsonConverter::ToJson(const ConvertableObject& object,
                                                          const ConverterRegistry& /*registry*/) {
    const auto& result = dynamic_cast<const AnalogRenderData&>(object);
    // Starts as an object because AddMember needs one; a default document is null.
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("type", Detail::TypeNameToJson(result, allocator), allocator);
    document.AddMember("id", rapidjson::Value(result.mId), allocator);
    Base64BytesToJson(document, "/lines", BytesOf(result.mLines));
    Base64BytesToJson(document, "/lineStrip", BytesOf(result.mLineStrip));

    const ValueSet& valueSet = result.mValueSet;
    rapidjson::Value values(rapidjson::kArrayType);
    // Reserves once, since the document's pool allocator does not free the blocks a growing array
    // may leave behind.
    values.Reserve(static_cast<rapidjson::SizeType>(valueSet.mValues.size()), allocator);
    for (const int16_t sample : valueSet.mValues) {
        values.PushBack(rapidjson::Value(static_cast<int>(sample)), allocator);
    }
    rapidjson::Value valueSetObject(rapidjson::kObjectType);
    valueSetObject.AddMember("sampleRate", rapidjson::Value().SetDouble(valueSet.mSampleRate), allocator);
    valueSetObject.AddMember("firstSampleTime", GraphTimeToJson(valueSet.mFirstSampleTime, allocator), allocator);
    // AddMember moves the array and leaves values null, so it must be filled before this point.
    valueSetObject.AddMember("values", values, allocator);
    document.AddMember("valueSet", valueSetObject, allocator);
    return document;
}

} // namespace Tervan::Graph
