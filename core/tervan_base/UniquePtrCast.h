#pragma once

#include <memory>
#include <stdexcept>

namespace Tervan {

// Checked dynamic down-cast that moves ownership. On failure `from` keeps the object, so its owner destroys it.
template <typename To, typename From>
std::unique_ptr<To> UniquePtrCast(std::unique_ptr<From>&& from) {
    if (from == nullptr) {
        throw std::runtime_error("Cannot UniquePtrCast nullptr");
    }
    To* to = dynamic_cast<To*>(from.get());
    if (to == nullptr) {
        throw std::runtime_error("UniquePtrCast failed");
    }
    from.release();
    return std::unique_ptr<To>(to);
}

} // namespace Tervan
