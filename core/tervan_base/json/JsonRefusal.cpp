#include "tervan_base/json/JsonRefusal.h"

#include "tervan_base/diagnostics/DiagnosticText.h"
#include "tervan_base/json/JsonHelpers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace Tervan::JsonRefusal {

namespace {

// Longer lookup texts are kept cut; the system's own lookups are short literals.
constexpr size_t kMaxLookupBytes = 120;

struct LookupRecord {
    const rapidjson::Value* object = nullptr;
    bool isName = false;
    size_t length = 0;
    char text[kMaxLookupBytes];

    void Set(const rapidjson::Value& from, const char* pointer, bool name) noexcept {
        object = &from;
        isName = name;
        length = pointer != nullptr ? std::min(std::strlen(pointer), kMaxLookupBytes) : 0;
        std::memcpy(text, pointer != nullptr ? pointer : "", length);
    }
};

struct RefusalNote {
    const char* message = nullptr;
    const char* expected = nullptr;
    const rapidjson::Value* value = nullptr;
    // The lookup that found nothing right before the refusal, if one did.
    bool missing = false;
    LookupRecord lookup;
};

struct RefusalState {
    RefusalNote note;
    LookupRecord lastLookup;
    bool lastLookupMissed = false;
};

thread_local RefusalState tRefusal;

void AppendPointerToken(std::string& path, std::string_view name) {
    for (const char character : name) {
        if (character == '~') {
            path += "~0";
        } else if (character == '/') {
            path += "~1";
        } else {
            path += character;
        }
    }
}

// The JSON Pointer of `target` under `root`, found by address; walks the document without recursion.
std::optional<std::string> PathOfValue(const rapidjson::Value& root, const rapidjson::Value* target) {
    if (target == &root) {
        return std::string();
    }
    struct Level {
        const rapidjson::Value* container;
        rapidjson::SizeType next;
    };
    std::vector<Level> levels{{&root, 0}};
    while (!levels.empty()) {
        Level& level = levels.back();
        const rapidjson::Value& container = *level.container;
        const rapidjson::Value* child = nullptr;
        if (container.IsObject() && level.next < container.MemberCount()) {
            child = &(container.MemberBegin() + level.next)->value;
        } else if (container.IsArray() && level.next < container.Size()) {
            child = &container[level.next];
        }
        if (child == nullptr) {
            levels.pop_back();
            continue;
        }
        ++level.next;
        if (child == target) {
            std::string path;
            for (const Level& step : levels) {
                const rapidjson::SizeType index = step.next - 1;
                path += '/';
                if (step.container->IsObject()) {
                    const rapidjson::Value& name = (step.container->MemberBegin() + index)->name;
                    AppendPointerToken(path, std::string_view(name.GetString(), name.GetStringLength()));
                } else {
                    path += std::to_string(index);
                }
            }
            return path;
        }
        if (child->IsObject() || child->IsArray()) {
            levels.push_back({child, 0});
        }
    }
    return std::nullopt;
}

std::string DescribeFoundValue(const rapidjson::Value& value) {
    if (value.IsNull()) {
        return "null";
    }
    if (value.IsBool()) {
        return value.GetBool() ? "true" : "false";
    }
    if (value.IsNumber()) {
        return "the number " + JsonToString(value, false);
    }
    if (value.IsString()) {
        return "the string \"" +
               DiagnosticText::FromClient(std::string_view(value.GetString(), value.GetStringLength())) + "\"";
    }
    return value.IsObject() ? "an object" : "an array";
}

std::string RefusalLine(const std::string& path, const char* expected, const std::string& found) {
    return "json value at " + DiagnosticText::FromClient(path.empty() ? "/" : path) + ": expected " + expected +
           ", found " + found;
}

} // namespace

void Note(const rapidjson::Value* value, const char* expected, const char* message) noexcept {
    RefusalState& state = tRefusal;
    state.note.message = message;
    state.note.expected = expected;
    state.note.value = value;
    state.note.missing = state.lastLookupMissed && (value == nullptr || value->IsNull());
    if (state.note.missing) {
        state.note.lookup = state.lastLookup;
    }
}

void Refuse(const rapidjson::Value* value, const char* expected, const char* message) {
    Note(value, expected, message);
    throw std::runtime_error(message);
}

void NoteLookup(const rapidjson::Value& object,
                const char* pointer,
                bool isName,
                const rapidjson::Value* found) noexcept {
    RefusalState& state = tRefusal;
    state.lastLookupMissed = found == nullptr;
    if (state.lastLookupMissed) {
        state.lastLookup.Set(object, pointer, isName);
    }
}

void Forget() noexcept {
    tRefusal = RefusalState{};
}

std::optional<std::string> Explain(const rapidjson::Value& root, const std::exception& error) {
    const RefusalNote& note = tRefusal.note;
    if (note.message == nullptr || std::strcmp(note.message, error.what()) != 0) {
        return std::nullopt;
    }
    if (note.value != nullptr) {
        // A null the reader was handed in place of a missing member is no value of the document.
        if (const auto path = PathOfValue(root, note.value)) {
            return RefusalLine(*path, note.expected, DescribeFoundValue(*note.value));
        }
    }
    if (!note.missing) {
        return std::nullopt;
    }
    auto path = PathOfValue(root, note.lookup.object);
    if (!path) {
        return std::nullopt;
    }
    const std::string_view lookup(note.lookup.text, note.lookup.length);
    if (note.lookup.isName) {
        *path += '/';
        AppendPointerToken(*path, lookup);
    } else {
        *path += lookup;
    }
    return RefusalLine(*path, note.expected, "nothing");
}

} // namespace Tervan::JsonRefusal
