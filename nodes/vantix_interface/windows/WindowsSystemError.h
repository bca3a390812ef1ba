#pragma once

#include "vantix_interface/windows/WindowsApi.h"

#include <string>

// The system's text for an error code, from the system message table in the user's default language, as it comes
// (with the line break at its end); empty when the system has no text for it.
std::string SystemErrorText(DWORD error);

// The text of the calling thread's last error.
std::string LastErrorText();
