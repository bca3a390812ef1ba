/*
 * Declares the slice of SetupAPI that finds devices: an opaque set handle, the records that
 * enumeration fills, and the calls that read paths, properties and instance ids. By the SetupAPI
 * contract a caller opens a set with SetupDiGetClassDevsA, walks it by index, hands each filled
 * record to the detail or property calls, and releases the set with SetupDiDestroyDeviceInfoList.
 */
#pragma once

// Stand-in for the SetupAPI device-information calls the Windows transport makes (see windows.h beside it).

#include <windows.h>

typedef PVOID HDEVINFO;

#define DIGCF_PRESENT 0x00000002u
#define DIGCF_DEVICEINTERFACE 0x00000010u

#define SPDRP_DEVICEDESC 0x00000000u

// SetupAPI expects cbSize to hold the structure's size before a call fills the record. Here that
// is 32: 4 + 16 + 4 bytes put Reserved at offset 24, and it takes 8.
struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
typedef SP_DEVINFO_DATA* PSP_DEVINFO_DATA;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
typedef SP_DEVICE_INTERFACE_DATA* PSP_DEVICE_INTERFACE_DATA;

// DevicePath is the start of a string that runs on past the structure, so the buffer must be
// larger than the type. cbSize still takes the fixed size, 4 + 1 padded to 8, not the buffer's
// length.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
typedef SP_DEVICE_INTERFACE_DETAIL_DATA_A* PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

// Failure is reported as INVALID_HANDLE_VALUE, so a null check does not catch it.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet);
// memberIndex counts from 0; the walk ends when the call returns FALSE with ERROR_NO_MORE_ITEMS.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet,
                                        PSP_DEVINFO_DATA deviceInfoData,
                                        const GUID* interfaceClassGuid,
                                        DWORD memberIndex,
                                        PSP_DEVICE_INTERFACE_DATA deviceInterfaceData);
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet,
                                             PSP_DEVICE_INTERFACE_DATA deviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                             DWORD detailSize,
                                             PDWORD requiredSize,
                                             PSP_DEVINFO_DATA deviceInfoData);
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO deviceInfoSet, DWORD memberIndex, PSP_DEVINFO_DATA deviceInfoData);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO deviceInfoSet,
                                              PSP_DEVINFO_DATA deviceInfoData,
                                              DWORD property,
                                              PDWORD propertyRegDataType,
                                              BYTE* propertyBuffer,
                                              DWORD propertyBufferSize,
                                              PDWORD requiredSize);
BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO deviceInfoSet,
                                        PSP_DEVINFO_DATA deviceInfoData,
                                        PSTR deviceInstanceId,
                                        DWORD deviceInstanceIdSize,
                                        PDWORD requiredSize);
BOOL WINAPI SetupDiOpenDeviceInfoA(
    HDEVINFO deviceInfoSet, PCSTR deviceInstanceId, HWND parent, DWORD openFlags, PSP_DEVINFO_DATA deviceInfoData);
