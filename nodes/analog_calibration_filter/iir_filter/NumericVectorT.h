#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

// A vector of numbers with element-wise addition and subtraction and scaling: the linear combinations the block-form
// derivation runs its prototypes on. Default-constructed it is empty.
template <typename T>
class NumericVectorT {
public:
    NumericVectorT() = default;
    explicit NumericVectorT(size_t size, T value = T{}) : values(size, value) {}

    size_t size() const { return values.size(); }
    T& operator[](size_t index) { return values[index]; }
    const T& operator[](size_t index) const { return values[index]; }

    // Both operands must have the same length; std::length_error otherwise.
    NumericVectorT operator+(const NumericVectorT& other) const {
        return combine(other, [](T left, T right) { return left + right; });
    }
    NumericVectorT operator-(const NumericVectorT& other) const {
        return combine(other, [](T left, T right) { return left - right; });
    }
    NumericVectorT operator*(T scale) const {
        NumericVectorT result(*this);
        for (T& value : result.values) {
            value *= scale;
        }
        return result;
    }
    friend NumericVectorT operator*(T scale, const NumericVectorT& vector) { return vector * scale; }

    bool operator==(const NumericVectorT& other) const = default;

private:
    template <typename Operation>
    NumericVectorT combine(const NumericVectorT& other, Operation operation) const {
        if (other.values.size() != values.size()) {
            throw std::length_error("NumericVectorT lengths differ");
        }
        NumericVectorT result(*this);
        for (size_t index = 0; index < values.size(); ++index) {
            result.values[index] = operation(values[index], other.values[index]);
        }
        return result;
    }

    std::vector<T> values;
};
