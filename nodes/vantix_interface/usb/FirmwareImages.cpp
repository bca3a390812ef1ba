/*
 * Hands out firmware images as arrays of record strings. Each Init function owns one static
 * SplitImage, whose first Get builds the text, splits it and keeps the lines; GetHexFileLines
 * picks the Init function by device type. The results only point into those static vectors, so
 * callers must not free the strings, and the pointers hold because no vector changes after its
 * split.
 */
#include "vantix_interface/usb/FirmwareImages.h"

#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/usb/PlaceholderDeviceData.h"

#include <array>
#include <mutex>
#include <vector>

namespace {

// One image's records. Split once; only read afterwards.
class SplitImage {
public:
    // Takes a callable instead of a finished string, so that the text is built or joined only for
    // the first call. Threads that arrive during the split wait in call_once and then see the
    // complete vector.
    template <typename MakeText>
    FirmwareLines Get(MakeText makeText) {
        std::call_once(mSplit, [&] { Split(makeText()); });
        return {mLines.data(), static_cast<U32>(mLines.size())};
    }

private:
    // Stores whatever follows the last separator, even nothing: "a;b" gives "a" and "b", "a;"
    // gives "a" and "". HexFileHelper refuses an empty line, so a reader has to stop at the end
    // record before it.
    void Split(const std::string& text) {
        size_t begin = 0;
        while (true) {
            const size_t end = text.find(';', begin);
            if (end == std::string::npos) {
                mLines.push_back(text.substr(begin));
                return;
            }
            mLines.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
    }

    std::once_flag mSplit;
    std::vector<std::string> mLines;
};

// Joining comes before splitting, because a record that runs across two pieces would otherwise be
// cut in two. N is deduced, so arrays of 6 and of 7 pieces both fit.
template <size_t N>
std::string Join(const std::array<const char*, N>& pieces) {
    std::string text;
    for (const char* piece : pieces) {
        text += piece;
    }
    return text;
}

} // namespace

FirmwareLines InitVantixFirmwareLines() {
    // Each function needs its own static object: the once flag covers a single image, and a shared
    // object would keep returning whichever image was split first.
    static SplitImage image;
    return image.Get([] { return std::string(kVantixFirmwareText); });
}

FirmwareLines InitVantix16FirmwareLines() {
    static SplitImage image;
    return image.Get([] { return std::string(kVantix16FirmwareText); });
}

FirmwareLines InitVantix4FirmwareLines() {
    static SplitImage image;
    return image.Get([] { return std::string(kVantix4FirmwareText); });
}

FirmwareLines InitVantix8FirmwareLines() {
    static SplitImage image;
    return image.Get([] { return std::string(kVantix8FirmwareText); });
}

FirmwareLines InitVantixPro8FirmwareLines() {
    static SplitImage image;
    return image.Get([] { return Join(kVantixPro8FirmwarePieces); });
}

FirmwareLines InitVantixPro16FirmwareLines() {
    static SplitImage image;
    return image.Get([] { return Join(kVantixPro16FirmwarePieces); });
}

FirmwareLines InitUnprogrammedFirmwareLines() {
    static SplitImage image;
    return image.Get([] { return std::string(kUnprogrammedFirmwareText); });
}

FirmwareLines InitUnprogrammedFx3FirmwareLines() {
    static SplitImage image;
    return image.Get([] { return Join(kUnprogrammedFx3FirmwarePieces); });
}

// Splits only the requested image. The caller receives a borrowed pointer to `count` consecutive
// strings.
void GetHexFileLines(DeviceType type, const std::string** lines, U32* count) {
    FirmwareLines image;
    switch (type) {
        case DeviceType::Vantix:
            image = InitVantixFirmwareLines();
            break;
        case DeviceType::Vantix16:
            image = InitVantix16FirmwareLines();
            break;
        case DeviceType::Vantix4:
            image = InitVantix4FirmwareLines();
            break;
        case DeviceType::Vantix8:
            image = InitVantix8FirmwareLines();
            break;
        case DeviceType::VantixPro8:
            image = InitVantixPro8FirmwareLines();
            break;
        case DeviceType::VantixPro16:
            image = InitVantixPro16FirmwareLines();
            break;
        case DeviceType::UnprogrammedFx2:
            image = InitUnprogrammedFirmwareLines();
            break;
        case DeviceType::UnprogrammedFx3:
            image = InitUnprogrammedFx3FirmwareLines();
            break;
        default:
            TERVAN_ASSERT_FAIL("Unknown type");
    }
    *lines = image.mLines;
    *count = image.mCount;
}
