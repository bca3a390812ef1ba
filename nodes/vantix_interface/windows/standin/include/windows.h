#pragma once

// Stand-in for the Win32 base services the Windows transport calls, so that its sources build and run on Linux. Only
// what the transport uses is here, with the 64-bit Windows data model (DWORD and ULONG are 32 bits, pointers and
// ULONG_PTR 64). The behaviour lives in FakeWin32.cpp and is scripted through FakeWin32.h.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define WINAPI

typedef int BOOL;
typedef unsigned char UCHAR;
typedef unsigned char BYTE;
typedef unsigned short USHORT;
typedef unsigned short WORD;
// Fixed-width types are needed because unsigned long is 64 bits on 64-bit Linux but 32 on Windows;
// structure layouts and buffer lengths would change with it.
typedef uint32_t DWORD;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint64_t ULONG_PTR;
typedef int64_t LONG_PTR;
typedef char CHAR;
typedef UCHAR* PUCHAR;
typedef ULONG* PULONG;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef void* HLOCAL;
typedef void* HWND;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;

static_assert(sizeof(DWORD) == 4 && sizeof(ULONG) == 4 && sizeof(LONG) == 4, "LLP64: DWORD, ULONG and LONG are 32-bit");
static_assert(sizeof(ULONG_PTR) == sizeof(void*), "ULONG_PTR holds a pointer");

#define TRUE 1
#define FALSE 0

// All bits set, so it differs from null. CreateFileA reports failure with this value, while
// CreateEventA returns null, and each needs its own check.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#define INFINITE 0xFFFFFFFFu

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// Left incomplete, so code can pass a pointer, such as null for default security, but cannot
// create or fill one.
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Must stay in place, together with the transfer's buffer, until the operation has completed or
// its abort has been collected, since the system writes to it meanwhile.
struct OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
typedef OVERLAPPED* LPOVERLAPPED;

// System error codes.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
// Not a failure: an overlapped call that returns FALSE with this code has been started and will
// complete later.
#define ERROR_IO_PENDING 997L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_INVALID_USER_BUFFER 1784L

DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);

// Files.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

HANDLE WINAPI CreateFileA(LPCSTR fileName,
                          DWORD desiredAccess,
                          DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes,
                          DWORD creationDisposition,
                          DWORD flagsAndAttributes,
                          HANDLE templateFile);
BOOL WINAPI CloseHandle(HANDLE object);

// Events and waits.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu

// With manualReset TRUE the event stays signalled until it is reset; with FALSE a satisfied wait
// resets it.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);

// Threads.
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1

HANDLE WINAPI GetCurrentThread();
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority);
int WINAPI GetThreadPriority(HANDLE thread);

// Local memory.
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

HLOCAL WINAPI LocalAlloc(unsigned int flags, size_t bytes);
HLOCAL WINAPI LocalFree(HLOCAL memory);

// System message texts.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
// The sublanguage sits above the ten bits of the primary language: MAKELANGID(0x00, 0x01) gives
// 0x0400.
#define MAKELANGID(primary, sub) ((static_cast<WORD>(sub) << 10) | static_cast<WORD>(primary))
#define LANG_USER_DEFAULT MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT)

// With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really the address of an LPSTR cast to LPSTR; the
// call stores a new block there, which the caller frees with LocalFree.
DWORD WINAPI FormatMessageA(
    DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size, va_list* arguments);
