#pragma once

#include "analyzer/results/AnalyzerResults.h"

class PulseAnalyzerSettings;

// Frame text: the pulse width (first data word) in the display base, after the settings' label in the bubble.
class PulseAnalyzerResults : public AnalyzerResults {
public:
    // Frames narrower than the settings' minimum width carry this flag.
    static constexpr U8 kNarrowFlag = 0x80;

    explicit PulseAnalyzerResults(const PulseAnalyzerSettings& settings);
    ~PulseAnalyzerResults() override;

    void BuildBubbleText(U64 frameIndex, Channel& channel, DisplayBase displayBase) override;
    void GenerateExportFile(const char* file, DisplayBase displayBase, U32 exportTypeUserId) override;
    void BuildFrameTableText(U64 frameIndex, DisplayBase displayBase) override;
    void BuildPacketTableText(U64 packetId, DisplayBase displayBase) override;
    void BuildTransactionTableText(U64 transactionId, DisplayBase displayBase) override;

private:
    const PulseAnalyzerSettings& mSettings;
};
