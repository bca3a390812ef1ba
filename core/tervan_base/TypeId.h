#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace Tervan {

// Identity of a convertible class: the address of a name string the class keeps once for the life of the process.
// Compared, ordered and hashed by address; the text is only for names on the wire and in diagnostics.
class TypeId {
public:
    constexpr TypeId() noexcept = default;
    constexpr explicit TypeId(const std::string* name) noexcept : mName(name) {}

    // The type's name; the one shared empty string for a null id.
    const std::string& GetName() const noexcept;

    bool IsNull() const noexcept { return mName == nullptr; }
    const void* GetAddress() const noexcept { return mName; }

    friend bool operator==(TypeId left, TypeId right) noexcept { return left.mName == right.mName; }
    friend std::strong_ordering operator<=>(TypeId left, TypeId right) noexcept {
        return std::compare_three_way{}(left.mName, right.mName);
    }

private:
    const std::string* mName = nullptr;
};

} // namespace Tervan

template <>
struct std::hash<Tervan::TypeId> {
    size_t operator()(Tervan::TypeId id) const noexcept { return std::hash<const void*>{}(id.GetAddress()); }
};

// Declares the static type id accessor inside a convertible class.
#define TERVAN_DECLARE_TYPE_ID() static ::Tervan::TypeId TypeId()

// Defines it out of line, in exactly one source file, so the class has one name string in the whole program.
#define TERVAN_DEFINE_TYPE_ID(Class, text)                                                                        \
    ::Tervan::TypeId Class::TypeId() {                                                                            \
        static const std::string name(text);                                                                      \
        return ::Tervan::TypeId(&name);                                                                           \
    }
