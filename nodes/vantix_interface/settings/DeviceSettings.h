#pragma once

#include "vantix_interface/common/IntegerTypes.h"
#include "vantix_interface/settings/ChannelConfiguration.h"
#include "vantix_interface/settings/DeviceId.h"
#include "vantix_interface/settings/DeviceType.h"
#include "vantix_interface/settings/SampleRateOption.h"

#include <string>
#include <utility>
#include <vector>

// How a model's rate tables become the options the user chooses from; decided by the device type alone.
enum class PerformanceInterfaceType : U32 {
    DigitalOnly = 0,    // Vantix, Vantix16
    AnalogBasic = 1,    // VantixStart, Vantix4 (and type 8)
    AnalogAdvanced = 2, // Vantix8, VantixPro8, VantixPro16
};

// Everything a device model says about itself and what the user has chosen: model and unit, channels with what each
// can do, the rate tables, threshold choices and the current selections. A plain value: copied freely, owns all it
// holds. A model builds a fresh one when asked; the capture interface node keeps a copy per device, changes the
// selections for the client and hands it back when a capture starts.
//
// Requests that come from the client (channel indexes, enables, rate options) are refused with
// DeviceSettingsException, which leaves the settings unchanged; limits the models keep are assertions.
class DeviceSettings {
public:
    // A type without a formal name is a programming error ("unknown device type").
    DeviceSettings(DeviceType deviceType, DeviceId deviceId, bool isFakeDevice);

    // "Vantix", "Vantix16", "Vantix Start", "Vantix 4", "Vantix 8", "Vantix Pro 8", "Vantix Pro 16"; any other type is
    // a programming error ("unknown device type").
    static std::string GetFormalNameForDevice(DeviceType deviceType);

    DeviceType GetDeviceType() const { return deviceType; }
    DeviceId GetDeviceId() const { return deviceId; }
    const std::string& GetName() const { return name; }
    // A null text clears the name.
    void SetName(const char* text);
    const std::string& GetFormalName() const { return formalName; }
    bool IsFakeDevice() const { return isFakeDevice; }
    SampleRateOption GetSampleRateOption() const { return selectedOption; }
    // 0 full speed, 1 high speed, 2 SuperSpeed.
    void SetUsbSpeed(U32 speed) { usbSpeed = speed; }
    U32 GetUsbSpeed() const { return usbSpeed; }
    U32 GetAnalogBitsPerSample() const { return analogBitsPerSample; }

    // Channels, index = channel number.
    void AddChannel(ChannelKind kind,
                    ChannelCapability digitalCapability,
                    ChannelCapability analogCapability,
                    float minimumVoltage,
                    float maximumVoltage);
    U32 ChannelCount() const { return static_cast<U32>(channels.size()); }
    // The channel, for changing in place; an index not below ChannelCount is refused ("index out of range").
    ChannelConfiguration& ChannelConfigByIndex(U32 index);
    const ChannelConfiguration& ChannelConfigByIndex(U32 index) const;
    bool HasAnalogChannels() const;
    U32 EnabledDigitalChannelCount() const;
    U32 EnabledAnalogChannelCount() const;

    // Digital threshold descriptions, in the order the model adds them. The selection is stored as given.
    void AddThresholdOption(const std::string& option) { thresholdOptions.push_back(option); }
    std::vector<std::string> GetThresholdOptions() const { return thresholdOptions; }
    bool HasThresholdOptions() const { return !thresholdOptions.empty(); }
    void SetThresholdOption(const std::string& option) { thresholdOption = option; }
    const std::string& GetThresholdOption() const { return thresholdOption; }

    // Rate tables, filled by the models. Rates are kept in descending order, analog pairs (physical rate, delivered
    // rate) in descending order of the delivered rate.
    void SetDigitalSampleRates(std::vector<U32> rates);
    void SetAnalogBasicPerformanceOptions(std::vector<SampleRateOption> options, U32 bitsPerAnalogSample);
    void SetAnalogAdvancedSampleRates(std::vector<std::pair<U32, U32>> ratePairs,
                                      std::vector<U32> digitalRates,
                                      U32 bitsPerAnalogSample);

    // Bits per second of a capture with the current selections.
    U64 GetCaptureBitRate() const;

    PerformanceInterfaceType GetPerformanceInterfaceType() const;
    // The word size of the mixed stream of the advanced models: 16 bits for the Vantix8, 32 for the others.
    U32 AdvancedWordBits() const;
    // Bits per second the USB speed class carries.
    U64 GetInterfaceMaximumBitRate() const;

    // Option lists for the user, rebuilt from the current channel states on every call; each empties `out` first and
    // refuses settings of another interface type ("invalid performance interface type").
    void GetDigitalOnlyPerforamnceOptions(std::vector<SampleRateOption>& out) const;
    void GetAnalogBasicPerformanceOptions(std::vector<SampleRateOption>& out) const;
    // One list per bandwidth level (one list in all when only digital or only analog channels are enabled); with no
    // channel enabled it is refused ("no channels selected").
    void GetAnalogAdvancedPerformanceOptions(std::vector<std::vector<SampleRateOption>>& out) const;

    // Select an option: it must be among the current options of the interface type ("attempted to set invalid sample
    // rate", for the advanced type "invalid sample rate option"). The caller's option is stored.
    void SetDigitalOnlyPerformanceOption(const SampleRateOption& option);
    void SetAnalogBasicPerformanceOption(const SampleRateOption& option);
    void SetAnalogAdvancedPerformanceOption(const SampleRateOption& option);

private:
    void RequireInterfaceType(PerformanceInterfaceType type) const;

    DeviceType deviceType;
    DeviceId deviceId;
    std::string name;
    std::string formalName;
    bool isFakeDevice;
    std::vector<ChannelConfiguration> channels;
    U32 analogBitsPerSample = 0;
    U32 usbSpeed = 0;
    SampleRateOption selectedOption;
    std::string thresholdOption;
    std::vector<U32> digitalSampleRates;
    std::vector<SampleRateOption> basicOptions;
    std::vector<U32> advancedDigitalSampleRates;
    std::vector<std::pair<U32, U32>> analogRatePairs;
    std::vector<std::string> thresholdOptions;
};
