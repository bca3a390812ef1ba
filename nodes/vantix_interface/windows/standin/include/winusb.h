/*
 * Declares the WinUSB calls that carry commands, replies and stream data over an opened device.
 * WinUsb_Initialize turns a file handle into an interface handle, which the descriptor, pipe,
 * policy and transfer calls then take. An overlapped transfer is started by a read or write, and
 * its byte count is collected through WinUsb_GetOverlappedResult. At the end WinUsb_Free releases
 * the interface handle before CloseHandle closes the file handle beneath it.
 */
#pragma once

// Stand-in for the WinUSB interface the Windows transport calls (see windows.h beside it).

#include <windows.h>

typedef PVOID WINUSB_INTERFACE_HANDLE;
typedef WINUSB_INTERFACE_HANDLE* PWINUSB_INTERFACE_HANDLE;

// The order matters: the values 0 to 3 equal the transfer-type bits of a USB endpoint descriptor,
// so bulk is 2.
enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt,
};

// PipeId is the endpoint address, whose top bit gives the direction: 0x81 is IN endpoint 1 and
// 0x01 is OUT endpoint 1.
struct WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
};
typedef WINUSB_PIPE_INFORMATION* PWINUSB_PIPE_INFORMATION;

#pragma pack(push, 1)
// The eight bytes of a USB setup stage, 1 + 1 + 2 + 2 + 2. The top bit of RequestType gives the
// direction, so 0xC0 is a vendor request that reads from the device.
struct WINUSB_SETUP_PACKET {
    UCHAR RequestType;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Length;
};

// Nine single-byte fields, matching the standard USB interface descriptor byte for byte.
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
#pragma pack(pop)
typedef USB_INTERFACE_DESCRIPTOR* PUSB_INTERFACE_DESCRIPTOR;

#define USB_DEVICE_DESCRIPTOR_TYPE 0x01

// Pipe policies.
#define SHORT_PACKET_TERMINATE 0x01
#define AUTO_CLEAR_STALL 0x02
#define PIPE_TRANSFER_TIMEOUT 0x03
#define IGNORE_SHORT_PACKETS 0x04
#define ALLOW_PARTIAL_READS 0x05
#define AUTO_FLUSH 0x06
// With RAW_IO on, WinUSB passes reads straight to the USB stack, so each length must be a multiple
// of the packet size and within MAXIMUM_TRANSFER_SIZE.
#define RAW_IO 0x07
#define MAXIMUM_TRANSFER_SIZE 0x08

BOOL WINAPI WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WINAPI WinUsb_QueryInterfaceSettings(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                          UCHAR alternateSetting,
                                          PUSB_INTERFACE_DESCRIPTOR descriptor);
BOOL WINAPI WinUsb_QueryPipe(WINUSB_INTERFACE_HANDLE interfaceHandle,
                             UCHAR alternateSetting,
                             UCHAR pipeIndex,
                             PWINUSB_PIPE_INFORMATION pipeInformation);
BOOL WINAPI WinUsb_GetPipePolicy(
    WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType, PULONG valueLength, PVOID value);
// valueLength must match the policy's type: PIPE_TRANSFER_TIMEOUT takes a four-byte ULONG in
// milliseconds, the on/off policies a single UCHAR.
BOOL WINAPI WinUsb_SetPipePolicy(
    WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, ULONG policyType, ULONG valueLength, PVOID value);
// With a null overlapped the call blocks until the transfer ends. Otherwise it normally returns
// FALSE with ERROR_IO_PENDING.
BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle,
                            UCHAR pipeId,
                            PUCHAR buffer,
                            ULONG bufferLength,
                            PULONG lengthTransferred,
                            LPOVERLAPPED overlapped);
BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle,
                             UCHAR pipeId,
                             PUCHAR buffer,
                             ULONG bufferLength,
                             PULONG lengthTransferred,
                             LPOVERLAPPED overlapped);
BOOL WINAPI WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                   WINUSB_SETUP_PACKET setupPacket,
                                   PUCHAR buffer,
                                   ULONG bufferLength,
                                   PULONG lengthTransferred,
                                   LPOVERLAPPED overlapped);
BOOL WINAPI WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                 UCHAR descriptorType,
                                 UCHAR index,
                                 USHORT languageId,
                                 PUCHAR buffer,
                                 ULONG bufferLength,
                                 PULONG lengthTransferred);
// Cancels the pipe's pending transfers, which then end with ERROR_OPERATION_ABORTED; their results
// must still be collected before the buffers are freed.
BOOL WINAPI WinUsb_AbortPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
BOOL WINAPI WinUsb_ResetPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId);
// With wait FALSE, a transfer still under way gives FALSE and ERROR_IO_INCOMPLETE.
BOOL WINAPI WinUsb_GetOverlappedResult(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                       LPOVERLAPPED overlapped,
                                       LPDWORD numberOfBytesTransferred,
                                       BOOL wait);
