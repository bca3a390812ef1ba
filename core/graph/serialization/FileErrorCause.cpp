/*
 * Builds the cause texts for file errors and carries them as an exception nested in one with a
 * fixed text, from which NestedCause reads them back.
 */
#include "graph/serialization/FileErrorCause.h"

#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace Tervan::Graph {

void ThrowWithCause(const char* text, const std::string& cause) {
    try {
        // Thrown only to be caught: std::throw_with_nested captures the exception being handled,
        // so the cause must be in flight when the outer one is made.
        throw std::runtime_error(cause);
    } catch (...) {
        std::throw_with_nested(std::runtime_error(text));
    }
}

std::string SystemCauseText(const std::string& operation, int code) {
    return operation + ": " + std::generic_category().message(code);
}

std::string NotARegularFileCause(unsigned int mode) {
    const char* type = "a file of an unknown type";
    if (S_ISDIR(mode)) {
        type = "a directory";
    } else if (S_ISCHR(mode)) {
        type = "a character device";
    } else if (S_ISBLK(mode)) {
        type = "a block device";
    } else if (S_ISFIFO(mode)) {
        type = "a FIFO";
    } else if (S_ISSOCK(mode)) {
        type = "a socket";
    } else if (S_ISLNK(mode)) {
        type = "a symbolic link";
    }
    return std::string("not a regular file but ") + type;
}

std::string NestedCause(const std::exception& error) {
    try {
        // Does nothing when no exception is nested, and control then reaches the empty return.
        // Only one level is unwrapped.
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        return cause.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
    return {};
}

} // namespace Tervan::Graph
