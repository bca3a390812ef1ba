#pragma once

#include "support/JsonTestSupport.h"
#include "tervan_base/json/ConverterRegistry.h"
#include "tervan_base/json/JsonConverter.h"
#include "tervan_base/json/JsonHelpers.h"
#include "tervan_base/json/RapidjsonException.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// Helpers for the reader tables of records and states: a valid document changed in one place, the refusal expected
// for it, and reading or writing through one converter.
namespace TestSupport {

// Which exception a refusal must be, besides its message.
enum class Kind { Runtime, SchemaInvalid, InvalidArgument, OutOfRange };

inline void ExpectRefused(const std::function<void()>& action,
                          Kind kind,
                          const std::string& message,
                          const std::string& context) {
    switch (kind) {
        case Kind::Runtime:
            ExpectThrows<std::runtime_error>(action, message, context);
            break;
        case Kind::SchemaInvalid:
            ExpectThrows<RapidjsonException>(action, message, context);
            break;
        case Kind::InvalidArgument:
            ExpectThrows<std::invalid_argument>(action, message, context);
            break;
        case Kind::OutOfRange:
            ExpectThrows<std::out_of_range>(action, message, context);
            break;
    }
}

// One change to a valid document (the value at `pointer` replaced by the JSON `replacement`, or removed when it is
// null) and the refusal the reader must give for the result.
struct Mutation {
    const char* pointer;
    const char* replacement;
    Kind kind;
    const char* message;
};

inline rapidjson::Document Mutated(const std::string& valid, const char* pointer, const char* replacement) {
    rapidjson::Document document = Parse(valid);
    if (replacement == nullptr) {
        EXPECT_TRUE(rapidjson::Pointer(pointer).Erase(document)) << pointer;
    } else {
        const rapidjson::Document value = Parse(replacement);
        Tervan::JsonSetValueByPointer(document, pointer, value);
    }
    return document;
}

inline std::string Context(const char* pointer, const char* replacement) {
    return std::string(pointer) + " = " + (replacement != nullptr ? replacement : "<removed>");
}

// A record read by `converter`, which must give an object of class Record.
template <typename Record>
std::unique_ptr<Record> Read(Tervan::JsonConverter& converter, const rapidjson::Value& value) {
    const Tervan::ConverterRegistry registry;
    std::unique_ptr<Tervan::ConvertableObject> object = converter.FromJson(value, registry);
    auto* record = dynamic_cast<Record*>(object.get());
    EXPECT_NE(record, nullptr);
    object.release();
    return std::unique_ptr<Record>(record);
}

template <typename Record>
std::unique_ptr<Record> Read(Tervan::JsonConverter& converter, const std::string& text) {
    return Read<Record>(converter, Parse(text));
}

// The compact text `converter` writes for `object`.
inline std::string Write(Tervan::JsonConverter& converter, const Tervan::ConvertableObject& object) {
    const Tervan::ConverterRegistry registry;
    return Compact(converter.ToJson(object, registry));
}

} // namespace TestSupport
