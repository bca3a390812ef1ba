/*
 * Wraps a raw pointer so that conversions into the wrapper are implicit while conversions out of
 * it need get() or a cast. Copying copies the address alone, and nothing tracks the object's
 * lifetime, so whoever holds a wrapper must know that the object still exists. Comparisons look at
 * addresses, not at the objects.
 */
#pragma once

#include <cstddef>
#include <type_traits>

namespace jss {

// A non-owning observer pointer: one raw pointer, null allowed. It says in a signature that the receiver does not own
// the object and must not delete it.
template <typename T>
class object_ptr {
public:
    constexpr object_ptr() noexcept = default;
    constexpr object_ptr(std::nullptr_t) noexcept {}
    constexpr object_ptr(T* pointer) noexcept : mPointer(pointer) {}
    // Accepts Derived to Base or T to const T, and drops out of overload resolution for the
    // reverse. It reads through get() because object_ptr<U> is another class with its own private
    // member.
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    constexpr object_ptr(object_ptr<U> other) noexcept : mPointer(other.get()) {}

    constexpr T* get() const noexcept { return mPointer; }
    // No null check: test the pointer first.
    constexpr T& operator*() const noexcept { return *mPointer; }
    constexpr T* operator->() const noexcept { return mPointer; }
    constexpr explicit operator bool() const noexcept { return mPointer != nullptr; }
    constexpr explicit operator T*() const noexcept { return mPointer; }

    friend constexpr bool operator==(object_ptr left, object_ptr right) noexcept {
        return left.mPointer == right.mPointer;
    }
    friend constexpr bool operator!=(object_ptr left, object_ptr right) noexcept { return !(left == right); }
    friend constexpr bool operator==(object_ptr pointer, std::nullptr_t) noexcept {
        return pointer.mPointer == nullptr;
    }
    friend constexpr bool operator==(std::nullptr_t, object_ptr pointer) noexcept { return pointer == nullptr; }
    friend constexpr bool operator!=(object_ptr pointer, std::nullptr_t) noexcept { return !(pointer == nullptr); }
    friend constexpr bool operator!=(std::nullptr_t, object_ptr pointer) noexcept { return !(pointer == nullptr); }

private:
    T* mPointer = nullptr;
};

} // namespace jss
