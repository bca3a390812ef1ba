#pragma once

// The refusals the sample data tests expect, and how they catch them.

#include <exception>
#include <functional>
#include <string>

namespace SampleDataTest {

inline constexpr const char* kNoError = "no error";

// The message of whatever std::exception `action` throws, or kNoError.
inline std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return kNoError;
}

// A data collection reader's refusals.
inline constexpr const char* kSampleOutOfRange = "Provided SampleNumber is out of range for this Reader";
inline constexpr const char* kBadIndex = "Attempt to call DataCollection::Reader::operator[] with out of bounds index";
inline constexpr const char* kDestroyed = "Attempted to use Reader when its data collection has been destroyed.";

} // namespace SampleDataTest
