#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace Tervan::Utilities {

// Text to number with the standard conversions (base 10 for integers): leading white space is skipped, a sign is
// accepted, the rest after the number is ignored. No digits throws std::invalid_argument, a value outside the
// conversion's own range std::out_of_range, both named after the conversion ("stol", "stoul", ...). The conversion
// widths are those of 64-bit Linux on every platform; a narrower target keeps the low bits. On failure `out` is
// left as it was.
void StringToInt8(int8_t& out, const std::string& text);
void StringToInt32(int32_t& out, const std::string& text);
void StringToInt64(int64_t& out, const std::string& text);
void StringToUint8(uint8_t& out, const std::string& text);
void StringToUint32(uint32_t& out, const std::string& text);
void StringToUint64(uint64_t& out, const std::string& text);
void StringToFloat(float& out, const std::string& text);
void StringToDouble(double& out, const std::string& text);

// Full path of the running program's executable file.
std::string GetRunningProcessPath();

// The shared library file name of a base name ("lib" + name + ".so").
std::string LibraryFileName(std::string_view name);

// UTF-16 code units in a wide string, one unit per wide character, whatever the width of wchar_t.
// Invalid input throws std::range_error ("wstring_convert::to_bytes" / "wstring_convert::from_bytes").
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

// Whether the bytes are well-formed UTF-8: no overlong form, no surrogate code point (U+D800..U+DFFF), nothing above
// U+10FFFF, no sequence cut short.
bool IsValidUtf8(std::string_view text);
// The length of the well-formed UTF-8 sequence that begins at `position` (1 to 4), or 0 when none begins there.
size_t Utf8SequenceLength(std::string_view text, size_t position);

// A 64-bit number that prints in braces: "{42}".
struct BracedUint64 {
    uint64_t mValue = 0;
};

std::ostream& operator<<(std::ostream& stream, const BracedUint64& value);

} // namespace Tervan::Utilities
