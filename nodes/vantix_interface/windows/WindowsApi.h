#pragma once

// The Win32, WinUSB, SetupAPI and configuration-manager declarations of the Windows transport, in the order the
// platform headers need them.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

// clang-format off
#include <windows.h>
#include <winusb.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on
