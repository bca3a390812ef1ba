// An asynchronous-serial decoder with a generator of its own, written as a plug-in author writes one against the
// installed SDK: 8 data bits, no parity, one stop bit, least significant bit first, at the "Bit rate" setting. Its
// timing comes from the sample rate the host gives (GetSampleRate). Each byte is one frame (first data word: the byte;
// flags: kFramingError when the stop bit is low, with an ErrorX marker there). The analysis polls for data as the
// store grows and ends only when stopped.
//
// The generator sends 10 idle bits, then byte k = (73 k + 41) mod 256 followed by k mod 4 idle bits, for k = 0, 1, ...;
// bit b of the line starts at sample b * sample rate / bit rate (rounded down). It writes one bit at a time, each at
// its first sample, so every simulation block begins on a bit boundary, often with a transition on its first sample.
// Each simulation starts the line over: a request for no more samples than the one before begins a new one.
#include "analyzer/Analyzer2.h"
#include "analyzer/channels/AnalyzerChannelData.h"
#include "analyzer/helpers/AnalyzerHelpers.h"
#include "analyzer/results/AnalyzerResults.h"
#include "analyzer/settings/AnalyzerSettingInterfaceChannel.h"
#include "analyzer/settings/AnalyzerSettingInterfaceInteger.h"
#include "analyzer/settings/AnalyzerSettings.h"
#include "analyzer/simulation/SimulationChannelDescriptor.h"
#include "analyzer/simulation/SimulationChannelDescriptorGroup.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr const char* kName = "Async Serial";
// The frame flag of a byte whose stop bit is low; the SDK leaves the meaning of the flags to the plug-in.
constexpr U8 kFramingError = 0x01;
constexpr int kMaxBitRate = 10'000'000;
constexpr U64 kLeadingIdleBits = 10;

class SerialSettings : public AnalyzerSettings {
public:
    SerialSettings()
        : mInputInterface(std::make_unique<AnalyzerSettingInterfaceChannel>()),
          mBitRateInterface(std::make_unique<AnalyzerSettingInterfaceInteger>()) {
        mInputInterface->SetTitleAndTooltip("Input", "The serial line");
        mInputInterface->SetSelectionOfNoneIsAllowed(false);
        mInputInterface->SetChannel(mInput);
        mBitRateInterface->SetTitleAndTooltip("Bit rate", "Bits per second");
        mBitRateInterface->SetMin(1);
        mBitRateInterface->SetMax(kMaxBitRate);
        mBitRateInterface->SetInteger(mBitRate);
        AddInterface(mInputInterface.get());
        AddInterface(mBitRateInterface.get());
        AddChannel(mInput, "Input", true);
    }

    bool ApplyInterfaceValues() override {
        const Channel input = mInputInterface->GetChannel();
        const int bitRate = mBitRateInterface->GetInteger();
        if (input == Channel::Unset()) {
            SetErrorText("Please select an input channel");
            return false;
        }
        if (bitRate < 1 || bitRate > kMaxBitRate) {
            SetErrorText("Bit rate must lie between 1 and 10000000 bits/s");
            return false;
        }
        mInput = input;
        mBitRate = static_cast<U32>(bitRate);
        ClearChannels();
        AddChannel(mInput, "Input", true);
        return true;
    }

    void LoadSettings(const char*) override {}
    const char* SaveSettings() override { return ""; }

    Channel mInput{0, 0, ChannelDataType::Digital};
    U32 mBitRate = 9600;

private:
    std::unique_ptr<AnalyzerSettingInterfaceChannel> mInputInterface;
    std::unique_ptr<AnalyzerSettingInterfaceInteger> mBitRateInterface;
};

class SerialResults : public AnalyzerResults {
public:
    void BuildBubbleText(U64 frameIndex, Channel&, DisplayBase displayBase) override {
        const Frame frame = GetFrame(frameIndex);
        const std::string value = Text(frame.mData1, displayBase);
        if (frame.HasFlag(kFramingError)) {
            AddResultString(("framing error " + value).c_str(), "!");
        } else {
            AddResultString(value.c_str());
        }
    }

    void BuildFrameTableText(U64 frameIndex, DisplayBase displayBase) override {
        const Frame frame = GetFrame(frameIndex);
        AddTabularText(Text(frame.mData1, displayBase).c_str());
        if (frame.HasFlag(kFramingError)) {
            AddTabularText("framing error");
        }
    }

    void GenerateExportFile(const char*, DisplayBase, U32) override {}
    void BuildPacketTableText(U64, DisplayBase) override {}
    void BuildTransactionTableText(U64, DisplayBase) override {}

private:
    static std::string Text(U64 value, DisplayBase displayBase) {
        char text[64];
        AnalyzerHelpers::GetNumberString(value, displayBase, 8, text, sizeof text);
        return text;
    }
};

class AsyncSerial : public Analyzer2 {
public:
    AsyncSerial() { SetAnalyzerSettings(&mSettings); }
    ~AsyncSerial() override = default;

    void SetupResults() override {
        auto results = std::make_unique<SerialResults>();
        results->AddChannelBubblesWillAppearOn(mSettings.mInput);
        SetAnalyzerResults(results.get());
        mResults = std::move(results);
    }

    void RunAnalysis() override {
        const double samplesPerBit = static_cast<double>(GetSampleRate()) / mSettings.mBitRate;
        AnalyzerChannelData* line = GetAnalyzerChannelData(mSettings.mInput);
        // Without a rate (a store that has none) or with too few samples per bit there is nothing to decode.
        if (line == nullptr || samplesPerBit < 2.0) {
            return;
        }
        for (;;) {
            // The line idles high: a byte begins at a falling edge.
            NextEdge(*line);
            if (line->GetBitState() != BitState::Low) {
                continue;
            }
            const U64 start = line->GetSampleNumber();
            U64 value = 0;
            for (U32 bit = 0; bit < 8; ++bit) {
                MoveTo(*line, start + static_cast<U64>((bit + 1.5) * samplesPerBit));
                if (line->GetBitState() == BitState::High) {
                    value |= U64{1} << bit;
                }
            }
            const U64 stop = start + static_cast<U64>(9.5 * samplesPerBit);
            MoveTo(*line, stop);
            Frame frame;
            frame.mStartingSampleInclusive = static_cast<S64>(start);
            frame.mEndingSampleInclusive = static_cast<S64>(start + static_cast<U64>(10.0 * samplesPerBit + 0.5)) - 1;
            frame.mData1 = value;
            if (line->GetBitState() == BitState::Low) {
                frame.mFlags = kFramingError;
                mResults->AddMarker(stop, AnalyzerResults::MarkerType::ErrorX, mSettings.mInput);
            }
            mResults->AddFrame(frame);
            ReportProgress(static_cast<U64>(frame.mEndingSampleInclusive));
        }
    }

    U32 BuildSimulationChannels(U64 newestSampleRequested,
                                U32 sampleRate,
                                SimulationChannelDescriptor** simulationChannels) override {
        // Within a simulation every step asks for more than the one before; a new one (each StartSimulation) asks
        // from its first step again, and gets the line from its start, not from where the last one ended.
        if (mSimulation == nullptr || newestSampleRequested <= mLastRequested) {
            StartOver(sampleRate);
        }
        mLastRequested = newestSampleRequested;
        while (mSimulatedLine->GetCurrentSampleNumber() < newestSampleRequested) {
            mSimulatedLine->TransitionIfNeeded(LevelOfNextBit());
            ++mBitsWritten;
            const U64 nextBit = mBitsWritten * mSimulationRate / mSettings.mBitRate;
            mSimulatedLine->Advance(static_cast<U32>(nextBit - mSimulatedLine->GetCurrentSampleNumber()));
        }
        *simulationChannels = mSimulation->GetArray();
        return mSimulation->GetCount();
    }

    U32 GetMinimumSampleRateHz() override { return mSettings.mBitRate * 4; }
    const char* GetAnalyzerName() const override { return kName; }
    bool NeedsRerun() override { return false; }

private:
    // Waits for a transition after the position and moves onto it. The host's channels never wait for data: at the
    // end of what is stored, the plug-in polls.
    void NextEdge(AnalyzerChannelData& line) {
        while (!line.DoMoreTransitionsExistInCurrentData()) {
            Idle();
        }
        line.AdvanceToNextEdge();
    }

    // Waits until the store holds `sample`, then moves there, so that GetBitState reads its level.
    void MoveTo(AnalyzerChannelData& line, U64 sample) {
        for (;;) {
            if (line.DoMoreTransitionsExistInCurrentData()) {
                // Everything up to a transition is stored.
                if (line.GetSampleOfNextEdge() <= sample) {
                    line.AdvanceToNextEdge();
                    continue;
                }
                line.AdvanceToAbsPosition(sample);
                return;
            }
            // With no transition ahead, GetSampleOfNextEdge is the end of what is stored.
            if (line.GetSampleOfNextEdge() > sample) {
                line.AdvanceToAbsPosition(sample);
                return;
            }
            Idle();
        }
    }

    void Idle() {
        CheckIfThreadShouldExit();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The line from its start: idle at sample 0, at `sampleRate`. A descriptor of its own, since a descriptor's
    // blocks go on from where the last one ended, whatever its initial state is set to.
    void StartOver(U32 sampleRate) {
        mSimulation = std::make_unique<SimulationChannelDescriptorGroup>();
        mSimulatedLine = mSimulation->Add(mSettings.mInput, sampleRate, BitState::High);
        mSimulationRate = sampleRate;
        mBitsWritten = 0;
        mByte = 0;
        mBitInByte = 0;
    }

    // The level of bit mBitsWritten of the line.
    BitState LevelOfNextBit() {
        if (mBitsWritten < kLeadingIdleBits) {
            return BitState::High;
        }
        const U64 byteLength = 10 + mByte % 4;
        if (mBitInByte == byteLength) {
            ++mByte;
            mBitInByte = 0;
        }
        const U64 bit = mBitInByte++;
        if (bit == 0) {
            return BitState::Low;
        }
        if (bit <= 8) {
            const U64 value = (73 * mByte + 41) % 256;
            return ((value >> (bit - 1)) & 1) != 0 ? BitState::High : BitState::Low;
        }
        return BitState::High;
    }

    SerialSettings mSettings;
    std::unique_ptr<SerialResults> mResults;

    std::unique_ptr<SimulationChannelDescriptorGroup> mSimulation;
    SimulationChannelDescriptor* mSimulatedLine = nullptr;
    U32 mSimulationRate = 0;
    U64 mLastRequested = 0;
    U64 mBitsWritten = 0;
    U64 mByte = 0;
    U64 mBitInByte = 0;
};

} // namespace

const char* GetAnalyzerName() {
    return kName;
}

Analyzer* CreateAnalyzer() {
    return new AsyncSerial;
}

void DestroyAnalyzer(Analyzer* analyzer) {
    delete analyzer;
}
