#pragma once

#include <exception>

// A stream or simulation buffer could not be allocated. Stream threads catch it and report OutOfMemory.
class RecoverableMemoryException : public std::exception {
public:
    const char* what() const noexcept override { return "Recoverable Memory Exception"; }
};
