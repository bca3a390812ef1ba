#pragma once

#include "graph/engine/Data.h"
#include "tervan_base/TypeId.h"

#include <rapidjson/document.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Tervan::Graph {

// The element types a VectorData exists for; each has its type id "Tervan::Graph::VectorData<" + name + ">".
template <typename T>
concept VectorDataElement = std::same_as<T, int8_t> || std::same_as<T, uint8_t> || std::same_as<T, int16_t> ||
    std::same_as<T, uint16_t> || std::same_as<T, int32_t> || std::same_as<T, uint32_t> || std::same_as<T, int64_t> ||
    std::same_as<T, uint64_t> || std::same_as<T, float> || std::same_as<T, double>;

// A shared, immutable vector of samples or bytes. Copying the record, or pushing it into several pipes, shares the
// vector instead of copying it.
//
// Only VectorData<uint8_t> has a JSON form (read and written through ToFromJsonConverter): {"type": its type id,
// "id": 0}. The bytes are not written, and reading gives a record with an empty vector.
template <VectorDataElement T>
class VectorData : public Data {
public:
    TERVAN_DECLARE_TYPE_ID();
    static ::Tervan::TypeId GetTypeName() { return TypeId(); }

    // An empty vector.
    VectorData();
    // Takes over the elements without copying them.
    explicit VectorData(std::vector<T> elements);

    // The size of the record plus the vector's capacity (not its size) in bytes.
    size_t GetMemoryBytes() const override;

    // {"type": the type id, "id": 0}, in this order.
    rapidjson::Value ToValue(rapidjson::Value::AllocatorType& allocator) const requires std::same_as<T, uint8_t>;
    // Checks that "/type" is a string (std::runtime_error "json value is not a string") holding this class's type id
    // (std::runtime_error "unexpected type id"). Reads nothing else: the record keeps its vector.
    void FromValue(const rapidjson::Value& value) requires std::same_as<T, uint8_t>;

    std::shared_ptr<const std::vector<T>> mData;
};

// Instantiated once, in VectorData.cpp, so that each type id string exists once.
extern template class VectorData<int8_t>;
extern template class VectorData<uint8_t>;
extern template class VectorData<int16_t>;
extern template class VectorData<uint16_t>;
extern template class VectorData<int32_t>;
extern template class VectorData<uint32_t>;
extern template class VectorData<int64_t>;
extern template class VectorData<uint64_t>;
extern template class VectorData<float>;
extern template class VectorData<double>;

} // namespace Tervan::Graph
