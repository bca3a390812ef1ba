#pragma once

#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/RapidjsonException.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>

// Helpers for tests of JSON forms and fixed error messages.
namespace TestSupport {

// The message of the std::runtime_error that `function` throws, or "(nothing thrown)".
template <typename Function>
std::string RuntimeErrorMessage(Function&& function) {
    try {
        function();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

// A document parsed from test text, which must be valid JSON.
inline rapidjson::Document Parse(const std::string& text) {
    rapidjson::Document document;
    EXPECT_TRUE(Tervan::ParseJson(document, text)) << text;
    return document;
}

// The compact text of a value, for golden comparisons where member order matters.
inline std::string Compact(const rapidjson::Value& value) { return Tervan::JsonToString(value, false); }

// Runs `action` and checks that it throws exactly `Exception` with `message`.
template <typename Exception>
void ExpectThrows(const std::function<void()>& action, const std::string& message, const std::string& context) {
    try {
        action();
        ADD_FAILURE() << context << ": nothing thrown, expected \"" << message << "\"";
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(), message) << context;
        EXPECT_EQ(typeid(error), typeid(Exception)) << context;
    } catch (const std::exception& error) {
        ADD_FAILURE() << context << ": unexpected " << typeid(error).name() << " \"" << error.what() << "\"";
    }
}

inline void ExpectSchemaInvalid(const std::function<void()>& action, const std::string& context) {
    ExpectThrows<RapidjsonException>(action, "json schema invalid", context);
}

} // namespace TestSupport
