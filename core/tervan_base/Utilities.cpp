/*
 * Converts text to numbers, converts between UTF-8 and wide strings, and builds library file
 * names. Integer targets narrower than 64 bits are parsed at full width through Convert64 and then
 * cast, while the 64-bit and floating-point ones call the standard function directly and let its
 * exceptions pass. The functions share no state.
 */
#include "tervan_base/Utilities.h"

#include <codecvt>
#include <locale>
#include <stdexcept>

namespace Tervan::Utilities {
namespace {

// Runs a standard conversion and reports its failures under the 64-bit Linux conversion's name, so the messages
// stay the same where `long` is narrower.
template <typename Result, typename Convert>
Result Convert64(const char* name, const std::string& text, Convert convert) {
    try {
        return convert(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(name);
    } catch (const std::out_of_range&) {
        throw std::out_of_range(name);
    }
}

int64_t Stol(const std::string& text) {
    return Convert64<int64_t>("stol", text, [](const std::string& t) { return std::stoll(t); });
}

uint64_t Stoul(const std::string& text) {
    return Convert64<uint64_t>("stoul", text, [](const std::string& t) { return std::stoull(t); });
}

} // namespace

// The range check is that of 64 bits, not of the target: "300" parses without an error and its low
// 8 bits make `out` 44.
void StringToInt8(int8_t& out, const std::string& text) { out = static_cast<int8_t>(Stol(text)); }

void StringToInt32(int32_t& out, const std::string& text) { out = static_cast<int32_t>(Stol(text)); }

void StringToInt64(int64_t& out, const std::string& text) { out = std::stoll(text); }

// A minus sign wraps instead of failing: "-1" parses to 2^64 - 1, whose low 8 bits give 255.
void StringToUint8(uint8_t& out, const std::string& text) { out = static_cast<uint8_t>(Stoul(text)); }

void StringToUint32(uint32_t& out, const std::string& text) { out = static_cast<uint32_t>(Stoul(text)); }

void StringToUint64(uint64_t& out, const std::string& text) { out = std::stoull(text); }

void StringToFloat(float& out, const std::string& text) { out = std::stof(text); }

void StringToDouble(double& out, const std::string& text) { out = std::stod(text); }

std::string LibraryFileName(std::string_view name) {
    std::string fileName = "lib";
    fileName.append(name);
    fileName.append(".so");
    return fileName;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {
// UTF-8 <-> UTF-16 with the highest code point U+10FFFF and no byte-order mark.
using Utf16Converter = std::wstring_convert<std::codecvt_utf8_utf16<wchar_t, 0x10FFFF>, wchar_t>;
} // namespace

std::string WideToUtf8(const std::wstring& text) {
    // A converter keeps conversion state, so each call makes its own and concurrent calls do not
    // disturb each other.
    Utf16Converter converter;
    return converter.to_bytes(text);
}

std::wstring Utf8ToWide(const std::string& text) {
    Utf16Converter converter;
    return converter.from_bytes(text);
}

#pragma GCC diagnostic pop

std::ostream& operator<<(std::ostream& stream, const BracedUint64& value) {
    return stream << "{" << value.mValue << "}";
}

} // namespace Tervan::Utilities
