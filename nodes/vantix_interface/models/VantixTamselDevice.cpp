/*
 * Runs the 4-channel device over USB or as a simulation, with mFakeDevice choosing the path.
 * StartSampling checks the rate, keeps the capture's parameters in members and then starts the USB
 * stream or the simulated thread; both deliver their buffers through ForwardStreamBuffer. The
 * simulated thread fills a buffer with random levels and a sine, lets the generators write over
 * the digital channels, forwards it and sleeps until real time has caught up. It reads the members
 * that StartSampling wrote, so they must be set before it starts.
 */
#include "vantix_interface/models/VantixTamselDevice.h"

#include "tervan_base/diagnostics/AlternateSignalStack.h"
#include "tervan_base/diagnostics/Assert.h"
#include "vantix_interface/common/RecoverableException.h"
#include "vantix_interface/common/RecoverableMemoryException.h"
#include "vantix_interface/features/Fx2DeviceFeatures.h"
#include "vantix_interface/settings/DeviceSettingsException.h"
#include "vantix_interface/simulation/NibbleChannelOverlay.h"
#include "vantix_interface/simulation/SimulationDescriptorView.h"
#include "vantix_interface/simulation/SimulationRandom.h"
#include "vantix_interface/usb/UsbDevice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <numbers>
#include <string>

namespace {

constexpr U8 kStartCommand = 0x01;
constexpr U8 kStopCommand = 0x02;
constexpr U8 kLedCommand = 0x83;
constexpr U8 kCommand84 = 0x84;

constexpr U32 kEndpointCount = 3;
constexpr U32 kChannelCount = 4;
constexpr U32 kSimulatedInterfaceSpeed = 1;
constexpr U32 kDividerClockHz = 48'000'000;
// Rates are checked against this clock, but the divider is counted from the one twice as fast, so
// an accepted rate gives an even divider of at least 2.
constexpr U32 kDigitalOnlyClockHz = 24'000'000;

// The stream buffers are released with std::free, so a unique_ptr holding one needs this instead
// of its default delete.
struct FreeBuffer {
    void operator()(U8* buffer) const { std::free(buffer); }
};

} // namespace

VantixTamselDevice::VantixTamselDevice(std::shared_ptr<UsbDevice> usbDevice)
    : VantixAnalyzerDevice(std::move(usbDevice)) {
    // Has to come before the features object is made, which is given the command endpoints filed
    // here.
    const U32 filed = FileEndpoints(nullptr);
    if (filed != kEndpointCount) {
        throw RecoverableException("Incorrect endpoint count " + std::to_string(filed));
    }
    mFx2Features = std::make_unique<Fx2DeviceFeatures>(mUsbDevice, mCommandOutEndpoint, mCommandInEndpoint);
    mDeviceId = DeviceId(mFx2Features->GetIdFromDevice(false), DeviceType::Vantix4);
    // The largest 64-bit id has 20 digits, so it fits with its terminating zero.
    std::array<char, 32> id{};
    std::snprintf(id.data(), id.size(), "%llu", static_cast<unsigned long long>(mDeviceId.GetId()));
    TERVAN_LOG("Vantix Tamsel Device ID: " + std::string(id.data()));
}

VantixTamselDevice::VantixTamselDevice(DeviceId fakeDeviceId) : VantixAnalyzerDevice(fakeDeviceId) {}

VantixTamselDevice::~VantixTamselDevice() {
    if (mFakeDevice) {
        // The thread works on this object's members, and destroying a std::thread that is still
        // joinable ends the process, so it is joined here.
        StopFakeThread();
    } else {
        // The stream's callbacks point at this object: it ends only after the stream thread has.
        mUsbDevice->StopStream();
        mUsbDevice->JoinStreamThreads();
    }
}

U32 VantixTamselDevice::GetInterfaceSpeed() {
    return mFakeDevice ? kSimulatedInterfaceSpeed : mUsbDevice->GetUsbSpeed();
}

void VantixTamselDevice::SetRgbLed(U8 red, U8 green, U8 blue) {
    if (mFakeDevice) {
        return;
    }
    if (!IsDeviceResponsive()) {
        throw RecoverableException("Device unresponsive");
    }
    SendCommand({kLedCommand, red, green, blue});
}

// The byte sent is the inverse of the flag: true sends {0x84, 0} and false sends {0x84, 1}.
void VantixTamselDevice::SendCommand84(bool flag) {
    if (!mFakeDevice) {
        SendCommand({kCommand84, static_cast<U8>(flag ? 0 : 1)});
    }
}

DeviceSettings VantixTamselDevice::GetDeviceSettings() {
    DeviceSettings settings(DeviceType::Vantix4, mDeviceId, mFakeDevice);
    settings.AddChannel(ChannelKind::DigitalAndAnalog, ChannelCapability::AlwaysEnabled, ChannelCapability::Toggleable,
                        0.0f, 5.0f);
    for (U32 channel = 1; channel < kChannelCount; ++channel) {
        settings.AddChannel(ChannelKind::Digital, ChannelCapability::AlwaysEnabled, ChannelCapability::NotPresent, 0.0f,
                            0.0f);
    }
    settings.SetUsbSpeed(GetInterfaceSpeed());
    // The digital side stays at 12 MHz and the analog side at 6 MHz whatever the delivered rate;
    // analog(1'000) differs from analog(6'000'000) in the last rate and in the flag before it,
    // which is true when the two analog rates differ.
    const auto analog = [](U32 delivered) {
        return SampleRateOption(12'000'000, true, 6'000'000, true, 0, delivered != 6'000'000, delivered);
    };
    const auto digital = [](U32 rate) { return SampleRateOption(rate, true, 0, false, 0, false, 0); };
    // A digital-only rate offered here must divide 24 MHz, or StartSampling refuses it.
    settings.SetAnalogBasicPerformanceOptions(
        {analog(6'000'000), analog(125'000), analog(5'000), analog(1'000), analog(100), analog(10), digital(12'000'000),
         digital(6'000'000), digital(3'000'000), digital(1'000'000)},
        8);
    return settings;
}

void VantixTamselDevice::StartSampling(DeviceSettings& settings) {
    const SampleRateOption option = settings.GetSampleRateOption();
    const bool analogOn = settings.EnabledAnalogChannelCount() != 0;
    const U32 digitalRate = option.DigitalSampleRateHz();
    U8 divider = 0;
    if (!analogOn) {
        // Zero is tested first because it would be the divisor of the remainder. 10 MHz is
        // refused, as 24 MHz leaves a remainder of 4 MHz. The throw comes before any member is
        // written, so a refused start leaves the earlier parameters in place.
        if (digitalRate == 0 || kDigitalOnlyClockHz % digitalRate != 0) {
            throw DeviceSettingsException("invalid sample rate");
        }
        // The offered rates of 12, 6, 3 and 1 MHz give 4, 8, 16 and 48. With the analog input on,
        // the divider stays 0.
        divider = static_cast<U8>(kDividerClockHz / digitalRate);
    }
    mAnalogOn = analogOn;
    mDigitalSampleRate = digitalRate;
    if (analogOn) {
        mAnalogSampleRate = option.AnalogSampleRateHz();
    }
    mSampleRateDivider = divider;
    mTransferSize = ComputeIdealTransferSize(settings.GetCaptureBitRate());

    if (mFakeDevice) {
        // An earlier simulated capture is joined first, because assigning to a joinable
        // std::thread ends the process. The flags are cleared after that, so that the interrupt
        // meant for the old thread does not stop the new one.
        StopFakeThread();
        ClearStopFlags();
        mFakeThread = std::thread(&VantixTamselDevice::FakeReadThread, this);
        return;
    }

    if (!IsDeviceResponsive()) {
        TERVAN_LOG("failed to write capture parameters. Note that the read thread has not started.");
        ReportError(VantixExceptionType::DeviceSetupFailure);
        return;
    }
    mUsbDevice->StartStream(
        mDataInEndpoint, mTransferSize,
        [this](U8* buffer, U32 length, VantixExceptionType code) { ForwardStreamBuffer(buffer, length, code); },
        [this, divider] {
            // Sent from the stream's callback, not from StartSampling itself; the divider is
            // captured by value, so it is the one computed for this capture.
            SendCommand({kStartCommand, divider}, "start");
        },
        [this] { SendCommand({kStopCommand}, "stop"); });
}

// A simulated capture has ended when this returns, which is why JoinStreamThreads does nothing for
// it. For a connected device, the wait for the threads is left to JoinStreamThreads.
void VantixTamselDevice::Stop() {
    if (mFakeDevice) {
        StopFakeThread();
    } else {
        mUsbDevice->StopStream();
    }
}

void VantixTamselDevice::JoinStreamThreads() {
    if (!mFakeDevice) {
        mUsbDevice->JoinStreamThreads();
    }
}

// Does nothing before the first capture or on a second call, since a joined thread is no longer
// joinable. It must not be called from the simulated thread, and so not from a callback run there:
// a thread cannot join itself.
void VantixTamselDevice::StopFakeThread() {
    if (mFakeThread.joinable()) {
        Interrupt();
        mFakeThread.join();
    }
}

U8 VantixTamselDevice::NextFakeDigitalByte(U64 position) {
    for (U32 channel = 0; channel < kChannelCount; ++channel) {
        if (position == 0) {
            // Position 0 draws a fresh level and a first toggle for the channel, so nothing
            // carries over from an earlier capture.
            mNextToggle[channel] = SimulationRandomFlipInterval();
            mToggleState[channel] = static_cast<U8>(SimulationRandomNumber() & 1);
        } else if (position >= mNextToggle[channel]) {
            // The comparison is "at or past" because positions can skip values: with analog on
            // they advance by 2. However far the toggle was passed, the channel flips once and the
            // next interval counts from here.
            mNextToggle[channel] = position + SimulationRandomFlipInterval();
            mToggleState[channel] ^= 1;
        }
    }
    U8 byte = 0;
    for (U32 channel = 0; channel < kChannelCount; ++channel) {
        if (mToggleState[channel] != 0) {
            // Both samples in the byte get the same level. With channels 0 and 2 high, the byte is
            // 0x05 | 0x50 = 0x55.
            byte |= static_cast<U8>((1u << channel) | (1u << (channel + 4)));
        }
    }
    return byte;
}

U8 VantixTamselDevice::FakeAnalogSample(U64 index) const {
    // One sine cycle lasts an eighth of a second of samples: 750,000 at 6 MHz. The minimum of 1
    // keeps the division below from dividing by zero when the rate is under 8.
    const U32 period = std::max<U32>(mAnalogSampleRate >> 3, 1);
    // The sine is moved from -1..1 to 0..255: index 0 gives 127.5, cut to 127, and a quarter of
    // the period gives 255.
    const double level = (std::sin(2.0 * std::numbers::pi * static_cast<double>(index) / period) * 0.5 + 0.5) * 255.0;
    return static_cast<U8>(std::clamp(static_cast<int>(level), 0, 255));
}

void VantixTamselDevice::ApplyFakeDataGenerators(U8* buffer, U32 step, U32 count, U64 start) {
    for (const FakeDataGenerator& generator : mFakeDataGenerators) {
        SimulationChannelDescriptor* descriptors = nullptr;
        // Generators are asked for transitions up to the end of this buffer, counted in digital
        // samples since the capture began.
        const U32 descriptorCount = generator(start + count, mDigitalSampleRate, &descriptors);
        if (descriptorCount > 0 && descriptors == nullptr) {
            throw RecoverableException("a fake-data generator returned no descriptors");
        }
        for (U32 i = 0; i < descriptorCount; ++i) {
            const SimulationDescriptorView descriptor = ViewSimulationDescriptor(descriptors, i);
            // Checked before they become a divisor and a bit position in this device's buffer. The descriptor's device
            // id is not: plug-ins describe the device under analysis with id 0.
            if (descriptor.mSampleRate == 0 || descriptor.mSampleRate > mDigitalSampleRate) {
                throw RecoverableException("a simulated channel's sample rate " +
                                           std::to_string(descriptor.mSampleRate) + " does not fit the capture's " +
                                           std::to_string(mDigitalSampleRate));
            }
            if (descriptor.mChannelIndex >= kChannelCount) {
                throw RecoverableException("a simulated channel " + std::to_string(descriptor.mChannelIndex) +
                                           " is not one of this device's channels");
            }
            // The number of capture samples for one of the descriptor's: 12 MHz over 3 MHz gives
            // 4. The checks above keep it at 1 or more.
            const U32 multiplier = mDigitalSampleRate / descriptor.mSampleRate;
            // The read position is kept under the address of the transitions, so the next buffer
            // goes on where this one stopped.
            ModifyFakeData(step, buffer, count, start, multiplier, descriptor.mChannelIndex,
                           descriptor.mInitialBitState, *descriptor.mTransitions,
                           mFakeDataPositions[descriptor.mTransitions]);
        }
    }
}

void VantixTamselDevice::FakeReadThread() {
    const Tervan::AlternateSignalStack signalStack;
    // An exception that leaves a std::thread's function ends the process, so failures are turned
    // into error reports here. A requested stop ends the thread without a report.
    try {
        // Positions of an earlier capture would make the generators' transitions start in the
        // middle.
        mFakeDataPositions.clear();
        SeedSimulationRandom(static_cast<U32>(std::time(nullptr)));
        const auto startTime = std::chrono::system_clock::now();
        if (mDigitalSampleRate == 0) {
            throw RecoverableException("a simulated capture needs a digital sample rate");
        }
        // With analog on, digital bytes sit at even offsets and analog samples at odd ones. Half
        // the bytes then hold two digital samples each, which averages one per byte: 4096 bytes
        // hold 4096 digital samples, against 8192 without analog.
        const U32 step = mAnalogOn ? 2 : 1;
        const U32 samplesPerByte = mAnalogOn ? 1 : 2;
        const U32 samplesPerBuffer = mTransferSize * samplesPerByte;
        U64 sample = 0;
        U64 analogSample = 0;
        while (true) {
            std::unique_ptr<U8, FreeBuffer> buffer(AllocateBuffer(mTransferSize));
            U8* bytes = buffer.get();
            for (U32 offset = 0; offset < mTransferSize; offset += step) {
                bytes[offset] = NextFakeDigitalByte(sample + offset);
            }
            if (mAnalogOn && mTransferSize > 1) {
                for (U32 offset = 1; offset < mTransferSize; offset += 2) {
                    bytes[offset] = FakeAnalogSample(analogSample++);
                }
            }
            ApplyFakeDataGenerators(bytes, step, samplesPerBuffer, sample);
            // release() gives the buffer away; until then the unique_ptr frees it if a generator
            // throws.
            ForwardStreamBuffer(buffer.release(), mTransferSize, VantixExceptionType::NoError);
            CheckInterrupted();
            sample += samplesPerBuffer;
            // The deadline is computed from the total since the start, so neither rounding to
            // milliseconds nor a late buffer adds up. 6,000,000 samples at 12 MHz are due after
            // 500 ms.
            const auto elapsed = std::chrono::milliseconds(sample * 1'000 / mDigitalSampleRate);
            InterruptibleSleepUntil(startTime + elapsed);
        }
    } catch (const ThreadInterrupted&) {
    } catch (const RecoverableMemoryException&) {
        ReportError(VantixExceptionType::OutOfMemory);
    } catch (const std::exception& failure) {
        // A generator that cannot be followed, or one that failed in itself: the simulated capture cannot go on.
        TERVAN_LOG("Simulated capture ended: " + std::string(failure.what()));
        ReportError(VantixExceptionType::DeviceSetupFailure);
    }
}
