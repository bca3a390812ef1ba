/*
 * Writes diagnostics with their source location to standard output; a failed assertion then ends
 * the process, while a log message returns to its caller.
 */
#include "tervan_base/Assert.h"

#include <exception>
#include <iostream>

namespace Tervan {

void AssertFailed(std::string_view expression,
                  std::optional<std::string_view> message,
                  std::string_view function,
                  std::string_view file,
                  int64_t line) {
    std::cout << "Assert: ";
    if (message) {
        std::cout << *message << " : ";
    }
    // std::endl has to flush here, because std::terminate does not flush std::cout.
    std::cout << expression << " [ " << file << ":" << line << ": " << function << " ]" << std::endl;
    std::terminate();
}

void LogMessage(std::string_view message, std::string_view function, std::string_view file, int64_t line) {
    std::cout << message << " [ " << file << ":" << line << ": " << function << " ]" << '\n' << std::flush;
}

} // namespace Tervan
