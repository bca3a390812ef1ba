#pragma once

// PLACEHOLDER DEVICE DATA
//
// Everything the instruments' own firmware decides and the host must match: the controller firmware images, the FPGA
// bitstreams, the command scrambler's constants, the EEPROM guard bytes and the probe bytes. None of it is known here,
// so this header and the files named Placeholder*.cpp beside it hold placeholders of the right form: HEX images with
// valid records and checksums, bitstreams of the right sizes that begin like a Xilinx configuration stream, and
// constants that no real instrument uses. The emulated test boards run the same values on their side. The instruments'
// USB ids are their real ones (DevicesManager), so a real instrument is found; the switch below keeps these data away
// from it. Real instruments need the maker's images and values in this one place, and the switch turned off.

#include "vantix_interface/common/IntegerTypes.h"

#include <array>

// --- The switch --------------------------------------------------------------------------------------------------

// True while any of the data of this header and of the Placeholder*.cpp files is a placeholder: the firmware images,
// the bitstreams, the scrambler constants, the probe bytes or the EEPROM guards. While it is, the USB transports refuse
// every instrument before they send it anything (PlaceholderDataGuard): placeholder firmware, bitstreams or an EEPROM
// write could harm a user's hardware. Turn it off only once all of them are the maker's own.
inline constexpr bool kPlaceholderDeviceDataInPlace = true;

// --- Command scrambler -------------------------------------------------------------------------------------------

// Start values of the byte chain's two registers (P: previous output byte, Q: previous input byte).
inline constexpr U8 kScramblerChainStartP = 0x5A;
inline constexpr U8 kScramblerChainStartQ = 0xC3;
// The operands K1 to K8 of the byte chain's transform, K1 first.
inline constexpr std::array<U8, 8> kScramblerChainKeys{0x3B, 0x91, 0x6E, 0x27, 0xD4, 0x85, 0x1F, 0xA9};
// Start value of a new device's reseed key and rolling seed.
inline constexpr U32 kScramblerSeedStart = 0x3C6EF372;
// A seed step shifts the register (seed & mask) + offset times.
inline constexpr U32 kScramblerStepMask = 0x7;
inline constexpr U32 kScramblerStepOffset = 3;
// Bit positions whose XOR feeds bit 31 at each shift.
inline constexpr std::array<U32, 4> kScramblerTapPositions{31, 21, 1, 0};
// The two flags of the control byte, which cross the bus in the clear.
inline constexpr U8 kControlByteReseedFlag = 0x80;
inline constexpr U8 kControlByteFirmwareDownloadFlag = 0x40;

// --- Firmware commands -------------------------------------------------------------------------------------------

// The responsiveness probe: the host sends 0x7D and the pattern byte, the firmware answers with the answer byte.
inline constexpr U8 kProbePatternByte = 0x3C;
inline constexpr U8 kProbeAnswerByte = 0xC3;
// The two bytes after the command byte that the firmware requires before it writes or reads the EEPROM.
inline constexpr std::array<U8, 2> kEepromWriteGuard{0x5E, 0xA1};
inline constexpr std::array<U8, 2> kEepromReadGuard{0x52, 0xAD};

// --- Controller firmware images ----------------------------------------------------------------------------------

// Records separated by ';'. FX2 images: classic Intel HEX records of at most 16 data bytes; FX3 images: the extended
// layout with records of up to 4096 bytes, stored in pieces that are joined with nothing between them.
extern const char* const kVantixFirmwareText;    // FX2, no ';' at the end
extern const char* const kVantix16FirmwareText;  // FX2, no ';' at the end
extern const char* const kVantix4FirmwareText;   // FX2, ends with ';'
extern const char* const kVantix8FirmwareText;   // FX2, ends with ';'
extern const char* const kUnprogrammedFirmwareText; // FX2 blank-board firmware, no ';' at the end
extern const std::array<const char*, 7> kVantixPro8FirmwarePieces;
extern const std::array<const char*, 7> kVantixPro16FirmwarePieces;
extern const std::array<const char*, 6> kUnprogrammedFx3FirmwarePieces;

// --- FPGA bitstreams ---------------------------------------------------------------------------------------------

// A raw FPGA configuration bitstream and its length in bytes. The data live until the process ends.
struct FpgaBitstreamImage {
    const U8* mData;
    U32 mLength;
};

inline constexpr U32 kVantix16BitstreamLength = 149'516;
inline constexpr U32 kOrvaneRevision0BitstreamLength = 124'000;    // 2,000 sections of 62 bytes
inline constexpr U32 kOrvaneRevision1BitstreamLength = 130'001;
inline constexpr U32 kProfessional8Revision0BitstreamLength = 129'540; // whole sections of 1,020 and of 508 bytes
inline constexpr U32 kProfessional8Revision1BitstreamLength = 131'071;
inline constexpr U32 kProfessional16Revision0BitstreamLength = 259'080;
inline constexpr U32 kProfessional16Revision1BitstreamLength = 262'143;

// The 16-channel model's images for inputs of 1.8 V to 3.6 V (low) and 3.6 V to 5.0 V (high); they differ in a few
// bytes.
FpgaBitstreamImage Vantix16LowVoltageBitstream();
FpgaBitstreamImage Vantix16HighVoltageBitstream();
// One image per board revision of the 8-channel analog model and of the two professional models.
FpgaBitstreamImage OrvaneBitstream(U32 boardRevision);
FpgaBitstreamImage Professional8Bitstream(U32 boardRevision);
FpgaBitstreamImage Professional16Bitstream(U32 boardRevision);
