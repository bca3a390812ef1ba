#pragma once

#include <exception>
#include <string>

// A failed USB exchange or device operation after which the device object is still usable: short or failed transfers,
// an unresponsive device, an answer from the device that does not check out. Nothing a device sends ends the process;
// it ends the operation with this exception.
class RecoverableException : public std::exception {
public:
    // An empty text stays empty; any other is stored as "Recoverable Exception: " followed by it.
    explicit RecoverableException(const std::string& message);

    // The stored text, or "RecoverableException" when it is empty.
    const char* what() const noexcept override;

private:
    std::string mMessage;
};
