#pragma once

#include "tervan_base/TypeId.h"

#include <memory>
#include <string>

namespace Tervan {

namespace Detail {
struct ConverterInternals;
} // namespace Detail

// Root of all converters: knows the TypeId of the class it converts.
class Converter {
public:
    explicit Converter(TypeId typeId);
    virtual ~Converter() = 0;
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    TypeId GetTypeId() const;
    const std::string& GetTypeName() const;

private:
    std::unique_ptr<Detail::ConverterInternals> mInternals;
};

} // namespace Tervan
