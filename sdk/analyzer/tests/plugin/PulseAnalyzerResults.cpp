/*
 * Turns the frames stored by the analysis into text for bubbles, the frame table and the export
 * file. Each path reads a frame back by index and formats its first data word in the display base
 * the caller asks for. The packet and transaction builders stay empty because the plug-in's
 * analyzers add only frames.
 */
#include "PulseAnalyzerResults.h"

#include <string>

#include "PulseAnalyzerSettings.h"
#include "analyzer/helpers/AnalyzerHelpers.h"

// Holds a reference, not a copy, so the settings must outlive this object; a label changed later
// shows in the next bubble built.
PulseAnalyzerResults::PulseAnalyzerResults(const PulseAnalyzerSettings& settings) : mSettings(settings) {}

PulseAnalyzerResults::~PulseAnalyzerResults() = default;

void PulseAnalyzerResults::BuildBubbleText(U64 frameIndex, Channel&, DisplayBase displayBase) {
    const Frame frame = GetFrame(frameIndex);
    char width[128];
    AnalyzerHelpers::GetNumberString(frame.mData1, displayBase, 16, width, sizeof width);
    // Two texts per bubble: the bare width, then the label, a space and the width, with " narrow"
    // after it for a flagged frame.
    AddResultString(width);
    AddResultString(mSettings.mLabel.c_str(), " ", width, frame.HasFlag(kNarrowFlag) ? " narrow" : nullptr);
}

void PulseAnalyzerResults::GenerateExportFile(const char* file, DisplayBase displayBase, U32) {
    void* handle = AnalyzerHelpers::StartFile(file, false);
    // Read once, so frames added while the file is being written are left out.
    const U64 frameCount = GetNumFrames();
    for (U64 index = 0; index < frameCount; ++index) {
        char width[128];
        AnalyzerHelpers::GetNumberString(GetFrame(index).mData1, displayBase, 16, width, sizeof width);
        const std::string line = std::string(width) + "\n";
        // The size leaves out the string's terminating null, so only the digits and the line break
        // are written.
        AnalyzerHelpers::AppendToFile(reinterpret_cast<const U8*>(line.data()), static_cast<U32>(line.size()), handle);
    }
    AnalyzerHelpers::EndFile(handle);
}

void PulseAnalyzerResults::BuildFrameTableText(U64 frameIndex, DisplayBase displayBase) {
    const Frame frame = GetFrame(frameIndex);
    char width[128];
    AnalyzerHelpers::GetNumberString(frame.mData1, displayBase, 16, width, sizeof width);
    AddTabularText("width ", width);
    if (frame.HasFlag(kNarrowFlag)) {
        AddTabularText("narrow");
    }
}

void PulseAnalyzerResults::BuildPacketTableText(U64, DisplayBase) {}

void PulseAnalyzerResults::BuildTransactionTableText(U64, DisplayBase) {}
