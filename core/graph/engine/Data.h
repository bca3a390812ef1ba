#pragma once

#include "tervan_base/json/ConvertableObject.h"
#include "tervan_base/TypeId.h"

#include <cstddef>

namespace Tervan::Graph {

// Base of every record that travels through a pipe. A record is filled by its producer, then shared as
// std::shared_ptr<const Data> and never changed again, so any number of threads may read it at once.
//
// Each record class has a static TypeId() (declared with TERVAN_DECLARE_TYPE_ID and defined once in its .cpp) and a
// static GetTypeName() returning the same id; its constructors pass that id here.
class Data : public ConvertableObject {
public:
    explicit Data(::Tervan::TypeId typeId);
    ~Data() override;

    // The approximate number of bytes the record holds. Pipes add it to their byte total on push and subtract it on
    // pop, so it must be cheap and must not change once the record is shared.
    virtual size_t GetMemoryBytes() const = 0;

protected:
    Data(const Data&) = default;
    Data& operator=(const Data&) = default;
    Data(Data&&) noexcept = default;
    Data& operator=(Data&&) noexcept = default;
};

} // namespace Tervan::Graph
