#pragma once

#include <rapidjson/document.h>

#include <exception>
#include <optional>
#include <string>

// Where a JSON read was refused. The readers refuse with fixed messages that do not say which member was wrong; each
// notes what it refused (per thread, nothing allocated), and whoever holds the whole document turns the note into a
// line naming the member's path, what was expected and what was found.
namespace Tervan::JsonRefusal {

// A reader refused `value` (null: nothing was there) because it expected `expected`, and throws `message`. Both texts
// must be literals.
void Note(const rapidjson::Value* value, const char* expected, const char* message) noexcept;
// Notes the refusal as Note does and throws std::runtime_error `message`.
[[noreturn]] void Refuse(const rapidjson::Value* value, const char* expected, const char* message);

// A lookup of `pointer` (a JSON Pointer, or a member name when `isName`) under `object` found `found`, null when
// nothing is there. A reader refusing a null right after a lookup that found nothing refuses that missing member.
void NoteLookup(const rapidjson::Value& object,
                const char* pointer,
                bool isName,
                const rapidjson::Value* found) noexcept;

// Drops the note of this thread.
void Forget() noexcept;

// "json value at <path>: expected <what>, found <what>" for the last refusal noted on this thread, when `error` is
// the refusal that note was made for and the refused value (or the object that lacked it) lies in `root`; otherwise
// nothing. The path is a JSON Pointer; client text in the line is escaped and cut.
std::optional<std::string> Explain(const rapidjson::Value& root, const std::exception& error);

} // namespace Tervan::JsonRefusal
