#pragma once

#include "tervan_base/TypeId.h"

#include <memory>

namespace Tervan {

namespace Detail {
struct ConvertableObjectInternals;
} // namespace Detail

// Base of everything that crosses the wire as JSON or is looked up by its class: carries the class's TypeId.
class ConvertableObject {
public:
    explicit ConvertableObject(TypeId typeId);
    virtual ~ConvertableObject() = 0;

    // Copies share the source's internals; assignment gives the target the source's TypeId without changing the
    // target's dynamic class.
    ConvertableObject(const ConvertableObject& other);
    ConvertableObject& operator=(const ConvertableObject& other);
    // The source is left without internals: it must not be asked for its TypeId afterwards.
    ConvertableObject(ConvertableObject&& other) noexcept;
    ConvertableObject& operator=(ConvertableObject&& other) noexcept;

    TypeId GetTypeId() const;

private:
    std::shared_ptr<Detail::ConvertableObjectInternals> mInternals;
};

} // namespace Tervan
