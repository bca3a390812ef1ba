/*
 * Implements a record that holds a vector of numbers behind a shared pointer to const, for a fixed
 * set of element types. The element's name goes into the type id, so each instantiation has its
 * own, and the uint8_t form alone converts to and from a JSON value through that name.
 */
#include "graph/records/VectorData.h"

#include "tervan_base/json/JsonHelpers.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace Tervan::Graph {

namespace {

// The element type as it appears in the type id.
template <typename T>
constexpr const char* kElementName = nullptr;
template <>
constexpr const char* kElementName<int8_t> = "int8_t";
template <>
constexpr const char* kElementName<uint8_t> = "uint8_t";
template <>
constexpr const char* kElementName<int16_t> = "int16_t";
template <>
constexpr const char* kElementName<uint16_t> = "uint16_t";
template <>
constexpr const char* kElementName<int32_t> = "int32_t";
template <>
constexpr const char* kElementName<uint32_t> = "uint32_t";
template <>
constexpr const char* kElementName<int64_t> = "int64_t";
template <>
constexpr const char* kElementName<uint64_t> = "uint64_t";
template <>
constexpr const char* kElementName<float> = "float";
template <>
constexpr const char* kElementName<double> = "double";

} // namespace

template <VectorDataElement T>
::Tervan::TypeId VectorData<T>::TypeId() {
    // Static because the id is built from the string's address, which must stay valid; there is
    // one string for each T, such as "Tervan::Graph::VectorData<float>".
    static const std::string name = std::string("Tervan::Graph::VectorData<") + kElementName<T> + ">";
    return ::Tervan::TypeId(&name);
}

template <VectorDataElement T>
VectorData<T>::VectorData() : Data(TypeId()), mData(std::make_shared<const std::vector<T>>()) {}

template <VectorDataElement T>
VectorData<T>::VectorData(std::vector<T> elements)
    : Data(TypeId()), mData(std::make_shared<const std::vector<T>>(std::move(elements))) {}

// Counts capacity, not size: 10 floats in a vector with room for 16 add 64 bytes.
template <VectorDataElement T>
size_t VectorData<T>::GetMemoryBytes() const {
    // mData is only null in a record that was moved from.
    return sizeof(VectorData<T>) + (mData != nullptr ? mData->capacity() * sizeof(T) : 0);
}

template <VectorDataElement T>
rapidjson::Value VectorData<T>::ToValue(
    rapidjson::Value::AllocatorType& allocator) const requires std::same_as<T, uint8_t> {
    rapidjson::Value value(rapidjson::kObjectType);
    value.AddMember("type", rapidjson::Value(TypeId().GetName(), allocator), allocator);
    value.AddMember("id", 0, allocator);
    return value;
}

// Checks the type name and leaves mData untouched, since ToValue writes no elements.
template <VectorDataElement T>
void VectorData<T>::FromValue(const rapidjson::Value& value) requires std::same_as<T, uint8_t> {
    std::string type;
    StringFromJson(type, GetValueByPointer(value, "/type"));
    if (type != TypeId().GetName()) {
        throw std::runtime_error("unexpected type id");
    }
}

// The member definitions are visible only here, so other sources link against these
// instantiations. A further element type needs a line here and a kElementName specialization, as
// the null default cannot be made into a string. Members whose requires clause T does not meet are
// left out.
template class VectorData<int8_t>;
template class VectorData<uint8_t>;
template class VectorData<int16_t>;
template class VectorData<uint16_t>;
template class VectorData<int32_t>;
template class VectorData<uint32_t>;
template class VectorData<int64_t>;
template class VectorData<uint64_t>;
template class VectorData<float>;
template class VectorData<double>;

} // namespace Tervan::Graph
