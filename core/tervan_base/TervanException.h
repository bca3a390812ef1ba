#pragma once

#include <exception>
#include <string>

namespace Tervan {

// The system's own exception for data and library faults.
class TervanException : public std::exception {
public:
    explicit TervanException(std::string message);
    ~TervanException() override;

    const char* what() const noexcept override;

private:
    std::string mMessage;
};

} // namespace Tervan
