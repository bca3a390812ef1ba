#pragma once

#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/JsonParse.h"
#include "tervan_base/json/RapidjsonException.h"
#include "tervan_base/TypeId.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

// Helpers for tests of JSON forms and fixed error messages.
namespace TestSupport {

// The message of the `Exception` that `function` throws, or "(nothing thrown)".
template <typename Exception, typename Function>
std::string MessageOf(Function&& function) {
    try {
        function();
    } catch (const Exception& error) {
        return error.what();
    }
    return "(nothing thrown)";
}

// The message of the std::runtime_error that `function` throws, or "(nothing thrown)".
template <typename Function>
std::string RuntimeErrorMessage(Function&& function) {
    return MessageOf<std::runtime_error>(std::forward<Function>(function));
}

// The message of whatever std::exception `function` throws, or "" when it throws nothing.
template <typename Function>
std::string ErrorMessage(Function&& function) {
    try {
        function();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// A document parsed from test text, which must be valid JSON.
inline rapidjson::Document Parse(const std::string& text) {
    rapidjson::Document document;
    EXPECT_TRUE(Tervan::ParseJson(document, text)) << text;
    return document;
}

// The compact text of a value, for golden comparisons where member order matters.
inline std::string Compact(const rapidjson::Value& value) { return Tervan::JsonToString(value, false); }

// Throws std::runtime_error "unexpected type id" unless `value` has the "type" member naming `expected`.
inline void CheckType(const rapidjson::Value& value, const Tervan::TypeId& expected) {
    const auto type = value.FindMember("type");
    if (type == value.MemberEnd() || !type->value.IsString() || expected.GetName() != type->value.GetString()) {
        throw std::runtime_error("unexpected type id");
    }
}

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
