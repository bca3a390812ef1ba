#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/usb/UsbEndpoint.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class UsbDevice;

// The FPGA commands that the controller firmware forwards: 8-bit register writes and reads, a reset, and the download
// of the FPGA's configuration bitstream in sections. ProFpgaDeviceFeatures is the variant whose firmware acknowledges
// register writes.
//
// A `name` labels the transfers for the transport's messages; null gives the operation's default name. An answer of the
// device that does not check out, and a request past the limits below, throws RecoverableException with its text.
// Each command and its reply run under the device's command lock.
class FpgaDeviceFeatures {
public:
    using ProgressFunction = std::function<void(bool done, double fraction)>;

    FpgaDeviceFeatures(std::shared_ptr<UsbDevice> usbDevice, UsbEndpoint commandOut, UsbEndpoint commandIn);
    virtual ~FpgaDeviceFeatures();
    FpgaDeviceFeatures(const FpgaDeviceFeatures&) = delete;
    FpgaDeviceFeatures& operator=(const FpgaDeviceFeatures&) = delete;

    virtual void WriteRegister(U8 address, U8 value, const char* name = nullptr);
    // One command with 1 to 31 (address, value) pairs, written in list order; an empty or longer list sends nothing.
    virtual void WriteRegisters(const std::vector<std::pair<U8, U8>>& pairs, const char* name = nullptr);
    virtual U8 ReadRegister(U8 address, const char* name = nullptr);
    // The values of 1 to 62 registers, in the order asked.
    virtual std::vector<U8> ReadRegisters(const std::vector<U8>& addresses, const char* name = nullptr);
    // Resets the FPGA and sends the bitstream in sections of one USB packet each, reporting progress from
    // `progressStart` up to (true, 1.0) after the last section. An empty progress function is not called.
    virtual void DownloadBitstream(const U8* data, U32 length, ProgressFunction progress, double progressStart);
    virtual void ResetFpga();

    // One section of configuration data: at most 62 bytes on the FX2 models, 1,021 (SuperSpeed) or 509 on the
    // professional models, which acknowledge it.
    void WriteConfigurationData(const U8* data, U32 length);
    // Sets (1) or clears (0) bit `bitOffset` (0 to 7) of a register by reading it and writing it back.
    void WriteRegisterBit(U8 address, U8 bitValue, U8 bitOffset, const char* name = nullptr);

protected:
    // One write-registers command; with `acknowledged` the firmware's answer byte is read and must be 0. A list that
    // is empty or longer than 31 pairs sends nothing.
    void SendRegisterWrites(const std::vector<std::pair<U8, U8>>& pairs, const char* name, bool acknowledged);
    // The professional models' firmware answers register writes, resets and configuration sections with one byte, 0
    // for success.
    void ReadAcknowledgement(const char* name) const;
    bool IsProfessional() const;

    std::shared_ptr<UsbDevice> mUsbDevice;
    UsbEndpoint mCommandOutEndpoint;
    UsbEndpoint mCommandInEndpoint;
};
