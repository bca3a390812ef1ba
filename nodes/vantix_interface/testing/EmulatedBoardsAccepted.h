#pragma once

#include "vantix_interface/usb/PlaceholderDataGuard.h"

// While it lives, the USB transports take the instruments they are handed for the emulated boards of the tests, which
// speak the placeholder device data, and drive them (or, with `accepted` false, refuse them as real instruments); the
// setting before it comes back when it goes. Scopes nest.
class EmulatedBoardsAccepted {
public:
    explicit EmulatedBoardsAccepted(bool accepted = true)
        : mPrevious(PlaceholderDataGuard::AcceptEmulatedBoards(accepted)) {}
    ~EmulatedBoardsAccepted() { PlaceholderDataGuard::AcceptEmulatedBoards(mPrevious); }
    EmulatedBoardsAccepted(const EmulatedBoardsAccepted&) = delete;
    EmulatedBoardsAccepted& operator=(const EmulatedBoardsAccepted&) = delete;

private:
    const bool mPrevious;
};
